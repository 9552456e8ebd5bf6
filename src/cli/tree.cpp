/*
 * Turns the command table into the parser's tree and, after parsing, turns the matches back into a
 * `Commands` value. Building recurses from the root, adding at each level the lines whose parent
 * is the current path. Conversion walks the chosen names down the same table until a line's `read`
 * can take the record. The global options are taken separately from the root's matches.
 */
#include "cli/tree.hpp"

#include <string>

#include "cli/table.hpp"
#include "core/version.hpp"

namespace kl::cli {

namespace ap = argparse;

namespace {

// The lines directly under `path`, in table order, each with its own.
void add_commands(ap::Command& parent, std::string_view path) {
    // Each level scans the whole table: for "replace cut" the parent is "replace", so the line is
    // picked up only in the call made for that path.
    for (const auto& e : command_table()) {
        if (e.parent() != path) continue;
        ap::Command c;
        c.name = std::string(e.name());
        c.about = e.about;
        if (e.group) {
            c.subcommand_required = true;
            c.help_when_bare = true;
        }
        // Name and about are set before `define` runs, because the define functions build their
        // long help from `cmd.about`.
        if (e.define) e.define(c);
        add_commands(c, e.path);
        // Added last, since the move gives `c` away: its arguments and nested commands must be
        // complete by then.
        parent.add(std::move(c));
    }
}

}  // namespace

argparse::Command build_command_tree() {
    ap::Command root;
    root.name = "kestrolane";
    root.about = "CLI client for automated asset deployment";
    root.version = std::string(kl::kVersion);
    root.subcommand_required = true;
    root.help_when_bare = true;
    root.add(option("verbose").make_global().with_short('v').with_help("Enable verbose output"));
    {
        ap::Arg out = option("output").make_global().with_short('o').with_default("human").with_help(
            "Output format (human, json, yaml)");
        for (const auto& v : enum_values<OutputFormat>()) out.possible_values.push_back({std::string(v.name), std::string(v.help)});
        out.takes_value = true;
        root.add(std::move(out));
    }

    add_commands(root, "");
    return root;
}

namespace {

std::pair<std::string, ap::Matches> take_nested(ap::Matches& m) {
    auto sub = m.take_subcommand();
    if (!sub) throw ConversionError{"a subcommand is required but one was not provided"};
    return std::move(*sub);
}

bool has_commands(const CommandEntry& e) {
    for (const auto& other : command_table())
        if (other.parent() == e.path) return true;
    return false;
}

}  // namespace

Commands commands_from_matches(ap::Matches& root) {
    std::string path;
    ap::Matches* level = &root;
    ap::Matches nested;
    for (;;) {
        if (!path.empty()) {
            // The dereference holds because `path` only ever takes a value that `find_command` has
            // already found below.
            const CommandEntry& e = *find_command(path);
            // A command that may also have nested ones (`list`) is itself
            // unless one of their names follows.
            bool own = !e.group && (!has_commands(e) || !level->subcommand_name ||
                                    !find_command(path + " " + *level->subcommand_name));
            if (own) return e.read(*level);
        }
        // The nested matches are moved into a local first, as `level` may already point at
        // `nested`, which is overwritten further down.
        auto [name, matches] = take_nested(*level);
        std::string next = path.empty() ? name : path + " " + name;
        // Checked before descending. For `replace cut` the first pass looks up "replace", the
        // second "replace cut".
        if (!find_command(next)) throw ConversionError{"the subcommand '" + name + "' wasn't recognized"};
        path = std::move(next);
        nested = std::move(matches);
        level = &nested;
    }
}

bool take_verbose_arg(ap::Matches& root) {
    bool v = false;
    Reader(root).field(v, option("verbose"));
    return v;
}

OutputFormat take_output_arg(ap::Matches& root) {
    OutputFormat f = OutputFormat::human;
    Reader(root).field(f, option("output"));
    return f;
}

}  // namespace kl::cli
