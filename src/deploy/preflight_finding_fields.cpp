// Field tables of a preflight finding. The envelope writes a finding's
// detail only when there is one.

#include "deploy/preflight_finding.hpp"
#include "records/record.hpp"

namespace kl::deploy {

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
