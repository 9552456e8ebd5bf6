// Arbitrary argument lists (NUL-separated) through the command-line parser.
// Every list is answered with matches, help or a usage error, never a crash;
// and a list that parses, written back as arguments and parsed again, gives
// the same matches and the same command record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "argparse/argparse.hpp"
#include "cli/arguments.hpp"
#include "cli/tree.hpp"

namespace {

using kl::argparse::Arg;
using kl::argparse::Command;
using kl::argparse::Matches;
using kl::argparse::Source;

const Command& tree() {
    static const Command root = kl::cli::build_command_tree();
    return root;
}

bool same_matches(const Matches& a, const Matches& b) {
    if (a.subcommand_name != b.subcommand_name || a.args.size() != b.args.size()) return false;
    for (const auto& [id, values] : a.args) {
        auto it = b.args.find(id);
        if (it == b.args.end() || it->second.values != values.values || it->second.source != values.source)
            return false;
    }
    if (!a.subcommand || !b.subcommand) return !a.subcommand && !b.subcommand;
    return same_matches(*a.subcommand, *b.subcommand);
}

// The values of one typed option as arguments: one `--name=value` (or
// `-c=value`) per value, or one joined at the option's delimiter, which the
// parser splits again. The inline form keeps a value starting with '-'.
void write_option(const Arg& a, const std::vector<std::string>& values, std::vector<std::string>& out) {
    const std::string name = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
    if (!a.takes_value) {
        out.push_back(name);
        return;
    }
    if (a.value_delimiter) {
        std::string joined;
        for (std::size_t i = 0; i < values.size(); ++i) joined += (i ? std::string(1, a.value_delimiter) : "") + values[i];
        out.push_back(name + "=" + joined);
        return;
    }
    for (const auto& v : values) out.push_back(name + "=" + v);
}

// The smallest argument list that parses to `m` under `cmd`: each level's
// typed options, then the subcommand's name; the typed positionals after
// "--" (only the last level can hold them: a bare word at a level with
// subcommands names one). A global option is written once, where it is
// declared; the parser gives its value to every level of the path.
void write_level(const Command& cmd, const Matches& m, std::set<std::string>& globals, std::vector<std::string>& out) {
    std::vector<std::string> positionals;
    for (const Arg& a : cmd.args) {
        auto it = m.args.find(a.id);
        if (it == m.args.end() || it->second.source != Source::command_line || globals.count(a.id)) continue;
        if (a.global) globals.insert(a.id);
        if (a.positional)
            positionals.insert(positionals.end(), it->second.values.begin(), it->second.values.end());
        else
            write_option(a, it->second.values, out);
    }
    if (m.subcommand_name) {
        if (!positionals.empty()) std::abort();  // the parser never gives both
        out.push_back(*m.subcommand_name);
        const Command* sub = cmd.find(*m.subcommand_name);
        if (!sub || !m.subcommand) std::abort();
        write_level(*sub, *m.subcommand, globals, out);
        return;
    }
    if (!positionals.empty()) {
        out.push_back("--");
        out.insert(out.end(), positionals.begin(), positionals.end());
    }
}

struct Converted {
    std::optional<kl::cli::Commands> command;
    bool verbose = false;
    kl::cli::OutputFormat output{};
};

// The record the program would run; none for a conversion error.
Converted convert(Matches m) {
    Converted c;
    c.verbose = kl::cli::take_verbose_arg(m);
    c.output = kl::cli::take_output_arg(m);
    try {
        c.command = kl::cli::commands_from_matches(m);
    } catch (const kl::cli::ConversionError&) {
    }
    return c;
}

Matches copy_of(const Matches& m) {
    Matches c;
    c.args = m.args;
    c.subcommand_name = m.subcommand_name;
    if (m.subcommand) c.subcommand = std::make_unique<Matches>(copy_of(*m.subcommand));
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);

    const kl::argparse::Parsed first = kl::argparse::parse(tree(), "kestrolane", args);
    if (!first.matches) {
        // Help and version: status 0 and a text; a usage error: status 2
        // and a message.
        if (first.status == 0 && first.out.empty()) std::abort();
        if (first.status == 2 && first.err.empty()) std::abort();
        if (first.status != 0 && first.status != 2) std::abort();
        return 0;
    }
    std::set<std::string> globals;
    std::vector<std::string> written;
    write_level(tree(), *first.matches, globals, written);
    const kl::argparse::Parsed second = kl::argparse::parse(tree(), "kestrolane", written);
    if (!second.matches || !same_matches(*first.matches, *second.matches)) std::abort();

    const Converted a = convert(copy_of(*first.matches));
    const Converted b = convert(copy_of(*second.matches));
    if (a.command.has_value() != b.command.has_value() || a.verbose != b.verbose || a.output != b.output) std::abort();
    if (a.command && !(*a.command == *b.command)) std::abort();
    return 0;
}
