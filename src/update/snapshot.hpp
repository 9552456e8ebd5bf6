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

namespace kl::docker {
class ContainerDocument;
class Runtime;
}
namespace kl::manifest {
enum class VolumeType;
}

namespace kl::update {

// One network a container is attached to and the aliases given to it
// there (not those Docker adds: its short id, its host name).
struct NetworkAttachment {
    std::string network;
    std::vector<std::string> aliases;
    bool operator==(const NetworkAttachment&) const = default;
};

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
    std::vector<NetworkAttachment> networks;
    // Its whole create-time configuration (docker::create_document_of), which
    // a recreation makes the new container from; empty when it is gone.
    std::string document;
    // The id of the image it runs, and that image's `Config` as JSON text
    // once read (snapshot_of with a runtime): none when it was not, or
    // Docker did not tell it.
    std::string image_id;
    std::optional<std::string> image_config;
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
// The same with the configuration of the image it runs, read by the image's
// id (none when Docker does not tell it).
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
