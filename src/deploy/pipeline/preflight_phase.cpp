// The preflight phase: the guards' findings, the consolidated preflight's
// and the placeholder secrets', reported together; a blocking one stops the
// deploy before it changes anything.

#include <algorithm>

#include "deploy/guards.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/preflight/preflight.hpp"
#include "deploy/reporter.hpp"

namespace kl::deploy {

void preflight_phase(DeployRun& run) {
    PreflightRequest request;
    request.tpl = &run.tpl;
    request.instance_uid = run.args.instance_uid;
    request.need_pins = run.args.need;
    // Null in a plan, which takes no lock and keeps no record.
    request.record = run.record ? &*run.record : nullptr;
    request.flags = {.offline = run.args.offline,
                     .allow_datadir_collision = run.args.allow_datadir_collision,
                     .allow_port_conflict = run.args.allow_port_conflict,
                     .allow_missing_image = run.args.allow_missing_image};
    request.adopted_root = run.roots.adopted;
    // Renders with `prepare` false, so no storage or certificate is created, and `quiet` true,
    // because render_compose repeats the same warnings later.
    request.render = [&run] { return render_specs(run, false, true); };
    request.apply_adoption_overrides = [&run](std::vector<ContainerSpec>& specs,
                                              const manifest::AdoptionRecord& record) {
        apply_adoption_record(run, specs, record);
    };
    run_preflight(run.findings, request, run.docker());

    auto [placeholders, actions] =
        placeholder_secret_findings(run.args.species, run.args.instance_uid, run.context.placeholder_secrets);
    // Appended before `blocked` and the abort text are computed, so a blocking placeholder secret
    // stops the deploy like any other finding.
    run.findings.insert(run.findings.end(), placeholders.begin(), placeholders.end());
    run.reporter.set_action_required(std::move(actions));

    const bool blocked = std::any_of(run.findings.begin(), run.findings.end(), [](const PreflightFinding& f) {
        return f.severity == PreflightSeverity::blocking;
    });
    const std::string abort = preflight_abort_message(run.findings);
    // The report is printed and the findings are handed to the reporter before the throw, so a
    // blocked run still shows why it stopped. Without a blocking finding the phase succeeds,
    // whatever else was found.
    if (run.human()) run.reporter.print(render_preflight_report(run.findings));
    run.reporter.set_preflight_findings(run.findings);
    if (blocked) throw kl::Error(abort);
}

}  // namespace kl::deploy
