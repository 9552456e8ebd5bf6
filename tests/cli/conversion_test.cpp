// The conversion from parsed matches into records guards every field; with
// the real tree it never fails, so these matches are built by hand.

#include <gtest/gtest.h>

#include "cli/tree.hpp"

namespace kl::cli {
namespace {

using argparse::Matches;
using argparse::Source;
using argparse::Values;

// Wraps one string as a list of a single value, marked as coming from the command line; a field
// with several values has to build its Values directly.
Values typed(std::string v) { return Values{{std::move(v)}, Source::command_line}; }

// A root whose chosen command path is `names`, the last level holding `args`.
Matches root_with(const std::vector<std::string>& names, std::map<std::string, Values> args = {}) {
    // Walks down from the root, creating one nested level per name, and puts `args` on the level
    // reached last. For {"v3", "deploy"} they land on deploy, while root and v3 get none; with no
    // names they stay on the root itself.
    Matches root;
    Matches* level = &root;
    for (const auto& n : names) {
        level->subcommand_name = n;
        level->subcommand = std::make_unique<Matches>();
        level = level->subcommand.get();
    }
    level->args = std::move(args);
    return root;
}

// Turns the outcome into text so that a table row can compare it: the message of a
// ConversionError, or "<no error>" when the conversion succeeds, which matches no expected
// message. An exception of an unrelated type is not caught here and fails the test.
std::string conversion_error(Matches m) {
    try {
        commands_from_matches(m);
    } catch (const ConversionError& e) {
        return e.message;
    }
    return "<no error>";
}

// Covers a missing subcommand, an unknown one and a missing argument. Only one missing field is
// reported at a time: deploy without any arguments names species, and once species and
// instance_uid are stored it names source.
TEST(Conversion, MatchesThatDoNotFitTheRecordsGiveTheThreeMessages) {
    struct Case {
        std::vector<std::string> path;
        std::map<std::string, Values> args;
        std::string message;
    };
    const std::string missing = "the following required argument was not provided: ";
    // Names are matched by exact case, so "Deploy" is unknown. A value has to be stored even for
    // an option the user may leave out: replace revert needs no apply on the command line, yet
    // without a stored one the conversion refuses. A group such as v3 with nothing below it gives
    // the same message as an empty root.
    const std::vector<Case> cases = {
        {{}, {}, "a subcommand is required but one was not provided"},
        {{"bogus"}, {}, "the subcommand 'bogus' wasn't recognized"},
        {{"Deploy"}, {}, "the subcommand 'Deploy' wasn't recognized"},
        {{"deploy"}, {}, missing + "species"},
        {{"deploy"}, {{"species", typed("s")}, {"instance_uid", typed("u")}}, missing + "source"},
        {{"v3", "deploy"}, {{"species", typed("s")}}, missing + "instance_uid"},
        {{"v3"}, {}, "a subcommand is required but one was not provided"},
        {{"v3", "lint"}, {}, "the subcommand 'lint' wasn't recognized"},
        {{"template", "new"}, {{"archetype", typed("a")}, {"species", typed("s")}}, missing + "version"},
        {{"template", "old"}, {}, "the subcommand 'old' wasn't recognized"},
        {{"replace", "revert"}, {{"instance_uid", typed("u")}}, missing + "apply"},
        {{"replace", "finalize"}, {}, missing + "instance_uid"},
        {{"env"}, {}, "a subcommand is required but one was not provided"},
        {{"env", "get"}, {}, "the subcommand 'get' wasn't recognized"},
        {{"env", "set"}, {{"instance_uid", typed("u")}}, missing + "key"},
        {{"templates", "list"}, {}, missing + "source"},
        {{"apikey", "show"}, {{"id", typed("x")}}, missing + "reveal"},
        {{"commands", "run"}, {{"instance", typed("i")}}, missing + "slug"},
        {{"drift"}, {}, missing + "all"},
        {{"init"}, {{"api_url", typed("u")}}, missing + "api_key"},
        {{"config", "show"}, {}, "the subcommand 'show' wasn't recognized"},
    };
    for (const auto& c : cases) {
        std::string where;
        for (const auto& p : c.path) where += p + " ";
        // Several rows differ only in their arguments, so the path in the trace narrows a failure
        // down to a command and the message tells the rows apart.
        SCOPED_TRACE(where);
        EXPECT_EQ(conversion_error(root_with(c.path, c.args)), c.message);
    }
}

// A value the tree stored that the record cannot take is the tree and the
// conversion disagreeing, not a missing argument, and nothing of it is dropped.
TEST(Conversion, AStoredValueOfAnotherTypeIsADefinitionMismatch) {
    struct Case {
        std::vector<std::string> path;
        std::map<std::string, Values> args;
        std::string message;
    };
    const std::map<std::string, Values> deploy = {{"species", typed("s")}, {"instance_uid", typed("u")}};
    // Works on its own copy of `base`, so the shared `deploy` map stays unchanged between rows and
    // calls can be nested, each adding one more field. An id that is already there gets the new
    // value.
    auto with = [](std::map<std::string, Values> base, const std::string& id, Values v) {
        base[id] = std::move(v);
        return base;
    };
    const std::string prefix = "Mismatch between definition and access of ";
    // Each row holds one value that does not fit, and the other fields it stores are acceptable,
    // so the message can only be about that one. Near misses are refused rather than adjusted:
    // "Local" differs from local by case, "80a" starts with a valid number, and "1" is no switch.
    // In the input list "A=1" is fine, and the message quotes just "nokey".
    const std::vector<Case> cases = {
        {{"deploy"}, with(deploy, "source", typed("Local")),
         prefix + "`source`. The stored value `Local` is not one of local, remote"},
        {{"deploy"}, with(deploy, "input", Values{std::vector<std::string>{"A=1", "nokey"}, Source::command_line}),
         prefix + "`input`. The stored value `nokey` is not a KEY=VALUE pair"},
        {{"v3", "deploy"},
         with(with(with(deploy, "source", typed("local")), "channel", typed("stable")), "dry_run", typed("1")),
         prefix + "`dry_run`. The stored value `1` is not a switch (true or false)"},
        {{"template", "new"},
         {{"archetype", typed("a")}, {"species", typed("s")}, {"version", typed("1")}, {"family", typed("f")},
          {"port", typed("80a")}},
         prefix + "`port`. The stored value `80a` is not an unsigned 16-bit integer"},
        {{"list", "templates"}, {{"source", typed("remote")}, {"page", typed("-1")}},
         prefix + "`page`. The stored value `-1` is not an unsigned 32-bit integer"},
        {{"drift"}, {{"all", typed("false")}, {"cert_warn_days", typed("1.5")}},
         prefix + "`cert_warn_days`. The stored value `1.5` is not a signed 64-bit integer"},
        {{"replace", "cut"},
         {{"species", typed("s")}, {"instance_uid", typed("u")}, {"antigo", typed("a")}, {"antigo_id", typed("i")},
          {"janela", typed("soon")}},
         prefix + "`janela`. The stored value `soon` is not an unsigned 64-bit integer"},
        {{"adopt"},
         {{"container", typed("c")}, {"class", typed("k")}, {"species", typed("s")},
          {"accept_template_defaults", typed("yes")}},
         prefix + "`accept_template_defaults`. The stored value `yes` is not a switch (true or false)"},
    };
    for (const auto& c : cases) {
        std::string where;
        for (const auto& p : c.path) where += p + " ";
        SCOPED_TRACE(where);
        Matches m = root_with(c.path, c.args);
        try {
            commands_from_matches(m);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "converted";
        } catch (const DefinitionMismatch& e) {
            EXPECT_EQ(e.message, c.message);
        } catch (const ConversionError& e) {
            // Ending up here means the stored value was reported as the wrong kind of error, which
            // the test keeps apart from a plain wrong message.
            ADD_FAILURE() << "reported as a conversion error: " << e.message;
        }
    }
    Matches root;
    // The output format is read from the root level, so this needs no command path, unlike the
    // rows above.
    root.args["output"] = typed("xml");
    try {
        take_output_arg(root);
        ADD_FAILURE() << "xml read as an output format";
    } catch (const DefinitionMismatch& e) {
        EXPECT_EQ(e.message, prefix + "`output`. The stored value `xml` is not one of human, json, yaml");
    }
}

// An unknown name below list is no error, unlike one below v3 or template: it converts to a List
// without a subcommand.
TEST(Conversion, ListConvertsOnlyItsOwnSubcommandNames) {
    Matches versions = root_with({"list", "versions"}, {{"species", typed("mysql")}});
    // The extra parentheses are needed because the comma between the braces would otherwise split
    // the macro's argument in two.
    EXPECT_TRUE((commands_from_matches(versions) == Commands{List{list::Versions{.species = "mysql", .status = std::nullopt}}}));
    Matches other = root_with({"list", "elsewhere"});
    EXPECT_TRUE(commands_from_matches(other) == Commands{List{}});
}

// Both options must have a stored value, even verbose: an empty root is an error for it, not
// false.
TEST(Conversion, GlobalOptionsAreGuardedToo) {
    Matches empty;
    try {
        take_verbose_arg(empty);
        ADD_FAILURE() << "verbose without a value was accepted";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.message, "the following required argument was not provided: verbose");
    }
    try {
        take_output_arg(empty);
        ADD_FAILURE() << "output without a value was accepted";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.message, "the following required argument was not provided: output");
    }
    // Values are stored as text, so "yaml" and "true" must come back as the enum value and the
    // bool.
    Matches with{};
    with.args["output"] = typed("yaml");
    with.args["verbose"] = typed("true");
    EXPECT_EQ(take_output_arg(with), OutputFormat::yaml);
    EXPECT_TRUE(take_verbose_arg(with));
    // Taken out: a second read finds nothing.
    EXPECT_FALSE(with.present("output"));
}

}  // namespace
}  // namespace kl::cli
