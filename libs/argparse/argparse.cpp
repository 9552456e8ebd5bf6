/*
 * Turns a command line into a tree of matches, or into a text to print with an exit status.
 * `parse` hands the words to a `Parser`, which keeps a stack of levels, one per command entered,
 * and files each value under the deepest level open at that moment. Once the words run out,
 * `finish` adds defaults, evens out global values between levels and only then validates. Help,
 * version and usage errors leave the parser as thrown structs that `parse` catches and renders.
 * The page builders work on the chain of commands from the root, so inherited global arguments
 * show up too.
 */
#include "argparse/argparse.hpp"

#include <algorithm>
#include <cctype>

#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"

namespace kl::argparse {
namespace {

std::string upper(std::string s) {
    // The cast to unsigned char matters: `toupper` is undefined for negative values, which bytes
    // above 127 are where char is signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string kebab(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// Accepts a minus followed by digits only: "-5" passes, "-1.5" and "-5a" do not. The length test
// keeps a lone "-" out, since `all_of` over an empty range is true.
bool looks_like_negative_number(const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// How an argument is named in messages and usage lines.
std::string display(const Arg& a) {
    if (a.positional) return "<" + a.value_name + ">" + (a.repeatable ? "..." : "");
    std::string s = "--" + a.long_name;
    if (a.takes_value) s += " <" + a.value_name + ">";
    return s;
}

// The left column of a help line.
std::string spec(const Arg& a) {
    if (a.positional) {
        // One that another argument can stand in for is shown as optional.
        bool always = a.required && a.required_unless.empty();
        // Angle brackets mark a positional that must be given, square ones an optional one; a
        // repeatable one gets dots after the bracket, as in "[FILE]...".
        std::string s = always ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
        return a.repeatable ? s + "..." : s;
    }
    // Without a short name, four spaces take the place of "-x, ", so that the long names line up
    // in one column.
    std::string s = a.short_name ? std::string("-") + a.short_name + ", " : std::string("    ");
    s += "--" + a.long_name;
    if (a.takes_value) s += " <" + a.value_name + ">";
    return s;
}

// What was typed, as a diagnostic quotes it: escaped like any outside text,
// so that a line break in it cannot start a line of its own under the
// diagnostic's first one.
std::string typed(const std::string& text) { return kl::terminal_safe(text); }

// Thrown from anywhere in the parser and caught in `parse`. Without a path the usage line is that
// of the deepest level reached; `validate` sets one because it also checks outer levels after the
// whole line has been read.
struct UsageError {
    UsageError(std::string m, std::optional<std::vector<std::string>> p = std::nullopt)
        : message(std::move(m)), path(std::move(p)) {}
    std::string message;
    std::optional<std::vector<std::string>> path;  // the level at fault, when not the last one
};

// Thrown to abandon parsing as soon as help is asked for, so required arguments and conflicts are
// not checked. `parse` prints the page to `out` and leaves the status at 0.
struct HelpRequest {
    std::vector<std::string> path;
    bool long_form;
    bool of_help = false;  // `help help`: the page of the help command itself
};

const char* const kHelpAbout = "Print this message or the help of the given subcommand(s)";

// The page of the built-in `help` command at the end of `cmds`.
std::string render_help_command(const std::vector<const Command*>& cmds, const std::string& program) {
    std::string u = program;
    for (std::size_t i = 1; i < cmds.size(); ++i) u += " " + cmds[i]->name;
    return std::string(kHelpAbout) + "\n\nUsage: " + u +
           " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

struct VersionRequest {
    std::string text;
};

// Unlike `HelpRequest`, this ends with the short page in `err` and status 2, because a required
// subcommand is missing.
struct BareHelp {
    std::vector<std::string> path;
};

// The chain of commands from the root down `path`.
std::vector<const Command*> chain(const Command& root, const std::vector<std::string>& path) {
    // Starting with the root means the result is never empty, which `usage`, `render` and
    // `visible_args` rely on when they call `back()`. The pointers lead into the caller's tree and
    // hold only while that tree is unchanged.
    std::vector<const Command*> out{&root};
    for (const auto& name : path) {
        const Command* next = out.back()->find(name);
        // An unknown name ends the walk, so the page shown is that of the last command that was
        // found.
        if (!next) break;
        out.push_back(next);
    }
    return out;
}

// The arguments in force on the last command of `cmds`: its own, then the
// global ones of its ancestors that it does not declare again.
std::vector<const Arg*> visible_args(const std::vector<const Command*>& cmds) {
    std::vector<const Arg*> out;
    const Command& self = *cmds.back();
    for (const auto& a : self.args) out.push_back(&a);
    for (std::size_t i = 0; i + 1 < cmds.size(); ++i) {
        for (const auto& a : cmds[i]->args) {
            if (!a.global) continue;
            // Arguments are compared by id, not by long name. As the command's own are already in
            // `out`, its declaration hides an ancestor's of the same id.
            bool shadowed = std::any_of(out.begin(), out.end(), [&](const Arg* o) { return o->id == a.id; });
            if (!shadowed) out.push_back(&a);
        }
    }
    return out;
}

std::string usage(const std::vector<const Command*>& cmds, const std::string& program) {
    std::string u = program;
    // Starts at 1 because `program` stands in for the root's own name.
    for (std::size_t i = 1; i < cmds.size(); ++i) u += " " + cmds[i]->name;
    u += " [OPTIONS]";
    const Command& self = *cmds.back();
    // Required options are spelled out after "[OPTIONS]", inherited global ones included, whereas
    // the positionals below come from this command alone.
    for (const Arg* a : visible_args(cmds))
        if (!a->positional && a->required) u += " " + display(*a);
    for (const auto& a : self.args)
        if (a.positional) u += " " + spec(a);
    if (!self.subcommands.empty()) u += self.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return u;
}

// Puts `pad` before each line that has text. Empty lines stay empty, so no trailing blanks appear:
// "a\n\nb" with a pad of two spaces gives "  a\n\n  b". No newline is added at the end.
std::string indent_block(const std::string& text, const std::string& pad) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) out += pad + line;
        if (nl == std::string::npos) break;
        out += "\n";
        start = nl + 1;
    }
    return out;
}

std::string possible_list(const Arg& a) {
    std::string s;
    for (const auto& v : a.possible_values) s += (s.empty() ? "" : ", ") + v.name;
    return s;
}

std::string short_line_text(const Arg& a) {
    std::string t = a.help;
    auto append = [&](const std::string& extra) { t += (t.empty() ? "" : " ") + extra; };
    // A default is shown only for an argument that takes a value; `finish` ignores the default of
    // a flag and gives it "false".
    if (a.default_value && a.takes_value) append("[default: " + *a.default_value + "]");
    if (!a.possible_values.empty()) append("[possible values: " + possible_list(a) + "]");
    return t;
}

// Builds the text for the long page: the long help, or the short one if there is none, then
// possible values and default, each as a paragraph of its own. Values become a list as soon as one
// of them has help, otherwise they stay on one line.
std::string long_body(const Arg& a) {
    std::string body = a.long_help.empty() ? a.help : a.long_help;
    auto paragraph = [&](const std::string& p) { body += (body.empty() ? "" : "\n\n") + p; };
    if (!a.possible_values.empty()) {
        bool any_help = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                    [](const PossibleValue& v) { return !v.help.empty(); });
        if (any_help) {
            std::size_t width = 0;
            for (const auto& v : a.possible_values) width = std::max(width, v.name.size());
            std::string list = "Possible values:";
            for (const auto& v : a.possible_values) {
                list += "\n- " + v.name + ":";
                // Pads so that the help texts start in one column. With the names "a" and "long"
                // the width is 4, so "- a:" gets four spaces and "- long:" gets one.
                if (!v.help.empty()) list += std::string(width - v.name.size() + 1, ' ') + v.help;
            }
            paragraph(list);
        } else {
            paragraph("[possible values: " + possible_list(a) + "]");
        }
    }
    if (a.default_value && a.takes_value) paragraph("[default: " + *a.default_value + "]");
    return body;
}

struct HelpLine {
    std::string left;
    std::string short_text;
    std::string long_text;
};

// Builds the page for the last command of `cmds`, which must not be empty. Both forms of an
// argument's text are prepared, and `long_form` picks one when the sections are written.
std::string render(const std::vector<const Command*>& cmds, const std::string& program, bool long_form) {
    const Command& self = *cmds.back();
    std::string out;
    const std::string& about = long_form && !self.long_about.empty() ? self.long_about : self.about;
    if (!about.empty()) out += about + "\n\n";
    out += "Usage: " + usage(cmds, program) + "\n";

    // Commands
    std::vector<std::pair<std::string, std::string>> subs;
    for (const auto& c : self.subcommands)
        if (!c.hidden) subs.emplace_back(c.name, c.about);
    // The built-in `help` is listed wherever subcommands exist, even if all of them are hidden.
    if (!self.subcommands.empty())
        subs.emplace_back("help", kHelpAbout);
    if (!subs.empty()) {
        std::size_t w = 0;
        for (const auto& [n, _] : subs) w = std::max(w, n.size());
        out += "\nCommands:\n";
        for (const auto& [n, a] : subs) {
            out += "  " + n;
            if (!a.empty()) out += std::string(w - n.size() + 2, ' ') + a;
            out += "\n";
        }
    }

    std::vector<HelpLine> positionals, options;
    for (const Arg* a : visible_args(cmds)) {
        HelpLine l{spec(*a), short_line_text(*a), long_body(*a)};
        (a->positional ? positionals : options).push_back(std::move(l));
    }
    // The built-in options are added last, so they follow the declared ones on the page. They are
    // not `Arg` objects: the parser handles them on its own when no declared option matches.
    options.push_back({"-h, --help", "Print help (see more with '--help')", "Print help (see a summary with '-h')"});
    if (!self.version.empty()) options.push_back({"-V, --version", "Print version", "Print version"});

    // One width is taken over both groups, so the help texts of arguments and options share a
    // column on the short page.
    std::size_t w = 0;
    for (const auto* group : {&positionals, &options})
        for (const auto& l : *group) w = std::max(w, l.left.size());

    auto section = [&](const char* title, const std::vector<HelpLine>& lines) {
        if (lines.empty()) return;
        out += std::string("\n") + title + ":\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& l = lines[i];
            if (long_form) {
                // Entries of the long page are separated by a blank line; the first follows its
                // title directly.
                if (i > 0) out += "\n";
                out += "  " + l.left + "\n";
                if (!l.long_text.empty()) out += indent_block(l.long_text, std::string(10, ' ')) + "\n";
            } else {
                out += "  " + l.left;
                if (!l.short_text.empty()) out += std::string(w - l.left.size() + 2, ' ') + l.short_text;
                out += "\n";
            }
        }
    };
    section("Arguments", positionals);
    section("Options", options);
    return out;
}

// One command level being parsed.
struct Level {
    const Command* cmd;
    // Points at the caller's local result for the root, and for deeper levels at the object owned
    // by the parent's `subcommand`. It therefore stays valid when `levels_` grows and moves its
    // elements.
    Matches* m;
    // Index, among this command's positionals, of the one the next bare word goes to.
    std::size_t next_positional = 0;
    // Words seen since this command was entered, option values included. Zero is what makes a
    // command count as bare in `validate`.
    std::size_t tokens = 0;
    std::vector<std::string> path;
};

class Parser {
public:
    Parser(const Command& root, std::string program) : root_(root), program_(std::move(program)) {}

    // Reads the words from left to right; the option handlers take `i` by reference so that they
    // can consume a following word as a value. Meant for one call per parser: the levels are not
    // cleared, and the root level points at the local `top`.
    Matches run(const std::vector<std::string>& args) {
        Matches top;
        levels_.push_back(Level{&root_, &top, 0, 0, {}});
        bool only_positionals = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& tok = args[i];
            Level& lv = levels_.back();
            ++lv.tokens;
            if (only_positionals) {
                // After "--" each word is a positional, whatever it looks like. For a command with
                // subcommands this is the only way to reach its positionals, since a bare word is
                // otherwise taken as a subcommand name.
                add_positional(tok);
            } else if (tok == "--") {
                only_positionals = true;
            } else if (tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
                long_option(tok, args, i);
            } else if (tok.size() > 1 && tok[0] == '-') {
                // A lone "-" is too short for this branch and is handled as an ordinary word.
                short_options(tok, args, i);
            } else if (!lv.cmd->subcommands.empty()) {
                // A declared subcommand called "help" takes precedence over the built-in one.
                if (tok == "help" && !lv.cmd->find("help")) {
                    std::vector<std::string> path = lv.path;
                    const Command* c = lv.cmd;
                    // Follows the remaining words down the tree to find the page. For "remote help
                    // add", `path` starts as "remote" and ends as "remote", "add".
                    for (std::size_t k = i + 1; k < args.size(); ++k) {
                        // The help command names itself: its own page, whatever follows.
                        if (args[k] == "help" && !c->find("help") && !c->subcommands.empty())
                            throw HelpRequest{path, true, true};
                        c = c->find(args[k]);
                        if (!c) throw UsageError{"unrecognized subcommand '" + typed(args[k]) + "'"};
                        path.push_back(args[k]);
                    }
                    throw HelpRequest{path, true};
                }
                const Command* sub = lv.cmd->find(tok);
                if (!sub) throw UsageError{"unrecognized subcommand '" + typed(tok) + "'"};
                lv.m->subcommand_name = tok;
                lv.m->subcommand = std::make_unique<Matches>();
                std::vector<std::string> path = lv.path;
                path.push_back(tok);
                Matches* sm = lv.m->subcommand.get();
                // `lv` refers into `levels_`, and this push may move the elements, so `lv` must
                // not be used after it. The path was copied beforehand for the new level.
                levels_.push_back(Level{sub, sm, 0, 0, std::move(path)});
            } else {
                add_positional(tok);
            }
        }
        finish();
        return top;
    }

    // Read by `parse` after a throw, when the matches that the levels point to are already
    // destroyed; only the path may be used then.
    const std::vector<std::string>& current_path() const { return levels_.back().path; }

private:
    // The argument a long or short option names at the current level: the
    // level's own, else a global one of an ancestor (nearest first).
    const Arg* find_option(const std::function<bool(const Arg&)>& match) const {
        for (const auto& a : levels_.back().cmd->args)
            if (!a.positional && match(a)) return &a;
        // Counts from the parent down to the root without the unsigned index wrapping: with three
        // levels it visits 1, then 0.
        for (std::size_t i = levels_.size() - 1; i-- > 0;)
            for (const auto& a : levels_[i].cmd->args)
                if (a.global && !a.positional && match(a)) return &a;
        return nullptr;
    }

    void long_option(const std::string& tok, const std::vector<std::string>& args, std::size_t& i) {
        std::string name = tok.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first "=" only, so "--set=a=b" gives the value "a=b". "--set=" gives an
        // empty value, which is not the same as none: the next word is then left alone.
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Arg* a = find_option([&](const Arg& x) {
            return x.long_name == name ||
                   std::find(x.hidden_aliases.begin(), x.hidden_aliases.end(), name) != x.hidden_aliases.end();
        });
        if (!a) {
            // Reached only when no declared option has this name, so a command can define its own
            // "help" or "version".
            if (name == "help" && !inline_value) throw HelpRequest{levels_.back().path, true};
            if (name == "version" && !inline_value && !levels_.back().cmd->version.empty())
                throw VersionRequest{levels_.back().cmd->name + " " + levels_.back().cmd->version + "\n"};
            throw UsageError{"unexpected argument '--" + typed(name) + "' found"};
        }
        if (!a->takes_value) {
            if (inline_value)
                throw UsageError{"unexpected value '" + typed(*inline_value) + "' for '" + display(*a) + "' found; no more were expected"};
            record(*a, "true");
            return;
        }
        if (inline_value) {
            record(*a, *inline_value);
            return;
        }
        record(*a, next_value(*a, args, i));
    }

    // Walks a cluster such as "-vn5". Flags are recorded one by one; the first option that takes a
    // value claims the rest of the word, here "5", and ends the walk.
    void short_options(const std::string& tok, const std::vector<std::string>& args, std::size_t& i) {
        for (std::size_t k = 1; k < tok.size(); ++k) {
            char c = tok[k];
            const Arg* a = find_option([&](const Arg& x) { return x.short_name == c; });
            if (!a) {
                if (c == 'h') throw HelpRequest{levels_.back().path, false};
                if (c == 'V' && !levels_.back().cmd->version.empty())
                    throw VersionRequest{levels_.back().cmd->name + " " + levels_.back().cmd->version + "\n"};
                // Short names are ASCII; a character beyond it is named
                // whole, not by its first byte.
                const std::size_t length = kl::decode_utf8_char(tok, k).length;
                throw UsageError{"unexpected argument '-" + typed(tok.substr(k, length)) + "' found"};
            }
            if (!a->takes_value) {
                record(*a, "true");
                continue;
            }
            std::string rest = tok.substr(k + 1);
            if (!rest.empty()) {
                // One "=" is dropped, so "-n5" and "-n=5" mean the same, and "-n=" records an
                // empty value.
                if (rest[0] == '=') rest.erase(0, 1);
                record(*a, rest);
            } else {
                record(*a, next_value(*a, args, i));
            }
            return;
        }
    }

    std::string next_value(const Arg& a, const std::vector<std::string>& args, std::size_t& i) {
        if (i + 1 < args.size()) {
            const std::string& v = args[i + 1];
            // A word starting with "-" is refused as a value, "--" included, so a forgotten value
            // does not swallow the next option. A lone "-" is accepted, and "-5" only if the
            // argument allows negative numbers. Values attached with "=" do not pass through here.
            bool option_like = v.size() > 1 && v[0] == '-' && !(a.negative_numbers && looks_like_negative_number(v));
            if (!option_like) {
                // Moves the caller's index on, so that `run` does not read the value again as a
                // word of its own.
                ++i;
                ++levels_.back().tokens;
                return v;
            }
        }
        throw UsageError{"a value is required for '" + display(a) + "' but none was supplied"};
    }

    // Fills positionals in the order of declaration. With two of them and `next_positional` at 1,
    // the first is skipped and the second takes the word. A repeatable one does not advance the
    // index, so it takes all further words and one declared after it is never reached.
    void add_positional(const std::string& tok) {
        Level& lv = levels_.back();
        std::size_t seen = 0;
        for (const auto& a : lv.cmd->args) {
            if (!a.positional) continue;
            if (seen++ < lv.next_positional) continue;
            record(a, tok);
            if (!a.repeatable) ++lv.next_positional;
            return;
        }
        throw UsageError{"unexpected argument '" + typed(tok) + "' found"};
    }

    // Stores at the current level even if an ancestor declares the argument; `finish` carries
    // global values to the other levels later.
    void record(const Arg& a, const std::string& value) {
        Values& entry = levels_.back().m->args[a.id];
        // Counts uses, not values: "--tag a,b" with a delimiter is one use and yields two values.
        // The test is per level, so a global option may be given once before a subcommand and once
        // after it.
        if (entry.source == Source::command_line && !a.repeatable)
            throw UsageError{"the argument '" + display(a) + "' cannot be used multiple times"};
        entry.source = Source::command_line;
        if (!a.takes_value) {
            // Assigned rather than appended, so a repeatable flag still holds a single "true".
            entry.values = {value};
            return;
        }
        std::vector<std::string> pieces;
        if (a.value_delimiter) {
            std::size_t start = 0;
            // Empty pieces are kept: "a,,b" split at a comma gives "a", "" and "b", and an empty
            // value gives one empty piece. Each piece then has to pass the checks below.
            while (true) {
                auto pos = value.find(a.value_delimiter, start);
                pieces.push_back(value.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
                if (pos == std::string::npos) break;
                start = pos + 1;
            }
        } else {
            pieces.push_back(value);
        }
        for (const auto& p : pieces) {
            if (a.text && !kl::is_valid_utf8(p))
                throw UsageError{"invalid UTF-8 was detected in the value of '" + display(a) + "'"};
            if (!a.possible_values.empty() &&
                std::none_of(a.possible_values.begin(), a.possible_values.end(),
                             [&](const PossibleValue& v) { return v.name == p; }))
                throw UsageError{"invalid value '" + typed(p) + "' for '" + display(a) + "'\n  [possible values: " +
                                 possible_list(a) + "]"};
            if (a.check)
                if (auto why = a.check(p))
                    throw UsageError{"invalid value '" + typed(p) + "' for '" + display(a) + "': " + typed(*why)};
            entry.values.push_back(p);
        }
    }

    // The order matters. Defaults come first so that they can take part in the global merge, and
    // validation comes last so that a global option typed after a subcommand also satisfies the
    // level that requires it.
    void finish() {
        // Defaults of each level's own arguments.
        for (auto& lv : levels_) {
            for (const auto& a : lv.cmd->args) {
                // Values already recorded are left alone. An argument that takes a value and has
                // no default gets no entry, which is how `validate` recognises a missing one.
                if (lv.m->args.count(a.id)) continue;
                if (!a.takes_value) lv.m->args[a.id] = Values{{"false"}, Source::default_value};
                else if (a.default_value) lv.m->args[a.id] = Values{{*a.default_value}, Source::default_value};
            }
        }
        // One value per global id along the path: a value typed on the
        // command line beats a default, and of two alike the deeper wins.
        for (const auto& owner : levels_) {
            for (const auto& g : owner.cmd->args) {
                if (!g.global) continue;
                std::optional<Values> kept;
                for (const auto& lv : levels_) {
                    auto it = lv.m->args.find(g.id);
                    if (it == lv.m->args.end()) continue;
                    // Relies on `Source` listing `default_value` before `command_line`. Levels are
                    // visited from the root, so ">=" lets the deeper of two equal sources replace
                    // the other. Lists are replaced as a whole, not joined.
                    if (!kept || it->second.source >= kept->source) kept = it->second;
                }
                if (kept)
                    for (auto& lv : levels_) lv.m->args[g.id] = *kept;
            }
        }
        // Outer levels are checked first, so their errors are reported before those of a
        // subcommand.
        for (std::size_t k = 0; k < levels_.size(); ++k) validate(levels_[k], k + 1 == levels_.size());
    }

    void validate(const Level& lv, bool last) {
        // Hides the quoting function of the same name inside this method: here it takes an
        // argument id and tells whether a value came from the command line. Defaults do not count,
        // so they neither cause conflicts nor lift a requirement.
        auto typed = [&](const std::string& id) {
            auto it = lv.m->args.find(id);
            return it != lv.m->args.end() && it->second.source == Source::command_line;
        };
        const auto& args = lv.cmd->args;
        auto by_id = [&](const std::string& id) -> const Arg* {
            for (const auto& a : args)
                if (a.id == id) return &a;
            return nullptr;
        };
        for (const auto& a : args) {
            if (!typed(a.id)) continue;
            for (const auto& other : a.conflicts_with)
                if (typed(other))
                    if (const Arg* o = by_id(other))
                        throw UsageError{"the argument '" + display(a) + "' cannot be used with '" + display(*o) + "'", lv.path};
        }
        std::vector<std::string> missing;
        for (const auto& a : args) {
            bool needed = a.required && !(!a.required_unless.empty() && typed(a.required_unless));
            // Any entry is enough here, so a default satisfies `required`.
            if (needed && !lv.m->args.count(a.id)) missing.push_back(display(a));
        }
        if (!missing.empty()) {
            std::string msg = "the following required arguments were not provided:";
            for (const auto& m : missing) msg += "\n  " + m;
            throw UsageError{msg, lv.path};
        }
        // Only the last level can lack a subcommand, since each earlier one was left by entering
        // one. Missing arguments were reported above, so they take precedence over the bare help
        // page.
        if (last && !lv.cmd->subcommands.empty() && lv.cmd->subcommand_required) {
            if (lv.cmd->help_when_bare && lv.tokens == 0) throw BareHelp{lv.path};
            std::string names;
            for (const auto& c : lv.cmd->subcommands)
                if (!c.hidden) names += (names.empty() ? "" : ", ") + c.name;
            std::string full = program_;
            for (const auto& p : lv.path) full += " " + p;
            throw UsageError{"'" + full + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]"};
        }
    }

    const Command& root_;
    std::string program_;
    std::vector<Level> levels_;
};

}  // namespace

Arg option(std::string id) {
    Arg a;
    // `id` is copied for both derived names before it is moved; moving it first would leave them
    // without their source. `takes_value` stays false, so the result is a flag until the caller
    // changes it.
    a.long_name = kebab(id);
    a.value_name = upper(id);
    a.id = std::move(id);
    return a;
}

Arg positional(std::string id) {
    Arg a;
    a.positional = true;
    a.takes_value = true;
    a.value_name = upper(id);
    a.id = std::move(id);
    return a;
}

// Compares exact names and finds hidden commands as well. The pointer refers into `subcommands`
// and becomes invalid if that vector reallocates.
const Command* Command::find(const std::string& sub) const {
    for (const auto& c : subcommands)
        if (c.name == sub) return &c;
    return nullptr;
}

Command* Command::find(const std::string& sub) {
    for (auto& c : subcommands)
        if (c.name == sub) return &c;
    return nullptr;
}

bool Matches::present(const std::string& id) const { return args.count(id) > 0; }

// Removes the entry, so a second call for the same id returns nothing and `present` turns false.
std::optional<Values> Matches::take(const std::string& id) {
    auto it = args.find(id);
    if (it == args.end()) return std::nullopt;
    Values v = std::move(it->second);
    args.erase(it);
    return v;
}

// Leaves both fields unset, so a second call returns nothing. The nested matches are moved out
// before their owner is released.
std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
    if (!subcommand_name || !subcommand) return std::nullopt;
    std::pair<std::string, Matches> out{*subcommand_name, std::move(*subcommand)};
    subcommand_name.reset();
    subcommand.reset();
    return out;
}

std::string render_help(const Command& root, const std::string& program, const std::vector<std::string>& path,
                        bool long_form) {
    return render(chain(root, path), program, long_form);
}

std::string render_error(const Command& root, const std::string& program, const std::vector<std::string>& path,
                         const std::string& message) {
    // What the message quotes was escaped where it was quoted; the
    // message's own lines stay.
    return "error: " + kl::terminal_safe_lines(message) + "\n\nUsage: " + usage(chain(root, path), program) +
           "\n\nFor more information, try '--help'.\n";
}

Parsed parse(const Command& root, const std::string& program, const std::vector<std::string>& args) {
    Parsed out;
    // Declared outside the try block because the usage error handler still asks it for the current
    // path.
    Parser p(root, program);
    try {
        out.matches = p.run(args);
    } catch (const HelpRequest& h) {
        out.out = h.of_help ? render_help_command(chain(root, h.path), program)
                            : render_help(root, program, h.path, h.long_form);
    } catch (const VersionRequest& v) {
        out.out = v.text;
    } catch (const BareHelp& b) {
        out.err = render_help(root, program, b.path, false);
        out.status = 2;
    } catch (const UsageError& e) {
        out.err = render_error(root, program, e.path ? *e.path : p.current_path(), e.message);
        out.status = 2;
    }
    return out;
}

}  // namespace kl::argparse
