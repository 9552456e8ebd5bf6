#pragma once
// Texts of legacy templates brought to what the rest of the program expects:
// bare input placeholders put into the `inputs.` namespace, file names made
// into key-file names, and the slugs and display names of actions migrated
// from the legacy deploy hooks.

#include <string>
#include <string_view>

namespace kl::templates {

// Rewrites {{NAME}} and {{ NAME | filter }} into {{inputs.NAME}} and
// {{inputs.NAME | filter }} when NAME (trimmed) is made only of A-Z, 0-9 and
// '_'; every other placeholder, an unclosed "{{" and the text around them
// stay as written. The first "}}" after a "{{" closes it.
std::string qualify_input_placeholders(std::string_view text);

// Every '-' and '.' replaced by '_'.
std::string dashes_dots_to_underscores(std::string_view text);

// ASCII letters and digits lower-cased, every run of other characters (any
// non-ASCII letter included) one '-', none leading or trailing; "unnamed"
// when nothing is left.
std::string slug_from_name(std::string_view name);

// Every '_' and '-' a blank; the first character and each one after a
// separator upper-cased (full Unicode mapping).
std::string name_from_slug(std::string_view slug);

}  // namespace kl::templates
