// `gc -o json` planning on a host with 100 labelled containers and 20
// networks (DOCKER_HOST), timed as a whole through the built binary, against
// the same Docker questions asked by a shell loop of docker commands
// (containers, networks with one inspect each, dangling volumes) in the same
// run. A small timing program: each figure is the best of three wall-clock
// runs; the plan must take at most 1.3 times the loop's time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/create_request.hpp"
#include "docker/docker.hpp"
#include "docker/runtime.hpp"
#include "program_path.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kContainers = 100;
constexpr int kNetworks = 20;
constexpr int kRuns = 3;

// The loop the plan is measured against; the docker executable comes in as
// "$0", nothing of the host's data is spliced into the script.
constexpr const char* kShellLoop =
    "\"$0\" ps -a --format '{{.Names}}\t{{.ID}}\t{{.State}}\t{{.Labels}}' >/dev/null || exit 1\n"
    "for n in $(\"$0\" network ls --format '{{.Name}}'); do\n"
    "  \"$0\" network inspect -f '{{len .Containers}}' \"$n\" >/dev/null\n"
    "done\n"
    "\"$0\" volume ls -f dangling=true --format '{{.Name}}' >/dev/null\n";

double best_of(int runs, const kl::ProcessSpec& spec, bool& ok) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const kl::ProcessResult r = kl::run_process(spec);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
        if (!r.success()) {
            std::fprintf(stderr, "bench_gc: %s failed (exit %d): %s\n", spec.argv[0].c_str(), r.exit_code,
                         r.err.c_str());
            ok = false;
        }
    }
    return best;
}

}  // namespace

int main(int, char**) {
    if (!std::getenv("DOCKER_HOST")) {
        std::fprintf(stderr, "bench_gc: set DOCKER_HOST to a running engine (scripts/test-dockerd)\n");
        return 1;
    }
    const char* image_env = std::getenv("KL_TEST_IMAGE");
    const std::string image = image_env && *image_env ? image_env : "kl-test/busybox:1";
    const std::string stem = "kl-bench-gc-" + std::to_string(::getpid()) + "-";
    const fs::path home = fs::temp_directory_path() / ("kl-bench-gc-" + std::to_string(::getpid()));

    auto runtime = kl::docker::open_runtime();
    std::vector<std::string> containers, networks;
    int status = 0;
    try {
        for (int i = 0; i < kNetworks; ++i) {
            networks.push_back(stem + "net-" + std::to_string(i));
            if (auto refusal = runtime->create_network(networks.back(), std::nullopt))
                throw std::runtime_error("network create refused: " + refusal->message);
        }
        for (int i = 0; i < kContainers; ++i) {
            kl::docker::ContainerCreate c;
            c.name = stem + std::to_string(i);
            c.image = image;
            c.command = std::vector<std::string>{"sleep", "600"};
            c.labels = {{"qvr.labels/uid", c.name}, {"qvr.labels/spec", "v3"}, {"qvr.labels/species", "bench"}};
            containers.push_back(c.name);
            runtime->create_container(c);
        }

        bool ok = true;
        kl::ProcessSpec gc;
        gc.argv = {kl::bench::program(), "gc", "-o", "json"};
        gc.env = {{"KESTROLANE_HOME", (home / "home").string()},
                  {"KESTROLANE_ADOPTED_ROOT", (home / "adopted").string()},
                  {"KESTROLANE_CACHE_ROOT", (home / "cache").string()},
                  {"NO_COLOR", "1"}};
        fs::create_directories(home / "home/manifests");
        const double gc_secs = best_of(kRuns, gc, ok);

        kl::ProcessSpec loop;
        loop.argv = {"sh", "-c", kShellLoop, kl::docker::docker_bin()};
        const double loop_secs = best_of(kRuns, loop, ok);

        const double ratio = gc_secs / loop_secs;
        std::printf("backend of this engine: %s\n",
                    runtime->backend() == kl::docker::Backend::engine_api ? "engine API" : "command line");
        std::printf("gc -o json (plan), %d containers, %d networks: %.3f s wall (best of %d)\n", kContainers,
                    kNetworks, gc_secs, kRuns);
        std::printf("shell loop of the same docker calls: %.3f s wall (best of %d)\n", loop_secs, kRuns);
        std::printf("ratio %.2f (budget 1.30: %s)\n", ratio, ratio <= 1.3 ? "within" : "OVER");
        if (!ok || ratio > 1.3) status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gc: %s\n", e.what());
        status = 1;
    }
    for (const auto& name : containers) runtime->force_remove(name);
    for (const auto& name : networks) runtime->remove_network(name);
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
}
