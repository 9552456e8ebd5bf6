#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// Replaces each occurrence of a needle in `text` with "***". Occurrences are
// found in the original text, every needle against it, and spans that overlap
// become one mask: masking one value first must never break a longer value that
// holds it ("redis" inside "redis://u:tok3n@cache/0") and leave the rest of the
// longer one readable. Needles shorter than `min_size` are not looked for;
// each needle's own occurrences are taken from the left without overlap.
std::string mask_occurrences(std::string_view text, const std::vector<std::string>& needles,
                             std::size_t min_size = 1);

}  // namespace kl
