// The apply_adoption_overrides phase, where a plan ends: what an adopted
// container kept of its own goes into the specs, the specs are shown, and
// an applying run fingerprints them in its record (state RENDERED).

#include <fmt/format.h>

#include "core/error.hpp"
#include "deploy/containers/creation.hpp"
#include "deploy/guards.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "manifest/adoption_record.hpp"

namespace kl::deploy {

void apply_adoption_record(const DeployRun& run, std::vector<ContainerSpec>&, const manifest::AdoptionRecord&) {
    // Deploying over an adopted container without its overrides would
    // revert what the adoption kept (volumes, passwords, networks).
    throw kl::Error(fmt::format(
        "instance `{}` has an adoption record, and applying its overrides is not available in this build yet",
        run.args.instance_uid));
}

void apply_adoption_overrides_phase(DeployRun& run) {
    std::optional<manifest::AdoptionRecord> adoption;
    try {
        adoption = manifest::AdoptionRecord::load(run.roots.adopted, run.args.instance_uid);
    } catch (const kl::Error& e) {
        throw kl::Error(adoption_record_unreadable_message(run.args.instance_uid, e));
    }
    if (adoption) apply_adoption_record(run, run.specs, *adoption);

    run.component_containers = component_containers(run.specs);
    if (run.human())
        for (const ContainerSpec& spec : run.specs) print_rendered_spec(spec, !run.args.apply, run.context.redactions);

    save_record_or_end(run, [&](manifest::DeployRecord& record) {
        record.rendered_spec_hash = record_spec_hash(run.specs);
        run.store.set_state(record, manifest::DeployState::RENDERED);
    });
}

}  // namespace kl::deploy
