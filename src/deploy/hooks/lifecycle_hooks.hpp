#pragma once
// The hooks a template lists under `lifecycle.pre_deploy` and
// `lifecycle.post_deploy`: host commands, commands inside one of the
// instance's containers, Docker networks created or removed, waits until a
// container is healthy and checks that containers are still running after a
// settling time. The first hook that fails ends the list with its error;
// what earlier hooks did stays done.
//
// Docker, host programs, the clock, the sleep and where progress and warning
// lines go are all handed in (HookHost), so a list can be driven without a
// host and without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::eval {
struct EvalContext;
}
namespace kl::playbook::v3 {
struct Hook;
}

namespace kl::deploy {

struct ContainerSpec;

struct HookHost {
    // The run's Docker runtime: a hook's exec, network changes and
    // inspections all go through it.
    kl::docker::Runtime* docker = nullptr;
    // A host program (argv[0] looked up on PATH) with its output captured;
    // throws kl::Error when it cannot be started.
    std::function<kl::ProcessResult(const std::vector<std::string>& argv)> run_program;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::seconds)> sleep;
    // Progress lines ("→" about to run, "OK" done) and warning lines, each
    // ending in a line feed.
    std::function<void(std::string_view)> progress;
    std::function<void(std::string_view)> warn;
    // A skipped hook also says why on the warning stream.
    bool trace = false;
    // Values a progress line must not show (the run's secrets).
    std::vector<std::string> redactions;
};

// The host's own: the run's runtime `docker`, programs from PATH, the steady
// clock and a real sleep, warnings on `err` (the run's stderr), and KESTROLANE_HOOK_TRACE read
// from the environment. Progress goes to `out` (the run's stdout) in human
// output and to `err` otherwise, so that stdout holds nothing but the
// machine output.
HookHost host_hook_host(kl::docker::Runtime& docker, bool human_output, std::vector<std::string> redactions,
                        std::function<void(std::string_view)> out, std::function<void(std::string_view)> err);

// Component id to container name, from the specs carrying the
// "qvr.labels/component" label, in spec order (a later spec with the same
// component replaces an earlier one).
using ComponentContainers = std::map<std::string, std::string>;
ComponentContainers component_containers(const std::vector<ContainerSpec>& specs);

// One queued "assert_stable_state": which container must still run once
// `wait_secs` have passed.
struct StableStateCheck {
    std::string hook_id;
    std::string container;
    std::uint64_t wait_secs = 0;
};

// Runs `hooks` in order for `phase` ("pre_deploy" or "post_deploy").
// `default_container` is used by hooks that name no component. Throws the
// first failing hook's kl::Error; a hook whose condition is false or cannot
// be evaluated, and one whose action is unknown, is skipped.
void run_lifecycle_hooks(std::string_view phase, const std::vector<kl::playbook::v3::Hook>& hooks,
                         const std::string& default_container, const ComponentContainers& containers,
                         const kl::eval::EvalContext& context, const HookHost& host);

// Sleeps once for the longest queued wait, then checks the queued
// containers in order; the queue is empty afterwards, also on error. Throws
// for the first container that is not running.
void flush_stable_state_checks(std::string_view phase, std::vector<StableStateCheck>& queue, const HookHost& host);

}  // namespace kl::deploy
