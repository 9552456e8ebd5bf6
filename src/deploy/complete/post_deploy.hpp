#pragma once
// The post_deploy hooks of a deploy, run once the new containers are up and
// before readiness. A failure is not rolled back: the new containers keep
// running (the operator is told how to remove the primary) and the moved
// ones stay as "<name>__old".

#include <functional>
#include <string>
#include <string_view>

namespace kl::deploy {

// Runs `run_hooks`; when it throws, writes to `err` (the run's stderr) the
// failure (in human mode only) and the removal command (in every format),
// then rethrows the hook's error.
void run_post_deploy_hooks(const std::function<void()>& run_hooks, const std::string& primary_container, bool human,
                           const std::function<void(std::string_view)>& err);

}  // namespace kl::deploy
