#pragma once
// `v3 deploy|validate`: the hidden group that older agents still call; it runs
// exactly the top-level commands of those names.

#include <variant>

#include "cli/command.hpp"
#include "cli/commands/deploy.hpp"
#include "cli/commands/validate.hpp"

namespace kl::cli {

// the hidden compatibility group: the same records as the top-level commands
using V3Command = std::variant<DeployArgs, ValidateArgs>;
struct V3 {
    V3Command command;
    bool operator==(const V3&) const = default;
};

namespace v3 {
void define(argparse::Command& cmd);
}  // namespace v3

}  // namespace kl::cli
