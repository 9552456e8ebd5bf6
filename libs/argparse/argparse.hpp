#pragma once
// A small declarative command-line parser: a tree of commands with their
// arguments, parsed into untyped matches (values by argument id), with
// short (-h) and long (--help) help pages and usage errors.
//
// It exists because the program needs behaviour that general-purpose
// parsers do not give together: options marked global that are accepted at
// any depth and share one value with a subcommand's own option of the same
// id, separate short and long help texts, per-value help of value enums,
// help on stderr when a required subcommand is missing, and exit status 2
// for every usage error.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kl::argparse {

struct PossibleValue {
    std::string name;
    std::string help;
};

// Checks one typed value; returns why it is refused, or nothing.
using ValueCheck = std::function<std::optional<std::string>(const std::string&)>;

struct Arg {
    std::string id;
    std::string long_name;  // empty for a positional
    char short_name = 0;
    std::vector<std::string> hidden_aliases;  // further long names, not shown
    std::string value_name;
    bool positional = false;
    bool takes_value = false;
    bool required = false;
    bool repeatable = false;
    bool global = false;
    bool text = true;               // values must be valid UTF-8
    bool negative_numbers = false;  // "-5" after the option is its value
    char value_delimiter = 0;       // split each value at this character
    std::optional<std::string> default_value;
    std::vector<PossibleValue> possible_values;
    std::string help;
    std::string long_help;  // shown by --help; empty: `help` is used
    std::vector<std::string> conflicts_with;
    std::string required_unless;  // id of an argument whose presence lifts `required`
    ValueCheck check;

    // Fluent setters used by the tree.
    Arg& with_help(std::string h) { help = std::move(h); return *this; }
    Arg& with_long_help(std::string h) { long_help = std::move(h); return *this; }
    Arg& with_short(char c) { short_name = c; return *this; }
    Arg& with_long(std::string l) { long_name = std::move(l); return *this; }
    Arg& with_alias(std::string a) { hidden_aliases.push_back(std::move(a)); return *this; }
    Arg& with_value_name(std::string v) { value_name = std::move(v); return *this; }
    Arg& with_default(std::string d) { default_value = std::move(d); return *this; }
    Arg& conflicts(std::string id) { conflicts_with.push_back(std::move(id)); return *this; }
    Arg& unless_present(std::string id) { required_unless = std::move(id); return *this; }
    Arg& delimited(char c) { value_delimiter = c; return *this; }
    Arg& make_global() { global = true; return *this; }
    Arg& make_required() { required = true; return *this; }
};

// A named option: long form from the id (`instance_uid` → `--instance-uid`),
// value name the id in upper case.
Arg option(std::string id);
// A positional argument, shown as <ID>.
Arg positional(std::string id);

struct Command {
    std::string name;
    std::string about;
    std::string long_about;  // shown by --help; empty: `about` is used
    std::string version;     // non-empty: -V/--version on this command
    bool hidden = false;
    bool subcommand_required = false;
    bool help_when_bare = false;  // no arguments at all: help on stderr, status 2
    std::vector<Arg> args;
    std::vector<Command> subcommands;

    Command& add(Arg a) { args.push_back(std::move(a)); return *this; }
    Command& add(Command c) { subcommands.push_back(std::move(c)); return *this; }
    const Command* find(const std::string& sub) const;
    Command* find(const std::string& sub);
};

enum class Source { default_value, command_line };

struct Values {
    std::vector<std::string> values;
    Source source = Source::default_value;
};

// What was parsed for one command level; values are taken out by id.
class Matches {
public:
    std::map<std::string, Values> args;
    std::optional<std::string> subcommand_name;
    std::unique_ptr<Matches> subcommand;

    bool present(const std::string& id) const;
    std::optional<Values> take(const std::string& id);
    // The chosen subcommand and its matches, taken out.
    std::optional<std::pair<std::string, Matches>> take_subcommand();
};

// The outcome of a parse: matches, or a text to print and the exit status.
struct Parsed {
    std::optional<Matches> matches;
    std::string out;  // help and version
    std::string err;  // usage errors
    int status = 0;
};

// `args` exclude the program name; `program` is shown in usage and help.
Parsed parse(const Command& root, const std::string& program, const std::vector<std::string>& args);

// The help page of the command at `path` (names below the root).
std::string render_help(const Command& root, const std::string& program,
                        const std::vector<std::string>& path, bool long_form);

// A usage error as the parser reports it, against the command at `path`.
std::string render_error(const Command& root, const std::string& program,
                         const std::vector<std::string>& path, const std::string& message);

}  // namespace kl::argparse
