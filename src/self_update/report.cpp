/*
 * Stamps the facts shared by one run into a report and turns a finished report into one line of
 * JSON.
 */
#include "self_update/report.hpp"

#include "core/time.hpp"
#include "core/version.hpp"
#include "self_update/release.hpp"

namespace kl::self_update {

// `error`, `new_version` and `backup_created` keep their defaults here; the caller sets those its
// outcome needs.
SelfUpdateReport make_report(const ReportBase& base, std::string status) {
    SelfUpdateReport r;
    r.arch = std::string(architecture());
    r.channel = base.channel;
    r.download_url = base.download_url;
    r.previous_version = std::string(kl::kVersion);
    r.status = std::move(status);
    std::string ts = kl::time::rfc3339(kl::time::now());
    // Automation reads the offset written out, not the "Z" shorthand.
    if (!ts.empty() && ts.back() == 'Z') ts.replace(ts.size() - 1, 1, "+00:00");
    r.timestamp = std::move(ts);
    // Measured on the steady clock, so a change of the system time during the run cannot distort
    // the duration.
    auto elapsed = std::chrono::steady_clock::now() - base.started;
    r.update_time_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return r;
}

std::string report_line(const SelfUpdateReport& report) { return records::to_json(report) + "\n"; }

}  // namespace kl::self_update
