#pragma once
// What one deploy run records as it goes, for the terminal envelope: its
// phases, its readiness gates and the manual steps left to the operator.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::observe {

struct PhaseRecord {
    std::string phase;
    std::string status;  // "completed", "failed" or "skipped"
    std::optional<std::string> error;  // the masked failure message of a failed phase
    std::uint64_t duration_ms = 0;
    bool operator==(const PhaseRecord&) const = default;
};
KL_DECLARE_RECORD(PhaseRecord);

// One readiness gate outcome. `gate` is "<component id>:<gate>" for a
// component other than the primary one; `status` is "ok", "failed",
// "skipped", "degraded" or "indeterminate".
struct GateRecord {
    std::string gate;
    std::string status;
    std::string expected;
    std::string actual;
    std::string evidence;
    bool operator==(const GateRecord&) const = default;
};
KL_DECLARE_RECORD(GateRecord);

// A manual step the operator must take, with the command line that does it.
struct ActionRequired {
    std::string code;
    std::string key;
    std::string command;
    bool operator==(const ActionRequired&) const = default;
};
KL_DECLARE_RECORD(ActionRequired);

}  // namespace kl::observe
