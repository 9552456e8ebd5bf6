// A daemon action request from frame in to "action_completed" out, for
// `true` in a busybox container, against `docker exec` of the same command:
// the request's own cost (JSON, the managed-container check through the
// engine, the report frame) on top of the exec. Needs DOCKER_HOST.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "daemon/handler.hpp"
#include "docker/runtime.hpp"
#include "registration.hpp"

namespace {

std::string g_container;

kl::ProcessResult docker(const std::vector<std::string>& args) {
    static const auto runtime = kl::docker::open_runtime();
    return runtime->run_command_line(args, std::nullopt);
}

void BM_DockerExecTrue(benchmark::State& state) {
    for (auto _ : state) {
        if (!docker({"exec", g_container, "true"}).success()) state.SkipWithError("docker exec failed");
    }
}

// An authenticated session's handler and the request for `true`.
struct Request {
    std::string frame = R"({"type":"action_request","execution_id":"bench","container_name":")" + g_container +
                        R"(","action":{"slug":"t","type":"exec","command":["true"]}})";
    kl::daemon::HandlerOptions options;
    kl::daemon::SessionState session;
    std::string last;
    kl::daemon::FrameWriter write = [this](const std::string& f) { last = f; };
    kl::daemon::LinePrinter print = [](const std::string&) {};
    Request() {
        options.docker = std::shared_ptr<kl::docker::Runtime>(kl::docker::open_runtime());
        session.authenticated = true;
    }
    // Whether the request was answered with action_completed.
    bool serve() {
        kl::daemon::handle_server_message(frame, write, session, options, print);
        return last.find("\"action_completed\"") != std::string::npos;
    }
};

void BM_DaemonActionRoundTrip(benchmark::State& state) {
    Request request;
    for (auto _ : state) {
        if (!request.serve()) state.SkipWithError(request.last.c_str());
    }
}

// Both, alternating within one loop so that the engine's load (other work on
// the host) falls on each alike; the counter is the round trip's time over
// the plain exec's.
void BM_RoundTripOverExec(benchmark::State& state) {
    Request request;
    std::chrono::duration<double> exec_time{0}, daemon_time{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        docker({"exec", g_container, "true"});
        auto t1 = std::chrono::steady_clock::now();
        if (!request.serve()) state.SkipWithError(request.last.c_str());
        auto t2 = std::chrono::steady_clock::now();
        exec_time += t1 - t0;
        daemon_time += t2 - t1;
    }
    state.counters["exec_ms"] = 1000 * exec_time.count() / static_cast<double>(state.iterations());
    state.counters["daemon_ms"] = 1000 * daemon_time.count() / static_cast<double>(state.iterations());
    state.counters["ratio"] = daemon_time.count() / exec_time.count();
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DOCKER_HOST")) {
        std::fprintf(stderr, "bench_daemon_action: set DOCKER_HOST to a running engine (scripts/test-dockerd)\n");
        return 1;
    }
    const char* image = std::getenv("KL_TEST_IMAGE");
    g_container = "kl-bench-daemon-" + std::to_string(::getpid());
    if (!docker({"run", "-d", "--name", g_container, "--label", "kl_managed=true",
                 image && *image ? image : "kl-test/busybox:1", "sleep", "600"})
             .success()) {
        std::fprintf(stderr, "bench_daemon_action: could not start the container\n");
        return 1;
    }
    KL_BENCHMARK(BM_DockerExecTrue)->Unit(benchmark::kMillisecond)->MinTime(3.0);
    KL_BENCHMARK(BM_DaemonActionRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(3.0);
    KL_BENCHMARK(BM_RoundTripOverExec)->Unit(benchmark::kMillisecond)->Iterations(40);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    docker({"rm", "-f", g_container});
    return 0;
}
