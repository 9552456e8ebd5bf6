#pragma once
// The end of an applying deploy once readiness has spoken. A failed
// readiness either rolls the instance back to the containers it had (moved
// aside as "<name>__old" when this run created its new ones) or refuses to,
// saying where they are; a passed one removes containers of components the
// template dropped, discards the old copies, stores the inputs and commits
// the record.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "deploy/readiness/gates.hpp"
#include "deploy/replaced_containers.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/run_record.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// The blue-green steps on one container name.
struct PriorContainerSteps {
    // Removes the new container, gives "<name>__old" its name back and
    // starts it; throws kl::Error when it cannot.
    std::function<void(const std::string& name)> restore;
    // Removes "<name>__old"; only warns, never throws.
    std::function<void(const std::string& name)> discard;
};

enum class RollbackVerdict {
    roll_back,
    nothing_moved,       // a first deploy: the new containers stay for diagnosis
    replaced_in_place,   // a previous container was destroyed
    db_mutated,          // a dependency's schema moved on: old code against it is unsafe
    no_last_good,
    budget_exhausted,
};

RollbackVerdict decide_rollback(const kl::manifest::DeployRecord& record, const ReplacedContainers& changes);

// Everything the end of the run works on.
struct RunEnd {
    // The run's record: the end state, the rollback's side effects and the
    // commit are written through it.
    kl::manifest::RunRecord& record;
    // The record as loaded when the run began; none when there was none.
    const kl::manifest::DeployRecord* at_start = nullptr;
    ReplacedContainers changes{};
    // Container names in spec order, the primary's last.
    std::vector<std::string> spec_names{};
    // The first 12 characters of the primary's new container id.
    std::string short_id{};
    kl::docker::Runtime* docker = nullptr;
    PriorContainerSteps prior{};
    // The container_running verdict of a restored container.
    std::function<GateResult(const std::string& name)> liveness{};
    bool human = false;
    // The run's stdout (the reconcile lines of human output) and stderr
    // (warnings of best-effort record writes).
    std::function<void(std::string_view)> out{};
    std::function<void(std::string_view)> err{};
};

// After a failed readiness (the phase already failed with
// `readiness_error`): rolls back when `decide_rollback` allows it, else
// marks the record and leaves everything where it is. Returns the run's
// error, which says what was left where. Record writes here are best effort
// (a failed one warns on stderr): the run is already failing.
kl::Error end_failed_readiness(RunEnd& end, const std::string& readiness_error);

// After a passed readiness: for a template with components, removes the
// instance's containers whose component the template no longer declares;
// then discards the old copies, stores the persistable inputs and commits
// (which renews last_good). A failed commit throws; side-effect writes are
// best effort.
void end_passed_readiness(RunEnd& end, const kl::playbook::v3::TemplateV3& tpl,
                          const std::vector<std::pair<std::string, std::string>>& effective_inputs);

}  // namespace kl::deploy
