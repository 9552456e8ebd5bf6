/*
 * Turns the state a reporter has collected into the final machine-readable result of a deploy.
 * emit_deploy_envelope drains the corrections, has build_deploy_data copy the reporter's state and
 * classify a failure, then wraps the record in a success or failure envelope and prints it through
 * the reporter's own output. It belongs after the last phase has ended, because a phase still open
 * has no record and would not appear.
 */
#include "deploy/terminal_envelope.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "deploy/reporter.hpp"
#include "observe/signatures.hpp"
#include "output/envelope.hpp"
#include "output/print.hpp"
#include "records/record.hpp"

namespace kl::deploy {

KL_DEFINE_RECORD(PreflightReport, "PreflightReport",
    KL_FIELD("findings", findings).with_default());

KL_DEFINE_RECORD(DeployData, "DeployData",
    KL_FIELD("species", species),
    KL_FIELD("instance_uid", instance_uid),
    KL_FIELD("status", status),
    KL_FIELD("phases", phases).with_default(),
    KL_FIELD("duration_ms", duration_ms),
    KL_FIELD("applied", applied),
    KL_FIELD("container_id", container_id).omit_if_absent(),
    KL_FIELD("readiness_summary", readiness_summary).omit_if_absent(),
    KL_FIELD("gates", gates).with_default().omit_if_empty(),
    KL_FIELD("preflight", preflight),
    KL_FIELD("auto_corrections", auto_corrections).with_default(),
    KL_FIELD("action_required", action_required).with_default(),
    KL_FIELD("failure_class", failure_class).omit_if_absent(),
    KL_FIELD("failure_kind", failure_kind).omit_if_absent());

DeployData build_deploy_data(const PhaseReporter& reporter, bool success,
                             std::vector<kl::corrections::AutoCorrection> corrections,
                             const std::optional<std::string>& failure_message) {
    DeployData data;
    data.species = reporter.species();
    data.instance_uid = reporter.instance_uid();
    data.status = success ? "success" : "failed";
    data.phases = reporter.phases();
    // Read at this point, so the total covers the time since the reporter was built, including
    // gaps between phases.
    data.duration_ms = reporter.total_ms();
    data.applied = reporter.applied();
    data.container_id = reporter.container_id();
    data.readiness_summary = reporter.readiness_summary();
    data.gates = reporter.gates();
    data.preflight.findings = reporter.preflight_findings();
    data.auto_corrections = std::move(corrections);
    data.action_required = reporter.action_required();
    if (!success) {
        std::optional<std::string_view> message;
        // A view into the caller's string, which outlives the classification below.
        if (failure_message) message = *failure_message;
        observe::FailureKind kind = classify_deploy_failure(reporter.gates(), reporter.phases(), message);
        // The names cross over: the kind's own name goes into failure_class and its family into
        // failure_kind.
        data.failure_class = std::string(failure_kind_name(kind));
        data.failure_kind = std::string(failure_family_name(kind));
    }
    return data;
}

void emit_deploy_envelope(PhaseReporter reporter, bool success, std::optional<kl::output::OutputError> error) {
    using kl::output::DeployOutputFormat;
    // Has to come before the drain below, which would otherwise take the corrections away in human
    // format too.
    if (reporter.output_format() == DeployOutputFormat::human) return;

    std::optional<std::string> message;
    // An error passed along with a successful run is ignored. A failed run without one leaves the
    // message absent, so it is classified from gates and phases alone.
    if (!success && error) message = error->message;
    DeployData data =
        build_deploy_data(reporter, success, kl::corrections::drain_auto_corrections(), message);

    std::string text;
    try {
        // The ordered variant keeps members in insertion order, where plain nlohmann::json would
        // sort them by key.
        nlohmann::ordered_json value;
        kl::records::to_json_value(data, value);
        kl::output::Envelope envelope =
            success ? kl::output::Envelope::success("deploy", std::move(value))
                    : kl::output::Envelope::failure(
                          "deploy", std::move(value),
                          error ? *error
                                : kl::output::OutputError::make(kl::output::ErrorCode::InternalError, "deploy failed"));
        if (reporter.output_format() == DeployOutputFormat::yaml) {
            text = envelope.to_yaml() + "---\n";
        } else {
            // Covers json and jsonl alike, since human has already returned and yaml is handled
            // above.
            text = envelope.to_json() + "\n";
        }
        // Inside the try, so an exception from the output sink gets the same prefix as a
        // conversion failure.
        reporter.print(text);
    } catch (const kl::Error& e) {
        throw kl::Error("failed to emit terminal envelope: " + e.message());
    } catch (const std::exception& e) {
        throw kl::Error(std::string("failed to emit terminal envelope: ") + e.what());
    }
}

}  // namespace kl::deploy
