#include "deploy/complete/run_end.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "docker/runtime.hpp"
#include "deploy/guards.hpp"
#include "deploy/render/persisted_inputs.hpp"
#include "output/style.hpp"
#include "playbook/v3/template.hpp"

namespace kl::deploy {

namespace {

using kl::manifest::DeployState;
using kl::manifest::SideEffectKind;

std::string old_name(const std::string& name) { return fmt::format("{}__old", name); }

std::string joined(const std::vector<std::string>& names, const char* sep = ", ") {
    return fmt::format("{}", fmt::join(names, sep));
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void warn(const RunEnd& end, std::string_view text) { end.err(fmt::format("{} {}\n", kl::style::yellow("warn:"), text)); }

// Best effort: the run is ending with its own error, or the step is a
// record of something already done; neither may be replaced by a failed
// write.
template <class F>
void best_effort(F&& write) {
    try {
        write();
    } catch (const kl::Error&) {
    }
}

void remove_container(RunEnd& end, const std::string& name) {
    // Whatever happens, the removal is not what the run reports on.
    try {
        end.docker->force_remove(name);
    } catch (const kl::Error&) {
    }
}

// Whether no container has the id `id` any more; false when Docker cannot
// tell.
bool gone(RunEnd& end, const std::string& id) {
    try {
        return !end.docker->inspect_summary(id);
    } catch (const kl::Error&) {
        return false;
    }
}

std::string refusal_reason(RollbackVerdict verdict) {
    switch (verdict) {
        case RollbackVerdict::replaced_in_place:
            return " — rollback REFUSED (component host-net substituído in place: o anterior foi destruído, não há o "
                   "que restaurar)";
        case RollbackVerdict::db_mutated:
            return " — rollback REFUSED (db_mutated: old-code vs new-schema unsafe)";
        case RollbackVerdict::no_last_good:
            return " — rollback REFUSED (no last_good anchor to restore)";
        case RollbackVerdict::budget_exhausted:
            return " — rollback budget exhausted";
        case RollbackVerdict::nothing_moved:
        case RollbackVerdict::roll_back:
            break;
    }
    return "";
}

kl::Error refuse_rollback(RunEnd& end, const std::string& readiness_error, RollbackVerdict verdict) {
    const bool preserved = !end.changes.moved.empty();
    const DeployState state = preserved ? DeployState::ABANDONED : DeployState::FAILED;
    try {
        end.record.enter(state);
    } catch (const kl::Error& e) {
        warn(end, fmt::format("failed to persist {} state for `{}`: {}", preserved ? "Abandoned" : "Failed",
                         end.record->instance_uid, e.message()));
    }
    std::string preserved_text;
    if (preserved) {
        std::vector<std::string> olds;
        for (const auto& name : end.changes.moved) olds.push_back(old_name(name));
        preserved_text = fmt::format(
            "; previous container(s) preserved (stopped) as {} — recover with `docker start` after fixing, or "
            "fix-forward",
            joined(olds));
    }
    const std::string& primary = end.spec_names.back();
    return kl::Error(fmt::format("{}{}; container `{}` (id {}) left running for diagnosis — inspect: `docker logs {}`{}",
                                 readiness_error, refusal_reason(verdict), primary, end.short_id, primary,
                                 preserved_text));
}

// The record describes the containers that serve again: those the run
// found, not the ones it removed.
void describe_restored(kl::manifest::DeployRecord& record, const kl::manifest::DeployRecord* at_start) {
    if (at_start) {
        record.rendered_spec_hash = at_start->rendered_spec_hash;
        record.components = at_start->components;
        record.container_id = at_start->container_id;
        record.image_digest = at_start->image_digest;
    } else if (record.last_good) {
        record.container_id = record.last_good->container_id;
        record.image_digest = record.last_good->image_digest;
    }
    record.prior_container_id.reset();
}

// The container the run began with under `name`, and its image: the
// primary's in the record's top level, a component's in its entry.
struct PriorCopy {
    std::optional<std::string> id;
    std::optional<std::string> image_digest;
};

PriorCopy prior_copy(const RunEnd& end, const kl::manifest::DeployRecord& record, const std::string& name) {
    if (name == end.spec_names.back()) {
        if (end.at_start) return {end.at_start->container_id, end.at_start->image_digest};
        if (record.last_good) return {record.last_good->container_id, record.last_good->image_digest};
        return {};
    }
    if (end.at_start)
        for (const auto& [component, entry] : end.at_start->components)
            if (entry.container_name == name) return {entry.container_id, entry.image_digest};
    return {};
}

// A restore that failed part way still moved containers: the new one under
// each name the rollback reached is gone, and the previous copy holds the
// name again, or still waits under its old name. The record names the
// container there is: the one Docker holds under the name, else the
// previous copy. A name Docker cannot be asked about keeps what it says.
void describe_after_failed_restore(RunEnd& end, kl::manifest::DeployRecord& record,
                                   const std::vector<std::string>& reached) {
    for (const auto& name : reached) {
        std::optional<kl::docker::ContainerOwner> holder;
        try {
            holder = end.docker->container_owner(name);
        } catch (const kl::Error&) {
            continue;
        }
        const PriorCopy prior = prior_copy(end, record, name);
        const bool previous = !holder || (prior.id && holder->id == *prior.id);
        // Another's container under the name is not this instance's to
        // record: the record keeps what it named.
        if (!previous && holder->uid != end.record->instance_uid) continue;
        const std::optional<std::string> id = holder ? std::optional(holder->id) : prior.id;
        if (!id) continue;
        auto describe = [&](std::optional<std::string>& container_id, std::optional<std::string>& image_digest,
                            std::optional<std::string>& prior_id) {
            if (container_id == id) return;
            container_id = id;
            if (previous) {
                image_digest = prior.image_digest;
                prior_id.reset();
            }
        };
        if (name == end.spec_names.back()) {
            describe(record.container_id, record.image_digest, record.prior_container_id);
            continue;
        }
        for (auto& [component, entry] : record.components)
            if (entry.container_name == name) describe(entry.container_id, entry.image_digest, entry.prior_container_id);
    }
}

kl::Error roll_back(RunEnd& end, const std::string& readiness_error) {
    std::vector<std::string> reached;
    for (auto it = end.spec_names.rbegin(); it != end.spec_names.rend(); ++it) {
        if (!contains(end.changes.moved, *it)) {
            remove_container(end, *it);
            continue;
        }
        reached.push_back(*it);
        try {
            end.prior.restore(*it);
        } catch (const kl::Error& r) {
            end.record.amend([&](kl::manifest::DeployRecord& record) {
                describe_after_failed_restore(end, record, reached);
            });
            try {
                end.record.enter(DeployState::ABANDONED);
            } catch (const kl::Error& e) {
                warn(end, fmt::format("failed to persist Abandoned state for `{}`: {}", end.record->instance_uid,
                                 e.message()));
            }
            return kl::Error(fmt::format("{}; ROLLBACK ALSO FAILED: {} — instance QUARANTINED, manual intervention "
                                         "required",
                                         readiness_error, r.message()));
        }
    }
    std::vector<std::string> not_live;
    for (const auto& name : end.changes.moved)
        if (end.liveness(name).status != GateStatus::ok) not_live.push_back(name);

    end.record.amend([&](kl::manifest::DeployRecord& record) {
        if (record.budgets.rollback > 0) --record.budgets.rollback;
        describe_restored(record, end.at_start);
    });
    for (const auto& name : end.changes.moved)
        best_effort([&] { end.record.side_effect(SideEffectKind::rollback, name, false); });
    best_effort([&] { end.record.enter(DeployState::FAILED); });

    const std::string serving =
        not_live.empty() ? std::string("serving")
                         : fmt::format("present (verify — liveness not ok: {})", joined(not_live));
    return kl::Error(fmt::format("{} — ROLLED BACK to last_good; previous container(s) restored ({}) and {}",
                                 readiness_error, joined(end.changes.moved), serving));
}

void remove_orphans(RunEnd& end, const kl::playbook::v3::TemplateV3& tpl) {
    const std::string& uid = end.record->instance_uid;
    std::vector<kl::docker::ListedContainer> listing;
    try {
        listing = end.docker->list_containers_labelled("qvr.labels/uid=" + uid);
    } catch (const kl::Error&) {
        // Without docker there is nothing to reconcile against; the deploy
        // itself succeeded.
        return;
    }
    std::set<std::string> ids;
    for (const auto& c : *tpl.components) ids.insert(c.id);
    for (const auto& orphan : find_orphan_containers(listing, ids)) {
        const std::string& name = orphan.name;
        if (end.human)
            end.out(fmt::format("  {} removendo container de component que saiu do template: {}\n",
                                kl::style::dimmed("reconcile"), name));
        // By the id listed: the name is only what the operator reads. The
        // record says it is removed only once no container has that id.
        remove_container(end, orphan.id);
        if (gone(end, orphan.id))
            best_effort([&] { end.record.orphan_removed(orphan.labels.at("qvr.labels/component"), name); });
        else
            warn(end, fmt::format("failed to remove orphan container `{}`: it is left in place", name));
    }
    // A component a killed run removed before it could save says so too:
    // the committed record names only the template's components.
    end.record.amend([&](kl::manifest::DeployRecord& record) {
        std::erase_if(record.components, [&](const auto& entry) { return !ids.count(entry.first); });
    });
}

}  // namespace

RollbackVerdict decide_rollback(const kl::manifest::DeployRecord& record, const ReplacedContainers& changes) {
    if (changes.moved.empty()) return RollbackVerdict::nothing_moved;
    if (!changes.replaced_in_place.empty()) return RollbackVerdict::replaced_in_place;
    if (std::any_of(record.deps.begin(), record.deps.end(), [](const auto& d) { return d.db_mutated; }))
        return RollbackVerdict::db_mutated;
    if (!record.last_good) return RollbackVerdict::no_last_good;
    if (record.budgets.rollback == 0) return RollbackVerdict::budget_exhausted;
    return RollbackVerdict::roll_back;
}

kl::Error end_failed_readiness(RunEnd& end, const std::string& readiness_error) {
    const RollbackVerdict verdict = decide_rollback(*end.record, end.changes);
    if (verdict == RollbackVerdict::roll_back) return roll_back(end, readiness_error);
    return refuse_rollback(end, readiness_error, verdict);
}

void end_passed_readiness(RunEnd& end, const kl::playbook::v3::TemplateV3& tpl,
                          const std::vector<std::pair<std::string, std::string>>& effective_inputs) {
    if (tpl.components && !tpl.components->empty()) remove_orphans(end, tpl);
    for (const auto& name : end.changes.moved) {
        end.prior.discard(name);
        best_effort([&] { end.record.side_effect(SideEffectKind::discard_old, old_name(name), false); });
    }
    end.record.amend([&](kl::manifest::DeployRecord& record) {
        record.inputs = select_persisted_inputs(effective_inputs, tpl);
    });
    end.record.commit();
}

}  // namespace kl::deploy
