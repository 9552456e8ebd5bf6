// `drift --all --no-catalog -o json` over 100 deploy records whose containers
// exist in a running engine (DOCKER_HOST), timed as a whole through the built
// binary; beside it, as the reference, 100 runs of the `docker inspect`
// command line the drift check would otherwise start per container. A small
// timing program: the figure is one wall-clock run, not an average.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/cli.hpp"
#include "docker/docker.hpp"
#include "engine_run.hpp"
#include "manifest/deploy_record.hpp"

namespace {

constexpr int kDriftRecords = 100;

}  // namespace

int main(int, char**) {
    kl::bench::EngineRun bench("bench_drift");
    if (!bench.engine_set()) return 1;
    const kl::manifest::DeployRecordStore store(bench.home());
    std::vector<std::string> ids;
    int status = 0;
    try {
        for (int i = 0; i < kDriftRecords; ++i) {
            ids.push_back(bench.sleeper(i, false));
            auto record = kl::manifest::DeployRecord::create(bench.names().back(), "echo");
            record.state = kl::manifest::DeployState::COMMITTED;
            record.container_id = ids.back();
            store.save(record);
        }

        const auto [r, drift_secs] = bench.time_binary({"drift", "--all", "--no-catalog", "-o", "json"});
        // Created, never started: every instance is "stopped", so the report
        // drifts (status 3); anything else means the run did not complete.
        if (r.exit_code != 3 || r.out.find("\"drifted\": 100") == std::string::npos) {
            std::fprintf(stderr, "bench_drift: unexpected drift run (exit %d): %s\n", r.exit_code, r.err.c_str());
            status = 1;
        }

        const auto reference_start = kl::bench::Clock::now();
        for (const auto& id : ids) kl::docker::cli::run_docker(kl::docker::cli::summary_inspect_args(id), std::chrono::seconds(10));
        const double reference_secs = kl::bench::seconds_since(reference_start);

        std::printf("backend of this engine: %s\n", bench.backend_name());
        std::printf("drift --all --no-catalog -o json, %d instances: %.3f s wall (budget 1 s: %s)\n", kDriftRecords,
                    drift_secs, drift_secs <= 1.0 ? "within" : "OVER");
        std::printf("reference, %d docker inspect command runs: %.3f s wall\n", kDriftRecords, reference_secs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_drift: %s\n", e.what());
        status = 1;
    }
    return status;
}
