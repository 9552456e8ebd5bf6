// `check` and the facade's version when the Engine API cannot be reached and
// only the docker command line answers (or fails), with a stand-in docker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include "cli/v2/check.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/docker.hpp"
#include "support/command_context.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

using kl::test::ScopedEnv;

// A docker stand-in: records its arguments one per line, then runs `body`.
// `check` in-process over a home configured with https://x; what it printed
// lands in `out` even when it fails.
int check_with_config(std::string& out) {
    kl::test::TempDir home;
    kl::test::write_text(home / "config.yaml", "api_url: https://x\napi_key: k\n");
    kl::test::CommandRun run(kl::test::roots_under(home.path()));
    try {
        int status = run.run(Check{});
        out = run.output();
        return status;
    } catch (...) {
        out = run.output();
        throw;
    }
}

std::string fake_docker(const kl::test::TempDir& dir, const std::string& body) {
    auto path = dir / "docker";
    kl::test::write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / "argv").string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
}

TEST(CheckFallback, VersionFromTheDaemonThroughTheCommandLine) {
    kl::test::TempDir dir;
    ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    ScopedEnv plain("NO_COLOR", "1");
    ScopedEnv bin("KESTROLANE_DOCKER_BIN",
                  fake_docker(dir, "[ \"$1\" = version ] && [ \"$3\" = '{{.Server.Version}}' ] && echo ' 27.3.1 ' && exit 0\nexit 9"));
    std::string out;
    EXPECT_EQ(check_with_config(out), 0);
    EXPECT_EQ(out,
              "Checking system requirements...\nDocker: Available (27.3.1)\nConfiguration: Found\n  API URL: https://x\n");
    auto argv = kl::read_file(dir / "argv");
    EXPECT_EQ(argv.find("--version"), std::string::npos) << argv;
}

TEST(CheckFallback, AvailableButNoVersionFailsTheCommand) {
    kl::test::TempDir dir;
    ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    ScopedEnv plain("NO_COLOR", "1");
    // Answers the availability probe once, then fails.
    ScopedEnv bin("KESTROLANE_DOCKER_BIN",
                  fake_docker(dir, "if [ -f '" + (dir / "seen").string() + "' ]; then echo 'daemon went away' >&2; "
                                   "exit 1; fi\ntouch '" + (dir / "seen").string() + "'\necho 27.3.1"));
    std::string out;
    try {
        check_with_config(out);
        ADD_FAILURE() << "check succeeded without a version";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "docker version failed");
        EXPECT_EQ(e.root_cause(), "daemon went away");
    }
    EXPECT_EQ(out, "Checking system requirements...\nDocker: ");
}

TEST(CheckFallback, ContainerExistsThroughTheCommandLineComparesExactly) {
    kl::test::TempDir dir;
    ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    ScopedEnv bin("KESTROLANE_DOCKER_BIN", fake_docker(dir, "printf 'web-1\\nother,web.x\\n'"));
    EXPECT_FALSE(kl::docker::container_exists("web"));
    EXPECT_TRUE(kl::docker::container_exists("web.x"));
    EXPECT_TRUE(kl::docker::container_exists("web-1"));
    auto argv = kl::read_file(dir / "argv");
    EXPECT_NE(argv.find("name=^/?web$\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("name=^/?web\\.x$\n"), std::string::npos) << argv;
}

}  // namespace
}  // namespace kl::cli
