#pragma once
// The command table: one line per command of the tree, in tree order (a group
// before its commands), holding its path, its about text, the function that
// defines its arguments and help (from the command's own file), its run
// function and whether it is built. The table alone builds the parser's tree
// (tree.cpp), converts a parsed line into `Commands` and routes a `Commands`
// value to its run (dispatch.cpp). A command not built yet is a line whose
// run is `not_built`.

#include <string>
#include <string_view>
#include <vector>

#include "cli/answer.hpp"
#include "cli/args.hpp"

namespace kl::cli {

// A command's run bound to the type of its record: the command's own
// function and the step that finds its record in `Commands`. Two plain
// function pointers rather than a std::function, which would generate a set
// of functions per table line.
class RunCommand {
public:
    using Erased = void (*)();
    using Call = Answer (*)(Erased fn, Context& ctx, Commands& command);

    RunCommand() = default;
    RunCommand(Erased fn, Call call) : fn_(fn), call_(call) {}

    Answer operator()(Context& ctx, Commands& command) const { return call_(fn_, ctx, command); }
    explicit operator bool() const { return call_ != nullptr; }

private:
    Erased fn_ = nullptr;
    Call call_ = nullptr;
};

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
    Commands (*read)(argparse::Matches& matches) = nullptr;
    // Whether a converted command line is this command.
    bool (*holds)(const Commands& command) = nullptr;
    // Runs the command; empty while it is not built.
    RunCommand run;
    // A command that runs exactly as another one (the hidden v3 group): the
    // path of that line, and how its record is moved into that line's place.
    std::string runs_as;
    Commands (*reshape)(Commands& command) = nullptr;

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
