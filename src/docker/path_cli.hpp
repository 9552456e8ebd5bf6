#pragma once
// The `docker` program found on the search path, for the action family
// (actions, `run`, the daemon): those callers name Docker's command line
// itself, whatever KESTROLANE_DOCKER_BIN and the engine socket say. The
// arguments stay a vector, never a shell string.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace kl::docker {

// Runs `docker <args>` from PATH with both outputs captured, stdin closed;
// with a limit the child is killed when the limit passes (timed_out set).
// Throws kl::Error (with the system error) only when docker cannot be started.
ProcessResult run_path_docker(const std::vector<std::string>& args,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The arguments joined by single blanks, as the log shows a docker command.
std::string joined_args(const std::vector<std::string>& args);

}  // namespace kl::docker
