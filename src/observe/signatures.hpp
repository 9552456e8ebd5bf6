#pragma once
// Failure kinds and the signatures that recognise them in error texts. A
// failed deploy is named by kind ("NetworkMissing") and family ("state") on
// the operator's failure line and in the terminal envelope.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observe/phase_records.hpp"

namespace kl::observe {

enum class FailureKind {
    NetworkMissing,
    NameConflict,
    AssetAuthFailed,
    ProviderDockerStale,
    AppSchemaMissing,
    IngressNotRouting,
    CertNotIssued,
    ContainerCrashLoop,
    OutOfMemory,
    InputNotProvided,
    TransientNetwork,
    // The instance waits for an operator or for another run; each has a
    // hint of its own rather than its family's.
    InterruptedReplacement,
    InstanceLocked,
    Unknown,
};

enum class FailureFamily { state, external, code, config, transient };

std::string_view failure_kind_name(FailureKind kind);
FailureFamily failure_family(FailureKind kind);
std::string_view failure_family_name(FailureFamily family);
// What the operator should do about a failure of this kind, printed after
// its class and family on the deploy's human failure line.
std::string_view failure_hint(FailureKind kind);
// The deploy's human failure line, "hint: failure_class=<kind>
// kind=<family> — <hint>" and a line feed, the label in cyan.
std::string failure_class_line(FailureKind kind);
inline std::string_view failure_family_name(FailureKind kind) { return failure_family_name(failure_family(kind)); }

// The kind of the first signature, in table order, found anywhere in `text`.
std::optional<FailureKind> match_signature(std::string_view text);

// The kind behind one failed readiness gate: a signature in its actual text,
// else in its evidence, else the gate's own name (exact names only, so a
// gate of a non-primary component, "<id>:<gate>", is named by signatures).
std::optional<FailureKind> classify_failure(std::string_view gate, std::string_view actual,
                                            std::string_view evidence);

// The kind of a whole failed deploy: its failed gates, then the errors of its
// phases, then its message; Unknown when nothing is recognised.
FailureKind classify_deploy_failure(const std::vector<GateRecord>& gates, const std::vector<PhaseRecord>& phases,
                                    std::optional<std::string_view> message);

}  // namespace kl::observe
