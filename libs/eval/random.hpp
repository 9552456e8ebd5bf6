#pragma once
// The program's one source of random secret text: the reference language's
// random.* builtins and the generator of template secrets draw from here, so
// both have the same alphabets and the same unbiased picks.

#include <cstddef>
#include <string>
#include <string_view>

namespace kl::eval {

inline constexpr std::string_view kHexAlphabet = "0123456789abcdef";
inline constexpr std::string_view kAlnumAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*-_=+";

// `length` characters, each drawn independently and uniformly from
// `alphabet` (at most 256 symbols) with the system's cryptographic random
// source. Throws kl::Error when that source fails.
std::string random_text(std::string_view alphabet, std::size_t length);

// A new version 4 UUID: 36 lower-case characters, hyphenated 8-4-4-4-12.
std::string random_uuid();

}  // namespace kl::eval
