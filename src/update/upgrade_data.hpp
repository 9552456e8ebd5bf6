#pragma once
// The payload of a successful `upgrade` envelope.

#include <cstdint>
#include <string>
#include <vector>

#include "observe/phase_records.hpp"
#include "records/record_fwd.hpp"

namespace kl::update {

struct UpgradeData {
    std::string target;
    std::string manifest_id;
    std::string current_version;
    std::string available_version;
    // "skipped", "upgrade_completed", "refresh_completed" or "kept_with_issues"
    std::string action;
    std::vector<observe::PhaseRecord> phases;
    std::uint64_t duration_ms = 0;
    bool operator==(const UpgradeData&) const = default;
};
KL_DECLARE_RECORD(UpgradeData);

}  // namespace kl::update
