#pragma once
// What a deploy run is handed of the world around it: the Docker runtime,
// where its text goes, the clocks, how it waits and the host roots. The
// command builds one from its context; a test builds one around the fake
// runtime and captured text. A nested run (a missing provider deployed by
// the needs) runs on the same host.

#include <chrono>
#include <functional>
#include <string_view>

#include "core/waits.hpp"
#include "roots/roots.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::deploy {

using TextSink = std::function<void(std::string_view)>;

struct DeployHost {
    kl::docker::Runtime* docker = nullptr;
    kl::roots::Roots roots;
    // Human text meant for stdout (rendered specs, the preflight report, the
    // gate lines, the terminal envelope and frames) and for stderr
    // (warnings, progress in machine formats).
    TextSink out;
    TextSink err;
    // The wall clock (names and dates of what the run writes) and the
    // monotonic one (phase durations, waits).
    std::function<std::chrono::system_clock::time_point()> clock;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<void(std::chrono::milliseconds)> sleep;
    // How long the readiness looks pause between them.
    kl::Waits waits;

    kl::docker::Runtime& runtime() const { return *docker; }
};

// The process's stdout and stderr, the system clocks and a real sleep,
// around `docker` and `roots`.
DeployHost system_deploy_host(kl::docker::Runtime& docker, kl::roots::Roots roots);

}  // namespace kl::deploy
