// scripts/demo, the README's first run, through the built binary: the plan it
// shows by default, its argument errors, and with --apply on the suite's own
// engine a deploy, a redeploy and drift with nothing left behind, and never
// over a container that is not its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Runs the script with its state under `tmp` (TMPDIR) and the built binary.
kl::ProcessResult run_demo(const std::vector<std::string>& args, const TempDir& tmp) {
    kl::ProcessSpec spec;
    spec.argv = {(kl::test::source_dir() / "scripts" / "demo").string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"KESTROLANE", kl::test::kestrolane_binary()}, {"TMPDIR", tmp.path().string()}, {"NO_COLOR", "1"}};
    spec.timeout = std::chrono::seconds(240);
    return kl::run_process(spec);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(DemoScript, PlansTheExampleByDefaultAndKeepsNothing) {
    docker_host();
    TempDir tmp;
    auto r = run_demo({}, tmp);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(r.out, HasSubstr("WOULD RUN:\ndocker run -d \\\n  --name kl-demo \\\n"));
    EXPECT_THAT(r.out, HasSubstr("  -e GREETING='hello from kestrolane' \\\n"));
    EXPECT_THAT(r.out, HasSubstr("  busybox:1.36 \\\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Container started:")));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "state left under " << tmp.path();
}

TEST(DemoScript, RefusesArgumentsItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--aply"}, "demo: unknown argument `--aply`"},
        {{"--use-docker-host"}, "demo: --use-docker-host goes with --apply"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto r = run_demo(c.args, tmp);
        EXPECT_EQ(r.exit_code, 2) << c.error;
        EXPECT_THAT(r.err, HasSubstr(c.error));
        EXPECT_EQ(r.out, "") << c.error;
    }
}

TEST(DemoScript, AppliesOnTheEngineDockerHostNamesAndRemovesWhatItMade) {
    docker_host();
    const auto gone = [](std::vector<std::string> inspect) { return !docker_cmd(inspect).success(); };

    // A container of the same name that is not the demo's: left alone.
    {
        EngineLitter litter;
        litter.also_container("kl-demo");
        ASSERT_TRUE(docker_cmd({"create", "--name", "kl-demo", test_image(), "true"}).success());
        TempDir tmp;
        auto r = run_demo({"--apply", "--use-docker-host"}, tmp);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("a container named `kl-demo` already exists; remove it first"));
        EXPECT_TRUE(docker_cmd({"inspect", "kl-demo"}).success()) << "the other container was removed";
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }

    // Whatever the script leaves when it is cut short.
    EngineLitter litter;
    litter.also_instance("kl-demo");
    litter.also_network("kl-demo");
    TempDir tmp;
    auto r = run_demo({"--apply", "--use-docker-host"}, tmp);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(count_of(r.out, "Container started: "), 2u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("The container prints:\nhello again\n"));
    EXPECT_THAT(r.out, HasSubstr("kl-demo (hello) Committed → clean\n"));
    EXPECT_THAT(r.out, HasSubstr("kl-demo (hello) Committed → DRIFT\n  [drift] container stopped "));

    EXPECT_EQ(docker_cmd({"ps", "-aq", "--filter", "label=qvr.labels/uid=kl-demo"}).out, "");
    EXPECT_TRUE(gone({"inspect", "kl-demo__old"}));
    EXPECT_TRUE(gone({"network", "inspect", "kl-demo"}));
    EXPECT_TRUE(gone({"image", "inspect", "busybox:1.36"})) << "the image the demo tagged is still there";
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "state left under " << tmp.path();
}

}  // namespace
}  // namespace kl::test
