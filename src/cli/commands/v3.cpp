/*
 * Marks the `v3` group as hidden and configures nothing else.
 */
#include "cli/commands/v3.hpp"

#include "argparse/argparse.hpp"

namespace kl::cli::v3 {

void define(argparse::Command& cmd) { cmd.hidden = true; }

}  // namespace kl::cli::v3
