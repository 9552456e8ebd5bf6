// A run whose waits KL_TEST_WAITS shortens says so on stderr, in one line
// that names the variable and each wait it shortens; the suite's
// comparisons of stderr leave out that one line.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/test_waits_warning.hpp"
#include "core/waits.hpp"
#include "support/support.hpp"

namespace {

TEST(ShortenedWaitsWarning, NamesEachShortenedWaitWithItsDefault) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"replacement_start=300ms,sample_window=200ms",
         "⚠ KL_TEST_WAITS shortens the waits replacement_start to 300ms (of 5000ms), sample_window to 200ms (of "
         "1500ms): a run judges and looks again sooner than it should\n"},
        {"docker_answer=1000ms",
         "⚠ KL_TEST_WAITS shortens the waits docker_answer to 1000ms (of 120000ms): a run judges and looks again "
         "sooner than it should\n"},
        // Given at its default, a wait is not shortened.
        {"health_poll=3000ms", "⚠ KL_TEST_WAITS shortens no wait\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::test_waits_warning(kl::shortened_waits(c.text)), c.line) << c.text;
}

// Through the binary, its stderr read whole: the line once, first, and the
// rest as a run with whole waits prints it; nothing when the variable is
// empty; a value that does not read is the run's error, not a warning.
TEST(ShortenedWaitsWarning, TheProgramSaysItOnceAndTheSuiteDropsJustThatLine) {
    kl::test::TempDir home;
    auto run = [&](const std::string& waits) {
        kl::ProcessSpec spec;
        spec.argv = {kl::test::kestrolane_binary(), "drift", "--instance-uid", "app-1"};
        spec.env = {{"KESTROLANE_HOME", home.path().string()}, {"NO_COLOR", "1"}, {kl::kTestWaitsVariable, waits}};
        spec.timeout = std::chrono::seconds(60);
        return kl::run_process(spec);
    };
    const std::string error = "Error: sem deploy-record para `app-1` em " + home.path().string() + "/manifests\n";

    const auto whole = run("");
    EXPECT_EQ(whole.exit_code, 1);
    EXPECT_EQ(whole.err, error);

    const auto shortened = run("restart_settle=20ms");
    EXPECT_EQ(shortened.exit_code, 1);
    EXPECT_EQ(shortened.err,
              "⚠ KL_TEST_WAITS shortens the waits restart_settle to 20ms (of 2000ms): a run judges and looks again "
              "sooner than it should\n" +
                  error);
    EXPECT_EQ(kl::test::without_test_waits_warning(shortened.err), error);
    // The suite's own runner hands back what a run with whole waits prints.
    EXPECT_EQ(kl::test::run_kestrolane({"drift", "--instance-uid", "app-1"},
                                       {{"KESTROLANE_HOME", home.path().string()}})
                  .err,
              error);

    const auto unreadable = run("restart_settle=2s");
    EXPECT_NE(unreadable.exit_code, 0);
    EXPECT_EQ(unreadable.err.find(kl::kTestWaitsWarning), std::string::npos) << unreadable.err;
    EXPECT_NE(unreadable.err.find("KL_TEST_WAITS: `restart_settle=2s` is not a number of milliseconds (<n>ms)"),
              std::string::npos)
        << unreadable.err;
}

}  // namespace
