// The runtime's calls that run the docker executable whatever back-end it
// chose (a caller's docker command line, the image build) and the deploy's
// pull on both back-ends: which program runs, what it is given, and how its
// end is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using Args = std::vector<std::string>;
using kl::test::FakeEngine;
using kl::test::FakeReply;
using kl::test::FakeRequest;
using kl::test::ScopedEnv;
using kl::test::ScriptedDocker;

// The Engine API at `socket` chosen, with `docker` first on PATH for the
// calls the runtime still makes through the command line.
struct EngineWithDockerOnPath {
    EngineWithDockerOnPath(const ScriptedDocker& docker, const std::string& socket)
        : on_path("PATH", docker.path().string() + ":" + path_or_default()),
          unset("KESTROLANE_DOCKER_BIN", std::nullopt),
          host("DOCKER_HOST", "unix://" + socket) {}
    static std::string path_or_default() {
        const char* path = std::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    ScopedEnv on_path, unset, host;
};

// "ps" prints on both streams and exits 3 after reading its stdin; "sleep"
// outlives any limit the test gives.
constexpr char kBehaviour[] = R"sh(
case "$1" in
ps) printf 'web\napi\n'; printf 'warned\n' >&2; [ -z "$(cat)" ] || exit 9; exit 3;;
sleep) sleep 5;;
esac
)sh";

TEST(RuntimeDockerCommandLine, OnTheEngineApiItRunsDockerFromThePath) {
    ScriptedDocker docker(kBehaviour);
    kl::test::TempDir dir;
    FakeEngine engine((dir / "engine.sock").string(), [](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        return FakeReply{404, R"({"message":"unexpected"})"};
    });
    EngineWithDockerOnPath beside(docker, (dir / "engine.sock").string());
    auto runtime = open_runtime();
    ASSERT_EQ(runtime->backend(), Backend::engine_api);

    const Args listing{"ps", "--filter", "label=kl_type=shop", "--format", "{{.Names}}"};
    kl::ProcessResult r = runtime->run_command_line(listing, CallLimits::query);
    EXPECT_EQ(r.exit_code, 3);  // stdin was closed: nothing read from it
    EXPECT_EQ(r.out, "web\napi\n");
    EXPECT_EQ(r.err, "warned\n");
    EXPECT_FALSE(r.timed_out);

    // A limit that passes kills docker and is reported, not thrown.
    r = runtime->run_command_line({"sleep"}, std::chrono::milliseconds(200));
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.success());

    ImageBuild build;
    build.tag = "app:2";
    build.dockerfile = "/ctx/Dockerfile";
    build.target = "runtime";
    build.args = {{"A", "1"}};
    build.context = "/ctx";
    EXPECT_TRUE(runtime->build_image(build).success());
    EXPECT_EQ(docker.calls(), (std::vector<Args>{listing,
                                                 {"sleep"},
                                                 {"build", "-t", "app:2", "-f", "/ctx/Dockerfile", "--target",
                                                  "runtime", "--build-arg", "A=1", "/ctx"}}));
    // Only the ping reached the engine.
    EXPECT_EQ(engine.requests().size(), 1u);
}

// An engine reply that is not the documented shape (a known member of the
// wrong type, Names that is not a list) is no answer: the command line is
// asked instead, as for an engine that cannot be reached.
TEST(RuntimeDockerCommandLine, AnEngineReplyThatDoesNotDecodeIsAskedOfTheCommandLine) {
    ScriptedDocker docker(R"sh(
case "$1" in
version) echo 27.3.1;;
ps) echo web;;
esac
)sh");
    kl::test::TempDir dir;
    FakeEngine engine((dir / "engine.sock").string(), [](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (r.target.find("/version") != std::string::npos) return FakeReply{200, R"({"Version":"9.9.9","Os":5})"};
        return FakeReply{200, R"([{"Names":"/web"}])"};
    });
    EngineWithDockerOnPath beside(docker, (dir / "engine.sock").string());
    auto runtime = open_runtime();
    ASSERT_EQ(runtime->backend(), Backend::engine_api);
    EXPECT_EQ(runtime->version(), "27.3.1");
    EXPECT_TRUE(runtime->container_exists("web"));
    const auto calls = docker.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].front(), "version");
    EXPECT_EQ(calls[1].front(), "ps");
}

TEST(RuntimeDockerCommandLine, TheOperatorsExecutableWhenNamed) {
    ScriptedDocker on_path(kBehaviour);
    const char* path = std::getenv("PATH");
    ScopedEnv path_env("PATH", on_path.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    ScriptedDocker named(kBehaviour);  // KESTROLANE_DOCKER_BIN names it
    auto runtime = open_runtime();
    EXPECT_EQ(runtime->run_command_line({"ps"}, std::nullopt).out, "web\napi\n");
    EXPECT_EQ(named.calls(), (std::vector<Args>{{"ps"}}));
    EXPECT_TRUE(on_path.calls().empty());

    ScopedEnv missing("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    EXPECT_THROW(open_runtime()->run_command_line({"ps"}, CallLimits::query), kl::Error);
}

// A docker that runs but cannot reach its daemon refuses every call: each
// reads as that refusal, its exit status and standard error, never as a
// docker that could not be started.
TEST(RuntimeDockerCommandLine, ADaemonThatIsDownIsDockersRefusal) {
    ScriptedDocker docker(
        "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?' >&2; "
        "exit 1");
    const std::string says =
        "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
    auto runtime = open_runtime();
    ASSERT_EQ(runtime->backend(), Backend::command_line);

    try {
        runtime->start_container("web");
        ADD_FAILURE() << "started";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "docker start `web` failed (exit Some(1)): " + says);
        ASSERT_NE(e.payload<StepRefusal>(), nullptr);
        EXPECT_EQ(e.payload<StepRefusal>()->message, says + "\n");
    }
    EXPECT_EQ(runtime->rename_container("web", "web2"), says);
    const ExecOutput exec = runtime->exec_in_container("web", {"true"}, std::chrono::seconds(5));
    EXPECT_EQ(exec.exit_code, 1);
    EXPECT_EQ(exec.err, says + "\n");
    const TakeoverRun inspected = runtime->takeover_inspect("web");
    EXPECT_EQ(inspected.exit_code, 1);
    EXPECT_EQ(inspected.err, says + "\n");
    const Reading reading = runtime->read_container("web", InspectReading::state_status);
    EXPECT_FALSE(reading.success);
    EXPECT_EQ(reading.err, says);
    EXPECT_EQ(kl::test::error_of([&] { runtime->remove("web"); }), "docker rm failed: " + says + "\n");
}

// A docker call that runs out of its time limit reads "Timeout error" (the
// engine's words for a request that does) under the step's own failure,
// never the words of a docker that could not be started, which stay for one
// that cannot.
TEST(RuntimeTimeouts, ACallOutOfTimeReadsAsItsStepFailing) {
    ScriptedDocker docker("exec sleep 5");
    try {
        cli::run_docker({"start", "web"}, std::chrono::milliseconds(200));
        ADD_FAILURE() << "finished";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "Timeout error");
        EXPECT_TRUE(is_no_answer(e));
    }
    const auto start = [](const auto& call) {
        return invoking("failed to invoke docker for `start web`", "docker start `web` failed", call);
    };
    EXPECT_EQ(kl::test::error_chain([&] {
                  start([]() -> int { throw kl::Error::with_payload("Timeout error", NoAnswer{}); });
              }),
              (std::vector<std::string>{"docker start `web` failed", "Timeout error"}));
    EXPECT_EQ(kl::test::error_chain([&] { start([]() -> int { throw kl::Error("No such file or directory"); }); }),
              (std::vector<std::string>{"failed to invoke docker for `start web`", "No such file or directory"}));
    EXPECT_EQ(start([] { return 7; }), 7);
    ScopedEnv missing("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    EXPECT_EQ(kl::test::error_chain([&] { open_runtime()->start_container("web"); }).front(),
              "failed to invoke docker for `start web`");
}

// On both back-ends, a start whose look at the container runs out of time
// (the engine's inspect hangs past its wait for an answer, here shortened
// from two minutes; docker's past the 10 s of a question).
TEST(RuntimeTimeouts, AStartOutOfTimeReadsAlikeOnBothBackEnds) {
    ScopedEnv answer(kl::kTestWaitsVariable, kl::test::waits_with_docker_answer(std::chrono::seconds(2)));
    kl::test::TempDir dir;
    FakeEngine engine((dir / "engine.sock").string(), [](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        FakeReply never;
        never.hang = true;
        return never;
    });
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        ScriptedDocker docker("exec sleep 30");
        std::optional<EngineWithDockerOnPath> beside;
        if (engine_api) beside.emplace(docker, (dir / "engine.sock").string());
        auto runtime = open_runtime();
        ASSERT_EQ(runtime->backend(), engine_api ? Backend::engine_api : Backend::command_line);
        try {
            runtime->start_container("web");
            ADD_FAILURE() << "started";
        } catch (const kl::Error& e) {
            EXPECT_EQ(kl::chain_text(e), "docker start `web` failed: Timeout error");
            EXPECT_TRUE(is_no_answer(e));
        }
    }
}

TEST(RuntimeDeployPull, EngineRefusalReadsAsAFailedPull) {
    kl::test::TempDir dir;
    FakeEngine engine((dir / "engine.sock").string(), [](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (r.target.find("fromImage=app") != std::string::npos)
            return FakeReply{200, "{\"status\":\"Pulling\"}\n{\"error\":\"manifest for app:9 not found\"}\n"};
        if (r.target.find("fromImage=gone") != std::string::npos)
            return FakeReply{404, R"({"message":"pull access denied for gone"})"};
        return FakeReply{200, "{\"status\":\"Downloaded newer image\"}\n"};
    });
    ScopedEnv unset("KESTROLANE_DOCKER_BIN", std::nullopt);
    ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "engine.sock").string());
    auto runtime = open_runtime();

    kl::ProcessResult pulled = runtime->pull_image("busybox:1");
    EXPECT_TRUE(pulled.success());
    EXPECT_EQ(pulled.signal, 0);

    kl::ProcessResult streamed = runtime->pull_image("app:9");
    EXPECT_EQ(streamed.exit_code, 1);
    EXPECT_EQ(streamed.signal, 0);
    EXPECT_EQ(streamed.err, "manifest for app:9 not found");

    kl::ProcessResult refused = runtime->pull_image("gone:1");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("pull access denied for gone"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace kl::docker
