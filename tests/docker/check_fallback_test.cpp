// `check` over an in-memory Docker runtime, and the real runtime's command
// line back-end (when the Engine API cannot be reached) with a stand-in
// docker executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "cli/commands/check.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "support/command_context.hpp"
#include "support/fake_docker.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

using kl::test::FakeDocker;
using kl::test::ScopedEnv;

// `check` in-process over a home configured with https://x and `docker`;
// what it printed lands in `out` even when it fails.
int check_with_config(const std::shared_ptr<kl::docker::Runtime>& docker, std::string& out) {
    kl::test::TempDir home;
    kl::test::write_text(home / "config.yaml", "api_url: https://x\napi_key: k\n");
    kl::test::CommandRun run(kl::test::roots_under(home.path()));
    run.ctx.docker = docker;
    try {
        int status = run.run(Check{});
        out = run.output();
        return status;
    } catch (...) {
        out = run.output();
        throw;
    }
}

TEST(CheckCommand, ReportsTheEngineAndItsVersion) {
    ScopedEnv plain("NO_COLOR", "1");
    // The version is the engine's own text: shown escaped.
    std::vector<kl::test::HostileText> versions{{"plain", "27.3.1", "27.3.1"}};
    for (const auto& hostile : kl::test::ordinary_and_hostile_texts()) versions.push_back(hostile);
    for (const auto& version : versions) {
        SCOPED_TRACE(version.name);
        auto docker = std::make_shared<FakeDocker>();
        docker->with_version(version.text);
        std::string out;
        EXPECT_EQ(check_with_config(docker, out), 0);
        EXPECT_EQ(out, "Checking system requirements...\nDocker: Available (" + version.shown +
                           ")\nConfiguration: Found\n  API URL: https://x\n");
        EXPECT_EQ(docker->calls(), (std::vector<std::string>{"is_available", "version"}));
    }
}

TEST(CheckCommand, NoEngine) {
    ScopedEnv plain("NO_COLOR", "1");
    auto docker = std::make_shared<FakeDocker>();
    docker->without_engine();
    std::string out;
    EXPECT_EQ(check_with_config(docker, out), 0);
    EXPECT_EQ(out,
              "Checking system requirements...\nDocker: Not available\n"
              "  Run 'kestrolane apply' to install Docker via implant.\nConfiguration: Found\n  API URL: https://x\n");
    EXPECT_EQ(docker->count("version"), 0u);
}

TEST(CheckCommand, AvailableButNoVersionFailsTheCommand) {
    ScopedEnv plain("NO_COLOR", "1");
    auto docker = std::make_shared<FakeDocker>();
    docker->fail("version", FakeDocker::Fault::error);
    std::string out;
    EXPECT_EQ(kl::test::error_chain([&] { check_with_config(docker, out); }),
              std::vector<std::string>{"injected failure of version"});
    EXPECT_EQ(out, "Checking system requirements...\nDocker: ");
}

// A docker stand-in: records its arguments one per line, then runs `body`.
std::string fake_docker(const kl::test::TempDir& dir, const std::string& body) {
    auto path = dir / "docker";
    kl::test::write_executable(
        path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir / "argv").string() + "'\n" + body + "\n");
    return path.string();
}

// An engine that answers gives its own version, whatever the client's.
TEST(RuntimeCommandLine, VersionFromTheDaemon) {
    kl::test::TempDir dir;
    ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    ScopedEnv bin("KESTROLANE_DOCKER_BIN",
                  fake_docker(dir, "[ \"$1\" = version ] && [ \"$3\" = '{{.Server.Version}}' ] && echo ' 27.3.1 ' && exit 0\n"
                                   "[ \"$1\" = --version ] && echo 'Docker version 1.0.0, build 0' && exit 0\nexit 9"));
    auto docker = kl::docker::open_runtime();
    EXPECT_EQ(docker->backend(), kl::docker::Backend::command_line);
    EXPECT_TRUE(docker->is_available());
    EXPECT_EQ(docker->version(), "27.3.1");
}

// No engine answers, the client does: Docker is available, and `check`
// shows the client's `docker --version`, the text before its first ","
// without "Docker version ". A client that fails its version is neither.
TEST(RuntimeCommandLine, TheClientsVersionWhenNoEngineAnswers) {
    ScopedEnv plain("NO_COLOR", "1");
    struct Case {
        const char* client;  // what `docker --version` does
        std::string shown;   // check's Docker line; empty: the version fails
    };
    const Case cases[] = {
        {"echo 'Docker version 27.3.1, build ce12230'", "Docker: Available (27.3.1)\n"},
        {"echo 'Docker version 27.3.1'", "Docker: Available (27.3.1)\n"},
        {"echo ' Docker version 24.0.7, build afdd53b, more'", "Docker: Available (24.0.7)\n"},
        {"echo 'daemon went away' >&2; exit 1", "Docker: Not available\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        kl::test::TempDir dir;
        ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
        // The engine refuses every other question, as a client without its
        // daemon does.
        ScopedEnv bin("KESTROLANE_DOCKER_BIN",
                      fake_docker(dir, std::string("[ \"$1\" = --version ] && { ") + c.client +
                                           "; exit 0; }\necho 'Cannot connect to the Docker daemon at "
                                           "unix:///var/run/docker.sock. Is the docker daemon running?' >&2; exit 1"));
        std::shared_ptr<kl::docker::Runtime> docker = kl::docker::open_runtime();
        std::string out;
        EXPECT_EQ(check_with_config(docker, out), 0);
        EXPECT_EQ(out.substr(0, out.find("Configuration: ")),
                  "Checking system requirements...\n" + c.shown +
                      (c.shown == "Docker: Not available\n" ? "  Run 'kestrolane apply' to install Docker via implant.\n"
                                                             : ""));
        if (c.shown != "Docker: Not available\n") continue;
        EXPECT_FALSE(docker->is_available());
        EXPECT_EQ(kl::test::error_chain([&] { docker->version(); }),
                  std::vector<std::string>{"docker --version failed"});
    }
}

TEST(RuntimeCommandLine, ContainerExistsComparesExactly) {
    kl::test::TempDir dir;
    ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
    ScopedEnv bin("KESTROLANE_DOCKER_BIN", fake_docker(dir, "printf 'web-1\\nother,web.x\\n'"));
    auto docker = kl::docker::open_runtime();
    // Lines none of which names the container are no answer to its filter.
    EXPECT_THROW(docker->container_exists("web"), kl::Error);
    EXPECT_TRUE(docker->container_exists("web.x"));
    EXPECT_TRUE(docker->container_exists("web-1"));
    auto argv = kl::read_file(dir / "argv");
    EXPECT_NE(argv.find("name=^/?web$\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("name=^/?web\\.x$\n"), std::string::npos) << argv;
}

}  // namespace
}  // namespace kl::cli
