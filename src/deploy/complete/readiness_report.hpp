#pragma once
// Readiness of every container a deploy started, and what it is reported
// as: the checkpoints of the deploy record, the gate records of the terminal
// envelope, the human gate lines, the one-word summary and the error of a
// run that is not ready.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deploy/container_spec.hpp"
#include "deploy/readiness/gates.hpp"
#include "manifest/deploy_record.hpp"
#include "observe/phase_records.hpp"
#include "playbook/v3/template.hpp"

namespace kl::deploy {

// What readiness probes for one container spec. `component` is the spec's
// component key: none for the primary spec (the last one) and for a spec
// without a component label.
struct ComponentProbe {
    std::optional<std::string> component;
    ReadinessTarget target;
    ProbeSettings settings;
};

struct ComponentReadiness {
    std::optional<std::string> component;
    ReadinessOutcome outcome;
};

// One probe per spec, in spec order: the hosts of its routing labels, the
// instance's dependencies for the primary only, the healthcheck of the
// template component its label names (else the template's) and the
// settings that healthcheck gives.
std::vector<ComponentProbe> readiness_probes(const std::vector<ContainerSpec>& specs,
                                             const kl::playbook::v3::TemplateV3& tpl,
                                             const std::vector<kl::manifest::DepRecord>& deps);

using GateEvaluator = std::function<ReadinessOutcome(const ReadinessTarget&, const ProbeSettings&)>;

// Evaluates every probe in order.
std::vector<ComponentReadiness> evaluate_components(const std::vector<ComponentProbe>& probes,
                                                    const GateEvaluator& evaluate);

// "ready" when every component is; otherwise the level of the first
// component that is not, behind "<component>:" for a keyed one.
std::string readiness_summary(const std::vector<ComponentReadiness>& results);

// (checkpoint key, status) per gate, components in order: "readiness.L1",
// or "readiness.L1.<component>" for a keyed component.
std::vector<std::pair<std::string, std::string>> readiness_checkpoints(const std::vector<ComponentReadiness>& results);

// The envelope's gate records, their texts masked with `secrets`.
std::vector<observe::GateRecord> readiness_gate_records(const std::vector<ComponentReadiness>& results,
                                               const std::vector<std::string>& secrets);

// The human lines, one per gate: "  readiness <checkpoint> [<status>]
// <actual> (expected <expected>)", texts masked with `secrets`.
std::string readiness_gate_lines(const std::vector<ComponentReadiness>& results,
                                 const std::vector<std::string>& secrets);

// The error of a run that is not ready: the first failed gate with what it
// expected and got, or, with no failed gate, the level it reached. None when
// every component is ready.
std::optional<std::string> readiness_failure(const std::vector<ComponentReadiness>& results,
                                             const std::string& summary);

}  // namespace kl::deploy
