#pragma once
// What a command's own file gives the command table (cli/table.cpp): its
// argument records (declared in its header), their arguments and help
// (define_args<R>, from `fields` and KL_CLI_ARGS, cli/arguments.hpp) and a
//
//   Answer run(Context& ctx, const Record& args);
//
// for each route it has built. Nothing here pulls in the parser or the
// output layer; command headers include only this and their own needs.

#include <string_view>

namespace kl::argparse {
struct Command;
class Matches;
}  // namespace kl::argparse

namespace kl {
class Error;
}

namespace kl::cli {

struct Context;
struct Answer;

// Adds the record's arguments to a command of the tree.
template <class R>
void define_args(argparse::Command& cmd);
// Reads the record back out of what the parser matched for that command.
template <class R>
R read_args(argparse::Matches& matches);

// The error of a route that this build does not have yet:
// "`<route>` is not available in this build yet".
kl::Error not_available(std::string_view route);

}  // namespace kl::cli
