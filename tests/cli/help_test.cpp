// Help pages: every command answers --help and -h, and a few pages are
// compared whole.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/tree.hpp"
#include "core/files.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

// What one parse of a command line left behind. Nothing is executed: the status and the two texts
// come straight from the parser, and has_cli tells whether it also produced a command to carry
// out, which a help request must not do.
struct HelpOutput {
    int status;
    bool has_cli;
    std::string out;
    std::string err;
};

// Takes the words after the program name, by value, because the name is inserted in front before
// parsing: {"env", "-h"} is parsed as kestrolane env -h. Both streams are local strings, so runs
// do not see each other's output.
HelpOutput run(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrolane");
    std::ostringstream out, err;
    auto o = parse_command_line(args, out, err);
    // The braces fill HelpOutput by position, so this order has to follow the order of its fields;
    // swapping out and err would still compile.
    return {o.exit_status, o.cli.has_value(), out.str(), err.str()};
}

// Puts a space before each word rather than between words. {"env", "set"} gives " env set" and an
// empty list gives "", so the result can follow "kestrolane" directly, for the root as well as for
// a nested command.
std::string joined_words(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += " " + w;
    return s;
}

// Calls `visit` for every command of the tree with its path below the root.
void walk(const argparse::Command& cmd, std::vector<std::string> path,
          const std::function<void(const argparse::Command&, const std::vector<std::string>&)>& visit) {
    // A command is visited before its subcommands, and the root comes first with whatever path the
    // caller passed, here an empty one.
    visit(cmd, path);
    for (const auto& sub : cmd.subcommands) {
        // Each subcommand extends its own copy of the path; pushing onto the shared one would
        // leave a sibling's name in front of the next command.
        auto p = path;
        p.push_back(sub.name);
        walk(sub, p, visit);
    }
}

TEST(Help, EveryCommandOfTheTreeAnswersShortAndLongHelp) {
    // The tree is kept in a local for the whole walk, since the visitor receives references into
    // it.
    const argparse::Command root = build_command_tree();
    int commands = 0;
    // One visitor checks each command against its own entry in the tree, so a new command is
    // covered without a new case; only the two totals at the end need changing.
    walk(root, {}, [&](const argparse::Command& cmd, const std::vector<std::string>& path) {
        ++commands;
        for (const char* flag : {"--help", "-h"}) {
            // The path is copied because it is needed again without the flag, for the usage line
            // and for the help form further down.
            auto args = path;
            args.push_back(flag);
            SCOPED_TRACE("kestrolane" + joined_words(args));
            HelpOutput o = run(args);
            EXPECT_EQ(o.status, 0);
            // Asking for help ends the parse with status 0 and no command to run, so a required
            // argument may be absent, as in deploy --help.
            EXPECT_FALSE(o.has_cli);
            EXPECT_EQ(o.err, "");
            // For the path {"template", "new"} this looks for "Usage: kestrolane template new
            // [OPTIONS]"; for the root the joined path is empty and one space remains before the
            // bracket.
            EXPECT_NE(o.out.find("Usage: kestrolane" + joined_words(path) + " [OPTIONS]"), std::string::npos) << o.out;
            // The page opens with the command's own text: long about for
            // --help, about for -h.
            const std::string& opening =
                std::string(flag) == "--help" && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with test. A command with neither text is left out here, because its page has
            // no opening paragraph; without a long about, --help falls back to the about text.
            if (!opening.empty()) { EXPECT_EQ(o.out.rfind(opening + "\n\nUsage: ", 0), 0u) << o.out; }
            // Every visible subcommand is listed with its about text.
            for (const auto& sub : cmd.subcommands) {
                // A hidden command is missing from its parent's listing, yet walk still descends
                // into it, so its own help pages are checked like the others.
                if (sub.hidden) {
                    EXPECT_EQ(o.out.find("\n  " + sub.name + " "), std::string::npos);
                    continue;
                }
                // The newline and two spaces tie the match to a listing row. A name followed by an
                // about text has a space after it; with no about text the name may end its line,
                // so no space is asked for.
                EXPECT_NE(o.out.find("\n  " + sub.name + (sub.about.empty() ? "" : " ")), std::string::npos) << sub.name;
                // The newline directly after the text means the about must reach the end of its
                // row unbroken, with nothing appended.
                if (!sub.about.empty()) { EXPECT_NE(o.out.find(sub.about + "\n"), std::string::npos) << sub.name; }
            }
            // Every argument of the command shows up under its name.
            for (const auto& a : cmd.args) {
                // A positional argument has no flag and is known by its placeholder, while an
                // option is looked up by its long form, such as --port.
                std::string name = a.positional ? a.value_name : "--" + a.long_name;
                EXPECT_NE(o.out.find(name), std::string::npos) << name;
            }
        }
        // For a group, help followed by its path must print the same page as the path followed by
        // --help: help env equals env --help, and for the root plain help equals --help.
        if (!cmd.subcommands.empty()) {
            auto args = std::vector<std::string>{"help"};
            args.insert(args.end(), path.begin(), path.end());
            auto direct = path;
            direct.push_back("--help");
            EXPECT_EQ(run(args).out, run(direct).out) << joined_words(args);
        }
    });
    // The root, its 33 commands and the 33 nested ones of the 14 groups.
    EXPECT_EQ(root.subcommands.size(), 33u);
    // The counter rises once per visit, the root included: 1 + 33 + 33 = 67.
    EXPECT_EQ(commands, 67);
}

TEST(Help, TopLevelCommandsAreListedInDeclarationOrder) {
    // The hidden v3 has to stay last in this list, because the loop over the help text leaves out
    // the final entry.
    const std::vector<std::string> order = {
        "init",    "apply",  "deploy",   "adopt",    "undeploy", "replace",  "commands",    "certs",
        "drift",   "gc",     "ask",      "manifests", "list",    "update",   "status",      "snapshot",
        "upgrade", "check",  "verify",   "recovery", "actions",  "run",      "daemon",      "debug",
        "validate", "self-update", "doctor-traefik", "config", "template", "templates", "apikey", "env", "v3"};
    const argparse::Command root = build_command_tree();
    // Stops the test on a size mismatch, since the next loop indexes both lists with the same
    // counter.
    ASSERT_EQ(root.subcommands.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(root.subcommands[i].name, order[i]);
    EXPECT_TRUE(root.subcommands.back().hidden);

    std::string help = run({"-h"}).out;
    std::size_t last = 0;
    // Ends one short of the list: v3 is hidden and so has no row to find.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        // The trailing space makes the match a whole name; without it, template could be found in
        // the row of templates.
        auto at = help.find("\n  " + order[i] + " ");
        ASSERT_NE(at, std::string::npos) << order[i];
        // Offsets must rise strictly from row to row, which is what proves the order; finding each
        // name alone would not.
        EXPECT_GT(at, last) << order[i];
        last = at;
    }
}

// Whole pages, kept as files under tests/fixtures/help/ (one per page, named
// after the command line): a group's listing, a command with its own
// --verbose and an optional positional, conflicting options, and long pages
// with a long about text and with positionals.
TEST(Help, WholePagesMatchTheirFiles) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
    };
    // A fixture is named after its words, with -h kept as a suffix and --help shortened to -help:
    // certs sync --help is compared with certs-sync-help.txt.
    const std::vector<Case> cases = {
        {{"apikey", "-h"}, "apikey-h.txt"},
        {{"verify", "-h"}, "verify-h.txt"},
        {{"templates", "identify", "-h"}, "templates-identify-h.txt"},
        {{"certs", "sync", "--help"}, "certs-sync-help.txt"},
        {{"env", "set", "--help"}, "env-set-help.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kestrolane" + joined_words(c.args));
        HelpOutput o = run(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        // The comparison is exact, spaces and final newline included, so any wording or layout
        // change to one of these pages needs its fixture updated too.
        EXPECT_EQ(o.out, kl::read_file(kl::test::fixtures_dir() / "help" / c.file));
    }
}

TEST(Help, FixedTextsAppearWhereTheyBelong) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // Each text is one unbroken excerpt, so its spaces and newlines count. With -h the default and
    // the possible values follow in brackets on the option's own line; with --help they go on
    // lines below. Options without a short letter start six spaces in, the width of "  -o, ", so
    // the long names line up.
    const std::vector<Case> cases = {
        {{"--help"}, "CLI client for automated asset deployment\n\nUsage: kestrolane [OPTIONS] <COMMAND>\n"},
        {{"deploy", "--help"},
         "Render + deploy a template (dry-run safe by default)\n\nExamples: kestrolane deploy --species memos "
         "--instance-uid memos-001 --dry-run kestrolane deploy --species memos --instance-uid memos-001 --apply\n\n"},
        {{"deploy", "--help"},
         "      --source <SOURCE>\n          Source for the template payload\n\n          Possible values:\n"
         "          - local:  Filesystem (default for v3 dev iteration)\n          - remote: Vorn API\n\n"
         "          [default: local]\n"},
        {{"deploy", "--help"},
         "          - human: Human-readable colored output (default — pre-Sprint-8 behaviour)\n"
         "          - json:  Single terminal JSON envelope on stdout when the deploy finishes\n"
         "          - jsonl: Streaming JSONL: one envelope per phase boundary + terminal envelope\n"
         "          - yaml:  Single terminal YAML envelope on stdout when the deploy finishes\n"},
        {{"deploy", "-h"}, "--output-format <OUTPUT_FORMAT>  Output format for the deploy command [default: human] "
                           "[possible values: human, json, jsonl, yaml]\n"},
        {{"adopt", "-h"},
         "  -o, --output <OUTPUT>              Formato de saída: `human` (default) ou `json` [default: human]"},
        {{"adopt", "--help"},
         "Adota um container existente (não deployado por nós) como asset gerenciado — contrato não-interativo.\n\n"
         "Examples: kestrolane adopt mysql --class relational --species mysql --dry-run kestrolane adopt mysql "
         "--class relational --species mysql --accept-template-defaults --yes kestrolane adopt mysql --class "
         "relational --species mysql --override-local -o json --yes\n"},
        {{"replace", "--help"},
         "retido como `<nome>__qvr_antes`.\n\nExamples: kestrolane replace revert   --instance-uid app-001            "
         "# dry-run kestrolane replace revert   --instance-uid app-001 --apply kestrolane replace finalize "
         "--instance-uid app-001 --apply --yes\n"},
        {{"env", "--help"},
         "refazer o deploy.\n\nExamples: kestrolane env set mail-001 SMTP_PASS 'k7pq2' printf '%s' \"$SMTP_PASS\" | "
         "kestrolane env set mail-001 SMTP_PASS --from-stdin kestrolane env show mail-001                  # valores "
         "mascarados kestrolane env show mail-001 --reveal -o json kestrolane env unset mail-001 SMTP_PASS\n"},
        {{"template", "new", "-h"}, "      --out <OUT_FILE>"},
        {{"template", "new", "-h"}, "--port <PORT>                          Primary HTTP port (used for `PRIMARY_PORT` "
                                    "and `WEB_PORT`) [default: 8080]\n"},
        {{"undeploy", "-h"}, "      --templates-dir <DIR>  "},
        {{"templates", "list", "-h"}, "Where to look for templates [default: local] [possible values: local, remote, "
                                      "both]\n"},
        {{"templates", "list", "--help"}, "          - remote: Remote catalog (vorn API). Not implemented yet\n"},
        {{"list", "--help"}, "Examples: kestrolane list              # show active deployments kestrolane list "
                             "templates    # show available templates\n"},
        {{"run", "-h"}, "  -s, --set <KEY=VALUE>  "},
        {{"gc", "-h"}, "  -o, --output <OUTPUT>              [default: human] [possible values: human, json, yaml]\n"},
        {{"validate", "--help"}, "Override the local templates root (default: "
                                 "`/opt/kestrolane/templates/**/<species>.yaml` search)\n"},
        {{"validate", "--help"}, "          Machine-readable JSON output wrapped in Envelope v2.0.\n\n          "
                                 "Deprecated alias for `--output json`. Will be removed in a future release. When "
                                 "set, takes precedence over `--output`.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kestrolane" + joined_words(c.args));
        HelpOutput o = run(c.args);
        EXPECT_EQ(o.status, 0);
        // A miss prints the whole page, as the excerpt alone would not show what changed.
        EXPECT_NE(o.out.find(c.text), std::string::npos) << o.out;
    }
    // The hidden alias of --out is accepted but not shown.
    EXPECT_EQ(run({"template", "new", "--help"}).out.find("output-file"), std::string::npos);
    // The v3 copies carry no about text of their own.
    EXPECT_EQ(run({"v3", "deploy", "-h"}).out.rfind("Usage: kestrolane v3 deploy [OPTIONS] --species <SPECIES> "
                                                    "--instance-uid <INSTANCE_UID>\n",
                                                    0),
              0u);
}

}  // namespace
}  // namespace kl::cli
