#pragma once
// The program's version: shown by --version, sent to the server and written
// into every envelope.

#include <string_view>

namespace kl {

inline constexpr std::string_view kVersion = "0.67.0";

}  // namespace kl
