// The provision_needs phase of an applying run. Provisioning a provider's
// resources for this instance is not built yet: a template that asks for
// it is refused here, before any container changes; the others have no
// dependency to record.

#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"

namespace kl::deploy {

bool needs_not_provisioned(const DeployRun& run) { return !run.args.apply; }

void provision_needs_phase(DeployRun& run) {
    save_record_or_end(run, [&](manifest::DeployRecord& record) {
        run.store.set_state(record, manifest::DeployState::PROVISIONING_DEPS);
    });
    for (const auto& [name, need] : run.tpl.needs)
        if (need.per_instance && !need.per_instance->on_provision.empty())
            throw kl::Error("needs provisioning is not available in this build yet");
    run.needs_env.clear();
    save_record_or_end(run, [&](manifest::DeployRecord& record) {
        record.deps.clear();
        run.store.save(record);
    });
}

}  // namespace kl::deploy
