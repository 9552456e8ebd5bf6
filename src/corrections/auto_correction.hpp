#pragma once
// Recovery steps the program takes on its own during a command (a template
// read from another source, a missing network created, ...). Each is noted
// on a list private to the running thread; the command's final envelope
// takes them all, so the operator sees what was corrected without asking.

#include <cstdint>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::corrections {

enum class AutoCorrectionOutcome { not_needed, fixed, handler_failed, skipped };

struct AutoCorrection {
    std::string code;    // which recovery ("template_source_failover", ...)
    std::string target;  // what was acted on: a species, a network, a path
    AutoCorrectionOutcome outcome = AutoCorrectionOutcome::not_needed;
    std::uint32_t attempts = 0;
    std::string detail;  // a sentence for the operator; left out when empty
    bool operator==(const AutoCorrection&) const = default;
};

KL_DECLARE_ENUM(AutoCorrectionOutcome);
KL_DECLARE_RECORD(AutoCorrection);

// Appends to the calling thread's list; no limit, no deduplication.
void record_auto_correction(AutoCorrection correction);

// Takes every entry of the calling thread's list, in recording order, and
// leaves the list empty.
std::vector<AutoCorrection> drain_auto_corrections();

}  // namespace kl::corrections
