#pragma once
// Temporary stand-in for the command-line definition (replaced at merge).

#include <optional>
#include <string>
#include <vector>

#include "output/format.hpp"

namespace kl::cli {

enum class Commands { none };

struct Cli {
    Commands command = Commands::none;
    bool verbose = false;
    kl::output::OutputFormat output = kl::output::OutputFormat::human;
};

struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace kl::cli
