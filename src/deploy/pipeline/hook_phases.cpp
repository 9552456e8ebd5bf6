/*
 * Hands a deploy run's containers, evaluation context, redactions and output sinks to the
 * lifecycle hook runner, for whichever phase's hooks the caller passes.
 */
#include "deploy/pipeline/hook_phases.hpp"

#include "deploy/hooks/lifecycle_hooks.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/reporter.hpp"
#include "playbook/v3/lifecycle.hpp"

namespace kl::deploy {

void run_instance_hooks(DeployRun& run, std::string_view phase, const std::vector<kl::playbook::v3::Hook>& hooks) {
    const HookHost host = host_hook_host(run.docker(), run.human(), run.context.redactions, run.reporter.out(), run.reporter.err());
    // The last rendered spec counts as the primary: with specs `a` and `b` it is `b`, and without
    // specs the instance uid.
    const std::string& primary = run.specs.empty() ? run.args.instance_uid : run.specs.back().name;
    run_lifecycle_hooks(phase, hooks, primary, run.component_containers, run.context.eval, host);
}

void pre_deploy_phase(DeployRun& run) {
    // The step is skipped without a lifecycle section.
    run_instance_hooks(run, "pre_deploy", run.tpl.lifecycle->pre_deploy);
}

}  // namespace kl::deploy
