#pragma once
// The one truth test for the evaluated text of a template's `when`-style
// conditions: input `when` and `condition`, route `when`, hook `condition`.
// One rule for all of them, so an author's "False" or "null" never disables
// one kind of entry and keeps another active.

#include <string_view>

namespace kl::eval {

// False when the text, with Unicode white space trimmed at both ends and
// ASCII letters lower-cased, is empty, "0", "no", "off", "false" or "null";
// true for anything else ("none", "n", "0.0", "yes").
bool condition_is_true(std::string_view text);

}  // namespace kl::eval
