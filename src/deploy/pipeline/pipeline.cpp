#include "deploy/pipeline/pipeline.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"
#include "deploy/pipeline/build_context_phase.hpp"
#include "deploy/pipeline/completion_phases.hpp"
#include "deploy/pipeline/create_container_phase.hpp"
#include "deploy/pipeline/deploy_run.hpp"
#include "deploy/pipeline/hook_phases.hpp"
#include "deploy/pipeline/plan_phases.hpp"
#include "deploy/guards.hpp"
#include "deploy/reporter.hpp"
#include "deploy/pipeline/template_phases.hpp"
#include "deploy/terminal_envelope.hpp"
#include "manifest/adoption_record.hpp"
#include "observe/signatures.hpp"
#include "output/error_code.hpp"
#include "output/jsonl.hpp"
#include "output/output_error.hpp"
#include "templates/error_text.hpp"

namespace kl::deploy {

namespace {

using kl::templates::full_chain;

using kl::manifest::DeployState;

bool no_lifecycle(const DeployRun& run) { return !run.tpl.lifecycle; }

// A state entered before the step's work; one entered once it is done.
StateEntry on_start(DeployState state) { return {state, true}; }
StateEntry when_done(DeployState state) { return {state, false}; }

}  // namespace

const std::vector<PipelineStep>& pipeline_steps() {
    // A phase not built yet has no function: the run stops there.
    static const std::vector<PipelineStep> steps = {
        {.name = "load_template", .run = load_template_phase},
        {.name = "record_template", .reported = false, .apply_only = true, .run = record_template_step},
        {.name = "validate", .run = validate_phase},
        {.name = "apply_archetype_defaults", .skipped = archetype_unknown_to_contract,
         .run = apply_archetype_defaults_phase},
        {.name = "apply_profile", .skipped = no_profile, .run = apply_profile_phase},
        {.name = "build_context", .run = build_context_phase},
        {.name = "build_image", .run = build_image_phase},
        {.name = "preflight", .run = preflight_phase},
        {.name = "provision_needs", .enters = on_start(DeployState::PROVISIONING_DEPS), .skipped = needs_not_provisioned, .run = provision_needs_phase},
        {.name = "render_compose", .run = render_compose_phase},
        // The record keeps the fingerprint of the specs with RENDERED.
        {.name = "apply_adoption_overrides", .enters = when_done(DeployState::RENDERED),
         .run = apply_adoption_overrides_phase},
        // A plan ends here: everything below changes the host.
        {.name = "acme_backup", .reported = false, .apply_only = true, .skipped = not_a_network_appliance,
         .run = acme_backup_step},
        {.name = "pre_deploy", .apply_only = true, .skipped = no_lifecycle, .run = pre_deploy_phase},
        {.name = "certs_sync_timer", .reported = false, .apply_only = true, .skipped = no_certificate_export,
         .run = certs_sync_timer_step},
        {.name = "create_container", .apply_only = true, .enters = when_done(DeployState::CONTAINER_CREATED),
         .run = create_container_phase},
        {.name = "post_deploy", .apply_only = true, .skipped = no_lifecycle, .run = post_deploy_phase},
        {.name = "readiness", .apply_only = true, .enters = on_start(DeployState::READINESS_GATING),
         .run = readiness_phase, .after_failure = readiness_failed},
        {.name = "finish", .reported = false, .apply_only = true, .run = finish_step},
    };
    return steps;
}

void check_instance_uid(std::string_view uid) {
    // Every file and container name of the instance is the uid with a short
    // suffix ("<uid>.json", "<uid>__old", "<uid>_<network>"): a uid that
    // leaves no room for them is refused here, not by the first file that
    // cannot be opened.
    if (uid.size() > kMaxInstanceUidBytes)
        throw kl::Error::with_payload(
            fmt::format("uid longo demais: {} bytes (máximo {})", uid.size(), kMaxInstanceUidBytes),
            kl::IoErrorKind::invalid_input);
    kl::manifest::validate_uid(uid);
    if (uid.front() == '-') throw kl::Error::with_payload(fmt::format("uid não pode começar com '-': \"{}\"", uid), kl::IoErrorKind::invalid_input);
}

namespace {

void lock_and_record(DeployRun& run) {
    const auto& uid = run.args.instance_uid;
    auto lock = kl::with_context(fmt::format("acquiring deploy lock for instance `{}`", uid),
                                 [&] { return kl::manifest::DeployLock::acquire(run.roots.home, uid); });
    kl::manifest::DeployRecordStore store(run.roots.home);
    auto loaded = kl::with_context(fmt::format("loading deploy-record for `{}`", uid), [&] { return store.load(uid); });
    run.record_at_start = loaded;
    run.record = kl::manifest::RunRecord(
        std::move(store), std::move(lock),
        loaded ? std::move(*loaded) : kl::manifest::DeployRecord::create(uid, run.args.species));
    run.record.enter(DeployState::PLANNING);
}

// The step's declared state when its moment (before or after the work) has
// come. A failed save is not the step's failure: it ends the run as it is.
void enter_declared(DeployRun& run, const PipelineStep& step, bool before_work) {
    if (step.enters && step.enters->before_work == before_work) run.record.enter(step.enters->state);
}

// A failed phase: reported with its outermost message, the record marked
// FAILED (ABANDONED when the phase reported so) with the phase's
// checkpoint. Both writes are best effort: the run is failing with the
// phase's own error, which must not be replaced.
void fail_phase(DeployRun& run, const std::string& name, const kl::Error& e) {
    run.reporter.fail_phase(e.message());
    try {
        run.record.enter(run.record.failed_state());
    } catch (const kl::Error&) {
    }
    try {
        run.record.checkpoint(name, "failed");
    } catch (const kl::Error&) {
    }
}

kl::Error not_in_this_build(std::string_view name) {
    return kl::Error(fmt::format("deploy phase `{}` is not available in this build yet", name));
}

void run_phase(DeployRun& run, const PipelineStep& step) {
    const std::string name(step.name);
    if (step.skipped && step.skipped(run)) {
        run.reporter.skip_phase(name);
        // Best effort: a skipped phase changed nothing worth failing over.
        try {
            run.record.checkpoint(name, "skipped");
        } catch (const kl::Error&) {
        }
        return;
    }
    if (!step.run) throw not_in_this_build(name);
    run.reporter.start_phase(name);
    enter_declared(run, step, true);
    try {
        step.run(run);
    } catch (const UnreportedFailure& unreported) {
        throw unreported.error;
    } catch (const kl::Error& e) {
        fail_phase(run, name, e);
        if (step.after_failure) throw step.after_failure(run, e);
        throw;
    } catch (const std::exception& e) {
        kl::Error error(e.what());
        fail_phase(run, name, error);
        throw error;
    }
    enter_declared(run, step, false);
    run.reporter.complete_phase();
    run.record.checkpoint(name, "ok");
}

void run_unreported(DeployRun& run, const PipelineStep& step) {
    if (step.skipped && step.skipped(run)) return;
    if (!step.run) throw not_in_this_build(step.name);
    enter_declared(run, step, true);
    try {
        step.run(run);
    } catch (const UnreportedFailure& unreported) {
        throw unreported.error;
    }
    enter_declared(run, step, false);
}

}  // namespace

void run_deploy_pipeline(const DeployArgs& args, PhaseReporter& reporter, DeployHost& host) {
    // Before any path is built from it.
    check_instance_uid(args.instance_uid);
    DeployRun run(args, reporter, host);
    run.findings = adoption_guard_findings(host.roots.adopted, args.instance_uid, args.recreate_adopted);
    if (args.apply) lock_and_record(run);
    for (const auto& step : pipeline_steps()) {
        if (step.apply_only && !args.apply) continue;
        if (step.reported)
            run_phase(run, step);
        else
            run_unreported(run, step);
    }
}

kl::Error masked_error(const kl::Error& e, const PhaseReporter& reporter) {
    const auto& chain = e.chain();
    kl::Error out(reporter.redact(chain.back()));
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) out.context(reporter.redact(*it));
    return out;
}

void run_deploy(const DeployArgs& args, DeployHost& host) {
    using kl::output::DeployOutputFormat;
    auto frames = args.output_format == DeployOutputFormat::jsonl ? std::make_shared<kl::output::FrameSink>() : nullptr;
    PhaseReporter reporter(args.species, args.instance_uid, args.apply, args.output_format, frames, host.monotonic,
                           host.out, host.err);
    try {
        run_deploy_pipeline(args, reporter, host);
    } catch (...) {
        const kl::Error e = kl::to_error(std::current_exception());
        const std::string message = reporter.redact(full_chain(e));
        if (args.human())
            reporter.warn(
                failure_class_line(classify_deploy_failure(reporter.gates(), reporter.phases(), message)));
        try {
            emit_deploy_envelope(reporter, false,
                                 kl::output::OutputError::make(kl::output::ErrorCode::InternalError, message));
        } catch (const kl::Error&) {
            // The run's own failure is what the operator must see; a lost
            // envelope does not replace it.
        }
        throw masked_error(e, reporter);
    }
    emit_deploy_envelope(reporter, true, std::nullopt);
}

}  // namespace kl::deploy
