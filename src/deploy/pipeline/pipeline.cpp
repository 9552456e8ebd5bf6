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

bool no_lifecycle(const DeployRun& run) { return !run.tpl.lifecycle; }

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
        {.name = "provision_needs", .skipped = needs_not_provisioned, .run = provision_needs_phase},
        {.name = "render_compose", .run = render_compose_phase},
        {.name = "apply_adoption_overrides", .run = apply_adoption_overrides_phase},
        // A plan ends here: everything below changes the host.
        {.name = "acme_backup", .reported = false, .apply_only = true, .skipped = not_a_network_appliance,
         .run = acme_backup_step},
        {.name = "pre_deploy", .apply_only = true, .skipped = no_lifecycle, .run = pre_deploy_phase},
        {.name = "certs_sync_timer", .reported = false, .apply_only = true, .skipped = no_certificate_export,
         .run = certs_sync_timer_step},
        {.name = "create_container", .apply_only = true, .run = create_container_phase},
        {.name = "post_deploy", .apply_only = true, .skipped = no_lifecycle, .run = post_deploy_phase},
        {.name = "readiness", .apply_only = true, .run = readiness_phase, .after_failure = readiness_failed},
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
    run.lock = kl::with_context(fmt::format("acquiring deploy lock for instance `{}`", uid),
                                [&] { return kl::manifest::DeployLock::acquire(run.roots.home, uid); });
    auto loaded = kl::with_context(fmt::format("loading deploy-record for `{}`", uid),
                                   [&] { return run.store.load(uid); });
    run.record_at_start = loaded;
    run.record = loaded ? std::move(*loaded) : kl::manifest::DeployRecord::create(uid, run.args.species);
    run.store.set_state(*run.record, kl::manifest::DeployState::PLANNING);
}

// A failed phase: reported with its outermost message, the record marked
// FAILED with the phase's checkpoint. Both writes are best effort: the run
// is failing with the phase's own error, which must not be replaced.
void fail_phase(DeployRun& run, const std::string& name, const kl::Error& e) {
    run.reporter.fail_phase(e.message());
    if (!run.record) return;
    // A phase that left the record ABANDONED (a container it could not put
    // back) keeps that verdict.
    if (run.record->state != kl::manifest::DeployState::ABANDONED) {
        try {
            run.store.set_state(*run.record, kl::manifest::DeployState::FAILED);
        } catch (const kl::Error&) {
        }
    }
    try {
        run.store.set_checkpoint(*run.record, name, "failed");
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
        if (run.record) try {
                run.store.set_checkpoint(*run.record, name, "skipped");
            } catch (const kl::Error&) {
            }
        return;
    }
    if (!step.run) throw not_in_this_build(name);
    run.reporter.start_phase(name);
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
    run.reporter.complete_phase();
    if (run.record) run.store.set_checkpoint(*run.record, name, "ok");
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
        if (step.reported) {
            run_phase(run, step);
        } else if (!step.skipped || !step.skipped(run)) {
            if (!step.run) throw not_in_this_build(step.name);
            try {
                step.run(run);
            } catch (const UnreportedFailure& unreported) {
                throw unreported.error;
            }
        }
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
