#include "output/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace kl::output {

using json = nlohmann::ordered_json;

namespace {

std::string dump(const json& value, int indent) {
    try {
        return value.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        throw kl::Error(e.what());
    }
}

// ---- scalar analysis -------------------------------------------------------

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0x3F >> (len - 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

// Characters a YAML writer may put into a scalar as they are: YAML's
// printable set without the byte-order mark (C0/C1 controls, DEL and
// surrogates are out).
bool printable(char32_t c) {
    return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_break(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool is_blank_or_end(char32_t c) { return c == 0 || c == ' ' || c == '\t' || is_break(c); }

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool bin_digit(char c) { return c == '0' || c == '1'; }

bool reads_as_integer(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() > 2 && s[0] == '0') {
        if (s[1] == 'x') return all_of(s.substr(2), hex_digit);
        if (s[1] == 'o') return all_of(s.substr(2), oct_digit);
        if (s[1] == 'b') return all_of(s.substr(2), bin_digit);
    }
    return all_of(s, dec_digit);  // leading zeros included ("007")
}

bool reads_as_float(std::string_view s) {
    std::string_view unsigned_part = s;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) unsigned_part.remove_prefix(1);
    for (std::string_view w : {".inf", ".Inf", ".INF"})
        if (unsigned_part == w) return true;
    for (std::string_view w : {".nan", ".NaN", ".NAN"})
        if (s == w) return true;
    // [digits] [. [digits]] [e [sign] digits], with at least one mantissa digit.
    std::size_t i = 0, n = unsigned_part.size();
    std::size_t mantissa_digits = 0;
    while (i < n && dec_digit(unsigned_part[i])) ++i, ++mantissa_digits;
    if (i < n && unsigned_part[i] == '.') {
        ++i;
        while (i < n && dec_digit(unsigned_part[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < n && (unsigned_part[i] == 'e' || unsigned_part[i] == 'E')) {
        ++i;
        if (i < n && (unsigned_part[i] == '+' || unsigned_part[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && dec_digit(unsigned_part[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    if (i != n) return false;
    // A value too large for a double does not read back as a number.
    std::string copy(s);
    return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

// Whether a reader would resolve the plain text to something not a string.
bool reads_as_other_type(std::string_view s) {
    static constexpr std::string_view kWords[] = {"",     "~",     "null",  "Null",  "NULL", "true",
                                                  "True", "TRUE",  "false", "False", "FALSE"};
    for (auto w : kWords)
        if (s == w) return true;
    return reads_as_integer(s) || reads_as_float(s);
}

struct Analysis {
    bool has_newline = false;
    bool special = false;        // a character that only double quotes can carry
    bool indicators = false;     // plain style would change the meaning
    bool leading_space = false;
    bool trailing_space = false;
    bool space_before_break = false;
};

Analysis analyse(std::string_view s) {
    Analysis a;
    if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") a.indicators = true;
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < s.size();) cps.push_back(next_code_point(s, i));
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t c = cps[k];
        char32_t next = k + 1 < cps.size() ? cps[k + 1] : 0;
        bool followed_by_blank = is_blank_or_end(next);
        if (k == 0) {
            if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos) a.indicators = true;
            if ((c == '?' || c == ':' || c == '-') && followed_by_blank) a.indicators = true;
        } else {
            if (c == ':' && followed_by_blank) a.indicators = true;
            if (c == '#' && is_blank_or_end(cps[k - 1])) a.indicators = true;
        }
        if (c == '\n') {
            a.has_newline = true;
        } else if (!printable(c) || is_break(c)) {
            a.special = true;  // \r, NEL, LS, PS, tabs, controls, U+FEFF, ...
        }
        if (c == ' ') {
            if (k == 0) a.leading_space = true;
            if (k + 1 == cps.size()) a.trailing_space = true;
            if (next == '\n') a.space_before_break = true;
        }
    }
    return a;
}

enum class Style { plain, single_quoted, double_quoted, literal };

Style choose_style(std::string_view s, bool simple_key) {
    Analysis a = analyse(s);
    if (a.special) return Style::double_quoted;
    if (a.has_newline) {
        if (simple_key || a.space_before_break || a.trailing_space) return Style::double_quoted;
        return Style::literal;
    }
    if (reads_as_other_type(s)) return Style::single_quoted;
    if (a.indicators || a.leading_space || a.trailing_space) return Style::single_quoted;
    return Style::plain;
}

std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next_code_point(s, i);
        bool escape = !printable(c) || is_break(c) || c == '"' || c == '\\';
        if (!escape) {
            out.append(s, start, i - start);
            continue;
        }
        switch (c) {
            case 0x00: out += "\\0"; break;
            case 0x07: out += "\\a"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += "\\v"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x85: out += "\\N"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                if (c <= 0xFF)
                    out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
                else if (c <= 0xFFFF)
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else
                    out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        }
    }
    out += '"';
    return out;
}

// "|" with its hints, a line break, then each line at `indent`; empty lines
// carry no spaces. Ends with a line break.
std::string literal_block(std::string_view s, int indent) {
    std::string out = "|";
    if (s.front() == ' ' || s.front() == '\n') out += '2';  // the content's indentation is not its first line's
    if (s.back() != '\n')
        out += '-';
    else if (s.size() == 1 || s[s.size() - 2] == '\n')
        out += '+';
    out += '\n';
    bool at_line_start = true;
    for (char c : s) {
        if (c == '\n') {
            out += '\n';
            at_line_start = true;
            continue;
        }
        if (at_line_start) out.append(static_cast<std::size_t>(indent), ' ');
        at_line_start = false;
        out += c;
    }
    if (!at_line_start) out += '\n';
    return out;
}

// ---- block writer ----------------------------------------------------------

// Where a node is written:
//  - root: at the start of the document;
//  - after_key: right after "key:" of a mapping whose keys sit at `column`;
//  - inline_: right after an indicator ("- ", "? ", ": ") with the cursor at
//    `column`, where the node's block content belongs.
enum class Place { root, after_key, inline_ };

class YamlWriter {
public:
    std::string out;

    void node(const json& v, Place place, int column) {
        if (v.is_object()) return mapping(v, place, column);
        if (v.is_array()) return sequence(v, place, column);
        scalar_node(v, place, column);
    }

private:
    void indent(int n) { out.append(static_cast<std::size_t>(n), ' '); }

    void mapping(const json& m, Place place, int column) {
        if (m.empty()) {
            out += place == Place::after_key ? " {}\n" : "{}\n";
            return;
        }
        int keys_at = column;
        bool first_inline = place == Place::inline_;
        if (place == Place::after_key) {
            out += '\n';
            keys_at = column + 2;
        }
        bool first = true;
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (!(first && first_inline)) indent(keys_at);
            first = false;
            const std::string& key = it.key();
            check_text(key);
            bool multiline = key.find('\n') != std::string::npos;
            if (!multiline && key.size() <= 128 && choose_style(key, true) != Style::double_quoted) {
                out += scalar_text(key, keys_at, true);
                out += ':';
                node(it.value(), Place::after_key, keys_at);
            } else if (!multiline && key.size() <= 128) {
                out += double_quoted(key);
                out += ':';
                node(it.value(), Place::after_key, keys_at);
            } else {
                // A key a reader cannot take as a simple key: explicit form.
                out += "? ";
                node(json(key), Place::inline_, keys_at + 2);
                indent(keys_at);
                out += ": ";
                node(it.value(), Place::inline_, keys_at + 2);
            }
        }
    }

    void sequence(const json& s, Place place, int column) {
        if (s.empty()) {
            out += place == Place::after_key ? " []\n" : "[]\n";
            return;
        }
        bool first_inline = place == Place::inline_;
        if (place == Place::after_key) out += '\n';  // items at the key's own column
        bool first = true;
        for (const auto& item : s) {
            if (!(first && first_inline)) indent(column);
            first = false;
            out += "- ";
            node(item, Place::inline_, column + 2);
        }
    }

    void scalar_node(const json& v, Place place, int column) {
        if (place == Place::after_key) out += ' ';
        int content_indent = place == Place::after_key ? column + 2 : place == Place::root ? 2 : column;
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            check_text(s);
            std::string text = scalar_text(s, content_indent, false);
            out += text;
            if (text.back() != '\n') out += '\n';
            return;
        }
        out += plain_value(v);
        out += '\n';
    }

    static std::string scalar_text(const std::string& s, int content_indent, bool simple_key) {
        switch (choose_style(s, simple_key)) {
            case Style::plain: return s;
            case Style::single_quoted: return single_quoted(s);
            case Style::double_quoted: return double_quoted(s);
            case Style::literal: return literal_block(s, content_indent);
        }
        return s;
    }

    static std::string plain_value(const json& v) {
        switch (v.type()) {
            case json::value_t::null: return "null";
            case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
            case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
            case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
            case json::value_t::number_float: {
                double d = v.get<double>();
                if (std::isnan(d)) return ".nan";
                if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
                return v.dump();
            }
            default: throw kl::Error("YAML cannot carry a binary value");
        }
    }

    static void check_text(const std::string& s) {
        if (!kl::is_valid_utf8(s)) throw kl::Error("invalid UTF-8 in text written as YAML");
    }
};

}  // namespace

json sorted_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            json out = json::object();
            for (const auto& [k, v] : value.items()) out[k] = sorted_value(v);
            return out;
        }
        case nlohmann::json::value_t::array: {
            json out = json::array();
            for (const auto& v : value) out.push_back(sorted_value(v));
            return out;
        }
        case nlohmann::json::value_t::string: return value.get<std::string>();
        case nlohmann::json::value_t::boolean: return value.get<bool>();
        case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return value.get<double>();
        case nlohmann::json::value_t::binary: return json::binary(value.get_binary());
        default: return nullptr;
    }
}

std::string to_json_compact(const json& value) { return dump(value, -1); }

std::string to_json_pretty(const json& value) { return dump(value, 2); }

std::string to_yaml_text(const json& value) {
    YamlWriter w;
    w.node(value, Place::root, 0);
    return std::move(w.out);
}

}  // namespace kl::output
