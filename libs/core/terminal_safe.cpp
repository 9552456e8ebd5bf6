#include "core/terminal_safe.hpp"

#include <cstdio>

#include "core/utf8.hpp"

namespace kl {

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The characters that reorder the text around them (the Bidi_Control
// set): an override turns the rest of a line around, so a name could show
// as another.
bool is_bidi_control(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    const std::string lossy = utf8_lossy(text);
    std::string out;
    out.reserve(lossy.size());
    for (std::size_t i = 0; i < lossy.size();) {
        const Utf8Char c = decode_utf8_char(lossy, i);
        if (is_control(c.code_point)) {
            append_debug_escaped(out, c.code_point, '\0');
        } else if (is_bidi_control(c.code_point)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c.code_point));
            out += buf;
        } else {
            out.append(lossy, i, c.length);
        }
        i += c.length;
    }
    return out;
}

std::string terminal_safe_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find_first_of("\n\t", start);
        out += terminal_safe(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        out += text[end];
        start = end + 1;
    }
}

}  // namespace kl
