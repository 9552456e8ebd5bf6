#pragma once
// `apply`: deploys every asset of the server manifest.

#include <functional>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace kl::prompt {
class Prompt;
}
namespace kl::playbook::v1 {
struct EnvVarSpec;
}

namespace kl::cli {

struct Apply {
    bool operator==(const Apply&) const = default;
};

namespace apply {

// Fetches the server manifest and deploys its assets one after another,
// asking the operator for each playbook's variables and reporting every
// outcome to the server. Human text in every output format; fails with
// "<n> of <m> assets failed" when any deploy failed.
Answer run(Context& ctx, const Apply& args);

// The question for one playbook variable: a plain line, or for a secret the
// masked reader (after "Change from default?" when it has a default). An
// answer that does not match the variable's pattern is shown a warning and
// kept. `print` takes the human lines.
std::string prompt_playbook_variable(prompt::Prompt& prompt, const std::function<void(std::string_view)>& print,
                                     const std::string& name, const playbook::v1::EnvVarSpec& spec);

// A hidden answer typed key by key ('*' per key, Backspace, Escape cancels);
// without a terminal, the standard-input line.
std::string read_masked_input(prompt::Prompt& prompt, std::string_view question);

}  // namespace apply

}  // namespace kl::cli
