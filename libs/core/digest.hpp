#pragma once
// Content digests shown to operators and compared against recorded ones.

#include <string>
#include <string_view>

namespace kl {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace kl
