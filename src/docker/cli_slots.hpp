#pragma once
// The command-line side of operator commands: `docker exec` with streamed
// standard input and `docker restart|stop|start`, under a deadline.

#include <chrono>
#include <string>
#include <vector>

#include "docker/runtime.hpp"

namespace kl::docker::cli {

// The arguments after the executable: "exec", "-i" when input is present,
// "-u" user, "-w" directory, the container, then argv as it is.
std::vector<std::string> exec_args(const Runtime::ExecRun& run);
Runtime::RunOutcome exec_with_input(const Runtime::ExecRun& run);
Runtime::RunOutcome container_operation(const std::string& operation, const std::string& container,
                                        std::chrono::seconds limit);

}  // namespace kl::docker::cli
