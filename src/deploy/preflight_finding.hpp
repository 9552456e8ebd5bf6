#pragma once
// One finding of the deploy preflight. The run keeps one ordered list of
// them; the pipeline's own guards add to it before the preflight does.

#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::deploy {

enum class PreflightSeverity { blocking, warning };
KL_DECLARE_ENUM(PreflightSeverity);

struct PreflightFinding {
    std::string message;
    std::optional<std::string> detail;  // its own line under the message
    std::string code;
    PreflightSeverity severity = PreflightSeverity::warning;
    // The operator's escape flag turned a blocking problem into a warning.
    bool overridden = false;
    bool operator==(const PreflightFinding&) const = default;
};
KL_DECLARE_RECORD(PreflightFinding);

}  // namespace kl::deploy
