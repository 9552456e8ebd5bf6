// Temporary stand-in for the command-line parser and the dispatcher: help,
// version and usage errors only (replaced at merge).
#include <cstdio>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"

namespace kl::cli {

namespace {
const char* const kHelp =
    "CLI client for automated asset deployment\n\n"
    "Usage: kestrolane [OPTIONS] <COMMAND>\n\n"
    "Options:\n"
    "  -v, --verbose          Enable verbose output\n"
    "  -o, --output <OUTPUT>  Output format (human, json, yaml)\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";
}

// The first element is the program name, so a size of 1 means nothing was typed: help then goes to
// stderr with status 2, while help that was asked for goes to stdout with status 0.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    if (args.size() <= 1) {
        std::fputs(kHelp, stderr);
        return {std::nullopt, 2};
    }
    // Each path through the body returns, so the first argument alone decides: "--help foo" prints
    // help, "foo --help" is an error.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return {std::nullopt, 0};
        }
        if (a == "-V" || a == "--version") {
            std::fputs("kestrolane 0.67.0\n", stdout);
            return {std::nullopt, 0};
        }
        std::fprintf(stderr, "error: unexpected argument '%s' found\n", a.c_str());
        return {std::nullopt, 2};
    }
    return {std::nullopt, 2};
}

// The parser above returns no Cli in its outcomes, only an exit status.
int dispatch(Cli) { return 0; }

}  // namespace kl::cli
