#pragma once
// What the daemon does with each text frame of the server: keep-alive and
// authentication replies, action requests (one action run in a container)
// and scale requests (replicas of a component removed, or cloned from an
// existing container). Every request is acknowledged with "action_started"
// and answered with one "action_completed" or "action_failed".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/executor.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::daemon {

// Writes one text frame; throws kl::Error when the connection fails.
using FrameWriter = std::function<void(const std::string& frame)>;
// Prints one line of terminal output (without its line break).
using LinePrinter = std::function<void(const std::string& line)>;

struct HandlerOptions {
    // Adoption records: the containers they name count as managed.
    std::filesystem::path adopted_root;
    actions::ExecutorOptions executor;
    // Where the labels of a container are read (the engine's API when it
    // answers: a request costs less than a docker process) and the actions'
    // and the scale's docker command lines run. None: the real runtime,
    // opened on first use.
    std::shared_ptr<docker::Runtime> docker;
};

struct SessionState {
    // The server answered "auth_ok": requests are served from then on.
    bool authenticated = false;
};

enum class Verdict {
    carry_on,
    // The server refused the key: the session ends with this message.
    auth_refused,
};

struct HandlerResult {
    Verdict verdict = Verdict::carry_on;
    std::string message;
};

// Handles one text frame. Throws only when writing a reply fails.
HandlerResult handle_server_message(std::string_view text, const FrameWriter& write, SessionState& state,
                                    const HandlerOptions& options, const LinePrinter& print);

// Whether a text is a Docker object name ([a-zA-Z0-9][a-zA-Z0-9_.-]*): never
// empty, never read as an option.
bool is_docker_name(std::string_view name);

// Whether this program manages the container: a `qvr.labels/uid` label, a
// `kl_managed=true` label, or an adoption record naming it. Nothing when
// Docker has no such container; throws kl::Error with Docker's words when
// Docker cannot be asked or refuses.
std::optional<bool> is_managed_container(docker::Runtime& docker, const std::string& name,
                                         const std::filesystem::path& adopted_root);

}  // namespace kl::daemon
