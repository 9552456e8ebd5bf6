/*
 * Decides whether a condition's evaluated text counts as true by comparing its normalised form
 * with a short list of false words.
 */
#include "eval/condition.hpp"

#include <array>
#include <string>

#include "core/ascii.hpp"
#include "eval/text.hpp"

namespace kl::eval {

bool condition_is_true(std::string_view text) {
    constexpr std::array<std::string_view, 6> false_words = {"", "0", "no", "off", "false", "null"};
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // Five is the length of "false", the longest listed word; a longer word added to the list
    // needs a higher bound here.
    if (trimmed.size() > 5) return true;
    const std::string lower = ascii_lower(trimmed);
    for (std::string_view word : false_words) {
        if (lower == word) return false;
    }
    return true;
}

}  // namespace kl::eval
