#pragma once
// Rules over a text's characters work on UTF-8 characters, not bytes:
// counting, cutting and replacing. In each a byte that is not part of a
// well-formed sequence counts as one character of its own.

#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

// The number of characters of `text`.
std::size_t utf8_length(std::string_view text);
// The first `count` characters of `text`, all of it when it has fewer.
std::string_view utf8_head(std::string_view text, std::size_t count);
// `text` with every character for which `keep` is false, and every malformed
// byte, replaced by `with`.
std::string replace_characters(std::string_view text, bool (*keep)(char32_t), std::string_view with);

}  // namespace kl
