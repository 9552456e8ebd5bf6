#pragma once
// Small readings of declared texts: the deadline, the output size limit,
// script markers and message placeholders.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kl::slots {

// `text` without ASCII white space at either end.
std::string_view trim_blank(std::string_view text);

// One optional "+", then one or more ASCII digits and nothing else, fitting
// in 64 bits; nothing otherwise.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

// `text` with every match of `re`, left to right and without overlap,
// replaced by what `with` makes of the whole match and its `groups` capture
// groups (element 0 the whole match).
std::string replace_matches(std::string_view text, const re2::RE2& re, int groups,
                            const std::function<std::string(const std::vector<std::string_view>&)>& with);

}  // namespace kl::slots
