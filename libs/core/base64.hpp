#pragma once
// Standard Base64 (RFC 4648: "+" and "/", "=" padding) as certificate stores
// and PEM bodies carry it.

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The decoded bytes, or nullopt unless `text` is canonical Base64: a length
// that is a multiple of four, padding only at the end and only as much as the
// last group needs, no bits left over in the last character, nothing outside
// the alphabet (white space included: callers remove it when their format
// allows it).
std::optional<std::string> base64_decode(std::string_view text);

// The canonical padded text of `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace kl
