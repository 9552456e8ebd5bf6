#pragma once
// The argument tree of the whole program and the conversion of what the
// parser matched into `Commands`, both made from the command table.

#include "argparse/argparse.hpp"
#include "cli/args.hpp"
#include "cli/arguments.hpp"

namespace kl::cli {

// The root command with every subcommand, argument and help text.
argparse::Command build_command_tree();

// Takes the chosen command out of the root's matches; throws ConversionError
// or DefinitionMismatch (cli/arguments.hpp).
Commands commands_from_matches(argparse::Matches& root);

// Takes the global `verbose` and `output` out of the root's matches.
bool take_verbose_arg(argparse::Matches& root);
OutputFormat take_output_arg(argparse::Matches& root);

}  // namespace kl::cli
