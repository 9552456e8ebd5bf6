#pragma once
// `run`: executes a playbook action on a running container.

#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace kl::cli {

struct Run {
    std::string action;
    std::string target;
    std::vector<std::string> params;  // typed as --set / -s
    TemplateSource source = TemplateSource::remote;
    bool force = false;
    bool operator==(const Run&) const = default;
};

namespace run {
void define(argparse::Command& cmd);

// Finds the target's action and container, asks before a dangerous action
// (human mode; machine modes skip it without --force), runs it, shows the
// outcome or its envelope, and reports it to the server as "cli-local".
// Throws kl::Error for the failures of the command and, after the output,
// "Action '<slug>' failed with exit code <n>" for an action that failed.
Answer run(Context& ctx, const Run& args);
}  // namespace run

}  // namespace kl::cli
