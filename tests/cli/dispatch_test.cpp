// The dispatcher's routing table and the effective format of a deploy.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "core/error.hpp"

namespace kl::cli {
namespace {

using DF = DeployOutputFormat;
using OF = OutputFormat;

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
        EXPECT_EQ(effective_deploy_format(c.own, c.global), c.effective);
    }
}

std::string dispatch_error(std::vector<std::string> args) {
    args.insert(args.begin(), "kestrolane");
    std::ostringstream out, err;
    auto parsed = parse_command_line(args, out, err);
    if (!parsed.cli) return "<parse failed: " + err.str() + ">";
    try {
        int status = dispatch(std::move(*parsed.cli));
        return "<returned " + std::to_string(status) + ">";
    } catch (const kl::Error& e) {
        return e.message();
    }
}

// Until each command's subsystem lands, its route ends in that command's
// "not available" error; the message shows which route a line took.
TEST(Dispatch, EveryCommandLineReachesItsOwnRoute) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"apply"}, "apply"},
        {{"deploy", "--species", "s", "--instance-uid", "u"}, "deploy"},
        {{"v3", "deploy", "--species", "s", "--instance-uid", "u"}, "deploy"},
        {{"adopt", "c", "--class", "k", "--species", "s"}, "adopt"},
        {{"undeploy", "--instance-uid", "u"}, "undeploy"},
        {{"replace", "revert", "--instance-uid", "u"}, "replace"},
        {{"commands", "list", "--instance", "i"}, "commands list"},
        {{"commands", "run", "--instance", "i", "slug"}, "commands run"},
        {{"certs", "sync"}, "certs sync"},
        {{"drift", "--all"}, "drift"},
        {{"gc"}, "gc"},
        {{"ask", "--species", "s"}, "ask"},
        {{"list", "versions", "s"}, "list versions"},
        {{"list", "templates"}, "list templates"},
        {{"update", "t"}, "update"},
        {{"status"}, "status"},
        {{"snapshot"}, "snapshot"},
        {{"upgrade", "t"}, "upgrade"},
        {{"verify", "t"}, "verify"},
        {{"verify", "--all"}, "verify --all"},
        {{"verify", "t", "--all"}, "verify --all"},
        {{"recovery", "list"}, "recovery"},
        {{"actions", "list", "--target", "t"}, "actions list"},
        {{"run", "a", "--target", "t"}, "run"},
        {{"daemon"}, "daemon"},
        {{"debug", "test"}, "debug test"},
        {{"validate", "--species", "s"}, "validate"},
        {{"v3", "validate", "--species", "s"}, "validate"},
        {{"template", "new", "--archetype", "a", "--species", "s"}, "template new"},
        {{"templates", "list"}, "templates"},
        {{"apikey", "list"}, "apikey"},
        {{"env", "show", "u"}, "env"},
    };
    for (const auto& [args, route] : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(dispatch_error(args), "`" + route + "` is not available in this build yet");
    }
}

TEST(Dispatch, VerifyWithNeitherTargetNorAllFails) {
    Cli cli;
    cli.command = Verify{};
    try {
        dispatch(cli);
        ADD_FAILURE() << "verify without a target ran";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "Please specify a target or use --all");
    }
}

TEST(Dispatch, SelfUpdateInstallsWhereAskedElseOverTheRunningExecutable) {
    EXPECT_EQ(resolve_self_binary(std::string("/usr/local/bin/kl")), std::filesystem::path("/usr/local/bin/kl"));
    EXPECT_EQ(resolve_self_binary(std::nullopt), std::filesystem::read_symlink("/proc/self/exe"));
    // The route reaches the command: its check asks the given host, where
    // nothing listens.
    EXPECT_EQ(dispatch_error({"self-update", "--check", "--url", "http://127.0.0.1:1"}),
              "Falha ao verificar atualizações");
}

}  // namespace
}  // namespace kl::cli
