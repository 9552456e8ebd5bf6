#include "slots/text.hpp"

#include <re2/re2.h>

namespace kl::slots {

std::string replace_matches(std::string_view text, const re2::RE2& re, int groups,
                            const std::function<std::string(const std::vector<std::string_view>&)>& with) {
    std::string out;
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
    std::vector<std::string_view> parts(found.size());
    const re2::StringPiece input(text.data(), text.size());
    std::size_t at = 0;
    while (at <= text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
        const auto start = static_cast<std::size_t>(found[0].data() - text.data());
        out.append(text.substr(at, start - at));
        for (std::size_t i = 0; i < found.size(); ++i) parts[i] = std::string_view(found[i].data(), found[i].size());
        out += with(parts);
        // An empty match moves on by one byte so the scan always ends.
        at = start + found[0].size() + (found[0].empty() ? 1 : 0);
        if (found[0].empty() && start < text.size()) out += text[start];
    }
    if (at < text.size()) out.append(text.substr(at));
    return out;
}

}  // namespace kl::slots
