/*
 * Carries readiness from container specs to report texts. readiness_probes builds one probe per
 * spec, evaluate_components runs each through the caller's evaluator, and the remaining functions
 * only read the resulting list, each giving it another form. Component order is kept from the
 * specs to the results, and the summary and the failure text depend on it because they pick the
 * first match. A result without a component key is reported under the bare gate or level name.
 */
#include "deploy/complete/readiness_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "deploy/context/self_namespace.hpp"
#include "deploy/reporter.hpp"
#include "output/style.hpp"

namespace kl::deploy {

using observe::GateRecord;

namespace {

constexpr const char* kComponentLabel = "qvr.labels/component";

std::optional<std::string> component_label(const ContainerSpec& spec) {
    auto it = spec.labels.find(kComponentLabel);
    if (it == spec.labels.end()) return std::nullopt;
    return it->second;
}

// A component that matches the label but has no healthcheck of its own does not end the search
// with nothing: the template's is used. The pointer refers into `tpl`, so it is valid only as long
// as `tpl` is; null means that neither has one.
const kl::playbook::v3::Healthcheck* spec_healthcheck(const ContainerSpec& spec,
                                                      const kl::playbook::v3::TemplateV3& tpl) {
    if (const auto label = component_label(spec); label && tpl.components) {
        for (const auto& c : *tpl.components)
            if (c.id == *label && c.healthcheck) return &*c.healthcheck;
    }
    return tpl.healthcheck ? &*tpl.healthcheck : nullptr;
}

std::string checkpoint_key(GateId gate, const std::optional<std::string>& component) {
    return component ? fmt::format("{}.{}", gate_checkpoint(gate), *component) : std::string(gate_checkpoint(gate));
}

}  // namespace

std::vector<ComponentProbe> readiness_probes(const std::vector<ContainerSpec>& specs,
                                             const kl::playbook::v3::TemplateV3& tpl,
                                             const std::vector<kl::manifest::DepRecord>& deps) {
    std::vector<ComponentProbe> probes;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& spec = specs[i];
        // The primary is the last spec: of three, index 2 (2 + 1 == 3). An empty list gives no
        // probes.
        const bool primary = i + 1 == specs.size();
        const auto* healthcheck = spec_healthcheck(spec, tpl);
        ComponentProbe probe;
        // The primary stays without a key even when it carries a component label, yet that label
        // has already chosen its healthcheck above.
        probe.component = primary ? std::nullopt : component_label(spec);
        probe.target.container = spec.name;
        probe.target.hosts = route_hosts_from_labels(spec.labels);
        if (primary) probe.target.db_deps = deps;
        if (healthcheck) probe.target.healthcheck = *healthcheck;
        probe.target.archetype = tpl.identity.archetype;
        // The settings come from the same healthcheck as the target, and the pointer passed is
        // null when there is none.
        probe.settings = readiness_probe_settings(healthcheck);
        probes.push_back(std::move(probe));
    }
    return probes;
}

std::vector<ComponentReadiness> evaluate_components(const std::vector<ComponentProbe>& probes,
                                                    const GateEvaluator& evaluate) {
    std::vector<ComponentReadiness> results;
    // A component that is not ready does not stop the loop, so later ones still get a result to
    // report.
    for (const auto& probe : probes) results.push_back({probe.component, evaluate(probe.target, probe.settings)});
    return results;
}

std::string readiness_summary(const std::vector<ComponentReadiness>& results) {
    // Later components that are not ready do not show. With `worker` and then the primary both
    // short of ready, the text is "worker:<level>"; with only the primary short, it is the bare
    // level. An empty list counts as ready.
    auto first = std::find_if(results.begin(), results.end(), [](const auto& r) { return !r.outcome.ready; });
    if (first == results.end()) return "ready";
    const auto level = readiness_level_name(first->outcome.level);
    return first->component ? fmt::format("{}:{}", *first->component, level) : std::string(level);
}

std::vector<std::pair<std::string, std::string>> readiness_checkpoints(const std::vector<ComponentReadiness>& results) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : results)
        for (const auto& [gate, result] : r.outcome.gates)
            out.emplace_back(checkpoint_key(gate, r.component), std::string(gate_status_name(result.status)));
    return out;
}

std::vector<GateRecord> readiness_gate_records(const std::vector<ComponentReadiness>& results,
                                               const std::vector<std::string>& secrets) {
    std::vector<GateRecord> out;
    for (const auto& r : results)
        for (const auto& [gate, result] : r.outcome.gates) {
            GateRecord record = gate_record(gate, result, r.component);
            // Masking is done on the finished record, so it also covers the evidence, which the
            // human lines do not print.
            record.expected = redact_secrets(record.expected, secrets);
            record.actual = redact_secrets(record.actual, secrets);
            record.evidence = redact_secrets(record.evidence, secrets);
            out.push_back(std::move(record));
        }
    return out;
}

std::string readiness_gate_lines(const std::vector<ComponentReadiness>& results,
                                 const std::vector<std::string>& secrets) {
    std::string out;
    for (const auto& r : results)
        for (const auto& [gate, result] : r.outcome.gates)
            out += fmt::format("  {} {}{} [{}] {} (expected {})\n", kl::style::dimmed("readiness"),
                               gate_checkpoint(gate), r.component ? "." + *r.component : std::string(),
                               gate_status_name(result.status), redact_secrets(result.actual, secrets),
                               redact_secrets(result.expected, secrets));
    return out;
}

std::optional<std::string> readiness_failure(const std::vector<ComponentReadiness>& results,
                                             const std::string& summary) {
    // True for an empty list as well, which therefore gives no error, in line with the summary's
    // "ready".
    if (std::all_of(results.begin(), results.end(), [](const auto& r) { return r.outcome.ready; }))
        return std::nullopt;
    // The search covers every component, not just the one the summary names. If `worker` is not
    // ready without a failed gate and the primary has a failed one, the text names the primary's
    // gate while readiness_summary still names `worker`.
    for (const auto& r : results)
        for (const auto& [gate, result] : r.outcome.gates)
            if (result.status == GateStatus::failed)
                return fmt::format("readiness gate {}{} failed: expected `{}`, got `{}` (readiness_summary={})",
                                   r.component ? *r.component + ":" : std::string(), gate_name(gate),
                                   result.expected, result.actual, summary);
    // Reached when some component is not ready although no gate has the status `failed`; the
    // summary is then all there is to tell.
    return fmt::format("deploy not ready: reached readiness `{}` (degraded/unverified)", summary);
}

}  // namespace kl::deploy
