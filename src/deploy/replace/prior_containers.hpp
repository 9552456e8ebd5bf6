#pragma once
// The blue-green steps of a redeploy: the running container of an instance
// steps aside under "<name>__old" (renamed, then stopped) so that the new
// one can take its name; after the new one passed readiness the old copy is
// discarded, and when the deploy fails it is put back under its name and
// started again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/runtime.hpp"

namespace kl::deploy {

// "<name>__old".
std::string old_container_name(std::string_view name);

// Who holds `name`: none when Docker has no such container. Throws
// "failed to invoke docker inspect (owner check)" over the cause when Docker
// cannot be asked, "docker inspect (owner check) failed" over "Timeout
// error" when it did not answer in time, and Docker's refusal ("docker
// inspect failed (exit Some(<code>)): <docker's text>") as it is.
std::optional<docker::ContainerOwner> inspect_container_owner(docker::Runtime& docker, const std::string& name);

// Renames the container `id` (the one found holding `name`) to the old name
// and stops it (10 s grace), acting on the id. An old copy of
// the same instance is removed first; one of another owner, or unlabelled,
// is refused ("`<old>` exists but is owned by uid `<owner>`, not `<uid>` —
// refusing to remove it (§5.8)"). A refused rename, or one that ran out of
// time, throws "docker rename `<name>` → `<old>` failed: <Docker's message
// or "Timeout error">". A stop that fails is
// ignored unless `persistent_data`: two containers must never write the same
// data, so the rename is then undone and the move fails, saying whether the
// prior container got its name back.
void move_prior_container_aside(docker::Runtime& docker, const std::string& name, const std::string& id,
                                std::string_view instance_uid, bool persistent_data);

// The undo of one move: the container under `name` removed, the old copy
// renamed back and started. Throws "rollback rename `<old>` → `<name>`
// failed: <message>" or "rollback: restored `<name>` but `docker start`
// failed: <message>" ("Timeout error" for a step that ran out of time; and
// "failed to invoke ..." when Docker cannot be asked); the new container is
// gone even then.
void restore_prior_container(docker::Runtime& docker, const std::string& name);

// Removes the old copy of `name` after a successful deploy. Never fails: a
// copy that stays is a warning to `warn` (the run's stderr), whatever the
// output format, quoting Docker's refusal ("warn: failed to discard old
// container `<old>`: <refusal>", "Timeout error" for a removal that ran
// out of time), or why Docker could not be asked ("warn: failed to invoke
// docker rm for `<old>`: <error>"). A copy that is already
// gone is not warned about.
void discard_old_container(docker::Runtime& docker, const std::string& name,
                           const std::function<void(std::string_view)>& warn);

// Whether stopping the prior container matters for the data it writes: one
// of the spec's volumes is a named volume or a host path inside the data
// root (compared by whole path segments), or the prior container has any
// writable bind or volume mount. Mounts that could not be read (none) count
// as persistent: the replacement never guesses in favour of two writers.
bool holds_persistent_data(const std::vector<std::string>& spec_volumes,
                           const std::optional<std::vector<docker::ContainerMount>>& prior_mounts,
                           std::string_view data_root);

}  // namespace kl::deploy
