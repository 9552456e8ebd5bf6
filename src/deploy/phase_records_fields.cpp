// Field tables of the run's records. The envelope writes a phase's error,
// a gate's evidence and a finding's detail only when there is one.

#include "deploy/phase_records.hpp"
#include "deploy/preflight_finding.hpp"
#include "records/record.hpp"

namespace kl::deploy {

KL_DEFINE_RECORD(PhaseRecord, "PhaseRecord",
    KL_FIELD("phase", phase),
    KL_FIELD("status", status),
    KL_FIELD("duration_ms", duration_ms),
    KL_FIELD("error", error).omit_if_absent());

KL_DEFINE_RECORD(GateRecord, "GateRecord",
    KL_FIELD("gate", gate),
    KL_FIELD("status", status),
    KL_FIELD("expected", expected),
    KL_FIELD("actual", actual),
    KL_FIELD("evidence", evidence).with_default().omit_if_empty());

KL_DEFINE_RECORD(ActionRequired, "ActionRequired",
    KL_FIELD("code", code),
    KL_FIELD("key", key),
    KL_FIELD("command", command));

KL_DEFINE_ENUM(PreflightSeverity, "PreflightSeverity",
    {PreflightSeverity::blocking, "blocking"},
    {PreflightSeverity::warning, "warning"});

KL_DEFINE_RECORD(PreflightFinding, "PreflightFinding",
    KL_FIELD("code", code),
    KL_FIELD("severity", severity),
    KL_FIELD("message", message),
    KL_FIELD("detail", detail).omit_if_absent(),
    KL_FIELD("overridden", overridden));

}  // namespace kl::deploy
