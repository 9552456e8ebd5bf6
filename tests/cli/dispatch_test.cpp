// The command table: it alone makes the tree, converts a parsed line and
// routes it; a command that is not built yet answers with its path.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/dispatch.hpp"
#include "cli/table.hpp"
#include "cli/tree.hpp"
#include "core/error.hpp"
#include "support/command_context.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

using DF = DeployOutputFormat;
using OF = OutputFormat;

Commands parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrolane");
    std::ostringstream out, err;
    auto outcome = parse_command_line(args, out, err);
    if (!outcome.cli) throw kl::Error("parse failed: " + err.str());
    return std::move(outcome.cli->command);
}

std::string dispatch_error(Commands command) {
    kl::test::TempDir home;
    kl::test::CommandRun run(kl::test::roots_under(home.path()));
    int status = 0;
    std::string message = kl::test::error_message([&] { status = run.run(std::move(command)); });
    return message == "<no error>" ? "<returned " + std::to_string(status) + ">" : message;
}

const argparse::Command* find_in_tree(const argparse::Command& root, const std::string& path) {
    const argparse::Command* at = &root;
    std::istringstream words(path);
    for (std::string w; words >> w;) {
        at = at->find(w);
        if (!at) return nullptr;
    }
    return at;
}

TEST(CommandTable, EveryLineIsInTheTreeUnderItsParentAndNothingElseIs) {
    const argparse::Command root = build_command_tree();
    std::set<std::string> paths;
    for (const auto& line : command_table()) {
        SCOPED_TRACE(line.path);
        EXPECT_TRUE(paths.insert(line.path).second) << "two lines for one path";
        // A parent comes before its commands.
        if (!line.parent().empty()) { EXPECT_TRUE(paths.count(std::string(line.parent()))); }
        const argparse::Command* cmd = find_in_tree(root, line.path);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->about, line.about);
        EXPECT_EQ(cmd->subcommand_required, line.group);
        // A group has no record and no run of its own; every other line has both
        // a reader and a place among the converted values.
        EXPECT_EQ(static_cast<bool>(line.read), !line.group);
        EXPECT_EQ(static_cast<bool>(line.holds), !line.group);
        if (line.group) { EXPECT_FALSE(line.run); }
        if (!line.runs_as.empty()) {
            EXPECT_NE(find_command(line.runs_as), nullptr) << line.runs_as;
            EXPECT_FALSE(line.run) << "a line that runs as another has no run of its own";
        }
    }
    // The tree holds exactly the table's commands (help's own is the parser's).
    std::size_t in_tree = 0;
    std::function<void(const argparse::Command&)> count = [&](const argparse::Command& c) {
        for (const auto& sub : c.subcommands) {
            ++in_tree;
            count(sub);
        }
    };
    count(root);
    EXPECT_EQ(in_tree, command_table().size());
}

// Every variant of `Commands`, as its default value, belongs to exactly the
// top-level line of the same position in the declaration order.
template <std::size_t... I>
void each_variant(std::index_sequence<I...>, const std::vector<std::string>& top_level) {
    (
        [&] {
            Commands value{std::in_place_index<I>};
            std::string path = command_of(value).path;
            EXPECT_EQ(path.substr(0, path.find(' ')), top_level.at(I)) << "variant " << I;
        }(),
        ...);
}

TEST(CommandTable, EachVariantOfCommandsHasItsTopLevelLineInDeclarationOrder) {
    std::vector<std::string> top_level;
    for (const auto& line : command_table())
        if (line.parent().empty()) top_level.push_back(line.path);
    ASSERT_EQ(top_level.size(), std::variant_size_v<Commands>);
    each_variant(std::make_index_sequence<std::variant_size_v<Commands>>{}, top_level);
}

// One command line per runnable line of the table: it converts to a value
// that routes back to that line; a line not built yet answers with its path
// (a v3 line with the path of the command it runs as).
TEST(CommandTable, EveryCommandLineRoutesToItsLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"init", "--api-url", "u", "--api-key", "k"}, "init"},
        {{"apply"}, "apply"},
        {{"deploy", "--species", "s", "--instance-uid", "u"}, "deploy"},
        {{"adopt", "c", "--class", "k", "--species", "s"}, "adopt"},
        {{"undeploy", "--instance-uid", "u"}, "undeploy"},
        {{"replace", "plan", "--species", "s", "--antigo", "a"}, "replace plan"},
        {{"replace", "cut", "--species", "s", "--instance-uid", "u", "--antigo", "a", "--antigo-id", "i", "--janela",
          "5"},
         "replace cut"},
        {{"replace", "revert", "--instance-uid", "u"}, "replace revert"},
        {{"replace", "finalize", "--instance-uid", "u"}, "replace finalize"},
        {{"commands", "list", "--instance", "i"}, "commands list"},
        {{"commands", "run", "--instance", "i", "slug"}, "commands run"},
        {{"certs", "sync"}, "certs sync"},
        {{"drift", "--all"}, "drift"},
        {{"gc"}, "gc"},
        {{"ask", "--species", "s"}, "ask"},
        {{"manifests", "list"}, "manifests list"},
        {{"manifests", "show", "m"}, "manifests show"},
        {{"manifests", "delete", "m"}, "manifests delete"},
        {{"list"}, "list"},
        {{"list", "versions", "s"}, "list versions"},
        {{"list", "templates"}, "list templates"},
        {{"update", "t"}, "update"},
        {{"status"}, "status"},
        {{"snapshot"}, "snapshot"},
        {{"upgrade", "t"}, "upgrade"},
        {{"check"}, "check"},
        {{"verify", "t"}, "verify"},
        {{"recovery", "list"}, "recovery list"},
        {{"recovery", "restore", "i"}, "recovery restore"},
        {{"recovery", "snapshot", "--all"}, "recovery snapshot"},
        {{"actions", "list", "--target", "t"}, "actions list"},
        {{"run", "a", "--target", "t"}, "run"},
        {{"daemon"}, "daemon"},
        {{"debug", "test"}, "debug test"},
        {{"validate", "--species", "s"}, "validate"},
        {{"self-update"}, "self-update"},
        {{"doctor-traefik"}, "doctor-traefik"},
        {{"config", "status"}, "config status"},
        {{"template", "new", "--archetype", "a", "--species", "s"}, "template new"},
        {{"templates", "list"}, "templates list"},
        {{"templates", "locate", "s"}, "templates locate"},
        {{"templates", "check", "s"}, "templates check"},
        {{"templates", "identify"}, "templates identify"},
        {{"apikey", "list"}, "apikey list"},
        {{"apikey", "create", "--scope", "s"}, "apikey create"},
        {{"apikey", "show", "i"}, "apikey show"},
        {{"apikey", "rotate", "i"}, "apikey rotate"},
        {{"apikey", "revoke", "i"}, "apikey revoke"},
        {{"env", "set", "u", "K", "v"}, "env set"},
        {{"env", "unset", "u", "K"}, "env unset"},
        {{"env", "show", "u"}, "env show"},
        {{"v3", "deploy", "--species", "s", "--instance-uid", "u"}, "v3 deploy"},
        {{"v3", "validate", "--species", "s"}, "v3 validate"},
    };
    std::set<std::string> routed;
    for (const auto& [args, path] : cases) {
        SCOPED_TRACE(path);
        Commands command = parsed(args);
        const CommandEntry& line = command_of(command);
        EXPECT_EQ(line.path, path);
        routed.insert(line.path);
        if (line.built()) continue;
        const std::string route = line.runs_as.empty() ? line.path : line.runs_as;
        EXPECT_EQ(dispatch_error(std::move(command)), "`" + route + "` is not available in this build yet");
    }
    // Every line that is not a group has its case above.
    for (const auto& line : command_table())
        if (!line.group) { EXPECT_TRUE(routed.count(line.path)) << "no command line for " << line.path; }
}

TEST(Dispatch, VerifyChoosesItsRouteByTargetOrAll) {
    EXPECT_EQ(dispatch_error(Verify{}), "Please specify a target or use --all");
    // --all wins over a target: with no deployments it has nothing to report.
    EXPECT_EQ(dispatch_error(Verify{.target = "t", .all = true}), "<returned 0>");
    EXPECT_EQ(dispatch_error(Verify{.target = "t"}), "No manifest found for 't'");
}

TEST(Dispatch, EffectiveDeployFormatPrefersTheDeploysOwnOptionUnlessHuman) {
    struct Case {
        DF own;
        OF global;
        DF effective;
    };
    const std::vector<Case> cases = {
        {DF::human, OF::human, DF::human}, {DF::human, OF::json, DF::json},  {DF::human, OF::yaml, DF::yaml},
        {DF::jsonl, OF::human, DF::jsonl}, {DF::jsonl, OF::json, DF::jsonl}, {DF::json, OF::yaml, DF::json},
        {DF::yaml, OF::json, DF::yaml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.own)) + " / " + std::string(to_string(c.global)));
        EXPECT_EQ(deploy::effective_format(c.own, c.global), c.effective);
    }
}

TEST(Dispatch, SelfUpdateInstallsWhereAskedElseOverTheRunningExecutable) {
    EXPECT_EQ(self_update::resolve_self_binary(std::string("/usr/local/bin/kl")),
              std::filesystem::path("/usr/local/bin/kl"));
    EXPECT_EQ(self_update::resolve_self_binary(std::nullopt), std::filesystem::read_symlink("/proc/self/exe"));
    // The route reaches the command: its check asks the given host, where
    // nothing listens.
    EXPECT_EQ(dispatch_error(parsed({"self-update", "--check", "--url", "http://127.0.0.1:1"})),
              "Falha ao verificar atualizações");
}

}  // namespace
}  // namespace kl::cli
