#include "deploy/deploy_host.hpp"

#include <thread>

#include "core/fault.hpp"
#include "output/print.hpp"

namespace kl::deploy {

DeployHost system_deploy_host(kl::docker::Runtime& docker, kl::roots::Roots roots) {
    DeployHost host;
    host.docker = &docker;
    host.roots = std::move(roots);
    // A failed write of stdout fails the run at once, as the envelope it
    // carries is the run's answer.
    host.out = [](std::string_view text) { kl::output::write_stdout(text); };
    host.err = [](std::string_view text) { kl::write_stderr(text); };
    host.clock = [] { return std::chrono::system_clock::now(); };
    host.monotonic = [] { return std::chrono::steady_clock::now(); };
    host.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return host;
}

}  // namespace kl::deploy
