#pragma once
// A container's configuration as read back from Docker, enough to create it
// again: what upgrade and update recreate a deployment
// from: what a recreation does not change comes back as it was.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/carried_settings.hpp"

namespace kl::docker {
class ContainerDocument;
class Runtime;
}
namespace kl::manifest {
enum class VolumeType;
}

namespace kl::update {

struct ContainerSnapshot {
    std::string name;
    std::string image;
    std::string status;
    // The first network the container is attached to, "bridge" when none.
    std::string network;
    // Published ports: "PORT/PROTO=HOSTIP:HOSTPORT" tokens separated by a
    // blank, from the first host binding of each port.
    std::string port_bindings;
    // "KEY=VALUE" as Docker reports them; a value may hold "=" and line breaks.
    std::vector<std::string> env;
    // In Docker's order (ascending key); a value may hold "=" and line breaks.
    std::vector<std::pair<std::string, std::string>> labels;
    std::string restart_policy;
    // Config.Cmd, each argument whole (one may hold line breaks).
    std::vector<std::string> command;
    // Every network it is attached to with its aliases, in Docker's order
    // (`network` is the first); empty when it is gone.
    std::vector<docker::NetworkAttachment> networks;
    // How it was made beyond the fields above (user, hardening, limits, ...).
    docker::CarriedSettings settings;
    bool operator==(const ContainerSnapshot&) const = default;
};

struct TypedMount {
    std::string kind;         // "volume", "bind", "tmpfs", ...
    std::string source;       // the volume name of a volume, else the host path; may be empty
    std::string destination;  // inside the container
    bool read_write = false;
    bool operator==(const TypedMount&) const = default;
};

// The inspect document of the container `name` (one inspect, which also
// resolves the name exactly). Throws kl::Error "Container '<name>' not found"
// when Docker knows no such container, and Docker's own error when it cannot
// be asked.
std::shared_ptr<const docker::ContainerDocument> inspect_container_document(docker::Runtime& docker,
                                                                            const std::string& name);
// The snapshot of the container `name` its document tells; its environment
// and labels are read whole (a kl::Error when they cannot be).
ContainerSnapshot snapshot_of(const docker::ContainerDocument& document, const std::string& name);
// The same, the settings it took from its image unchanged left to the image
// (the image's configuration asked of `docker`; without an answer every
// one is kept as the container has it).
ContainerSnapshot snapshot_of(docker::Runtime& docker, const docker::ContainerDocument& document,
                              const std::string& name);
// Its mounts, tmpfs included (with an empty source); a kl::Error when they
// cannot be read.
std::vector<TypedMount> typed_mounts_of(const docker::ContainerDocument& document, const std::string& name);
// The two above, each from one inspect of the container.
ContainerSnapshot inspect_container_snapshot(docker::Runtime& docker, const std::string& name);
std::vector<TypedMount> inspect_typed_mounts(docker::Runtime& docker, const std::string& name);

// The network a snapshot names: the first of `names`, "bridge" when there is
// none.
std::string first_network(const std::vector<std::string>& names);
// "KEY=VALUE" cut at its first "="; nothing without "=".
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text);
// "named", "bind", "tmpfs".
std::string_view volume_type_display(manifest::VolumeType type);

}  // namespace kl::update
