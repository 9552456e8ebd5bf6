#pragma once
// `deploy`: renders a template and, with --apply, deploys one instance.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/values.hpp"
#include "deploy/deploy_args.hpp"

namespace kl::deploy {
struct DeployHost;
}

namespace kl::cli {

// The parser fills the deploy's own arguments.
using DeployArgs = ::kl::deploy::DeployArgs;

namespace deploy {

// Arguments and long help.
void define(argparse::Command& cmd);

// Plans, or with --apply deploys, one instance; what it shows it shows as it
// goes (phase frames, the terminal envelope in the machine formats).
Answer run(Context& ctx, const DeployArgs& args);

// The deploy's host from the command's context: its Docker runtime, roots,
// stderr and clock; stdout is the process's (a failed write fails the run at
// once), the monotonic clock, sleep and process runner the system's.
::kl::deploy::DeployHost deploy_host(Context& ctx);

// deploy's own --output-format wins unless it is `human`; then the global
// output decides. So `jsonl` comes only from the deploy's own option.
DeployOutputFormat effective_format(DeployOutputFormat own, OutputFormat global);

}  // namespace deploy

}  // namespace kl::cli
