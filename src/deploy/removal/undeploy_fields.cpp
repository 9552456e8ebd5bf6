// The field table of undeploy's outcome: every key written, in this order.

#include "deploy/removal/undeploy.hpp"
#include "records/record.hpp"

namespace kl::removal {

// Pairs each output key with the member it is read from. The key strings are what consumers of the
// outcome see, so renaming a member leaves the output unchanged while renaming a key or reordering
// the rows changes it.
KL_DEFINE_RECORD(UndeployData, "UndeployData",
    KL_FIELD("instance_uid", instance_uid),
    KL_FIELD("dry_run", dry_run),
    KL_FIELD("purged", purged),
    KL_FIELD("nothing_found", nothing_found),
    KL_FIELD("removed_containers", removed_containers),
    KL_FIELD("removed_networks", removed_networks),
    KL_FIELD("removed_volumes", removed_volumes),
    KL_FIELD("removed_paths", removed_paths),
    KL_FIELD("preserved", preserved),
    KL_FIELD("skipped", skipped),
    KL_FIELD("record", record),
    KL_FIELD("decommissioned", decommissioned),
    KL_FIELD("residual_deps", residual_deps),
    KL_FIELD("warnings", warnings),
    KL_FIELD("errors", errors));

}  // namespace kl::removal
