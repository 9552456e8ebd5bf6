// The facade's queries, diagnosis and logs against the private engine, and
// its answers when nothing listens behind DOCKER_HOST.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/docker.hpp"
#include "docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::docker_cmd;

class Facade : public ::testing::Test {
protected:
    void SetUp() override { kl::test::docker_host(); }

    // Starts `command` in a container (the harness's own run) and returns its name.
    std::string start(const std::string& stem, std::vector<std::string> command, bool create_only = false) {
        std::string name = litter.container(stem);
        std::vector<std::string> args = {create_only ? "create" : "run"};
        if (!create_only) args.push_back("-d");
        args.insert(args.end(), {"--name", name, kl::test::test_image()});
        args.insert(args.end(), command.begin(), command.end());
        auto r = docker_cmd(args);
        EXPECT_TRUE(r.success()) << r.err;
        return name;
    }

    kl::test::EngineLitter litter;
};

TEST_F(Facade, VersionComesFromTheEngine) {
    auto expected = docker_cmd({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(expected.success()) << expected.err;
    EXPECT_TRUE(is_available());
    EXPECT_TRUE(api::ping());
    std::string engine_version = expected.out.substr(0, expected.out.find_last_not_of("\n") + 1);
    EXPECT_EQ(version(), engine_version);
    EXPECT_EQ(api::version(), version());
}

TEST_F(Facade, DiagnosisOfExitedCreatedAndMissingContainers) {
    std::string failed = start("kl-exit3", {"sh", "-c", "echo bye; exit 3"});
    ASSERT_TRUE(kl::test::wait_until([&] { return docker_inspect_format(failed, "{{.State.Status}}") == "exited"; }));
    auto d = diagnose_container(failed);
    EXPECT_EQ(d.status, "exited");
    EXPECT_EQ(d.exit_code, 3);
    EXPECT_EQ(d.advice, "Container exited with error code 3. Check logs.");
    EXPECT_TRUE(d.is_problem);
    EXPECT_TRUE(d.finished_at);
    EXPECT_EQ(container_logs(failed, 10), "bye\n");

    std::string created = start("kl-created", {"true"}, true);
    auto c = diagnose_container(created);
    EXPECT_EQ(c.status, "created");
    EXPECT_EQ(c.advice, "Container created but not started.");
    EXPECT_FALSE(c.finished_at);
    EXPECT_FALSE(c.health);
    EXPECT_EQ(container_logs(created, 100), "No logs available");

    std::string missing = kl::test::unique_name("kl-missing");
    try {
        diagnose_container(missing);
        ADD_FAILURE() << "diagnosed a container that is not there";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "Container '" + missing + "' not found");
    }
    // Docker's own message is the logs of a name it does not know.
    EXPECT_NE(container_logs(missing, 10).find("No such container"), std::string::npos);
}

TEST_F(Facade, LogsTailAndStreams) {
    std::string name =
        start("kl-logs", {"sh", "-c", "echo out1; echo err1 >&2; sleep 0.5; for i in 2 3 4 5; do echo out$i; done"});
    ASSERT_TRUE(kl::test::wait_until([&] { return docker_inspect_format(name, "{{.State.Status}}") == "exited"; }));
    EXPECT_EQ(container_logs(name, 2), "out4\nout5\n");
    // All output first, then all error output, whatever their order in time.
    EXPECT_EQ(container_logs(name, 100), "out1\nout2\nout3\nout4\nout5\n\nerr1\n");
}

TEST_F(Facade, NetworkExistsAndInspectFormat) {
    std::string net = litter.network("kl-net");
    EXPECT_TRUE(network_exists(net));
    EXPECT_FALSE(network_exists(kl::test::unique_name("kl-nonet")));
    std::string name = start("kl-inspect", {"sleep", "300"});
    EXPECT_EQ(docker_inspect_format(name, "{{.Name}}"), "/" + name);
    EXPECT_EQ(docker_inspect_format(kl::test::unique_name("kl-none"), "{{.Name}}"), "");
}

TEST_F(Facade, LaunchAndRemovalGoThroughTheEngineApiWhenItAnswers) {
    kl::test::DockerLogCapture logs;
    std::string name = litter.container("kl-facade");
    ContainerLaunchConfig c;
    c.name = name;
    c.image = kl::test::test_image();
    c.restart_policy = "no";
    c.command = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; sleep 300 & wait"};
    EXPECT_EQ(create_and_start(c), name);
    EXPECT_TRUE(container_exists(name));
    remove(name);
    EXPECT_FALSE(container_exists(name));
    EXPECT_NE(logs.text().find("info kestrolane::docker::api Container started: " + name), std::string::npos)
        << logs.text();
    EXPECT_NE(logs.text().find("info kestrolane::docker::api Container removed: " + name), std::string::npos);
    EXPECT_EQ(logs.text().find("kestrolane::docker::cli"), std::string::npos);
}

// A socket file that nothing listens on.
class DeadSocket {
public:
    explicit DeadSocket(const std::filesystem::path& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
    }
};

TEST(FacadeWithoutEngine, NothingBehindTheSocket) {
    kl::test::TempDir dir;
    DeadSocket dead(dir / "docker.sock");
    const char* old = std::getenv("DOCKER_HOST");
    std::string saved = old ? old : "";
    ::setenv("DOCKER_HOST", ("unix://" + (dir / "docker.sock").string()).c_str(), 1);

    // The docker client alone answers "docker --version"; the layer must not
    // take that for an engine.
    EXPECT_FALSE(is_available());
    EXPECT_FALSE(api::ping());
    try {
        version();
        ADD_FAILURE() << "a version without an engine";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "docker version failed");
    }
    try {
        container_exists("web");
        ADD_FAILURE() << "an answer without an engine";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message().rfind("docker ps failed: ", 0), 0u) << e.message();
    }

    if (old)
        ::setenv("DOCKER_HOST", saved.c_str(), 1);
    else
        ::unsetenv("DOCKER_HOST");
}

}  // namespace
}  // namespace kl::docker
