// The command-line launch with a stand-in docker: how environment values
// travel, what is removed after a failure, and what runs in which order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "docker/common.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::ScopedEnv;

// Records every run (one line of arguments each) and, for "create", the
// env-file on its stdin and each variable it is handed by name with the
// value docker finds for it; `start_exit` and `connect_exit` choose the
// outcomes.
class FakeDocker {
public:
    FakeDocker(int start_exit, int connect_exit) {
        auto script = dir / "docker";
        kl::test::write_executable(
            script, "#!/bin/sh\n"
                    "echo \"$*\" >> '" + (dir / "calls").string() + "'\n"
                    "case \"$1\" in\n"
                    "pull) echo 'registry unreachable' >&2; exit 1;;\n"
                    "image) [ -n \"$FAKE_IMAGE_HELD\" ] && exit 0; echo \"Error: No such image: $4\" >&2; exit 1;;\n"
                    "create)\n"
                    "  case \" $* \" in *\" --env-file /dev/stdin \"*) cat > '" + (dir / "stdin").string() + "';; esac\n"
                    "  while [ $# -gt 0 ]; do\n"
                    "    case \"$1\" in\n"
                    "    -e) eval \"printf '%s=%s|' \\\"\\$2\\\" \\\"\\$$2\\\"\" >> '" + (dir / "content").string() + "';;\n"
                    "    esac; shift\n"
                    "  done\n"
                    "  echo cid-123; exit 0;;\n"
                    // The exact resolution of the container just created.
                    "inspect) for last; do :; done; printf 'cid-123\\t/%s\\n' \"$last\"; exit 0;;\n"
                    "start)\n"
                    "  [ " + std::to_string(start_exit) + " = 0 ] || echo 'port is already allocated' >&2\n"
                    "  exit " + std::to_string(start_exit) + ";;\n"
                    "network) [ " + std::to_string(connect_exit) + " = 0 ] || echo 'network x not found' >&2; exit " +
                    std::to_string(connect_exit) + ";;\n"
                    "esac\nexit 0\n");
        bin_ = std::make_unique<ScopedEnv>("KESTROLANE_DOCKER_BIN", script.string());
        tmp_ = std::make_unique<ScopedEnv>("TMPDIR", (dir / "tmp").string());
        std::filesystem::create_directories(dir / "tmp");
    }
    std::string file(const char* name) const { return kl::read_file_if_exists(dir / name).value_or(""); }

    kl::test::TempDir dir;

private:
    std::unique_ptr<ScopedEnv> bin_, tmp_;
};

ContainerLaunchConfig record() {
    ContainerLaunchConfig c;
    c.name = "web";
    c.image = "img:1";
    c.restart_policy = "always";
    c.env = {{"DB_PASSWORD", "hunter2 'x' #y"}, {"MODE", "prod"}};
    return c;
}

TEST(CliLaunch, EnvironmentTravelsInDockersStdinAndEnvironmentOnly) {
    FakeDocker docker(0, 0);
    kl::test::LogCapture logs({"kestrolane::docker::cli"});
    auto c = record();
    c.env.push_back({"CERT", "-----BEGIN-----\nab\n"});
    c.extra_networks = {"edge"};
    EXPECT_EQ(open_runtime()->launch(c), "web");
    // The values are lines of the env-file on docker's stdin; one no line
    // holds is named on the argument list, its value in docker's
    // environment: in no argument and no file.
    EXPECT_EQ(docker.file("stdin"), "DB_PASSWORD=hunter2 'x' #y\nMODE=prod\n");
    EXPECT_EQ(docker.file("content"), "CERT=-----BEGIN-----\nab\n|");
    for (const char* value : {"hunter2", "prod", "BEGIN"})
        EXPECT_EQ(docker.file("calls").find(value), std::string::npos) << docker.file("calls");
    EXPECT_TRUE(std::filesystem::is_empty(docker.dir / "tmp"));
    // The connection and the start act on the id the create answered:
    // nothing is resolved again. A record that names no network gets no
    // "--network": the container starts on the engine's default one and
    // joins its further networks.
    EXPECT_EQ(docker.file("calls"), "pull -- img:1\n"
                                    "create --name web --restart always -e CERT --env-file"
                                    " /dev/stdin img:1\n"
                                    "network connect edge cid-123\n"
                                    "start cid-123\n");
    // The launch's own words, without an environment value; the pull's
    // error output as docker wrote it, its line break included. The command
    // line tells of its pull, its run, the container created and each
    // attachment: no start event of its own.
    EXPECT_EQ(logs.text(),
              "info kestrolane::docker::cli Pulling image: img:1\n"
              "warning kestrolane::docker::cli Image pull warning: registry unreachable\n\n"
              "info kestrolane::docker::cli Running: docker create --name web --restart always "
              "-e CERT --env-file /dev/stdin img:1\n"
              "info kestrolane::docker::cli Container created: web\n"
              "info kestrolane::docker::cli Attaching web to network edge\n");
}

// A recreation runs the image the host holds under the tag: a pull could
// bring whatever the registry names by it now.
TEST(CliLaunch, AHeldImageIsNotPulledAndAMissingOneIs) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        FakeDocker docker(0, 0);
        ScopedEnv image_held("FAKE_IMAGE_HELD", held ? "yes" : "");
        EXPECT_EQ(open_runtime()->launch_held_image(record()), "cid-123");
        const std::string calls = docker.file("calls");
        EXPECT_EQ(calls.rfind("image inspect -- img:1\n", 0), 0u) << calls;
        EXPECT_EQ(calls.find("pull") != std::string::npos, !held) << calls;
        EXPECT_NE(calls.find("\nstart cid-123\n"), std::string::npos) << calls;
    }
}

TEST(CliLaunch, FailedStartRemovesWhatItCreated) {
    FakeDocker docker(125, 0);
    EXPECT_EQ(kl::test::error_of([] { open_runtime()->launch(record()); }),
              "docker run failed: port is already allocated\n");
    auto calls = docker.file("calls");
    EXPECT_NE(calls.find("\nrm -f -v -- cid-123\n"), std::string::npos) << calls;
    EXPECT_TRUE(std::filesystem::is_empty(docker.dir / "tmp"));
}

TEST(CliLaunch, FailedNetworkConnectionRemovesTheContainer) {
    FakeDocker docker(0, 1);
    auto c = record();
    c.network_aliases = {"first", "second"};
    c.extra_networks = {"backend", "never"};
    EXPECT_EQ(kl::test::error_of([&] { open_runtime()->launch(c); }),
              "Failed to connect web to network backend | docker network connect backend web failed: network x not "
              "found");
    auto calls = docker.file("calls");
    EXPECT_NE(calls.find("\nnetwork connect --alias first backend cid-123\nrm -f -v -- cid-123\n"),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("network connect --alias first never"), std::string::npos);
    EXPECT_EQ(calls.find("\nstart "), std::string::npos);
}

// A docker that cannot be started stops the launch at its pull.
TEST(CliLaunch, DockerThatCannotBeStartedFailsThePull) {
    ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    const auto chain = kl::test::error_chain([] { open_runtime()->launch(record()); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Failed to pull image");
}

TEST(CliLaunch, RecordsThatCannotBeExpressedChangeNothing) {
    FakeDocker docker(0, 0);
    auto nul = record();
    nul.env.push_back({"CERT", std::string("-----BEGIN-----\0abc", 19)});
    // A name docker reads itself reaches it as an env-file line.
    auto proxy = record();
    proxy.env.push_back({"HTTP_PROXY", "http://proxy:3128\n"});
    auto odd_health = record();
    odd_health.healthcheck = LaunchHealthcheck{{"curl", "-f", "http://x/"}, 1, 1, 0, 1};
    auto dash_image = record();
    dash_image.image = "--privileged";
    for (const auto& c : {nul, proxy, odd_health, dash_image}) {
        EXPECT_THROW(open_runtime()->launch(c), kl::Error);
    }
    EXPECT_EQ(docker.file("calls"), "");
}

}  // namespace
}  // namespace kl::docker
