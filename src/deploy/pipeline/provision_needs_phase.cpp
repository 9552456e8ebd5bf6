// The provision_needs phase of an applying run (the record in
// PROVISIONING_DEPS): every need with a per-instance block is provisioned by
// its provider (a missing provider deployed by a nested run when the deploy
// asks for it), the record keeps the dependencies and the run the
// environment the providers hand the containers.

#include "deploy/needs/provision_needs.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/pipeline.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/reporter.hpp"
#include "templates/catalog_client.hpp"

namespace kl::deploy {

bool needs_not_provisioned(const DeployRun& run) { return !run.args.apply; }

void provision_needs_phase(DeployRun& run) {
    // The run's own runtime: the engine was already pinged for this run.
    needs::ProvisionHost host;
    host.docker = &run.docker();
    host.adopted_root = run.roots.adopted;
    host.secrets_root = run.roots.secrets;
    host.catalog = kl::templates::catalog_options(run.roots);

    needs::NeedsRun phase;
    phase.args = &run.args;
    phase.context = &run.context;
    phase.record = run.record.amendable();
    phase.reporter = &run.reporter;
    phase.secrets_root = run.roots.secrets;
    phase.provision = [&](const needs::ProvisionRequest& request, const kl::eval::EvalContext& ctx) {
        return needs::provision_need(request, ctx, host);
    };
    const bool human = run.human();
    phase.cascade.deploy = [&, human](const DeployArgs& nested) {
        // The nested run speaks to a person; in a machine format the
        // consumer's stdout holds only its envelope or frames.
        const TextSink& out = human ? run.reporter.out() : run.reporter.err();
        PhaseReporter reporter(nested.species, nested.instance_uid, nested.apply, nested.output_format, nullptr,
                               run.host.monotonic, out, run.reporter.err());
        run_deploy_pipeline(nested, reporter, run.host);
    };
    phase.cascade.fetch_template = [&](const std::string& species) {
        return kl::templates::fetch_catalog_template(species, run.args.templates_dir, run.args.offline, host.catalog);
    };
    phase.cascade.sleep = run.host.sleep;
    phase.cascade.clock = run.host.monotonic;
    phase.cascade.docker = &run.docker();
    phase.docker = &run.docker();
    phase.out = human ? run.reporter.out() : run.reporter.err();
    phase.err = run.reporter.err();

    needs::ProvisionedNeeds provisioned = needs::provision_needs(run.tpl, phase);
    run.needs_env = std::move(provisioned.env);
    save_record_or_end([&] { run.record.dependencies(std::move(provisioned.deps)); });
}

}  // namespace kl::deploy
