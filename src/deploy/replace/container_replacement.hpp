#pragma once
// The create_container work of an applying deploy: the rendered specs put on
// the host in place of the instance's running containers. Names held by
// another instance are refused, the data directories checked, the running
// containers moved aside as "<name>__old" (host-network ones removed just
// before their replacement instead), a broken ACME store restored for a
// network appliance, and each spec created and started. Every change goes
// into the deploy record as it happens; a failure part-way undoes the
// phase's changes in reverse order. The record's state is the pipeline's:
// the replacement only reports an instance it leaves ABANDONED.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "deploy/replaced_containers.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/run_record.hpp"
#include "observe/acme_store.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::deploy {

struct ContainerSpec;

// The ACME store of a network appliance as the acme_backup step left it.
struct AcmeGuard {
    std::filesystem::path live;
    observe::AcmeSnapshot snapshot;
};

struct ReplacementRequest {
    std::string instance_uid;
    // The ids of the template's internal networks: their Docker networks
    // ("<uid>_<id>") count as created by this run.
    std::vector<std::string> internal_network_ids;
    std::string data_root;
    bool allow_datadir_collision = false;
    // The record's state when the run loaded it; none for a first deploy.
    // A preserved "<name>__old" copy is only replaced after a committed run.
    std::optional<manifest::DeployState> state_at_start;
    // The container ids that record knew (current, prior, per component,
    // last good): an unfinished run's "<name>__old" copy with one of them is
    // the instance's own and is put back before the run goes on.
    std::vector<std::string> known_container_ids;
    std::optional<AcmeGuard> acme;
    // Fetches an image before its first container is created (once per
    // image in a run).
    std::function<void(const std::string& image)> pull;
    // Where the replacement's warnings go (the run's stderr): a container put
    // back from an unfinished run, one that could not be put back.
    std::function<void(std::string_view)> warn;
};

// A record write that failed while the containers were being created: the
// containers stay as they are and the run ends with `error`, which is not
// the failure of the phase.
struct RecordWriteFailed {
    kl::Error error;
};

// Creates and starts every spec (the primary last) and returns what was
// moved, removed and created. Throws kl::Error:
// - before any change: the owner check's failure, "name conflict: container
//   `<name>` is owned by uid `<owner>`, not `<uid>` — refusing to clobber
//   another instance (§5.8)", a foreign or preserved "<name>__old" copy, the
//   datadir-collision guard's refusal;
// - after undoing its moves: the failed move's error;
// - after undoing everything: Docker's refusal of a step (a StepRefusal),
//   or "failed to spawn docker run for `<name>`" over the creation's error
//   when docker could not be started or asked;
// - with nothing undone: RecordWriteFailed for a record write that failed
//   during creation.
// Every change is recorded in `record` (nothing without one). A moved
// container the undo cannot put back is named on stderr and reported
// abandoned to `record`, as is a refusal over the copy an abandoned run
// left.
ReplacedContainers replace_containers(const std::vector<ContainerSpec>& specs, const ReplacementRequest& request,
                                      docker::Runtime& docker, manifest::RunRecord& record);

// "Container started: <short id>", or with several specs "Containers
// started: <short id> (<n> containers: <names>)", and a line feed; the
// label in bold green when colour is on.
std::string containers_started_line(const std::vector<ContainerSpec>& specs, const std::string& primary_id);

}  // namespace kl::deploy
