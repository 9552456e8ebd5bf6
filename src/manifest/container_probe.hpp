#pragma once
// Live questions the manifest storage and the deployment list ask Docker,
// through the `docker` command line (`KESTROLANE_DOCKER_BIN`, else `docker`). Each answer
// tells "Docker says there is no such object" apart from "Docker could not be
// asked" (not installed, daemon down, permission denied).

#include <string>

namespace kl::manifest {

enum class Presence { present, absent, unknown };

struct ContainerProbe {
    Presence presence = Presence::unknown;
    std::string status;  // State.Status, trimmed; only when present
    std::string health;  // State.Health.Status, trimmed; empty without a health check
};

// One `docker inspect` of the container named `name`.
ContainerProbe probe_container(const std::string& name);

// `docker volume|image|network inspect <name>`.
Presence probe_volume(const std::string& name);
Presence probe_image(const std::string& reference);
Presence probe_network(const std::string& name);

}  // namespace kl::manifest
