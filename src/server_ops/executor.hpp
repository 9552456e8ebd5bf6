#pragma once
// One asset of the server manifest as one running container: the v1
// playbook turned into a launch configuration (name, kl_* labels,
// environment, ports, volumes, health check, memory limit), launched through
// the Docker runtime, then waited on until Docker reports it healthy. A
// failure is explained from the container's log.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/waits.hpp"
#include "docker/launch_config.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::playbook::v1 {
struct Playbook;
}

namespace kl::server_ops {

// The operator's answers, by variable name.
using PlaybookVariables = std::map<std::string, std::string>;

// How long the wait for a healthy container lasts and how often it looks
// (the run's apply_health_poll).
struct HealthWait {
    std::chrono::seconds limit{90};
    std::chrono::milliseconds poll = kl::Waits{}.apply_health_poll;
};

// The image's tag: the text after the last ':' that follows the last '/',
// else "latest" ("registry:5000/app" has no tag).
std::string image_tag(std::string_view image);

// The launch configuration of one asset, without Docker: the container is
// named "<group>_<slug>_<role>_1". `host_memory` (bytes, 0 when unknown)
// sizes the default memory limit. Throws kl::Error "Missing required
// environment variable: <name>".
docker::ContainerLaunchConfig playbook_launch_config(const std::string& role, const std::string& group,
                                                     const playbook::v1::Playbook& playbook,
                                                     const PlaybookVariables& variables, std::uint64_t host_memory);

// Launches the asset and, when its playbook has a health check, waits for
// it. Returns the container name. Throws kl::Error: the name already in use
// (nothing is touched), a missing required variable, Docker's own errors,
// the failure report of an unhealthy container, a container that vanished
// or could not be inspected during the wait, or the timeout. A container
// once created is left in place whatever happens.
std::string deploy_playbook_asset(docker::Runtime& docker, const std::string& role, const std::string& group,
                                  const playbook::v1::Playbook& playbook, const PlaybookVariables& variables,
                                  const HealthWait& wait = {});

// Why a container failed, from the last 200 lines of its log: the lines that
// carry error markers (each once) and the last 20 lines.
std::string container_failure_report(docker::Runtime& docker, const std::string& name);

}  // namespace kl::server_ops
