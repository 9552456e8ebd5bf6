#pragma once
// Quoting for command texts shown to the operator (the plan's "WOULD RUN:"
// text) and for the one shell string a health command becomes.

#include <string>
#include <string_view>

namespace kl::deploy {

// Empty text stays empty; text made only of letters and digits (Unicode ones
// included) and "-_.:/" is returned as it is; anything else is wrapped in
// single quotes, each "'" inside written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace kl::deploy
