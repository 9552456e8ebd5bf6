#pragma once
// The one envelope a deploy writes when it ends in a machine format: every
// phase with its duration, the readiness gates, the preflight findings, the
// automatic corrections made during the run, the operator's action items
// and, for a failed run, what kind of failure it was.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corrections/auto_correction.hpp"
#include "deploy/preflight_finding.hpp"
#include "observe/phase_records.hpp"
#include "output/output_error.hpp"
#include "records/record_fwd.hpp"

namespace kl::deploy {

class PhaseReporter;

struct PreflightReport {
    std::vector<PreflightFinding> findings;
    bool operator==(const PreflightReport&) const = default;
};
KL_DECLARE_RECORD(PreflightReport);

// The terminal envelope's data. `failure_class` is the failure's kind
// ("NetworkMissing") and `failure_kind` its family ("state"); both are
// present only for a failed run.
struct DeployData {
    std::string species;
    std::string instance_uid;
    std::string status;  // "success" or "failed"
    std::vector<observe::PhaseRecord> phases;
    std::uint64_t duration_ms = 0;
    bool applied = false;
    std::optional<std::string> container_id;
    std::optional<std::string> readiness_summary;
    std::vector<observe::GateRecord> gates;  // left out when empty
    PreflightReport preflight;
    std::vector<kl::corrections::AutoCorrection> auto_corrections;
    std::vector<observe::ActionRequired> action_required;
    std::optional<std::string> failure_class;
    std::optional<std::string> failure_kind;
    bool operator==(const DeployData&) const = default;
};
KL_DECLARE_RECORD(DeployData);

// The data of a run as the reporter collected it, with the corrections
// drained for it; a failed run is classified from its gates, its phases and
// `failure_message`.
DeployData build_deploy_data(const PhaseReporter& reporter, bool success,
                             std::vector<kl::corrections::AutoCorrection> corrections,
                             const std::optional<std::string>& failure_message);

// Writes the terminal envelope of a run in its machine format (json and
// jsonl: one compact line; yaml: the document followed by "---"), draining
// the calling thread's automatic corrections into it. In human format
// nothing is written and the corrections stay where they are. A failed run
// without an error object gets "deploy failed" (E9001). Throws kl::Error
// "failed to emit terminal envelope: ..." when writing fails.
void emit_deploy_envelope(PhaseReporter reporter, bool success, std::optional<kl::output::OutputError> error);

}  // namespace kl::deploy
