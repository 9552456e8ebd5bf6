#pragma once
// What every check of template validation reports, the report the findings
// are gathered into, and the one order in which they are sorted and counted.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "playbook/v3/validator/contract.hpp"
#include "records/record_fwd.hpp"

namespace kl::validator {

// Line and column in the template text, both counted from 1.
struct FindingLocation {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    friend bool operator==(const FindingLocation&, const FindingLocation&) = default;
};

// One element of a finding's parsed path: a key or an index.
using PathSegment = std::variant<std::string, std::uint64_t>;

struct ValidationFinding {
    std::string rule_id;  // "build.tag_movel", or a contract rule's prefix, ".", and path
    std::string message;
    std::string path;  // dotted, as the check wrote it ("secrets[].persist", "$")
    std::vector<PathSegment> segments;  // filled by locate_finding
    std::optional<FindingLocation> location;
    std::optional<std::string> suggested_fix;
    Severity severity = Severity::error;

    friend bool operator==(const ValidationFinding&, const ValidationFinding&) = default;
};

struct ValidationReport {
    std::string contract_file_version;
    std::string spec_target;
    std::string archetype;  // "<unknown>" when the template cannot be serialized
    std::string content_sha256;
    std::vector<ValidationFinding> findings;
    std::uint32_t errors = 0;
    std::uint32_t warnings = 0;
    std::uint32_t info = 0;
    bool compliant = false;
    bool valid = false;
    bool gate_warnings = false;
};

// Recounts the findings by severity, sorts them stably by severity (error,
// warn, info), then path, then rule id (both byte by byte), and sets
// `compliant` and `valid` to "no error". Findings equal in all three keep
// the order in which they were appended.
void sort_and_count_findings(ValidationReport& report);

// The form of a finding in the `v3.validate` envelope: an absent rule id is
// written as null, an absent line or column is left out.
struct FindingData {
    std::string path;
    std::string message;
    std::optional<std::string> rule_id;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;
};
KL_DECLARE_RECORD(FindingData);

}  // namespace kl::validator
