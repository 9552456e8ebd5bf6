#pragma once
// The builtin functions that a reference-language call can name.

#include <cstddef>
#include <string_view>
#include <vector>

#include "eval/value.hpp"

namespace kl::eval {

// Longest text that random.hex, random.alnum and random.password produce.
inline constexpr std::int64_t kMaxRandomLength = 65536;
// Longest text any builtin or an interpolation produces, so that nested
// calls (replace inside replace, urlencode inside urlencode) cannot grow a
// value without bound.
inline constexpr std::size_t kMaxTextBytes = 4u << 20;

// Applies the builtin `name` to already evaluated arguments. Throws EvalError
// (UnknownFunction, ArityMismatch or TypeMismatch).
EvalValue apply_builtin(std::string_view name, std::vector<EvalValue>& args);

}  // namespace kl::eval
