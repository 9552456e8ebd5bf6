#pragma once
// Small readings of declared texts shared by the deadline and the output
// size limit.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kl::slots {

// `text` without ASCII white space at either end.
std::string_view trim_blank(std::string_view text);

// One optional "+", then one or more ASCII digits and nothing else, fitting
// in 64 bits; nothing otherwise.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

}  // namespace kl::slots
