#pragma once
// Text helpers of the API client and the configuration commands.

#include <string>
#include <string_view>

namespace kl::api {

// Removes Unicode white space (ASCII blanks and controls \t\n\v\f\r, NEL,
// NBSP, the U+2000 block, line/paragraph separators, ...) at both ends.
std::string_view trim_whitespace(std::string_view text);

// The text in double quotes with \" \\ \n \r \t \0 and \u{..} escapes for
// other control characters, so a value with invisible bytes shows plainly.
std::string debug_quote(std::string_view text);

}  // namespace kl::api
