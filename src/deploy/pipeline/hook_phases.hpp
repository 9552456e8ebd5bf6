#pragma once
// The template's lifecycle hooks in a deploy run: pre_deploy before the
// containers are replaced, and the one call post_deploy makes after they
// started.

#include <string_view>
#include <vector>

namespace kl::playbook::v3 {
struct Hook;
}

namespace kl::deploy {

struct DeployRun;

// Runs `hooks` for `phase` against the run's containers (the primary's
// container for hooks that name no component) and its evaluation context.
// Progress lines go to stdout in human output and to stderr otherwise; the
// run's secrets never show in them. Throws the first failing hook's error.
void run_instance_hooks(DeployRun& run, std::string_view phase, const std::vector<kl::playbook::v3::Hook>& hooks);

// The pre_deploy phase: the template's `lifecycle.pre_deploy` hooks.
void pre_deploy_phase(DeployRun& run);

}  // namespace kl::deploy
