/*
 * Checks, walks, repairs and writes UTF-8. decode_utf8_char is the step that counting, cutting,
 * replacing, quoting and trimming share: it gives a character and the number of bytes to move on
 * by, at least one, so their loops end on malformed input too. It takes a broken sequence one byte
 * at a time, whereas utf8_lossy replaces a whole broken part at once, so the two can count the
 * same damaged text differently.
 */
#include "core/utf8.hpp"
#include "core/utf8_chars.hpp"

#include <cstdio>

namespace kl {

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Narrowing the second byte is enough to refuse overlong forms, surrogates and values
        // above U+10FFFF without working out the code point; later bytes need only be continuation
        // bytes.
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// `pos` must lie inside `text`. Anything malformed comes back as U+FFFD with length 1 and valid
// false, which tells it from a U+FFFD really present in the text.
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    if (pos + len > text.size()) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` is the smallest value that needs this many bytes: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
    return {cp, len, true};
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) at += decode_utf8_char(text, at).length;
    return n;
}

// Cuts only between characters, and returns the whole text when it has fewer than `count`. A
// malformed byte counts as one character, as in utf8_length.
std::string_view utf8_head(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode_utf8_char(text, at).length;
    return text.substr(0, at);
}

// Each refused character gets its own `with`, however many bytes it had: if only ASCII letters are
// kept and `with` is "_", "aé" becomes "a_".
std::string replace_characters(std::string_view text, bool (*keep)(char32_t), std::string_view with) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8_char(text, at);
        // A malformed byte is always replaced: it is no character a rule could
        // mean to keep.
        if (c.valid && keep(c.code_point))
            out.append(text.substr(at, c.length));
        else
            out.append(with);
        at += c.length;
    }
    return out;
}

// Takes the code point as given: surrogates and values above U+10FFFF are for the caller to keep
// out. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_debug_escaped(std::string& out, char32_t cp, char quote) {
    switch (cp) {
        case 0: out += "\\0"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    // A `quote` of '\0' means no quote to escape, since code point 0 has already returned above.
    if (cp == static_cast<char32_t>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
        return;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
        return;
    }
    append_utf8(out, cp);
}

std::string debug_quoted(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8_char(text, i);
        // A malformed byte arrives here as U+FFFD and is written as that character, one for each
        // byte.
        append_debug_escaped(out, c.code_point, quote);
        i += c.length;
    }
    out.push_back(quote);
    return out;
}

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = byte(i);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        // Take the longest valid prefix of a sequence; a broken sequence
        // becomes one replacement character per maximal invalid part.
        std::size_t k = 1;
        bool ok = len > 0;
        // When this loop stops early, k is the number of bytes that did fit together. For E2 82 41
        // it stops at k = 2, so one replacement stands for E2 82 and the 41 is read afresh as "A".
        for (; ok && k < len; ++k) {
            if (i + k >= in.size() || (byte(i + k) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (byte(i + k) & 0x3F);
            // At this point cp holds the code point without its last 6 bits (three-byte form) or
            // 12 bits (four-byte form), so the bounds are shifted too: 0xD800 >> 6 is 0x360, and
            // 0x10FFFF >> 12 is 0x10F.
            if (k == 1) {
                // Overlong forms and surrogates are caught on the second byte.
                if ((len == 3 && cp < 0x20) || (len == 3 && cp >= 0x360 && cp <= 0x37F) ||
                    (len == 4 && cp < 0x10) || (len == 4 && cp > 0x10F)) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

bool is_unicode_whitespace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range ends before U+200B, the zero width space, which Unicode does not count as
            // white space.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // text.size() stands for "nothing to keep found yet", a value no character's position can
    // equal.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8_char(text, i);
        if (!c.valid || !is_unicode_whitespace(c.code_point)) {
            if (begin == text.size()) begin = i;
            // Moves on with each character that is kept, so blanks inside stay and those after the
            // last one drop: " a b " ends with begin 1 and end 4. Malformed bytes count as
            // content.
            end = i + c.length;
        }
        i += c.length;
    }
    return begin >= end ? text.substr(text.size()) : text.substr(begin, end - begin);
}

}  // namespace kl
