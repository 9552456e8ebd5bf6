// Field tables of the run's records. The envelope writes a phase's error
// and a gate's evidence only when there is one.

#include "observe/phase_records.hpp"
#include "records/record.hpp"

namespace kl::observe {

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

}  // namespace kl::observe
