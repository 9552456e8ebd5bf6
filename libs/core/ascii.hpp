#pragma once
// ASCII-only readings of text that is meant to be machine-readable: names,
// headers, numbers and command output compared without regard to locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// `c` with A-Z mapped to a-z; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `text` with A-Z mapped to a-z; every other byte (UTF-8 included) as it is.
std::string ascii_lower(std::string_view text);
// Whether `a` and `b` are equal once A-Z are mapped to a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The ASCII white space of the C locale: space, tab, line feed, carriage
// return, form feed, vertical tab.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";
// `text` without any of the bytes of `blanks` at either end.
std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiWhitespace);

// One optional "+", then one or more ASCII digits and nothing else, fitting
// in 64 bits; nothing otherwise (no sign "-", no blanks, no overflow).
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);
// One optional "+" or "-", then one or more ASCII digits and nothing else,
// fitting in a signed 64-bit integer; nothing otherwise.
std::optional<std::int64_t> signed_decimal(std::string_view text);

}  // namespace kl
