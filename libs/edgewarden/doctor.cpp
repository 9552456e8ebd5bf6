/*
 * Runs the checks one after another over one shared context, times them, counts their findings by
 * level and writes the result as JSON. run_doctor selects checks by id and fills a DoctorReport;
 * to_json_pretty later reads that report without changing it, taking the words for enum values
 * from the small name functions.
 */
#include "edgewarden/doctor.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace kl::edgewarden {

// The last level leaves the switch by break, so the final return serves it and any value outside
// the enum. Without a default case, compilers can warn when a new level is not handled.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::critical: return "critical";
        case Level::warning: return "warning";
        case Level::info: break;
    }
    return "info";
}

std::string_view category_name(Category category) {
    switch (category) {
        case Category::config: return "config";
        case Category::runtime: return "runtime";
        case Category::network: return "network";
        case Category::tls: return "tls";
        case Category::logs: break;
    }
    return "logs";
}

namespace {

std::string_view subject_kind(Subject::Kind kind) {
    switch (kind) {
        case Subject::Kind::global: return "global";
        case Subject::Kind::router: return "router";
        case Subject::Kind::service: return "service";
        case Subject::Kind::middleware: return "middleware";
        case Subject::Kind::file: return "file";
        case Subject::Kind::domain: break;
    }
    return "domain";
}

std::uint64_t whole_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    // A negative count would become a huge number once cast to unsigned. Otherwise fractions are
    // cut off: 1.9 ms gives 1.
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

DoctorReport run_doctor(const DoctorCtx& ctx, const DoctorFilter& filter) {
    std::vector<std::shared_ptr<const DoctorCheck>> checks = all_checks();
    DoctorReport report;
    auto start = std::chrono::steady_clock::now();
    for (const auto& check : checks) {
        std::string_view id = check->id();
        // An empty `only` selects every check, and `skip` wins over `only`: with only {a, b} and
        // skip {b}, just a runs. A check left out gets no entry in the report, and an id that
        // matches no check is ignored.
        bool runs = filter.only.empty() ? !listed(filter.skip, id) : listed(filter.only, id) && !listed(filter.skip, id);
        if (!runs) continue;
        auto t0 = std::chrono::steady_clock::now();
        // An exception from a check is not caught here; it ends the run without a report.
        std::vector<Finding> findings = check->run(ctx);
        CheckReport entry{std::string(id), check->category(), std::move(findings), 0, false};
        entry.duration_ms = whole_ms(t0, std::chrono::steady_clock::now());
        report.checks.push_back(std::move(entry));
    }
    // Measured around the whole loop, so it can exceed the sum of the entries: three checks of 0.6
    // ms each show 0, while the total shows 1.
    report.duration_ms = whole_ms(start, std::chrono::steady_clock::now());
    for (const CheckReport& entry : report.checks)
        for (const Finding& f : entry.findings) {
            switch (f.level) {
                case Level::critical: ++report.summary.critical; break;
                case Level::warning: ++report.summary.warning; break;
                case Level::info: ++report.summary.info; break;
            }
        }
    return report;
}

std::string DoctorReport::to_json_pretty() const {
    using json = nlohmann::ordered_json;
    // ordered_json keeps keys in the order they are inserted, so the order of the assignments
    // below is the order in the output.
    json checks_json = json::array();
    for (const CheckReport& entry : checks) {
        json findings = json::array();
        for (const Finding& f : entry.findings) {
            json subject = json::object();
            subject["kind"] = subject_kind(f.subject.kind);
            if (f.subject.kind != Subject::Kind::global) {
                // A file's name must be exact to be of use, so invalid bytes in it throw here and
                // never reach the replacement done by the final dump.
                if (f.subject.kind == Subject::Kind::file && !kl::is_valid_utf8(f.subject.name))
                    throw kl::Error("path contains invalid UTF-8 characters");
                subject["name"] = f.subject.name;
            }
            json finding = json::object();
            finding["level"] = level_name(f.level);
            finding["code"] = f.code;
            finding["message"] = f.message;
            finding["subject"] = std::move(subject);
            // Without a remediation the key is left out, not written as null.
            if (f.remediation) finding["remediation"] = *f.remediation;
            findings.push_back(std::move(finding));
        }
        json e = json::object();
        e["check"] = entry.check;
        e["category"] = category_name(entry.category);
        e["findings"] = std::move(findings);
        e["duration_ms"] = entry.duration_ms;
        e["skipped"] = entry.skipped;
        checks_json.push_back(std::move(e));
    }
    json out = json::object();
    out["schema"] = schema;
    out["duration_ms"] = duration_ms;
    out["summary"] = {{"critical", summary.critical}, {"warning", summary.warning}, {"info", summary.info}};
    out["checks"] = std::move(checks_json);
    // With the replace handler, invalid UTF-8 in other strings becomes U+FFFD, where the default
    // handler would throw. The false keeps non-ASCII text unescaped.
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> router_hosts(const Router& router) { return rule_hosts(router.rule); }

}  // namespace kl::edgewarden
