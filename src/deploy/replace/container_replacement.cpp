#include "deploy/replace/container_replacement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/containers/creation.hpp"
#include "deploy/containers/images.hpp"
#include "deploy/preflight/datadir_guard.hpp"
#include "deploy/replace/prior_containers.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"

namespace kl::deploy {

namespace {

using manifest::DeployState;
using manifest::SideEffectKind;
using observe::acme_restore_failure_correction;
using observe::AcmeRestoreOutcome;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<std::string> component_key(const ContainerSpec& spec) {
    auto it = spec.labels.find("qvr.labels/component");
    if (it == spec.labels.end()) return std::nullopt;
    return it->second;
}

const ContainerSpec& spec_named(const std::vector<ContainerSpec>& specs, const std::string& name) {
    return *std::find_if(specs.begin(), specs.end(), [&](const ContainerSpec& s) { return s.name == name; });
}

std::string state_text(const std::optional<DeployState>& state) {
    return state ? std::string(manifest::deploy_state_name(*state)) : std::string("sem deploy-record");
}

// The record writes of one run. Without a record every write is a no-op.
class Recorder {
public:
    explicit Recorder(manifest::RunRecord& record) : record_(record) {}
    bool active() const { return static_cast<bool>(record_); }
    // Changes noted in memory; the next write saves them.
    template <class F>
    void note(F&& change) {
        record_.amend(std::forward<F>(change));
    }

    // The writes of the creation steps: a failure ends the run as it is.
    void side_effect(SideEffectKind kind, const std::string& id, bool created_this_run) {
        ending_run([&] { record_.side_effect(kind, id, created_this_run); });
    }
    // Best effort: the step it follows stands whatever the record says.
    void side_effect_or_ignore(SideEffectKind kind, const std::string& id, bool created_this_run) {
        try {
            record_.side_effect(kind, id, created_this_run);
        } catch (const Error&) {
        }
    }
    void data_volume(const std::string& name) {
        ending_run([&] { record_.data_volume(name); });
    }
    void clear_prior_id() {
        note([](manifest::DeployRecord& r) { r.prior_container_id.reset(); });
    }
    // The instance is left for an operator; the failing run records it.
    void abandon() { record_.report_abandoned(); }

private:
    template <class F>
    void ending_run(F&& write) {
        try {
            write();
        } catch (const Error& e) {
            throw RecordWriteFailed{e};
        }
    }

    manifest::RunRecord& record_;
};

struct Work {
    const std::vector<ContainerSpec>& specs;
    const ReplacementRequest& request;
    docker::Runtime& docker;
    Recorder recorder;
    std::vector<std::pair<std::string, std::string>> move_aside;  // (name, id)
    ReplacedContainers done;
};

bool finished(const std::optional<DeployState>& state) {
    return !state || *state == DeployState::COMMITTED || *state == DeployState::FAILED ||
           *state == DeployState::ABANDONED;
}

std::string preserved_copy_advice(const std::string& name,
                                  const std::optional<docker::ContainerOwner>& holder,
                                  const docker::ContainerOwner& copy) {
    // Only containers that exist, by id: Docker reads an unknown name as a
    // prefix of some other container's id.
    const std::string clear = holder ? fmt::format("docker rm -f {} && ", holder->id) : std::string();
    return fmt::format("To recover it: `{}docker rename {} {} && docker start {}`; once it is no longer needed: "
                       "`docker rm -f {}`. Then deploy again.",
                       clear, copy.id, name, name, copy.id);
}

// A run killed between moving "<name>" aside and creating its replacement
// leaves only "<name>__old". When the record shows that run did not finish
// and the copy is one of the instance's own containers (its uid label and
// an id the record knows), the copy is put back by id: the run that follows
// replaces it as usual.
bool put_back_interrupted_copy(Work& w, const ContainerSpec& spec, const docker::ContainerOwner& copy,
                               const std::optional<docker::ContainerOwner>& holder) {
    const std::string& uid = w.request.instance_uid;
    if (finished(w.request.state_at_start) || !copy.uid || *copy.uid != uid) return false;
    if (!contains(w.request.known_container_ids, copy.id)) return false;
    if (holder && (!holder->uid || *holder->uid != uid)) return false;
    const std::string old = old_container_name(spec.name);
    if (holder) w.docker.force_remove(holder->id);
    if (auto refusal = w.docker.rename_container(copy.id, spec.name))
        throw Error(fmt::format("putting back `{}` (id {}) as `{}` failed: {}", old, short_container_id(copy.id),
                                spec.name, *refusal));
    try {
        w.docker.start_container(copy.id);
    } catch (const Error& e) {
        throw Error(fmt::format("put back `{}` as `{}` but `docker start` failed: {}", old, spec.name, chain_text(e)));
    }
    w.request.warn(fmt::format(
        "{} the previous deploy of `{}` did not finish (last state {}): put back `{}` (id {}) as `{}`{}\n",
        style::yellow("recovered:"), uid, state_text(w.request.state_at_start), old, short_container_id(copy.id),
        spec.name,
        holder ? fmt::format(", after removing the unfinished `{}` (id {})", spec.name, short_container_id(holder->id))
               : std::string()));
    return true;
}

// Ownership of every name and of every old copy, before anything changes
// (an interrupted run's own copy put back first).
void check_ownership(Work& w) {
    const std::string& uid = w.request.instance_uid;
    for (const auto& spec : w.specs) {
        const std::string old = old_container_name(spec.name);
        auto owner = inspect_container_owner(w.docker, spec.name);
        auto copy = inspect_container_owner(w.docker, old);
        if (copy && put_back_interrupted_copy(w, spec, *copy, owner)) {
            owner = inspect_container_owner(w.docker, spec.name);
            copy.reset();
        }
        if (owner) {
            if (!owner->uid || *owner->uid != uid)
                throw Error(fmt::format(
                    "name conflict: container `{}` is owned by uid `{}`, not `{}` — refusing to clobber another "
                    "instance (§5.8)",
                    spec.name, owner->uid.value_or("<unlabeled>"), uid));
            if (owner->running) {
                if (spec.network_mode)
                    w.done.replaced_in_place.push_back(spec.name);
                else
                    w.move_aside.emplace_back(spec.name, owner->id);
            }
        }
        if (copy) {
            if (!copy->uid || *copy->uid != uid)
                throw Error(fmt::format("`{}` exists but is owned by uid `{}`, not `{}` — refusing to remove it (§5.8)",
                                        old, copy->uid.value_or("<unlabeled>"), uid));
            if (!finished(w.request.state_at_start)) {
                // A copy with this instance's label that its record never
                // knew: whose last good container it is cannot be told.
                throw Error(fmt::format(
                    "preserved copy `{}` (id {}) of `{}` carries uid `{}` but is none of the containers its "
                    "deploy-record knows (last deploy ended as {}) — its owner is unclear; refusing to deploy over "
                    "it. {}",
                    old, short_container_id(copy->id), spec.name, uid, state_text(w.request.state_at_start),
                    preserved_copy_advice(spec.name, owner, *copy)));
            }
            // Only a committed run's leftover may go: after any other ending
            // the copy may be the last good container of the instance.
            if (w.request.state_at_start != DeployState::COMMITTED) {
                // The instance stays as its last run left it: waiting for an
                // operator.
                if (w.request.state_at_start == DeployState::ABANDONED) w.recorder.abandon();
                throw Error(fmt::format(
                    "preserved copy `{}` (id {}) of `{}` is still there (last deploy ended as {}) — refusing to deploy "
                    "over it, which would destroy it. {}",
                    old, short_container_id(copy->id), spec.name, state_text(w.request.state_at_start),
                    preserved_copy_advice(spec.name, owner, *copy)));
            }
        }
    }
}

// Puts back every moved container, newest first. A container that cannot be
// put back is named on stderr with the line `warning` makes of its name and
// the error, and leaves the record ABANDONED: its "__old" copy is all that
// is left of it.
void undo_moves(Work& w, const std::function<std::string(const std::string&, const Error&)>& warning) {
    bool lost = false;
    for (auto it = w.done.moved.rbegin(); it != w.done.moved.rend(); ++it) {
        try {
            restore_prior_container(w.docker, *it);
        } catch (const Error& e) {
            lost = true;
            w.request.warn(warning(*it, e));
        }
    }
    w.recorder.clear_prior_id();
    if (lost) w.recorder.abandon();
}

void move_aside(Work& w) {
    const ContainerSpec& primary = w.specs.back();
    for (const auto& [name, id] : w.move_aside) {
        const ContainerSpec& spec = spec_named(w.specs, name);
        try {
            const bool persistent =
                holds_persistent_data(spec.volumes, w.docker.container_mounts(name), w.request.data_root);
            move_prior_container_aside(w.docker, name, id, w.request.instance_uid, persistent);
        } catch (const Error&) {
            undo_moves(w, [](const std::string& moved, const Error& e) {
                return fmt::format("{} restore de `{}` após falha de rename também falhou: {}\n",
                                   style::yellow("warn:"), moved, kl::terminal_safe(e.message()));
            });
            throw;
        }
        w.done.moved.push_back(name);
        if (w.recorder.active()) {
            // A structured binding is not captured by every compiler the
            // project builds with: the id goes in by a name of its own.
            const std::string& prior_id = id;
            w.recorder.note([&](manifest::DeployRecord& r) {
                if (&spec == &primary) r.prior_container_id = prior_id;
                r.set_prior_container_id(component_key(spec), prior_id);
            });
            w.recorder.side_effect_or_ignore(SideEffectKind::rename, old_container_name(name), false);
        }
    }
}

void restore_acme_store(Work& w) {
    if (!w.request.acme) return;
    const auto& [live, snapshot] = *w.request.acme;
    try {
        const AcmeRestoreOutcome outcome = restore_acme_store_if_broken(live, snapshot);
        if (auto entry = acme_restore_correction(live, snapshot, outcome))
            corrections::record_auto_correction(*entry);
        if (outcome.kind == AcmeRestoreOutcome::Kind::restored)
            w.recorder.side_effect_or_ignore(SideEffectKind::acme_restore, snapshot.path.string(), false);
    } catch (const Error& e) {
        corrections::record_auto_correction(acme_restore_failure_correction(live, e));
    }
}

void undo_creation(Work& w) {
    for (auto it = w.done.created.rbegin(); it != w.done.created.rend(); ++it) w.docker.force_remove(*it);
    undo_moves(w, [](const std::string& moved, const Error& e) {
        return fmt::format("{} restore de `{}` após falha de criação também falhou: {} — ficou como `{}`\n",
                           style::yellow("warn:"), moved, kl::terminal_safe(e.message()), old_container_name(moved));
    });
}

// The record of one created container; a write error ends the run as it is.
void record_creation(Work& w, const ContainerSpec& spec, const CreatedContainer& created, bool primary) {
    if (!w.recorder.active()) return;
    if (!spec.network_mode) {
        std::set<std::string> internal;
        for (const auto& id : w.request.internal_network_ids)
            internal.insert(fmt::format("{}_{}", w.request.instance_uid, id));
        for (const auto& network : spec.networks)
            w.recorder.side_effect(SideEffectKind::network, network,
                                   internal.count(network) > 0 || contains(created.created_networks, network));
    }
    w.recorder.side_effect(SideEffectKind::container, spec.name, true);
    for (const auto& volume : spec.volumes) {
        const std::string source = volume.substr(0, volume.find(':'));
        if (!source.empty() && source.front() != '/' && source.front() != '.') w.recorder.data_volume(source);
    }
    const auto image_id = container_image_id(w.docker, spec.name);
    w.recorder.note([&](manifest::DeployRecord& record) {
        if (primary) {
            record.container_id = created.container_id;
            if (image_id) record.image_digest = *image_id;
        }
        record.upsert_component(component_key(spec), spec.name, created.container_id, image_id);
    });
}

void create_all(Work& w) {
    std::set<std::string> pulled;
    for (std::size_t i = 0; i < w.specs.size(); ++i) {
        const ContainerSpec& spec = w.specs[i];
        const bool primary = i + 1 == w.specs.size();
        if (pulled.insert(spec.image).second && w.request.pull) w.request.pull(spec.image);
        if (contains(w.done.replaced_in_place, spec.name)) {
            w.docker.force_remove(spec.name);
            w.recorder.side_effect(SideEffectKind::replace_in_place, spec.name, false);
        }
        CreatedContainer created;
        try {
            created = create_and_start_container(w.docker, spec);
        } catch (Error& e) {
            undo_creation(w);
            // Docker's refusal, a step that ran out of time and a name or
            // image the program refused before asking Docker read in their
            // own words (each names what it refused); "failed to spawn" only
            // for a docker that could not be started or asked.
            if (e.payload<docker::StepRefusal>() || docker::is_no_answer(e) || docker::is_refused_name(e)) throw;
            throw std::move(e).context(fmt::format("failed to spawn docker run for `{}`", spec.name));
        }
        w.done.created.push_back(spec.name);
        record_creation(w, spec, created, primary);
        if (primary) w.done.primary_container_id = created.container_id;
    }
}

}  // namespace

ReplacedContainers replace_containers(const std::vector<ContainerSpec>& specs, const ReplacementRequest& request,
                                      docker::Runtime& docker, manifest::RunRecord& record) {
    if (specs.empty()) throw Error("no container spec to create");
    Work w{specs, request, docker, Recorder(record), {}, {}};
    check_ownership(w);
    check_datadir_collision(specs, request.allow_datadir_collision, request.instance_uid, docker);
    // An environment this back-end cannot hand over is refused while the
    // previous containers still run: our refusal, never a docker that could
    // not be started.
    for (const auto& spec : specs) docker.check_launch_environment(spec.env);
    move_aside(w);
    restore_acme_store(w);
    create_all(w);
    return std::move(w.done);
}

std::string containers_started_line(const std::vector<ContainerSpec>& specs, const std::string& primary_id) {
    const std::string short_id = short_container_id(primary_id);
    if (specs.size() == 1) return fmt::format("{} {}\n", style::bold_green("Container started:"), short_id);
    std::string names;
    for (const auto& s : specs) names += (names.empty() ? "" : ", ") + s.name;
    return fmt::format("{} {} ({} containers: {})\n", style::bold_green("Containers started:"), short_id, specs.size(),
                       names);
}

}  // namespace kl::deploy
