// A failing post_deploy hook: its error goes on unchanged; in human mode the
// operator reads it, and in every format the command that removes the new
// container.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "deploy/complete/post_deploy.hpp"
#include "core/fault.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

TEST(PostDeployHooks, AFailureIsExplainedInHumanModeAndRethrown) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    const auto to_stderr = [](std::string_view text) { kl::write_stderr(text); };
    const auto failing = [] {
        kl::Error e("exit status 3");
        e.context("[post_deploy] hook `seed` (shell) failed (exit Some(3)): boom");
        throw e;
    };
    for (const bool human : {true, false}) {
        SCOPED_TRACE(human ? "human" : "machine");
        testing::internal::CaptureStderr();
        const auto chain = kl::test::error_chain([&] { run_post_deploy_hooks(failing, "e2e-1", human, to_stderr); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(chain, (std::vector<std::string>{"[post_deploy] hook `seed` (shell) failed (exit Some(3)): boom",
                                                   "exit status 3"}));
        // Only the failure line is limited to human mode; the advice follows in every format.
        EXPECT_EQ(err, std::string(human ? "ERROR post_deploy hook failed: [post_deploy] hook `seed` (shell) failed "
                                           "(exit Some(3)): boom\n"
                                         : "") +
                           "Consider: docker rm -f e2e-1\n");
    }
    testing::internal::CaptureStderr();
    bool ran = false;
    run_post_deploy_hooks([&] { ran = true; }, "e2e-1", true, to_stderr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kl::deploy
