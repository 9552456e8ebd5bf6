/*
 * Runs the kestrolane program as a child process and checks its exit code, stdout and stderr at
 * start-up. The expected report is a fixture with the current version filled in; the real output
 * has its timestamp checked for form and then replaced, so that the two can be compared byte for
 * byte. Further tests cover near misses of the flag, a stdout that can't be written, and version,
 * help and usage errors.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/files.hpp"
#include "support/child.hpp"
#include "support/support.hpp"
#include "core/version.hpp"

namespace {

using kl::test::exec_in_child;
using kl::test::run_kestrolane;
using kl::test::Stdout;

// The hand-written report with the timestamp cut out, one line with its "\n";
// @VERSION@ stands for the program's version.
std::string golden() {
    std::string g = kl::read_file(kl::test::fixtures_dir() / "capabilities.json");
    RE2::GlobalReplace(&g, "@VERSION@", std::string(kl::kVersion));
    return g;
}

// Replaces the timestamp's value with @TIMESTAMP@ after checking its form.
std::string without_timestamp(std::string out) {
    // The fraction of a second may be absent or have 3, 6 or 9 digits. If nothing matches, the
    // text stays as it was and the comparison with the fixture fails too.
    static const RE2 ts(R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?Z")");
    EXPECT_EQ(RE2::Replace(&out, ts, R"("timestamp":"@TIMESTAMP@")"), true) << out;
    return out;
}

TEST(Capabilities, ByteExactWhateverElseTheCommandLineHolds) {
    const std::vector<std::vector<std::string>> cases = {
        {"--capabilities"},
        {"deploy", "--species", "x", "--instance-uid", "y", "--apply", "--capabilities"},
        {"--help", "--capabilities"},
        {"-o", "yaml", "--capabilities"},
        {"--output", "json", "--capabilities", "--no-such-option"},
        {"--capabilities", "--capabilities"},
    };
    for (const auto& args : cases) {
        auto r = run_kestrolane(args);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(without_timestamp(r.out), golden());
        EXPECT_EQ(r.err, "");
    }
}

// exec_in_child takes the whole argv, so here the flag stands in the program name's place, with no
// arguments after it.
TEST(Capabilities, ProgramNameAloneCounts) {
    auto r = exec_in_child(kl::test::kestrolane_binary(), {"--capabilities"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_timestamp(r.out), golden());
}

TEST(Capabilities, OnlyTheWholeExactElementCounts) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--capabilities=x"}, {"--Capabilities"}, {"--capabilitie"}, {"-capabilities"}}) {
        auto r = run_kestrolane(args);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out.find("capabilities\",\"data\""), std::string::npos);
        EXPECT_NE(r.err, "");
    }
}

// The report is lost, yet the exit code stays 0 and stderr alone tells of it.
TEST(Capabilities, WriteFailureIsReportedButNotAnError) {
    struct Case {
        Stdout stdout_kind;
        std::string err;
    };
    const Case cases[] = {
        {Stdout::dev_full,
         "failed to emit capabilities: failed to print envelope: No space left on device (os error 28)\n"},
        {Stdout::broken_pipe, "failed to emit capabilities: failed to print envelope: Broken pipe (os error 32)\n"},
        {Stdout::closed, ""},  // a closed stdout is reopened on /dev/null before anything runs
    };
    for (const auto& c : cases) {
        auto r = exec_in_child(kl::test::kestrolane_binary(), {"kestrolane", "--capabilities"}, c.stdout_kind);
        EXPECT_EQ(r.status, 0);  // not killed by SIGPIPE either
        EXPECT_EQ(r.err, c.err);
    }
}

// Usage errors exit with 2 and print to stderr, leaving stdout empty; a call without arguments
// counts as one.
TEST(StartUp, VersionHelpAndUsageErrors) {
    auto version = run_kestrolane({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_NE(version.out.find(std::string(kl::kVersion)), std::string::npos);

    auto help = run_kestrolane({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out, "");

    auto unknown = run_kestrolane({"no-such-command"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err, "");

    auto bare = run_kestrolane({});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_NE(bare.err, "");
}

}  // namespace
