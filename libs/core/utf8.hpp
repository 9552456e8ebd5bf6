#pragma once
// UTF-8 validity, for texts that leave the process (envelopes, YAML) and for
// environment values that must be valid text to count.

#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

struct Utf8Char {
    char32_t code_point;  // U+FFFD for a malformed sequence
    std::size_t length;   // bytes consumed, at least 1
    bool valid;
};

// Decodes the character starting at byte `pos` (pos < text.size()). A
// malformed or truncated sequence (overlong forms and surrogates included)
// consumes one byte and reports U+FFFD.
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);
// `text` without White_Space characters at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// Captured bytes as UTF-8: each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` between two `quote` characters in the debugging form messages show:
// backslash escapes for the quote, the backslash, NUL, tab, line feed and
// carriage return, "\\u{hex}" for the other control characters (C0, DEL, C1),
// U+FFFD for bytes that are not UTF-8, every other character as it is.
std::string debug_quoted(std::string_view text, char quote = '"');
// One character of that form, without the quotes.
void append_debug_escaped(std::string& out, char32_t cp, char quote);

}  // namespace kl
