#include "output/yaml_writer.hpp"

#include <fmt/core.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/utf8.hpp"

namespace kl::output::yaml {
namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const Utf8Char c = decode_utf8_char(s, i);
    i += c.length;
    return c.code_point;
}

// Characters a YAML writer may put into a scalar as they are: YAML's
// printable set without the byte-order mark (C0/C1 controls, DEL and
// surrogates are out). A tab only where the style keeps tabs.
bool printable(char32_t c, const ScalarStyle& style) {
    return c == 0x0A || (c == 0x09 && !style.escape_tabs) || (c >= 0x20 && c <= 0x7E) ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) ||
           (c >= 0x10000 && c <= 0x10FFFF);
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
    if (!is_decimal_number_syntax(unsigned_part)) return false;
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
    bool has_tab = false;
    bool special = false;     // a character that only double quotes can carry
    bool indicators = false;  // plain style would change the meaning
    bool leading_space = false;
    bool trailing_space = false;
    bool space_before_break = false;
};

Analysis analyse(std::string_view s, const ScalarStyle& style) {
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
        } else if (!printable(c, style) || is_break(c)) {
            a.special = true;  // \r, NEL, LS, PS, controls, U+FEFF, escaped tabs, ...
        } else if (c == '\t') {
            a.has_tab = true;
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

// Whether a literal block needs an indentation hint: its first line starts
// with a blank, or it starts with a line break.
bool needs_indentation_hint(std::string_view s) { return s.front() == ' ' || s.front() == '\n'; }

// Without the hint a block is read right only when its first non-empty line
// does not start with a blank.
bool block_without_hint_reads_back(std::string_view s) {
    std::size_t first = s.find_first_not_of('\n');
    return first != std::string_view::npos && s[first] != ' ' && s[first] != '\t';
}

Style choose_style(std::string_view s, bool simple_key, const ScalarStyle& style) {
    Analysis a = analyse(s, style);
    if (a.special) return Style::double_quoted;
    if (a.has_newline) {
        if (simple_key || a.space_before_break || a.trailing_space) return Style::double_quoted;
        if (!style.indentation_hint && !block_without_hint_reads_back(s)) return Style::double_quoted;
        return Style::literal;
    }
    if (reads_as_other_type(s)) return Style::single_quoted;
    if (a.indicators || a.leading_space || a.trailing_space || a.has_tab) return Style::single_quoted;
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

std::string double_quoted(std::string_view s, const ScalarStyle& style) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next_code_point(s, i);
        bool escape = c == '\t' || !printable(c, style) || is_break(c) || c == '"' || c == '\\';
        if (!escape) {
            out.append(s, start, i - start);
            continue;
        }
        bool named = style.named_control_escapes;
        switch (c) {
            case 0x00: out += "\\0"; break;
            case 0x07: out += named ? "\\a" : "\\x07"; break;
            case 0x08: out += named ? "\\b" : "\\x08"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0B: out += named ? "\\v" : "\\x0B"; break;
            case 0x0C: out += named ? "\\f" : "\\x0C"; break;
            case 0x0D: out += "\\r"; break;
            case 0x1B: out += named ? "\\e" : "\\x1B"; break;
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
std::string literal_block(std::string_view s, int indent, const ScalarStyle& style) {
    std::string out = "|";
    // The content's indentation is not its first line's.
    if (style.indentation_hint && needs_indentation_hint(s)) out += '2';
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

}  // namespace

std::string string_scalar(std::string_view text, int content_indent, bool simple_key, const ScalarStyle& style) {
    if (!kl::is_valid_utf8(text)) throw kl::Error("invalid UTF-8 in text written as YAML");
    switch (choose_style(text, simple_key, style)) {
        case Style::plain: return std::string(text);
        case Style::single_quoted: return single_quoted(text);
        case Style::double_quoted: return double_quoted(text, style);
        case Style::literal: return literal_block(text, content_indent, style);
    }
    return std::string(text);
}

std::string float_text(double v) {
    if (std::isnan(v)) return ".nan";
    if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
    const ShortestDigits d = shortest_digits(v);
    double a = std::fabs(v);
    if (a == 0 || (a >= 1e-5 && a < 1e16)) return positional_text(d, true);
    return exponent_text(d);
}

std::string tag_text(const std::string& tag) { return !tag.empty() && tag[0] == '!' ? tag : "!<" + tag + ">"; }

}  // namespace kl::output::yaml
