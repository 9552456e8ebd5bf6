#pragma once
// Two database servers writing into one data directory at once corrupt it.
// The guard refuses a deploy whose containers would mount, for writing, a
// host path or named volume that another container already mounts for
// writing, when that container runs or comes back by itself at the next
// boot (a restart policy other than "no"). It never touches the other
// container: its refusal tells the operator what to do.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adopt/observed_spec.hpp"
#include "deploy/container_spec.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::deploy {

// A writable bind or volume mount of a container on the host.
struct HostMount {
    std::string destination;  // inside that container
    std::string source;       // host path of a bind, name of a volume
    adopt::MountKind kind = adopt::MountKind::bind;
    bool operator==(const HostMount&) const = default;
};

struct HostContainer {
    std::string name;
    std::string uid;  // its `qvr.labels/uid`; empty when unlabelled
    // Empty when absent; the Engine API leaves it empty for a running
    // container too, whose mounts count whatever its policy.
    std::string restart_policy;
    std::vector<HostMount> mounts;  // writable binds and volumes only
    bool running = false;
    bool operator==(const HostContainer&) const = default;
};

struct DatadirCollision {
    std::string container;  // the one this deploy would create
    std::string other;
    std::string other_destination;
    std::string source;  // the shared path or volume name
    adopt::MountKind kind = adopt::MountKind::bind;
    std::string other_restart_policy;
    bool other_running = false;
    bool operator==(const DatadirCollision&) const = default;
};

// Every container of the host, through the runtime (on the command line
// `docker ps -a`, then one `docker inspect` of all of them). Throws kl::Error
// when Docker cannot be asked, the listing fails or the inspect output does
// not read: the guard refuses to guess.
std::vector<HostContainer> inspect_host_containers(docker::Runtime& runtime);
// The same from the inspect documents as one JSON array (what the runtime's
// `inspect_all_containers` answers); throws kl::Error on any other text.
std::vector<HostContainer> host_containers_from(const std::string& inspect_documents);

// The first collision, host container by host container, then planned mount
// by planned mount. A container never collides with its own planned mounts
// (same name, or the "<name>__old" copy a replacement keeps), nor does a
// container of the same instance (`instance_uid` equal to its uid label):
// components of one instance share storage by design.
std::optional<DatadirCollision> find_datadir_collision(const std::vector<PlannedMount>& planned,
                                                       const std::vector<HostContainer>& host,
                                                       std::string_view instance_uid);

// The refusal text, naming both containers, the shared source and the
// operator's choices.
std::string datadir_collision_message(const DatadirCollision& collision);

// The hard guard just before containers are created. With the flag it runs
// no docker command at all. Throws kl::Error with the refusal text, or
// "datadir-collision guard could not inspect the host's containers" over the
// reason the host could not be read.
void check_datadir_collision(const std::vector<ContainerSpec>& specs, bool allow_datadir_collision,
                             std::string_view instance_uid, docker::Runtime& runtime);

}  // namespace kl::deploy
