// The "Error: ..." report and the command line's "error: ..." through the
// built binary, with outside text (an argument, a path from the environment)
// in their messages.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace {

using kl::test::run_kestrolane;

// Each message of the chain is escaped where the report prints it: the
// report's own lines ("Caused by:", the indented cause) stay, ordinary text
// (non-ASCII letters included) prints as it is.
TEST(ErrorReportThroughTheBinary, OutsideTextInTheMessagesIsEscaped) {
    kl::test::TempDir home;
    // An argument or an environment value cannot hold a NUL.
    for (const auto& c : kl::test::ordinary_and_hostile_texts(false)) {
        SCOPED_TRACE(c.name);
        // A typed argument inside the message: a uid is one path component,
        // so its slashes become underscores.
        std::string uid = c.text, uid_shown = c.shown;
        std::replace(uid.begin(), uid.end(), '/', '_');
        std::replace(uid_shown.begin(), uid_shown.end(), '/', '_');
        auto drift = run_kestrolane({"drift", "--instance-uid", uid}, {{"KESTROLANE_HOME", home.path().string()}});
        EXPECT_EQ(drift.exit_code, 1);
        EXPECT_EQ(drift.err, "Error: sem deploy-record para `" + uid_shown + "` em " + home.path().string() +
                                 "/manifests\n");

        // A path from the environment inside a report with a cause.
        const std::string dir = home.path().string() + "/" + c.text;
        auto apply = run_kestrolane({"apply"}, {{"KESTROLANE_HOME", dir}});
        EXPECT_EQ(apply.exit_code, 1);
        EXPECT_EQ(apply.err, "Error: Failed to read config from " + home.path().string() + "/" + c.shown +
                                 "/config.yaml\n\nCaused by:\n    No such file or directory\n");
    }
}

// The parser's message quotes what was typed: escaped, its own lines kept.
TEST(ErrorReportThroughTheBinary, UsageErrorsEscapeWhatWasTyped) {
    for (const auto& c : kl::test::ordinary_and_hostile_texts(false)) {
        SCOPED_TRACE(c.name);
        auto sub = run_kestrolane({c.text});
        EXPECT_EQ(sub.exit_code, 2);
        EXPECT_EQ(sub.err.rfind("error: unrecognized subcommand '" + c.shown + "'\n\nUsage: kestrolane ", 0), 0u)
            << sub.err;
        auto value = run_kestrolane({"drift", "--cert-warn-days", c.text});
        EXPECT_EQ(value.exit_code, 2);
        EXPECT_EQ(value.err.rfind("error: invalid value '" + c.shown + "' for '--cert-warn-days <CERT_WARN_DAYS>': ", 0),
                  0u)
            << value.err;
        EXPECT_EQ(kl::test::raw_terminal_control(sub.err + value.err), std::nullopt);
    }
}

}  // namespace
