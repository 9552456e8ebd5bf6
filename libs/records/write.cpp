// Writers: YAML text, JSON text and JSON values from a YamlValue.

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "records/detail/scalar.hpp"
#include "records/record.hpp"

namespace kl::records {
namespace {

// ---------------------------------------------------------------------------
// JSON.

std::string json_key(const YamlValue& key) {
    const YamlValue& k = key.untagged();
    switch (k.kind()) {
        case YamlValue::Kind::string: return k.as_string();
        case YamlValue::Kind::boolean: return k.as_bool() ? "true" : "false";
        case YamlValue::Kind::unsigned_int: return std::to_string(k.as_u64());
        case YamlValue::Kind::signed_int: return std::to_string(k.as_i64());
        case YamlValue::Kind::floating:
            if (!std::isfinite(k.as_double())) throw kl::Error("float key must be finite (got NaN or +/-inf)");
            return format_yaml_float(k.as_double());
        default: throw kl::Error("key must be a string");
    }
}

template <class J>
void to_json_impl(const YamlValue& v, J& out) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::null: out = nullptr; return;
        case K::boolean: out = v.as_bool(); return;
        case K::unsigned_int: out = v.as_u64(); return;
        case K::signed_int: out = v.as_i64(); return;
        case K::floating:
            if (std::isfinite(v.as_double())) out = v.as_double();
            else out = nullptr;
            return;
        case K::string: out = v.as_string(); return;
        case K::sequence:
            out = J::array();
            for (const auto& item : v.items()) {
                J j;
                to_json_impl(item, j);
                out.push_back(std::move(j));
            }
            return;
        case K::mapping:
            out = J::object();
            for (std::size_t i = 0; i < v.size(); ++i) {
                J j;
                to_json_impl(v.value_at(i), j);
                out[json_key(v.key_at(i))] = std::move(j);
            }
            return;
        case K::tagged: {
            std::string tag = v.tag();
            while (!tag.empty() && tag[0] == '!') tag.erase(0, 1);
            J j;
            to_json_impl(v.tagged_value(), j);
            out = J::object();
            out["!" + tag] = std::move(j);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// YAML.

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes
// are not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 0x2) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// What a YAML reader accepts unescaped in a text.
bool printable(std::uint32_t cp) {
    return cp == 0x09 || cp == 0x0A || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Characters that force double quotes: anything not printable, invalid
// UTF-8, and the Unicode line breaks that YAML folds.
bool needs_escapes(std::string_view s, bool allow_newline) {
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) return true;
        i += len;
        if (cp == '\n') {
            if (!allow_newline) return true;
            continue;
        }
        if (!printable(cp) || cp == 0x85 || cp == 0x2028 || cp == 0x2029) return true;
    }
    return false;
}

bool plain_safe(std::string_view s) {
    if (s.empty()) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
    char c = s[0];
    if (std::string_view(",[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos) return false;
    if ((c == '-' || c == '?' || c == ':') && (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) return false;
    if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
    if (s.back() == ':') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '\n' || ch == '\r' || ch == '\t') return false;
        if (ch == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
        if (ch == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
    }
    return !needs_escapes(s, false);
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            // Not UTF-8: the byte can only be kept as its code point.
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            case 0x85: out += "\\N"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                if (printable(cp)) {
                    out.append(s.substr(i, len));
                } else {
                    if (cp <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", cp);
                    else if (cp <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", cp);
                    else std::snprintf(buf, sizeof buf, "\\U%08X", cp);
                    out += buf;
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "''";
        else out += c;
    }
    out += '\'';
    return out;
}

// A literal block keeps the text exactly when its first line does not start
// with white space (the reader would take that as indentation) and it holds
// no character that needs an escape.
bool literal_ok(std::string_view s) {
    if (needs_escapes(s, true)) return false;
    if (s.find('\r') != std::string_view::npos) return false;
    std::size_t first = s.find_first_not_of('\n');
    if (first == std::string_view::npos) return false;  // only line breaks
    if (s[first] == ' ' || s[first] == '\t') return false;
    return true;
}

std::string literal_block(std::string_view s, int indent) {
    std::string out = "|";
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    if (trailing == 0) out += '-';
    else if (trailing > 1) out += '+';
    out += '\n';
    std::string pad(static_cast<std::size_t>(indent), ' ');
    bool line_start = true;
    for (char c : s) {
        if (c == '\n') {
            out += '\n';
            line_start = true;
            continue;
        }
        if (line_start) out += pad;
        line_start = false;
        out += c;
    }
    if (trailing == 0) out += '\n';
    out.pop_back();  // the caller ends the line
    return out;
}

// "080", "-007": texts under our rules, but numbers to older readers.
bool leading_zero_number(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (s.size() < 2 || s[0] != '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A string as a scalar; `indent` is where a literal block's lines go, or -1
// where no block may stand (keys).
std::string string_scalar(const std::string& s, int indent) {
    if (s.empty()) return "''";
    if (s.find('\n') != std::string::npos) {
        if (indent >= 0 && literal_ok(s)) return literal_block(s, indent);
        return double_quoted(s);
    }
    if (needs_escapes(s, false)) return double_quoted(s);
    if (detail::resolve_plain(s).kind != detail::Resolved::Kind::string || leading_zero_number(s))
        return single_quoted(s);
    if (plain_safe(s)) return s;
    return single_quoted(s);
}

bool is_block_collection(const YamlValue& v) {
    return (v.is_sequence() || v.is_mapping()) && v.size() > 0;
}

std::string scalar_text(const YamlValue& v, int indent) {
    using K = YamlValue::Kind;
    switch (v.kind()) {
        case K::null: return "null";
        case K::boolean: return v.as_bool() ? "true" : "false";
        case K::unsigned_int: return std::to_string(v.as_u64());
        case K::signed_int: return std::to_string(v.as_i64());
        case K::floating: return format_yaml_float(v.as_double());
        case K::string: return string_scalar(v.as_string(), indent);
        case K::sequence: return "[]";
        case K::mapping: return "{}";
        case K::tagged: {
            std::string tag = v.tag()[0] == '!' ? v.tag() : "!<" + v.tag() + ">";
            const YamlValue& inner = v.tagged_value();
            if (inner.is_null()) return tag;
            return tag + " " + scalar_text(inner, indent);
        }
    }
    return "null";
}

std::string pad(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

void emit_block(const YamlValue& v, int indent, std::string& out);

// After "key:" or "-": the value, starting with a space or a line break.
void emit_after_indicator(const YamlValue& v, int indent, bool in_sequence, std::string& out) {
    const YamlValue* inner = &v;
    if (v.is_tagged() && is_block_collection(v.tagged_value())) {
        out += " " + (v.tag()[0] == '!' ? v.tag() : "!<" + v.tag() + ">");
        inner = &v.tagged_value();
        out += '\n';
        emit_block(*inner, inner->is_sequence() && !in_sequence ? indent : indent + 2, out);
        return;
    }
    if (!is_block_collection(v)) {
        out += ' ';
        out += scalar_text(v, indent + 2);
        out += '\n';
        return;
    }
    if (in_sequence) {
        // "- " followed by the first line of the nested block.
        std::string nested;
        emit_block(v, indent + 2, nested);
        out += ' ';
        out += nested.substr(static_cast<std::size_t>(indent + 2));
        return;
    }
    out += '\n';
    emit_block(v, v.is_sequence() ? indent : indent + 2, out);
}

void emit_key(const YamlValue& key, int indent, std::string& out) {
    if (is_block_collection(key) || (key.is_tagged() && is_block_collection(key.tagged_value()))) {
        out += pad(indent) + "?";
        emit_after_indicator(key, indent, true, out);
        out += pad(indent) + ":";
        return;
    }
    std::string text = scalar_text(key, -1);
    if (text.size() > 1000) {
        // Implicit keys are limited to 1024 characters: use the explicit form.
        out += pad(indent) + "? " + text + "\n" + pad(indent) + ":";
        return;
    }
    // A tag directly before ':' would read as part of the tag.
    out += pad(indent) + text + (key.is_tagged() ? " :" : ":");
}

void emit_block(const YamlValue& v, int indent, std::string& out) {
    if (v.is_sequence()) {
        for (const auto& item : v.items()) {
            out += pad(indent) + "-";
            emit_after_indicator(item, indent, true, out);
        }
        return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        emit_key(v.key_at(i), indent, out);
        emit_after_indicator(v.value_at(i), indent, false, out);
    }
}

}  // namespace

void yaml_to_json(const YamlValue& v, nlohmann::ordered_json& out) { to_json_impl(v, out); }
void yaml_to_json(const YamlValue& v, nlohmann::json& out) { to_json_impl(v, out); }

YamlValue json_to_yaml(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return YamlValue();
        case nlohmann::json::value_t::boolean: return YamlValue(v.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return YamlValue(v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return YamlValue(v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return YamlValue(v.get<double>());
        case nlohmann::json::value_t::string: return YamlValue(v.get<std::string>());
        case nlohmann::json::value_t::array: {
            YamlValue out = YamlValue::sequence();
            for (const auto& item : v) out.push_back(json_to_yaml(item));
            return out;
        }
        case nlohmann::json::value_t::object: {
            YamlValue out = YamlValue::mapping();
            for (const auto& [k, item] : v.items()) out.append_entry(YamlValue(k), json_to_yaml(item));
            return out;
        }
        default: return YamlValue();
    }
}

std::string emit_json(const YamlValue& v, JsonLayout layout, KeyOrder order) {
    int indent = layout == JsonLayout::pretty ? 2 : -1;
    if (order == KeyOrder::sorted) {
        nlohmann::json j;
        to_json_impl(v, j);
        return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    nlohmann::ordered_json j;
    to_json_impl(v, j);
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string emit_yaml(const YamlValue& v) {
    std::string out;
    const YamlValue& root = v;
    if (is_block_collection(root)) {
        emit_block(root, 0, out);
        return out;
    }
    if (root.is_tagged() && is_block_collection(root.tagged_value())) {
        out = (root.tag()[0] == '!' ? root.tag() : "!<" + root.tag() + ">") + "\n";
        emit_block(root.tagged_value(), 0, out);
        return out;
    }
    out = scalar_text(root, 2);
    out += '\n';
    return out;
}

}  // namespace kl::records
