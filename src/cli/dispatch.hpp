#pragma once
// Runs the one command of a parsed command line.

#include "cli/cli.hpp"

namespace kl::cli {

// The exit status of a successful run; a command's failure is thrown as
// kl::Error, unchanged (the process entry reports it with status 1).
int dispatch(Cli cli);

// deploy's own --output-format wins unless it is `human`; then the global
// output decides. So `jsonl` comes only from the deploy's own option.
DeployOutputFormat effective_deploy_format(DeployOutputFormat own, OutputFormat global);

}  // namespace kl::cli
