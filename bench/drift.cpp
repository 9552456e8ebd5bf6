// `drift --all --no-catalog -o json` over 100 deploy records whose containers
// exist in a running engine (DOCKER_HOST), timed as a whole through the built
// binary; beside it, as the reference, 100 runs of the `docker inspect`
// command line the drift check would otherwise start per container. A small
// timing program: the figure is one wall-clock run, not an average.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/cli.hpp"
#include "docker/create_request.hpp"
#include "docker/docker.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 100;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    if (!std::getenv("DOCKER_HOST")) {
        std::fprintf(stderr, "bench_drift: set DOCKER_HOST to a running engine (scripts/test-dockerd)\n");
        return 1;
    }
    const char* image_env = std::getenv("KL_TEST_IMAGE");
    const std::string image = image_env && *image_env ? image_env : "kl-test/busybox:1";
    const std::string stem = "kl-bench-drift-" + std::to_string(::getpid()) + "-";
    const fs::path home = fs::temp_directory_path() / ("kl-bench-drift-" + std::to_string(::getpid()));

    auto runtime = kl::docker::open_runtime();
    const kl::manifest::DeployRecordStore store(home);
    std::vector<std::string> names, ids;
    int status = 0;
    try {
        for (int i = 0; i < kInstances; ++i) {
            kl::docker::ContainerCreate c;
            c.name = stem + std::to_string(i);
            c.image = image;
            c.command = std::vector<std::string>{"sleep", "600"};
            names.push_back(c.name);
            ids.push_back(runtime->create_container(c));
            auto record = kl::manifest::DeployRecord::create(c.name, "echo");
            record.state = kl::manifest::DeployState::COMMITTED;
            record.container_id = ids.back();
            store.save(record);
        }

        kl::ProcessSpec drift;
        drift.argv = {KL_BINARY, "drift", "--all", "--no-catalog", "-o", "json"};
        drift.env = {{"KESTROLANE_HOME", home.string()}, {"NO_COLOR", "1"}};
        const auto start = Clock::now();
        const kl::ProcessResult r = kl::run_process(drift);
        const double drift_secs = seconds_since(start);
        // Created, never started: every instance is "stopped", so the report
        // drifts (status 3); anything else means the run did not complete.
        if (r.exit_code != 3 || r.out.find("\"drifted\": 100") == std::string::npos) {
            std::fprintf(stderr, "bench_drift: unexpected drift run (exit %d): %s\n", r.exit_code, r.err.c_str());
            status = 1;
        }

        const auto reference_start = Clock::now();
        for (const auto& id : ids) kl::docker::cli::run_docker(kl::docker::cli::summary_inspect_args(id), std::chrono::seconds(10));
        const double reference_secs = seconds_since(reference_start);

        std::printf("backend of this engine: %s\n",
                    runtime->backend() == kl::docker::Backend::engine_api ? "engine API" : "command line");
        std::printf("drift --all --no-catalog -o json, %d instances: %.3f s wall (budget 1 s: %s)\n", kInstances,
                    drift_secs, drift_secs <= 1.0 ? "within" : "OVER");
        std::printf("reference, %d docker inspect command runs: %.3f s wall\n", kInstances, reference_secs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_drift: %s\n", e.what());
        status = 1;
    }
    for (const auto& name : names) runtime->force_remove(name);
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
}
