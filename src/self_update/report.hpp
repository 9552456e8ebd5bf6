#pragma once
// The one-line JSON report of `self-update --json`, for automation: keys in
// ascending byte order, `error` and `new_version` null when they have no
// value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace kl::self_update {

struct SelfUpdateReport {
    std::string arch;
    bool backup_created = false;
    std::string channel;
    std::string download_url;
    std::optional<std::string> error;
    std::optional<std::string> new_version;
    std::string previous_version;
    std::string status;  // available | completed | skipped | failed
    std::string timestamp;
    std::uint64_t update_time_ms = 0;
};
KL_RECORD(SelfUpdateReport, "SelfUpdateReport",
          KL_FIELD("arch", arch),
          KL_FIELD("backup_created", backup_created),
          KL_FIELD("channel", channel),
          KL_FIELD("download_url", download_url),
          KL_FIELD("error", error),
          KL_FIELD("new_version", new_version),
          KL_FIELD("previous_version", previous_version),
          KL_FIELD("status", status),
          KL_FIELD("timestamp", timestamp),
          KL_FIELD("update_time_ms", update_time_ms));

// What every report of one run shares; `finish` fills the rest.
struct ReportBase {
    std::chrono::steady_clock::time_point started;
    std::string download_url;
    std::string channel;
};

// A report stamped now: the UTC time as RFC 3339 with "+00:00", and the
// whole milliseconds since `base.started`.
SelfUpdateReport make_report(const ReportBase& base, std::string status);

// The compact JSON line, "\n" included.
std::string report_line(const SelfUpdateReport& report);

}  // namespace kl::self_update
