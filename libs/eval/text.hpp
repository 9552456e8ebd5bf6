#pragma once
// Text helpers of the reference language: Unicode case mapping and white
// space, and the quoted forms used in error messages (UTF-8 decoding is
// core/utf8.hpp).

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace kl::eval {

// Full Unicode case mapping; one character may become several, and a capital
// sigma at the end of a word lower-cases to the final form. Bytes that are not
// valid UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Upper-cases only the first character and keeps the rest.
std::string upper_first(std::string_view text);

using kl::is_unicode_whitespace;
using kl::trim_unicode_whitespace;

// "text" with backslash escapes for the quote, the backslash and control
// characters, as error messages show a text.
std::string quote_text(std::string_view text);
// 'c' with the same escapes (the apostrophe escaped instead of the quote).
std::string quote_char(char32_t cp);

}  // namespace kl::eval
