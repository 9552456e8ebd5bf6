#pragma once
// Whether a started component really serves: a ladder of gates chosen by the
// template's archetype (the container runs and stays up, the process answers,
// the proxy routes its hosts, certificates are issued, the application
// answers with its schema in place, and for a proxy instance its container
// provider works). Every probe failure becomes a verdict; nothing throws.
// Time and sleep are injected so the waits can be driven by tests.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/waits.hpp"
#include "deploy/readiness/probes.hpp"
#include "manifest/deploy_record.hpp"
#include "observe/phase_records.hpp"
#include "playbook/v3/health.hpp"
#include "playbook/v3/template.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::deploy {

enum class GateId { container_running, process_health, ingress_routing, cert_issued, app_ready, provider_alive };
enum class ReadinessLevel { none, running, app_health, ingress, cert, ready };
enum class GateStatus { ok, failed, skipped, degraded, indeterminate };

std::string_view gate_name(GateId gate);
// The checkpoint key the deploy record keeps the gate's verdict under.
std::string_view gate_checkpoint(GateId gate);
ReadinessLevel gate_level(GateId gate);
std::string_view readiness_level_name(ReadinessLevel level);
std::string_view gate_status_name(GateStatus status);
bool gate_passed(GateStatus status);

struct GateResult {
    std::string probe;
    std::string expected;
    std::string actual;
    std::string evidence;
    GateStatus status = GateStatus::ok;

    static GateResult make(std::string probe, GateStatus status, std::string expected, std::string actual);
    bool operator==(const GateResult&) const = default;
};

struct ReadinessTarget {
    std::string container;
    std::vector<std::string> hosts;
    std::vector<kl::manifest::DepRecord> db_deps;  // the primary component's only
    std::optional<kl::playbook::v3::Healthcheck> healthcheck;
    kl::playbook::v3::Archetype archetype = kl::playbook::v3::Archetype::application;
};

struct ReadinessOutcome {
    std::vector<std::pair<GateId, GateResult>> gates;
    bool ready = false;
    bool any_failed = false;
    ReadinessLevel level = ReadinessLevel::none;
};

// What the gates wait with, and where the proxy keeps its certificate store.
struct GateEnv {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The host path of the proxy's certificate store.
    std::function<std::string()> locate_acme_store;
    // The run's Docker runtime: every look at a container (its state
    // samples, health, labels, mounts, log, the commands run inside it) goes
    // through it, each within its time limit. Always set.
    kl::docker::Runtime* docker = nullptr;
    // The pauses between the looks: the run's own.
    kl::Waits waits;

    // The steady clock, a real sleep, the store of the running proxy
    // (locate_traefik_acme, asked of `docker`) and `docker`.
    static GateEnv system(kl::docker::Runtime& docker);
};

const std::vector<GateId>& archetype_gates(kl::playbook::v3::Archetype archetype);

ReadinessOutcome evaluate_readiness_gates(const ReadinessTarget& target, const ProbeSettings& settings,
                                          const GateEnv& env);

GateResult probe_container_state(const std::string& container, const GateEnv& env);
// Docker's health verdict on a container that has a health check: healthy,
// unhealthy, or still starting once the wait budget of `healthcheck` (the
// floor of `settings` without one) has run out, read every
// `env.waits.health_poll`; none when the container has no health check.
std::optional<GateResult> docker_health_verdict(const std::string& container,
                                                const kl::playbook::v3::Healthcheck* healthcheck,
                                                const ProbeSettings& settings, const GateEnv& env);
// Whether a container that has just taken another one's place holds: after
// `env.waits.replacement_start` (a command that fails a few seconds in has
// failed by then), not restarted since its creation (a restart means its
// command ended), then the deploy's own rule: the container_running gate
// (running, not restarting, its restart count unchanged across the sample
// window, not killed for memory), then Docker's health verdict where it has
// a health check. `ok` when it holds; otherwise the verdict that
// stopped it. For the commands that replace a container outside the
// pipeline, which keep the previous container until it holds.
GateResult replacement_verdict(const std::string& container, const GateEnv& env);
GateResult process_health_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env);
GateResult ingress_routing_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env);
GateResult cert_issued_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env);
GateResult app_ready_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env);
GateResult provider_alive_gate(const ReadinessTarget& target, const ProbeSettings& settings, const GateEnv& env);

// The host names of a router rule's Host(...) matchers, in order; names
// holding "*" are left out.
std::vector<std::string> extract_rule_hosts(std::string_view rule);

// What the gates read from docker's and the proxy's output.
// The domain names (main and alternative) of every certificate of every
// resolver of a certificate store's text; none when it is not JSON.
std::optional<std::set<std::string>> acme_store_domains(std::string_view text);
// The first line of a proxy's log naming docker with a provider error,
// without colour codes and surrounding white space.
std::optional<std::string> provider_error_in_log(std::string_view log);

// The record of one gate; `component` is the component key of a component
// other than the primary one.
observe::GateRecord gate_record(GateId gate, const GateResult& result, const std::optional<std::string>& component);

}  // namespace kl::deploy
