#pragma once
// The command table: one line per command of the tree, in tree order (a group
// before its commands), holding its path, its about text, the function that
// defines its arguments and help (from the command's own file), its run
// function and whether it is built. The table alone builds the parser's tree
// (tree.cpp), converts a parsed line into `Commands` and routes a `Commands`
// value to its run (dispatch.cpp). A command not built yet is a line whose
// run is `not_built`.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/answer.hpp"
#include "cli/args.hpp"

namespace kl::cli {

struct CommandEntry {
    // The names below the root, separated by single spaces: "replace cut".
    std::string path;
    // Shown in the parent's listing and atop the command's own help.
    std::string about;
    // Adds the arguments, the long help and any setting; may be empty.
    void (*define)(argparse::Command& cmd) = nullptr;
    // A group only gathers commands: one of them is required.
    bool group = false;
    // Reads the command's record out of its matches, wrapped as `Commands`;
    // empty for groups.
    std::function<Commands(argparse::Matches& matches)> read;
    // Whether a converted command line is this command.
    std::function<bool(const Commands& command)> holds;
    // Runs the command; empty while it is not built.
    std::function<Answer(Context& ctx, Commands& command)> run;
    // A command that runs exactly as another one (the hidden v3 group): the
    // path of that line, and how its record is moved into that line's place.
    std::string runs_as;
    std::function<Commands(Commands& command)> reshape;

    // Whether it has a run (its own or that of the line it runs as).
    bool built() const;
    // The last name of the path.
    std::string_view name() const;
    // The path without its last name ("" for a top-level command).
    std::string_view parent() const;
};

// Every command of the program, in tree order.
const std::vector<CommandEntry>& command_table();

// The line of `path`, or nullptr.
const CommandEntry* find_command(std::string_view path);
// The line whose command `command` is (every converted value has one).
const CommandEntry& command_of(const Commands& command);

}  // namespace kl::cli
