#pragma once
// The parsed command line and the one entry that produces it.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "output/format.hpp"

namespace kl::cli {

struct Cli {
    Commands command;
    bool verbose = false;
    kl::output::OutputFormat output = kl::output::OutputFormat::human;
};

// No cli: help or version was printed (status 0) or a usage error was
// printed (status 2); the caller ends the process with exit_status.
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

// `args` include the program name. Help and version go to stdout, usage
// errors to stderr.
ParseOutcome parse_command_line(const std::vector<std::string>& args);
// The same, writing to the given streams.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

}  // namespace kl::cli
