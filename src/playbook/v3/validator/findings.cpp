/*
 * Gives a report its final counts, order and verdict, and defines the record form in which a
 * single finding is written out.
 */
#include "playbook/v3/validator/findings.hpp"

#include <algorithm>

#include "records/record.hpp"

namespace kl::validator {

KL_DEFINE_RECORD(FindingData, "FindingData",
    KL_FIELD("path", path),
    KL_FIELD("message", message),
    KL_FIELD("rule_id", rule_id),
    KL_FIELD("line", line).omit_if_absent(),
    KL_FIELD("column", column).omit_if_absent());

void sort_and_count_findings(ValidationReport& report) {
    // Zeroed first so that a second call on the same report recounts instead of adding up.
    report.errors = report.warnings = report.info = 0;
    for (const auto& f : report.findings) {
        switch (f.severity) {
            case Severity::error: ++report.errors; break;
            case Severity::warn: ++report.warnings; break;
            case Severity::info: ++report.info; break;
        }
    }
    std::stable_sort(report.findings.begin(), report.findings.end(),
                     [](const ValidationFinding& a, const ValidationFinding& b) {
                         // Compares enumerator values, 0 for error up to 2 for info, so errors
                         // come first.
                         if (a.severity != b.severity) return a.severity < b.severity;
                         if (a.path != b.path) return a.path < b.path;
                         return a.rule_id < b.rule_id;
                     });
    // Warnings alone leave both flags true.
    report.compliant = report.errors == 0;
    report.valid = report.errors == 0;
}

}  // namespace kl::validator
