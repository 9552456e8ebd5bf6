#pragma once
// The one match-and-replace of declared texts: script markers and message
// placeholders; and the reading of a template's patterns.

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

// A template's pattern as RE2 reads it with the meaning its author wrote:
// \d, \s and \w (and their negations) stand for Unicode's digits, white
// space and word characters, not ASCII's alone. Inside a bracketed class
// \S and \W have no RE2 form and keep their ASCII meaning.
std::string unicode_classes(std::string_view pattern);

}  // namespace kl::slots
