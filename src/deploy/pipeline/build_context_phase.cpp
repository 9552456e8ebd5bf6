/*
 * Hands the run's arguments, roots, record and reporter to run_build_context and keeps the
 * returned context for later phases.
 */
#include "deploy/pipeline/build_context_phase.hpp"

#include "deploy/context/build_context_phase.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/reporter.hpp"

namespace kl::deploy {

void build_context_phase(DeployRun& run) {
    BuildContextRun phase;
    phase.args = {run.args.instance_uid, run.args.input};
    phase.secrets_root = run.roots.secrets;
    phase.apply = run.args.apply;
    // A run without a record passes null here, not a pointer to an empty RunRecord.
    phase.record = run.record ? &run.record : nullptr;
    phase.reporter = &run.reporter;
    phase.write_stderr = run.reporter.err();
    phase.format = run.args.output_format;
    run.context = run_build_context(run.tpl, phase);
}

}  // namespace kl::deploy
