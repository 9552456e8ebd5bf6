#pragma once
// Runs one action definition against one container through the runtime's
// docker command line: "exec" runs its command inside the container, "docker_op"
// starts, stops or restarts the container or archives one of its volumes.
// Also sends a result to the server's action endpoint.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "playbook/action_spec.hpp"

namespace kl::api {
class ApiClient;
}
namespace kl::docker {
class Runtime;
}

namespace kl::actions {

// A standard output too large to be held in memory. Its bytes stay in a
// file no one else can reach (removed from its directory, closed with this
// object); what the report, the daemon and the envelope show of it is kept.
struct LargeOutput {
    int fd = -1;                   // the bytes as written, read from offset 0
    std::uint64_t text_bytes = 0;  // the length of the whole text, decoded
    std::string head;              // the decoded text's first characters, past the report's limit
    std::string tail;              // its last characters, as the envelope keeps them
    LargeOutput() = default;
    LargeOutput(const LargeOutput&) = delete;
    LargeOutput& operator=(const LargeOutput&) = delete;
    ~LargeOutput();
};

// What one execution that ran to its end gave. A non-zero exit is a result,
// not an error.
struct ActionResult {
    std::string output;        // standard output (UTF-8, invalid bytes replaced); empty when large_output is set
    std::string error_output;  // standard error, decoded the same way
    int exit_code = -1;        // -1 when the process was ended by a signal
    bool success = false;      // exit code 0
    std::shared_ptr<const LargeOutput> large_output;
};

// The most of an action's standard output held in memory; a larger one is
// read from its file piece by piece.
inline constexpr std::size_t kHeldActionOutputBytes = std::size_t{64} << 20;

// The whole standard output, decoded, handed to `sink` in order, in pieces
// that end on whole characters.
void for_each_output_piece(const ActionResult& result, const std::function<void(std::string_view)>& sink);

// The standard output as a report carries it: cut at kReportOutputLimit as
// truncate_output cuts it.
std::string reported_output(const ActionResult& result);

inline const std::filesystem::path kBackupDir = "/opt/kestrolane/backups";

struct ExecutorOptions {
    // Where volume archives go on the host.
    std::filesystem::path backup_dir = kBackupDir;
};

// The action's `timeout` text as seconds: "30s", "5m", "45", "+5s"; blanks
// around are dropped; anything else (empty, "1h", "-5s", "10 s") is 60.
std::chrono::seconds parse_action_timeout(std::string_view text);

// The current UTC time as "%Y%m%d_%H%M%S", as put into commands and archive names.
std::string action_timestamp();

// The command of an "exec" action with the parameters and the time stamp
// filled in: {{params.NAME}} and {{NAME}} by the value, then {{timestamp}}.
// Plain text replacement, one element per element; unknown placeholders stay.
std::vector<std::string> fill_command(const std::vector<std::string>& command,
                                      const std::map<std::string, std::string>& params);

// Runs the action in `container`. Errors: "Unknown action type: {}",
// "Action '{}' has no command defined", "Action '{}' timed out after {}s"
// (the docker child is killed), "Failed to run docker exec" over the start
// error, and those of execute_docker_op.
ActionResult execute_action(docker::Runtime& docker, const std::string& container, const playbook::ActionSpec& action,
                            const std::map<std::string, std::string>& params,
                            const ExecutorOptions& options = {});

// "start", "stop -t N", "restart -t N" (N the limit in seconds; "restart"
// when no operation is given) or "backup_volume" of the action's `volume`
// into "<backup dir>/<volume>_<time stamp>.tar.gz". Errors: "Unknown docker
// operation: {}", "Failed to start container" (stop, restart) over the start
// error, "backup_volume action requires 'volume' field", "backup_volume:
// invalid volume name '{}'", "Failed to inspect container volumes" (the
// container or its mounts cannot be read), "backup_volume: container '{}'
// does not mount volume '{}'" (only a named volume the container mounts is
// copied, through --volumes-from), "Failed to backup volume".
ActionResult execute_docker_op(docker::Runtime& docker, const std::string& container,
                               const playbook::ActionSpec& action,
                               std::chrono::seconds limit, const ExecutorOptions& options = {});

// The JSON body of a report: error_output (cut at 10000 bytes), exit_code,
// output (cut at 50000 bytes), status ("completed" or "failed"), in that
// key order, compact.
std::string action_report_body(const ActionResult& result);

// PUT the report to <base>/api/v1/actions/<execution_id>. A reply outside
// 2xx is a warning in the log, not an error; only a failed transport throws
// ("Failed to report action status" over its error).
void report_action_result(const api::ApiClient& client, std::string_view execution_id, const ActionResult& result);

}  // namespace kl::actions
