#pragma once
// Runs the one command of a parsed command line: its line of the command
// table (cli/table.hpp), then its answer printed as the run's format asks.

#include "cli/cli.hpp"

namespace kl::cli {

struct Context;
struct Answer;

// Prints `answer` on ctx.out: its envelope in json and yaml when it has one
// (the error "failed to print envelope: <cause>" when that fails), else its
// human text; its stderr asides go to ctx.err in their places. Returns its
// exit status.
int deliver(Context& ctx, const Answer& answer);

// Runs `command` with `ctx`. A command not built yet fails with
// "`<path>` is not available in this build yet"; a command's own failure is
// thrown unchanged (the process entry reports it with status 1).
int dispatch(Context& ctx, Commands command);

// A real run: the context of the process, with the global output of `cli`.
int dispatch(Cli cli);

}  // namespace kl::cli
