/*
 * Runs one parsed template through the contract's universal rules, its archetype's rules, the
 * semantic gates and the build checks, and returns a single report. The contract rules look at the
 * template's JSON form, while the gates and build checks read the typed one. Each group's findings
 * pass through append_located, which places them in the text before they join the report. Counting
 * and sorting come last, because the verdict depends on the complete list.
 */
#include "playbook/v3/validator/core.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/build_source.hpp"
#include "playbook/v3/validator/rules.hpp"
#include "playbook/v3/validator/semantic_gates.hpp"
#include "playbook/v3/validator/source_map.hpp"
#include "records/record.hpp"

namespace kl::validator {

namespace {

// Takes the list by value so that callers can move theirs in. `map` may be null and is handed on
// as it is.
void append_located(ValidationReport& report, std::vector<ValidationFinding> found, const SourceMap* map) {
    for (auto& f : found) report.findings.push_back(locate_finding(std::move(f), map));
}

// A locally built image under a tag that does not name a version means a
// different image every build.
bool moving_tag(const std::string& ref) {
    // `app` and `app:latest` count as moving, `app:0.25.0` does not.
    return ref.ends_with(":latest") || ref.find(':') == std::string::npos;
}

std::vector<ValidationFinding> build_checks(const playbook::v3::TemplateV3& t) {
    std::vector<ValidationFinding> found;
    // Without a `build` block a moving tag is not reported here, since the image is not built from
    // this template.
    if (!t.build) return found;
    // A bad source does not end the checks; the same template can also get the tag warning below.
    if (auto problem = check_build_source(*t.build)) {
        ValidationFinding f;
        f.rule_id = "build.invalido";
        f.message = describe(*problem);
        f.path = "build";
        f.severity = Severity::error;
        f.suggested_fix = "declare exatamente uma origem: `context:` (caminho no host) ou `git: {repo, ref}`";
        found.push_back(std::move(f));
    }
    std::string ref;
    try {
        ref = resolve_image_ref(t.image, std::nullopt);
    } catch (const kl::Error&) {
        return found;  // an image that does not resolve has no tag to judge
    }
    if (moving_tag(ref)) {
        ValidationFinding f;
        f.rule_id = "build.tag_movel";
        f.message = fmt::format(
            "`image: {}` não fixa versão e o template constrói a imagem localmente — a mesma tag passa a significar "
            "código diferente a cada build",
            ref);
        f.path = "image";
        f.severity = Severity::warn;
        f.suggested_fix = "fixe uma tag com versão (ex.: `:0.25.0`)";
        found.push_back(std::move(f));
    }
    return found;
}

}  // namespace

ValidationReport validate_template(const playbook::v3::TemplateV3& t, const ContractIr& contract,
                                   const SourceMap* map) {
    ValidationReport report;
    report.contract_file_version = contract.contract_file_version;
    report.spec_target = contract.spec_target;
    report.content_sha256 = contract.content_sha256;

    nlohmann::json value;
    try {
        // Serialized before anything else because the rules need this value. On failure the report
        // holds this one finding, and the gates and build checks are skipped too.
        value = playbook::v3::to_json_value(t);
    } catch (const kl::Error& e) {
        report.archetype = "<unknown>";
        ValidationFinding f;
        f.rule_id = "validator.internal.serialize_failed";
        f.message = "could not serialize template: " + e.message();
        f.path = "$";
        f.severity = Severity::error;
        report.findings.push_back(std::move(f));
        // Needed on this early return as well, or the report would show zero errors beside its
        // error finding.
        sort_and_count_findings(report);
        return report;
    }
    report.archetype = std::string(records::enum_name(t.identity.archetype));

    std::vector<ValidationFinding> found;
    for (const auto& rule : contract.universal_rules) apply_rule(value, rule, "universal", found);
    append_located(report, std::move(found), map);

    // The list was moved from above; clear() brings it back to a known empty state before reuse.
    found.clear();
    if (auto entry = contract.archetypes.find(report.archetype); entry != contract.archetypes.end()) {
        const std::string prefix = "archetype." + report.archetype;
        for (const auto& rule : entry->second.required_blocks) apply_rule(value, rule, prefix, found);
        for (const auto& rule : entry->second.prohibited) apply_rule(value, rule, prefix, found);
    } else {
        // An archetype the contract lacks costs only the archetype rules: the universal ones have
        // already run, and the gates and build checks still follow.
        ValidationFinding f;
        f.rule_id = "validator.archetype.unknown";
        f.message = fmt::format("archetype `{}` not present in contract IR — archetype rules cannot be applied",
                                report.archetype);
        f.path = "identity.archetype";
        f.severity = Severity::error;
        found.push_back(std::move(f));
    }
    append_located(report, std::move(found), map);

    auto gates = run_semantic_gates(t);
    // Must run before the gates are moved into the report. Warnings from rules or from
    // build_checks, such as `build.tag_movel`, do not set this flag.
    for (const auto& f : gates) report.gate_warnings = report.gate_warnings || f.severity == Severity::warn;
    append_located(report, std::move(gates), map);

    append_located(report, build_checks(t), map);
    sort_and_count_findings(report);
    return report;
}

ValidationReport validate_template_text(const playbook::v3::TemplateV3& t, const ContractIr& contract,
                                        std::string_view text) {
    const SourceMap map = build_source_map(text);
    return validate_template(t, contract, &map);
}

}  // namespace kl::validator
