// `status -o json` over 50 saved manifests whose containers run in an engine
// (DOCKER_HOST), timed as a whole through the built binary; beside it, as the
// reference, a shell loop running the same five `docker inspect --format`
// readings per container. A small timing program: each figure is one
// wall-clock run, not an average.
#include <cstdio>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/inspection.hpp"
#include "engine_run.hpp"

namespace {

constexpr int kStatusInstances = 50;

// A template as one single-quoted shell word.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int, char**) {
    kl::bench::EngineRun bench("bench_status");
    if (!bench.engine_set()) return 1;
    int status = 0;
    try {
        for (int i = 0; i < kStatusInstances; ++i) {
            bench.sleeper(i, true);
            bench.save_manifest(i);
        }

        const auto [r, status_secs] = bench.time_binary({"status", "-o", "json"});
        if (r.exit_code != 0 || r.out.find("\"running_healthy\":50") == std::string::npos) {
            std::fprintf(stderr, "bench_status: unexpected status run (exit %d): %s\n", r.exit_code, r.err.c_str());
            status = 1;
        }

        using kl::docker::InspectReading;
        std::string loop = "for n in";
        for (const auto& n : bench.names()) loop += " " + n;
        loop += "; do";
        for (auto reading : {InspectReading::state_status, InspectReading::health_status, InspectReading::status_mounts,
                             InspectReading::network_names, InspectReading::port_bindings})
            loop += " docker inspect --format " + quoted(kl::docker::inspect_template(reading)) + " \"$n\" >/dev/null 2>&1;";
        loop += " done";
        kl::ProcessSpec shell;
        shell.argv = {"sh", "-c", loop};
        const auto reference_start = kl::bench::Clock::now();
        kl::run_process(shell);
        const double reference_secs = kl::bench::seconds_since(reference_start);

        std::printf("backend of this engine: %s\n", bench.backend_name());
        std::printf("status -o json, %d instances: %.3f s wall\n", kStatusInstances, status_secs);
        std::printf("reference, shell loop of %d docker inspect runs: %.3f s wall\n", kStatusInstances * 5, reference_secs);
        std::printf("ratio: %.2fx (budget 1.3x: %s)\n", status_secs / reference_secs,
                    status_secs <= 1.3 * reference_secs ? "within" : "OVER");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_status: %s\n", e.what());
        status = 1;
    }
    return status;
}
