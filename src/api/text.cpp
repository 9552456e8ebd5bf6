/*
 * Strips Unicode white space from both ends of a text and quotes text for display. Trimming walks
 * whole code points and returns a view into the caller's buffer, which must outlive it; quoting
 * goes byte by byte and builds a new string.
 */
#include "api/text.hpp"

#include <fmt/format.h>

namespace kl::api {

namespace {

// Decodes one UTF-8 code point at `i`; returns its length (1 for an invalid
// byte, which is then never white space).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the length; 0 marks a byte that cannot start a
    // character.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The bounds test keeps a sequence cut off at the end of the text from being read past it.
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        // Each further byte adds six bits: C2 A0 starts as 2, then becomes 2 * 64 + 32 = 0xA0, the
        // no-break space.
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        std::size_t len = decode(text, begin, cp);
        if (!is_space(cp)) break;
        begin += len;
    }
    std::size_t end = begin;  // end of the last non-space code point
    for (std::size_t i = begin; i < text.size();) {
        char32_t cp;
        std::size_t len = decode(text, i, cp);
        i += len;
        // The end moves only past non-space characters, so inner blanks survive: " a b " gives
        // begin 1, end 4 and "a b". Text that is all blanks leaves end equal to begin, an empty
        // view.
        if (!is_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the control test
        // below; as unsigned they are copied unchanged, which keeps UTF-8 intact.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace kl::api
