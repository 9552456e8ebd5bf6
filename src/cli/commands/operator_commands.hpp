#pragma once
// `commands list|run`: the operator commands a template declares (slots).

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"

namespace kl::cli {

// commands (operator commands by slot)
namespace commands {
struct ListArgs {
    std::string instance;
    std::optional<std::filesystem::path> templates_dir;
    bool operator==(const ListArgs&) const = default;
};
}  // namespace commands
struct RunArgs {
    std::string instance;
    std::string slug;
    std::optional<std::string> values;
    bool confirm = false;
    std::optional<std::filesystem::path> templates_dir;
    bool operator==(const RunArgs&) const = default;
};
using ComandosCommand = std::variant<commands::ListArgs, RunArgs>;
struct ComandosArgs {
    ComandosCommand command;
    bool operator==(const ComandosArgs&) const = default;
};

namespace operator_commands {
void define(argparse::Command& cmd);
// `commands list`: the listing, or a loading failure with status 2.
Answer run_list(Context& ctx, const commands::ListArgs& args);
// `commands run`: its envelope in the machine formats; human text printed
// as it goes (the command's error output on stderr); status 1 when the
// command ran and failed, 2 for every refusal.
Answer run_run(Context& ctx, const RunArgs& args);
}  // namespace operator_commands

}  // namespace kl::cli
