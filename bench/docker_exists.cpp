// Asking whether a container exists, and probing its state as a listing does
// per row, through the Engine API against the docker command line, on a
// running engine (DOCKER_HOST). The Engine API path starts no process per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/process.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/docker.hpp"
#include "docker/runtime.hpp"
#include "registration.hpp"

namespace {

std::string g_probed;

void BM_ExistsEngineApi(benchmark::State& state) {
    for (auto _ : state) {
        bool exists = kl::docker::api::container_exists(g_probed);
        if (!exists) state.SkipWithError("the container went away");
        benchmark::DoNotOptimize(exists);
    }
}

void BM_ExistsCommandLine(benchmark::State& state) {
    for (auto _ : state) {
        bool exists = kl::docker::cli::container_exists(g_probed);
        if (!exists) state.SkipWithError("the container went away");
        benchmark::DoNotOptimize(exists);
    }
}

// The probe a listing makes per row: one inspect of the container's state.
void BM_StateEngineApi(benchmark::State& state) {
    auto engine = kl::docker::api::Engine::open();
    engine.ping();
    for (auto _ : state) {
        auto s = kl::docker::api::container_state(engine, g_probed);
        if (s.status != "running") state.SkipWithError("the container is not running");
        benchmark::DoNotOptimize(s);
    }
}

void BM_StateCommandLine(benchmark::State& state) {
    for (auto _ : state) {
        auto s = kl::docker::cli::container_state(g_probed);
        if (s.status != "running") state.SkipWithError("the container is not running");
        benchmark::DoNotOptimize(s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DOCKER_HOST")) {
        std::fprintf(stderr, "bench_docker_exists: set DOCKER_HOST to a running engine (scripts/test-dockerd)\n");
        return 1;
    }
    const char* image = std::getenv("KL_TEST_IMAGE");
    g_probed = "kl-bench-exists-" + std::to_string(::getpid());
    kl::docker::ContainerLaunchConfig c;
    c.name = g_probed;
    c.image = image && *image ? image : "kl-test/busybox:1";
    c.restart_policy = "no";
    c.command = std::vector<std::string>{"sleep", "600"};
    kl::docker::open_runtime()->launch(c);

    KL_BENCHMARK(BM_ExistsEngineApi)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_ExistsCommandLine)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_StateEngineApi)->Unit(benchmark::kMillisecond);
    KL_BENCHMARK(BM_StateCommandLine)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kl::ProcessSpec rm;
    rm.argv = {kl::docker::docker_bin(), "rm", "-f", "--", g_probed};
    kl::run_process(rm);
    return 0;
}
