#pragma once
// The docker runs of taking over customer containers (adopt, replace), each
// with the argv operators see in our messages. Every function throws kl::Error
// only when docker cannot be started (the process runner's error; callers
// name the step) or does not finish within its limit (NoAnswer payload).

#include <chrono>
#include <string>
#include <vector>

#include "docker/runtime.hpp"

namespace kl::docker::cli {

// `docker <args...>`, stdin closed, both outputs captured.
TakeoverRun takeover_run(const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace kl::docker::cli
