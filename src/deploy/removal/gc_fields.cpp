// The field tables of the `gc` report: keys in this order; "owner_uid" and
// "removed" only when known, "error" only when a removal failed.

#include "deploy/removal/gc.hpp"
#include "records/record.hpp"

namespace kl::removal {

KL_DEFINE_ENUM(GcAction, "GcAction",
    {GcAction::remove, "remove"},
    {GcAction::keep, "keep"},
    {GcAction::report, "report"});

KL_DEFINE_RECORD(GcCandidate, "GcCandidate",
    KL_FIELD("kind", kind),
    KL_FIELD("id", id),
    KL_FIELD("owner_uid", owner_uid).omit_if_absent(),
    KL_FIELD("action", action),
    KL_FIELD("reason", reason),
    KL_FIELD("authority", authority),
    KL_FIELD("removed", removed).omit_if_absent(),
    KL_FIELD("error", error).with_default().omit_if_empty(),
    KL_NOT_SERIALIZED(container_id));

KL_DEFINE_RECORD(GcReport, "GcReport",
    KL_FIELD("applied", applied),
    KL_FIELD("candidates", candidates),
    KL_FIELD("to_remove", to_remove),
    KL_FIELD("removed", removed),
    KL_FIELD("kept", kept));

}  // namespace kl::removal
