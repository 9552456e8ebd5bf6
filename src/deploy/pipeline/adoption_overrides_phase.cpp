// The apply_adoption_overrides phase, where a plan ends: what an adopted
// container kept of its own goes into the specs, the specs are shown, and
// an applying run notes their fingerprint in its record, saved as the
// runner enters RENDERED.

#include "core/error.hpp"
#include "deploy/reporter.hpp"
#include "deploy/adoption_overrides.hpp"
#include "deploy/containers/creation.hpp"
#include "deploy/context/build_context_phase.hpp"
#include "deploy/guards.hpp"
#include "deploy/hooks/lifecycle_hooks.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "manifest/adoption_record.hpp"

namespace kl::deploy {

void apply_adoption_record(DeployRun& run, std::vector<ContainerSpec>& specs, const manifest::AdoptionRecord& record) {
    const auto warn = [&run](std::string_view line) { run.reporter.warn(line); };
    for (ContainerSpec& spec : specs) {
        // A value kept in the secret store is a secret like any other the
        // run masks: in the plan, its envelope and every failure text.
        const std::vector<std::string> stored =
            apply_adoption_overrides(spec, record.overrides, run.args.instance_uid, run.roots.secrets, warn);
        add_redactions(run.context, &run.reporter, stored);
    }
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
        for (const ContainerSpec& spec : run.specs)
            print_rendered_spec(spec, !run.args.apply, run.context.redactions, run.reporter.out(), run.reporter.err());

    run.record.amend([&](manifest::DeployRecord& record) { record.rendered_spec_hash = record_spec_hash(run.specs); });
}

}  // namespace kl::deploy
