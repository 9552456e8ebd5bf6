#pragma once
// The one match-and-replace of declared texts: script markers and message
// placeholders.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kl::slots {

// `text` with every match of `re`, left to right and without overlap,
// replaced by what `with` makes of the whole match and its `groups` capture
// groups (element 0 the whole match).
std::string replace_matches(std::string_view text, const re2::RE2& re, int groups,
                            const std::function<std::string(const std::vector<std::string_view>&)>& with);

}  // namespace kl::slots
