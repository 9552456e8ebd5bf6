#pragma once
// The argument tree of the whole program and the conversion of what the
// parser matched into `Commands`.

#include <string>

#include "argparse/argparse.hpp"
#include "cli/args.hpp"

namespace kl::cli {

// The root command with every subcommand, argument and help text.
argparse::Command build_command_tree();

// A parse result that does not fit the records: reported like a usage
// error (status 2). With a consistent tree only hand-made matches reach it.
struct ConversionError {
    std::string message;
};

// A value present in the matches that does not convert to the type its
// record reads: the tree and the conversion disagree. A programming error,
// never the user's: the caller stops the process as an internal fault.
struct DefinitionMismatch {
    std::string message;  // "Mismatch between definition and access of `id`. ..."
};

// Takes the chosen command out of the root's matches; throws ConversionError
// or DefinitionMismatch.
Commands commands_from_matches(argparse::Matches& root);

// Takes the global `verbose` and `output` out of the root's matches.
bool take_verbose_arg(argparse::Matches& root);
OutputFormat take_output_arg(argparse::Matches& root);

}  // namespace kl::cli
