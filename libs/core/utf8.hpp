#pragma once
// UTF-8 validity, for texts that leave the process (envelopes, YAML) and for
// environment values that must be valid text to count.

#include <string_view>

namespace kl {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace kl
