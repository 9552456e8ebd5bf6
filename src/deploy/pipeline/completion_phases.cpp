/*
 * Takes an applying run from its started containers to its end. The post_deploy hooks run first,
 * then the readiness gates, whose verdict decides between finish_step and readiness_failed. Those
 * two build the same RunEnd from the run and differ only in the ending they call, so a change to
 * run_end affects both the commit and the rollback.
 */
#include "deploy/pipeline/completion_phases.hpp"

#include "deploy/complete/post_deploy.hpp"
#include "deploy/complete/readiness_report.hpp"
#include "deploy/complete/run_end.hpp"
#include "deploy/hooks/lifecycle_hooks.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/readiness/gates.hpp"
#include "deploy/replace/prior_containers.hpp"
#include "deploy/reporter.hpp"

namespace kl::deploy {

namespace {

// Relies on the primary's spec being last and on `specs` not being empty, since back() has no
// meaning on an empty vector.
const std::string& primary_name(const DeployRun& run) { return run.specs.back().name; }

// The host's clock, sleep, waits and Docker runtime.
GateEnv run_gate_env(DeployRun& run) {
    // Starts from the system defaults, then takes the time sources from the host, so the gates
    // wait and measure by the same clock as the run.
    GateEnv env = GateEnv::system(run.docker());
    env.now = run.host.monotonic;
    env.sleep = run.host.sleep;
    env.waits = run.host.waits;
    return env;
}

// The result holds pointers into `run` and callbacks that capture it by reference, so it must not
// outlive the run.
RunEnd run_end(DeployRun& run, const GateEnv& env) {
    RunEnd end{run.record};
    end.at_start = run.record_at_start ? &*run.record_at_start : nullptr;
    end.changes = run.replaced;
    for (const auto& spec : run.specs) end.spec_names.push_back(spec.name);
    end.short_id = short_container_id(run.replaced.primary_container_id);
    end.docker = &run.docker();
    end.prior.restore = [&run](const std::string& name) { restore_prior_container(run.docker(), name); };
    end.prior.discard = [&run](const std::string& name) {
        discard_old_container(run.docker(), name, run.reporter.err());
    };
    // `env` is captured by copy because callers pass a temporary that is gone before the ending
    // calls this.
    end.liveness = [env](const std::string& name) {
        return probe_container_state(name, env);
    };
    end.human = run.human();
    end.out = run.reporter.out();
    end.err = run.reporter.err();
    return end;
}

}  // namespace

void post_deploy_phase(DeployRun& run) {
    const auto host = host_hook_host(run.docker(), run.human(), run.context.redactions, run.reporter.out(), run.reporter.err());
    run_post_deploy_hooks(
        [&] {
            run_lifecycle_hooks("post_deploy", run.tpl.lifecycle->post_deploy, primary_name(run),
                                run.component_containers, run.context.eval, host);
        },
        primary_name(run), run.human(), run.reporter.err());
}

// Saves and reports the gate results before throwing, so a failed run still shows which gates
// failed. The record must exist, as its deps are read for the probes.
void readiness_phase(DeployRun& run) {
    const GateEnv env = run_gate_env(run);
    const auto results = evaluate_components(
        readiness_probes(run.specs, run.tpl, run.record->deps),
        [&](const ReadinessTarget& target, const ProbeSettings& settings) {
            return evaluate_readiness_gates(target, settings, env);
        });
    const std::string summary = readiness_summary(results);
    // Each gate's outcome under its own key, beside the phases' checkpoints.
    save_record_or_end([&] {
        // A failed save here leaves as UnreportedFailure, so it is not mistaken for containers
        // that are not ready.
        for (const auto& [key, status] : readiness_checkpoints(results)) run.record.checkpoint(key, status);
    });
    // Runs before the verdict is raised, so the store is checked after failed gates too.
    if (run.acme_snapshot && run.acme_live_store) check_acme_store_after_deploy(*run.acme_live_store, *run.acme_snapshot);
    const auto& secrets = run.context.redactions;
    run.reporter.set_readiness(summary, readiness_gate_records(results, secrets));
    if (run.human()) run.reporter.print(readiness_gate_lines(results, secrets));
    if (auto failure = readiness_failure(results, summary)) throw kl::Error(*failure);
}

// Returns the final error instead of throwing it; raising it is left to the caller.
kl::Error readiness_failed(DeployRun& run, const kl::Error& readiness_error) {
    RunEnd end = run_end(run, run_gate_env(run));
    return end_failed_readiness(end, readiness_error.message());
}

void finish_step(DeployRun& run) {
    RunEnd end = run_end(run, run_gate_env(run));
    end_passed_readiness(end, run.tpl, run.args.input);
}

}  // namespace kl::deploy
