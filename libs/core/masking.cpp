#include "core/masking.hpp"

#include <algorithm>
#include <utility>

namespace kl {

std::string mask_occurrences(std::string_view text, const std::vector<std::string>& needles, std::size_t min_size) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& needle : needles) {
        if (needle.empty() || needle.size() < min_size) continue;
        for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
            spans.emplace_back(at, at + needle.size());
        }
    }
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [begin, end] = spans[i];
        // Spans that merely touch stay two masks, as masking one value after another gives.
        for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
        out.append(text, from, begin - from);
        out += "***";
        from = end;
    }
    out.append(text, from, std::string_view::npos);
    return out;
}

}  // namespace kl
