// `status -o json` over 50 saved manifests whose containers run in an engine
// (DOCKER_HOST), timed as a whole through the built binary; beside it, as the
// reference, a shell loop running the same five `docker inspect --format`
// readings per container. A small timing program: each figure is one
// wall-clock run, not an average.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/create_request.hpp"
#include "docker/inspection.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 50;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A template as one single-quoted shell word.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main() {
    if (!std::getenv("DOCKER_HOST")) {
        std::fprintf(stderr, "bench_status: set DOCKER_HOST to a running engine (scripts/test-dockerd)\n");
        return 1;
    }
    const char* image_env = std::getenv("KL_TEST_IMAGE");
    const std::string image = image_env && *image_env ? image_env : "kl-test/busybox:1";
    const std::string stem = "kl-bench-status-" + std::to_string(::getpid()) + "-";
    const fs::path home = fs::temp_directory_path() / ("kl-bench-status-" + std::to_string(::getpid()));

    auto runtime = kl::docker::open_runtime();
    std::vector<std::string> names;
    int status = 0;
    try {
        for (int i = 0; i < kInstances; ++i) {
            kl::docker::ContainerCreate c;
            c.name = stem + std::to_string(i);
            c.image = image;
            c.command = std::vector<std::string>{"sleep", "600"};
            names.push_back(c.name);
            runtime->create_container(c);
            runtime->start_container(c.name);
            kl::manifest::LocalManifest m;
            m.instance = {"bench-" + std::to_string(i), "bench", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
            m.template_ = {"tpl_bench", "1.0"};
            m.connection.network = "bridge";
            m.container.name = c.name;
            m.container.image = image;
            fs::create_directories(home / "manifests" / m.instance.id);
            kl::manifest::write_manifest(home, m.instance.id, m);
        }

        kl::ProcessSpec run;
        run.argv = {KL_BINARY, "status", "-o", "json"};
        run.env = {{"KESTROLANE_HOME", home.string()}, {"NO_COLOR", "1"}};
        const auto start = Clock::now();
        const kl::ProcessResult r = kl::run_process(run);
        const double status_secs = seconds_since(start);
        if (r.exit_code != 0 || r.out.find("\"running_healthy\":50") == std::string::npos) {
            std::fprintf(stderr, "bench_status: unexpected status run (exit %d): %s\n", r.exit_code, r.err.c_str());
            status = 1;
        }

        using kl::docker::InspectReading;
        std::string loop = "for n in";
        for (const auto& n : names) loop += " " + n;
        loop += "; do";
        for (auto reading : {InspectReading::state_status, InspectReading::health_status, InspectReading::status_mounts,
                             InspectReading::network_names, InspectReading::port_bindings})
            loop += " docker inspect --format " + quoted(kl::docker::inspect_template(reading)) + " \"$n\" >/dev/null 2>&1;";
        loop += " done";
        kl::ProcessSpec shell;
        shell.argv = {"sh", "-c", loop};
        const auto reference_start = Clock::now();
        kl::run_process(shell);
        const double reference_secs = seconds_since(reference_start);

        std::printf("backend of this engine: %s\n",
                    runtime->backend() == kl::docker::Backend::engine_api ? "engine API" : "command line");
        std::printf("status -o json, %d instances: %.3f s wall\n", kInstances, status_secs);
        std::printf("reference, shell loop of %d docker inspect runs: %.3f s wall\n", kInstances * 5, reference_secs);
        std::printf("ratio: %.2fx (budget 1.3x: %s)\n", status_secs / reference_secs,
                    status_secs <= 1.3 * reference_secs ? "within" : "OVER");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_status: %s\n", e.what());
        status = 1;
    }
    for (const auto& name : names) runtime->force_remove(name);
    std::error_code ec;
    fs::remove_all(home, ec);
    return status;
}
