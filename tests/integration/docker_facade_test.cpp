// The Docker runtime against the private engine (its questions, diagnosis,
// logs and probes, through the Engine API and through the command line), and
// its answers when nothing listens behind DOCKER_HOST.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/error.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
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
    std::unique_ptr<Runtime> docker = open_runtime();
};

TEST_F(Facade, VersionComesFromTheEngine) {
    auto expected = kl::test::docker_program({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(expected.success()) << expected.err;
    EXPECT_EQ(docker->backend(), Backend::engine_api);
    EXPECT_TRUE(docker->is_available());
    EXPECT_TRUE(api::ping());
    std::string engine_version = expected.out.substr(0, expected.out.find_last_not_of("\n") + 1);
    EXPECT_EQ(docker->version(), engine_version);
    EXPECT_EQ(cli::version(), engine_version);
}

TEST_F(Facade, DiagnosisOfExitedCreatedAndMissingContainers) {
    std::string failed = start("kl-exit3", {"sh", "-c", "echo bye; exit 3"});
    ASSERT_TRUE(kl::test::wait_until([&] { return docker->docker_inspect_format(failed, "{{.State.Status}}") == "exited"; }));
    auto d = docker->diagnose_container(failed);
    EXPECT_EQ(d.status, "exited");
    EXPECT_EQ(d.exit_code, 3);
    EXPECT_EQ(d.advice, "Container exited with error code 3. Check logs.");
    EXPECT_TRUE(d.is_problem);
    EXPECT_TRUE(d.finished_at);
    EXPECT_EQ(docker->container_logs(failed, 10), "bye\n");

    std::string created = start("kl-created", {"true"}, true);
    auto c = docker->diagnose_container(created);
    EXPECT_EQ(c.status, "created");
    EXPECT_EQ(c.advice, "Container created but not started.");
    EXPECT_FALSE(c.finished_at);
    EXPECT_FALSE(c.health);
    EXPECT_EQ(docker->container_logs(created, 100), "No logs available");

    std::string missing = kl::test::unique_name("kl-missing");
    try {
        docker->diagnose_container(missing);
        ADD_FAILURE() << "diagnosed a container that is not there";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "Container '" + missing + "' not found");
    }
    // Docker's own message is the logs of a name it does not know, as
    // `docker logs` writes it on its standard error: untrimmed, its line
    // break kept, on either back-end alike.
    for (const auto backend : {Backend::engine_api, Backend::command_line}) {
        kl::test::BackendRuntime runtime(backend);
        EXPECT_EQ(runtime->container_logs(missing, 10),
                  "Error response from daemon: No such container: " + missing + "\n");
    }
}

TEST_F(Facade, LogsTailAndStreams) {
    std::string name =
        start("kl-logs", {"sh", "-c", "echo out1; echo err1 >&2; sleep 0.5; for i in 2 3 4 5; do echo out$i; done"});
    ASSERT_TRUE(kl::test::wait_until([&] { return docker->docker_inspect_format(name, "{{.State.Status}}") == "exited"; }));
    EXPECT_EQ(docker->container_logs(name, 2), "out4\nout5\n");
    // All output first, then all error output, whatever their order in time.
    EXPECT_EQ(docker->container_logs(name, 100), "out1\nout2\nout3\nout4\nout5\n\nerr1\n");
    // Or each apart, on either back-end alike; Docker's message for a name it
    // does not know comes as the error output.
    const std::string missing = kl::test::unique_name("kl-missing");
    for (const auto backend : {Backend::engine_api, Backend::command_line}) {
        kl::test::BackendRuntime runtime(backend);
        const auto streams = runtime->container_log_streams(name, 100);
        EXPECT_EQ(streams.out, "out1\nout2\nout3\nout4\nout5\n");
        EXPECT_EQ(streams.err, "err1\n");
        const auto none = runtime->container_log_streams(missing, 10);
        EXPECT_EQ(none.out, "");
        EXPECT_NE(none.err.find("No such container"), std::string::npos) << none.err;
    }
}

TEST_F(Facade, NetworkExistsAndInspectFormat) {
    std::string net = litter.network("kl-net");
    EXPECT_TRUE(docker->network_exists(net));
    EXPECT_FALSE(docker->network_exists(kl::test::unique_name("kl-nonet")));
    std::string name = start("kl-inspect", {"sleep", "300"});
    EXPECT_EQ(docker->docker_inspect_format(name, "{{.Name}}"), "/" + name);
    EXPECT_EQ(docker->docker_inspect_format(kl::test::unique_name("kl-none"), "{{.Name}}"), "");
}

TEST_F(Facade, LaunchAndRemovalGoThroughTheEngineApiWhenItAnswers) {
    kl::test::DockerLogCapture logs;
    std::string name = litter.container("kl-facade");
    ContainerLaunchConfig c;
    c.name = name;
    c.image = kl::test::test_image();
    c.restart_policy = "no";
    c.command = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; sleep 300 & wait"};
    EXPECT_EQ(docker->launch(c), name);
    EXPECT_TRUE(docker->container_exists(name));
    auto summary = docker->inspect_summary(name);
    ASSERT_TRUE(summary);
    docker->remove(name);
    EXPECT_FALSE(docker->container_exists(name));
    EXPECT_NE(logs.text().find("info kestrolane::docker::api Container started: " + name), std::string::npos)
        << logs.text();
    // The name is resolved first and the container removed by the id found;
    // the event names the container, as it was asked for.
    EXPECT_NE(logs.text().find("info kestrolane::docker::api Container removed: " + name + "\n"), std::string::npos)
        << logs.text();
    EXPECT_EQ(logs.text().find("Container removed: " + summary->id), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("kestrolane::docker::cli"), std::string::npos);
}

// A removal that found nothing tells of no removal, on either back-end: the
// engine answers 404, the docker program exits 0 after "No such container".
TEST_F(Facade, ARemovalThatFoundNothingLogsNoRemoval) {
    const std::string missing = kl::test::unique_name("kl-rm-missing");
    const std::vector<std::pair<const char*, std::function<void()>>> removals = {
        {"engine api", [&] { api::remove(missing); }},
        {"command line", [&] { cli::remove(missing); }},
    };
    for (const auto& [back_end, remove] : removals) {
        SCOPED_TRACE(back_end);
        kl::test::DockerLogCapture logs;
        EXPECT_NO_THROW(remove());
        EXPECT_EQ(logs.text().find("Container removed"), std::string::npos) << logs.text();
    }
    // A container that is there is told of by the command line too.
    const std::string name = start("kl-rm-cli", {"true"}, true);
    kl::test::DockerLogCapture logs;
    cli::remove(name);
    EXPECT_FALSE(docker->container_exists(name));
    EXPECT_NE(logs.text().find("info kestrolane::docker::cli Container removed: " + name + "\n"), std::string::npos)
        << logs.text();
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
    kl::test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "docker.sock").string());

    auto docker = open_runtime();
    EXPECT_EQ(docker->backend(), Backend::command_line);
    // The docker client answers "docker --version" without an engine: Docker
    // counts as there, and its version is the client's.
    EXPECT_TRUE(docker->is_available());
    EXPECT_FALSE(api::ping());
    const auto client = kl::test::docker_cmd({"--version"});
    ASSERT_TRUE(client.success()) << client.err;
    EXPECT_EQ(docker->version(), cli::client_version_in(client.out));
    EXPECT_THAT(docker->version(), testing::MatchesRegex("[0-9]+\\.[0-9]+.*"));
    auto chain = kl::test::error_chain([&] { docker->container_exists("web"); });
    ASSERT_FALSE(chain.empty()) << "an answer without an engine";
    EXPECT_EQ(chain[0].rfind("docker ps failed: ", 0), 0u) << chain[0];
    // Could not ask: unknown, never absent.
    EXPECT_EQ(docker->container_state("web").presence, Presence::unknown);
    EXPECT_EQ(docker->network_presence("bridge"), Presence::unknown);
}

// The probes answer alike through both back-ends: present with the state,
// absent for a name the engine does not know.
TEST_F(Facade, ProbesThroughBothBackEnds) {
    std::string running = start("kl-probe", {"sleep", "300"});
    std::string created = start("kl-probe-created", {"true"}, true);
    std::string volume = litter.volume("kl-probe-vol");
    ASSERT_TRUE(docker_cmd({"volume", "create", volume}).success());
    std::string network = litter.network("kl-probe-net");
    std::string missing = kl::test::unique_name("kl-probe-none");

    auto engine = api::Engine::open();
    engine.ping();
    struct Backend {
        std::string name;
        std::function<ContainerState(const std::string&)> state;
        std::function<Presence(api::ObjectKind, const std::string&)> presence;
    };
    for (const auto& b : std::vector<Backend>{
             {"engine api", [&](const std::string& n) { return api::container_state(engine, n); },
              [&](api::ObjectKind k, const std::string& n) { return api::presence(engine, k, n); }},
             {"command line", [](const std::string& n) { return cli::container_state(n); },
              [](api::ObjectKind k, const std::string& n) { return cli::presence(k, n); }}}) {
        auto r = b.state(running);
        EXPECT_EQ(r.presence, Presence::present) << b.name;
        EXPECT_EQ(r.status, "running") << b.name;
        EXPECT_EQ(r.health, "") << b.name;
        EXPECT_EQ(r.id, docker_cmd({"inspect", "--format", "{{.Id}}", running}).out.substr(0, 64)) << b.name;
        EXPECT_EQ(r.id.size(), 64u) << b.name;
        EXPECT_TRUE(r.running) << b.name;
        EXPECT_EQ(b.state(created).status, "created") << b.name;
        EXPECT_FALSE(b.state(created).running) << b.name;
        EXPECT_EQ(b.state(missing).presence, Presence::absent) << b.name;
        EXPECT_EQ(b.presence(api::ObjectKind::volume, volume), Presence::present) << b.name;
        EXPECT_EQ(b.presence(api::ObjectKind::volume, missing), Presence::absent) << b.name;
        EXPECT_EQ(b.presence(api::ObjectKind::network, network), Presence::present) << b.name;
        EXPECT_EQ(b.presence(api::ObjectKind::network, missing), Presence::absent) << b.name;
        EXPECT_EQ(b.presence(api::ObjectKind::image, kl::test::test_image()), Presence::present) << b.name;
        EXPECT_EQ(b.presence(api::ObjectKind::image, "kl-test/absent:0"), Presence::absent) << b.name;
        // A name the command line would read as an option is never asked about.
        EXPECT_EQ(b.state("-f").presence, Presence::unknown) << b.name;
    }
}

// The summary inspect answers the same through both back-ends: by name and
// by id, a label value holding "|", a stopped container's exit code, and
// "not found" for what does not exist.
TEST_F(Facade, ContainerSummarySameThroughBothBackends) {
    const std::string name = litter.container("summary");
    auto run = docker_cmd({"run", "-d", "--name", name, "--label", "traefik.http.routers.s.rule=Host(`a.example`)",
                           "--label", "note=a|b", kl::test::test_image(), "sh", "-c", "exit 5"});
    ASSERT_TRUE(run.success()) << run.err;
    ASSERT_TRUE(kl::test::wait_until(
        [&] { return docker_cmd({"inspect", "-f", "{{.State.Running}}", name}).out == "false\n"; }));

    auto engine = api::Engine::open();
    const auto by_api = api::inspect_summary(engine, name);
    const auto by_cli = cli::inspect_summary(name);
    ASSERT_TRUE(by_api);
    ASSERT_TRUE(by_cli);
    EXPECT_EQ(*by_api, *by_cli);
    EXPECT_FALSE(by_api->running);
    EXPECT_EQ(by_api->exit_code, 5);
    EXPECT_EQ(by_api->image.rfind("sha256:", 0), 0u) << by_api->image;
    EXPECT_EQ(by_api->labels.at("note"), "a|b");
    EXPECT_EQ(by_api->id.size(), 64u);
    EXPECT_EQ(api::inspect_summary(engine, by_api->id), by_api);
    EXPECT_EQ(cli::inspect_summary(by_api->id), by_api);

    const std::string gone = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_FALSE(api::inspect_summary(engine, gone));
    EXPECT_FALSE(cli::inspect_summary(gone));
    EXPECT_FALSE(api::inspect_summary(engine, litter.container("never")));
    EXPECT_FALSE(cli::inspect_summary(litter.container("never")));
}

// A throw-away container gives its exit code and both outputs through
// either back-end; through the Engine API an image the engine lacks is
// pulled first, as the command line's run does (here from a registry that
// is not there, so the pull's own refusal comes back as the run's failure).
TEST_F(Facade, ThrowawayContainersGiveTheirCodeAndOutputsThroughBothBackEnds) {
    auto engine = api::Engine::open();
    engine.ping();
    const std::vector<std::string> command = {"sh", "-c", "echo out; echo err >&2; exit 3"};
    const std::chrono::seconds limit(60);
    struct Backend {
        std::string name;
        std::function<ExecOutput()> run;
    };
    for (const auto& b : std::vector<Backend>{
             {"engine api", [&] { return api::run_throwaway(engine, kl::test::test_image(), {}, command, limit); }},
             {"command line", [&] { return cli::run_throwaway(kl::test::test_image(), {}, command, limit); }}}) {
        const ExecOutput out = b.run();
        EXPECT_EQ(out.exit_code, 3) << b.name;
        EXPECT_EQ(out.out, "out\n") << b.name;
        EXPECT_EQ(out.err, "err\n") << b.name;
    }

    // An image that cannot be had: the run fails as `docker run` fails
    // then, exit code 125 and the pull's own refusal on stderr.
    const std::string absent = "127.0.0.1:1/kl-test/absent:0";
    for (const auto& b : std::vector<Backend>{
             {"engine api", [&] { return api::run_throwaway(engine, absent, {}, {"true"}, limit); }},
             {"command line", [&] { return cli::run_throwaway(absent, {}, {"true"}, limit); }}}) {
        const ExecOutput out = b.run();
        EXPECT_EQ(out.exit_code, 125) << b.name;
        EXPECT_NE(out.err.find("Error response from daemon"), std::string::npos) << b.name << ": " << out.err;
        EXPECT_NE(out.err.find("127.0.0.1:1"), std::string::npos) << b.name << ": " << out.err;
        EXPECT_EQ(out.err.find("No such image"), std::string::npos) << b.name << ": " << out.err;
    }
}

}  // namespace
}  // namespace kl::docker
