#pragma once
// The drift report: per instance, one result per compared dimension and a
// verdict, then the counts of the verdicts. Written as bare JSON or YAML (no
// envelope) in the declared order of these records, or as human text.

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/deploy_record.hpp"
#include "output/format.hpp"
#include "records/record_fwd.hpp"

namespace kl::drift {

enum class DriftStatus { ok, drift, skip, indeterminate };
KL_DECLARE_ENUM(DriftStatus);

struct DriftDimension {
    std::string dimension;  // "container", "image", "template", "cert", "schema"
    DriftStatus status = DriftStatus::ok;
    std::string code;
    std::string expected;
    std::string actual;
    std::string detail;  // left out of the documents when empty

    // A result with an empty detail.
    static DriftDimension make(std::string dimension, DriftStatus status, std::string code, std::string expected,
                               std::string actual);
};
KL_DECLARE_RECORD(DriftDimension);

enum class DriftSummary { clean, drifted, indeterminate };
KL_DECLARE_ENUM(DriftSummary);

struct InstanceDriftReport {
    std::string instance_uid;
    std::string species;
    kl::manifest::DeployState state = kl::manifest::DeployState::PENDING;
    std::string checked_at;  // RFC 3339, whole seconds, "Z"
    std::vector<DriftDimension> dimensions;
    DriftSummary summary = DriftSummary::clean;
};
KL_DECLARE_RECORD(InstanceDriftReport);

struct DriftReport {
    std::vector<InstanceDriftReport> instances;
    std::uint64_t clean = 0;
    std::uint64_t drifted = 0;
    std::uint64_t indeterminate = 0;
};
KL_DECLARE_RECORD(DriftReport);

// drifted when a dimension drifted; else indeterminate when one is; else
// clean (a skip counts as clean).
DriftSummary summarize(const std::vector<DriftDimension>& dimensions);

// The report with its counts taken from the instances' verdicts.
DriftReport count_verdicts(std::vector<InstanceDriftReport> instances);

// The report as printed: pretty JSON (two-space indentation) or YAML, each
// followed by a newline, or the human text with its closing counts line.
std::string render_drift_report(const DriftReport& report, kl::output::OutputFormat format);

}  // namespace kl::drift
