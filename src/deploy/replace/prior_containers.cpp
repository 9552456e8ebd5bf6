/*
 * Swaps containers under a fixed name by renaming them in Docker, keeping the previous one as a
 * "__old" copy until it is either put back or deleted. No state is held here: Docker's names, ids
 * and owner labels carry it from one call to the next. The mount check supplies the flag that
 * decides whether a failed stop aborts the move. A move must come first; after it, a copy is
 * either restored, when the deploy fails, or discarded, when it succeeds.
 */
#include "deploy/replace/prior_containers.hpp"

#include <fmt/format.h>

#include <chrono>

#include "adopt/path_tree.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/common.hpp"
#include "docker/create_request.hpp"
#include "output/style.hpp"

namespace kl::deploy {

namespace {

constexpr std::chrono::seconds kStopGrace{10};

// Whether Docker stopped the container; a stop that could not be asked for
// did not happen.
bool stopped(docker::Runtime& docker, const std::string& name) {
    try {
        // An empty result means Docker raised no refusal, so the negation turns it into success.
        return !docker.stop_container(name, kStopGrace);
    } catch (const Error&) {
        return false;
    }
}

// Folds a refusal and an exception into false, so the caller can still report the stop failure
// that led here, with this outcome added to it.
bool renamed(docker::Runtime& docker, const std::string& from, const std::string& to) {
    try {
        return !docker.rename_container(from, to);
    } catch (const Error&) {
        return false;
    }
}

// Only the root itself or a path below it counts: with root `/srv/data`, `/srv/data/app` gives
// true and `/etc/app` gives false.
bool inside_data_root(std::string_view path, std::string_view data_root) {
    const auto relation = adopt::compare_path_trees(path, data_root);
    return relation == adopt::PathRelation::same || relation == adopt::PathRelation::first_inside_second;
}

}  // namespace

std::string old_container_name(std::string_view name) { return fmt::format("{}__old", name); }

std::optional<docker::ContainerOwner> inspect_container_owner(docker::Runtime& docker, const std::string& name) {
    try {
        return docker.container_owner(name);
    } catch (Error& e) {
        // Docker's refusal is quoted in its own words: "failed to invoke"
        // only for a docker that could not be started or asked.
        if (e.payload<docker::StepRefusal>()) throw;
        // The error is caught by non-const reference so that it can be moved into the wrapped one,
        // which keeps the cause beneath the new context.
        throw std::move(e).context(docker::is_no_answer(e) ? "docker inspect (owner check) failed"
                                                           : "failed to invoke docker inspect (owner check)");
    }
}

void move_prior_container_aside(docker::Runtime& docker, const std::string& name, const std::string& id,
                                std::string_view instance_uid, bool persistent_data) {
    const std::string old = old_container_name(name);
    // Docker container names are unique, so a leftover copy would make the rename below fail.
    if (auto copy = inspect_container_owner(docker, old)) {
        const std::string owner = copy->uid.value_or("<unlabeled>");
        if (!copy->uid || *copy->uid != instance_uid)
            throw Error(fmt::format("`{}` exists but is owned by uid `{}`, not `{}` — refusing to remove it (§5.8)", old,
                                    owner, instance_uid));
        // Removal goes by the id whose label was just checked, not by whatever holds the name now.
        docker.force_remove(copy->id);
    }

    auto refusal = docker::invoking(fmt::format("failed to invoke docker rename `{}` → `{}`", name, old),
                                    fmt::format("docker rename `{}` → `{}` failed", name, old),
                                    [&] { return docker.rename_container(id, old); });
    if (refusal) throw Error(fmt::format("docker rename `{}` → `{}` failed: {}", name, old, *refusal));

    // The stop is tried in every case because it stands first in the condition. Without persistent
    // data a failed stop still counts as a completed move.
    if (stopped(docker, id) || !persistent_data) return;

    // The rename must be undone here: `move_aside` lists a container as moved only after this call
    // returns, so its own undo would skip this one.
    const std::string suffix =
        renamed(docker, id, name)
            ? fmt::format(" Restored `{}` → `{}`; the prior container keeps serving.", old, name)
            : fmt::format(" WARNING: restore rename `{}` → `{}` also failed — manual intervention required.", old,
                          name);
    throw Error(fmt::format("failed to stop prior container `{}` (instance has persistent host binds) — deploy aborted "
                            "to avoid two containers writing the same /data volume concurrently.{}",
                            old, suffix));
}

void restore_prior_container(docker::Runtime& docker, const std::string& name) {
    const std::string old = old_container_name(name);
    // The name must be free before the copy can take it back. After a failed creation nothing may
    // hold it any more, and an exception here would keep the rename from being reached.
    docker.force_remove(name);
    auto refusal = docker::invoking(fmt::format("failed to invoke docker rename `{}` → `{}` (rollback)", old, name),
                                    fmt::format("rollback rename `{}` → `{}` failed", old, name),
                                    [&] { return docker.rename_container(old, name); });
    if (refusal) throw Error(fmt::format("rollback rename `{}` → `{}` failed: {}", old, name, *refusal));
    try {
        docker.start_container(name);
    } catch (const Error& e) {
        // Docker's refusal is quoted in its own words, and so is a start
        // that ran out of time; one Docker could not be asked for keeps its
        // cause.
        if (const auto* refusal = e.payload<docker::StepRefusal>())
            throw Error(fmt::format("rollback: restored `{}` but `docker start` failed: {}", name,
                                    docker::trim(refusal->message)));
        // The new error is built from text alone, so the NoAnswer payload is attached again to
        // keep a time-out recognisable to callers.
        if (docker::is_no_answer(e))
            throw Error::with_payload(
                fmt::format("rollback: restored `{}` but `docker start` failed: {}", name, e.root_cause()),
                docker::NoAnswer{});
        throw Error(e).context(fmt::format("failed to invoke docker start `{}` (rollback)", name));
    }
}

void discard_old_container(docker::Runtime& docker, const std::string& name,
                           const std::function<void(std::string_view)>& warn_to) {
    const std::string old = old_container_name(name);
    const std::string warn = style::yellow("warn:");
    std::optional<std::string> refusal;
    try {
        refusal = docker.remove_container_forced(old);
    } catch (const Error& e) {
        warn_to(fmt::format("{} {} `{}`: {}\n", warn,
                            docker::is_no_answer(e) ? "failed to discard old container" : "failed to invoke docker rm for",
                            old, kl::terminal_safe(chain_text(e))));
        return;
    }
    // No refusal means the copy was removed; the state query below is spent only on a refused
    // removal.
    if (!refusal) return;
    // A copy that is already gone is what the removal was for.
    if (docker.container_state(old).presence == docker::Presence::absent) return;
    warn_to(fmt::format("{} failed to discard old container `{}`: {}\n", warn, old, kl::terminal_safe(*refusal)));
}

bool holds_persistent_data(const std::vector<std::string>& spec_volumes,
                           const std::optional<std::vector<docker::ContainerMount>>& prior_mounts,
                           std::string_view data_root) {
    for (const auto& volume : spec_volumes) {
        const std::string_view text(volume);
        const std::string_view source = text.substr(0, text.find(':'));
        // Without a colon, `substr` returns the whole text, so an entry such as `/cache` needs the
        // explicit test. The empty check also protects `front()` below.
        if (source.empty() || text.find(':') == std::string_view::npos) continue;
        // `pgdata:/var/lib/db` has the source `pgdata` and counts at once, while `./conf:/conf` is
        // a path and must lie within the data root.
        const bool named_volume = source.front() != '/' && source.front() != '.';
        if (named_volume || inside_data_root(source, data_root)) return true;
    }
    if (!prior_mounts) return true;
    // An empty list differs from an absent one: it gives false, as do read-only mounts and types
    // other than bind and volume.
    for (const auto& mount : *prior_mounts)
        if (mount.writable && (mount.type == "bind" || mount.type == "volume")) return true;
    return false;
}

}  // namespace kl::deploy
