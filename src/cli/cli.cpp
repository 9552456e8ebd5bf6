#include "cli/cli.hpp"

#include <filesystem>
#include <iostream>

#include "cli/tree.hpp"
#include "core/fault.hpp"
#include "core/terminal_safe.hpp"

namespace kl::cli {

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    return parse_command_line(args, std::cout, std::cerr);
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Usage and help show the file-name part of how the program was started,
    // escaped: whoever starts it chooses that name.
    std::string program = args.empty() ? "kestrolane" : std::filesystem::path(args.front()).filename().string();
    program = program.empty() ? "kestrolane" : kl::terminal_safe(program);
    std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());

    const argparse::Command root = build_command_tree();
    argparse::Parsed parsed = argparse::parse(root, program, rest);
    if (!parsed.matches) {
        out << parsed.out;
        err << parsed.err;
        out.flush();
        err.flush();
        return ParseOutcome{std::nullopt, parsed.status};
    }
    try {
        Cli cli;
        cli.verbose = take_verbose_arg(*parsed.matches);
        cli.output = take_output_arg(*parsed.matches);
        cli.command = commands_from_matches(*parsed.matches);
        return ParseOutcome{std::move(cli), 0};
    } catch (const DefinitionMismatch& e) {
        err.flush();
        kl::internal_fault(e.message);
    } catch (const ConversionError& e) {
        // Reported against a freshly built root, like any usage error.
        err << argparse::render_error(build_command_tree(), program, {}, e.message);
        err.flush();
        return ParseOutcome{std::nullopt, 2};
    }
}

}  // namespace kl::cli
