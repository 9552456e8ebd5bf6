// Readiness of a deploy's components as the end of the run reports it:
// what each spec is probed with, the summary, the record's checkpoints, the
// envelope's masked gate records, the human lines and the error of a run
// that is not ready.
#include <gtest/gtest.h>

#include "deploy/complete/readiness_report.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::observe::GateRecord;
using kl::playbook::v3::Archetype;
using kl::playbook::v3::HealthMode;

// Builds specs, a template and finished gate results by hand, then checks what the readiness
// functions make of them. In the first half, specs, template and dependency records go into
// `readiness_probes`, and each probe is matched to its spec by position. In the second half,
// literal `ComponentReadiness` values go to the functions for the summary, error, checkpoints,
// records and lines. The summary has to be computed before the error, because `readiness_failure`
// takes the summary text as an argument. No container is run.
ContainerSpec report_spec(std::string name, std::map<std::string, std::string> labels) {
    ContainerSpec s;
    s.name = std::move(name);
    s.labels = std::move(labels);
    return s;
}

// Covers three ways a component can relate to the template's healthcheck: `worker` overrides it
// with `skip`, `cron` has none and falls back, and `web` is the primary.
kl::playbook::v3::TemplateV3 shop_template() {
    kl::playbook::v3::TemplateV3 tpl;
    tpl.identity.archetype = Archetype::multi_component_saas;
    kl::playbook::v3::Healthcheck top;
    top.mode = HealthMode::external_http;
    // The blanks around the path are deliberate: the probe of `cron` is expected to carry
    // `/healthz`, which shows that the path is trimmed on its way into the settings.
    top.path = " /healthz ";
    tpl.healthcheck = top;
    kl::playbook::v3::Component worker;
    worker.id = "worker";
    kl::playbook::v3::Healthcheck quiet;
    quiet.mode = HealthMode::skip;
    worker.healthcheck = quiet;
    kl::playbook::v3::Component cron;
    cron.id = "cron";  // no healthcheck of its own
    kl::playbook::v3::Component web;
    web.id = "web";
    web.primary = true;
    tpl.components = std::vector{worker, cron, web};
    return tpl;
}

TEST(ReadinessProbes, EachSpecGetsItsComponentHostsHealthcheckAndOnlyThePrimaryTheDependencies) {
    kl::manifest::DepRecord db;
    db.asset_uid = "maria-1";
    db.db = "shop";
    // The specs differ in their labels: a component without a rule, one with a single host, one
    // with no labels at all, and the primary with two hosts joined by `||`. The primary stands
    // last, so it can't be picked out by being first.
    const std::vector<ContainerSpec> specs{
        report_spec("shop-1-worker", {{"qvr.labels/component", "worker"}}),
        report_spec("shop-1-cron", {{"qvr.labels/component", "cron"},
                             {"traefik.http.routers.cron.rule", "Host(`cron.example`)"}}),
        report_spec("shop-1-sidecar", {}),
        report_spec("shop-1", {{"qvr.labels/component", "web"},
                        {"traefik.http.routers.web.rule", "Host(`shop.example`) || Host(`www.shop.example`)"}}),
    };
    // One probe comes back for each spec, in the same order, so the indexes below follow the list
    // above.
    const auto probes = readiness_probes(specs, shop_template(), {db});
    ASSERT_EQ(probes.size(), 4u);

    EXPECT_EQ(probes[0].component, "worker");
    EXPECT_EQ(probes[0].target.container, "shop-1-worker");
    // An ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(probes[0].target.healthcheck);
    EXPECT_EQ(probes[0].target.healthcheck->mode, HealthMode::skip);
    // The component's healthcheck replaces the template's as a whole: the template's path doesn't
    // leak into a component whose own mode is `skip`.
    EXPECT_FALSE(probes[0].settings.http_path);
    EXPECT_TRUE(probes[0].target.db_deps.empty());

    // A component without a healthcheck falls back to the template's.
    EXPECT_EQ(probes[1].component, "cron");
    // The host is read out of the spec's router rule label, from between the backticks of
    // `Host(...)`.
    EXPECT_EQ(probes[1].target.hosts, std::vector<std::string>{"cron.example"});
    ASSERT_TRUE(probes[1].target.healthcheck);
    EXPECT_EQ(probes[1].target.healthcheck->mode, HealthMode::external_http);
    EXPECT_EQ(probes[1].settings.http_path, "/healthz");
    EXPECT_TRUE(probes[1].target.db_deps.empty());

    // Without a component label there is no key, and without a router rule there are no hosts;
    // neither is an error.
    EXPECT_EQ(probes[2].component, std::nullopt);
    EXPECT_TRUE(probes[2].target.hosts.empty());

    // The primary has no key even with a component label, and alone gets
    // the dependencies.
    EXPECT_EQ(probes[3].component, std::nullopt);
    // Both hosts of the `||` rule are kept, in the order in which the rule names them.
    EXPECT_EQ(probes[3].target.hosts, (std::vector<std::string>{"shop.example", "www.shop.example"}));
    ASSERT_EQ(probes[3].target.db_deps.size(), 1u);
    EXPECT_EQ(probes[3].target.db_deps[0].asset_uid, "maria-1");
    for (const auto& p : probes) EXPECT_EQ(p.target.archetype, Archetype::multi_component_saas);
}

// The fixed "probe" appears in none of the texts expected below: a gate is printed under the name
// of the `GateId` it is paired with. Evidence is empty unless given, and a record then carries an
// empty last field.
GateResult result(GateStatus status, std::string expected, std::string actual, std::string evidence = "") {
    GateResult r = GateResult::make("probe", status, std::move(expected), std::move(actual));
    r.evidence = std::move(evidence);
    return r;
}

// `ready` and `level` are taken as given and not worked out from the gates, so a caller has to
// keep them in line with the gates it passes.
ComponentReadiness component(std::optional<std::string> key, std::vector<std::pair<GateId, GateResult>> gates,
                             bool ready, ReadinessLevel level) {
    ComponentReadiness c;
    c.component = std::move(key);
    c.outcome.gates = std::move(gates);
    c.outcome.ready = ready;
    c.outcome.level = level;
    return c;
}

const auto kRunning = result(GateStatus::ok, "running + stable + !oom", "running, RestartCount=0");
const auto kNoProbe = result(GateStatus::skipped, "n/a for archetype", "mode has no continuous health probe");

TEST(ReadinessReport, SummaryAndErrorFollowTheFirstComponentThatIsNotReady) {
    const auto ready_worker = component("worker", {{GateId::container_running, kRunning}}, true, ReadinessLevel::ready);
    // Holds a failed gate followed by one skipped because of it. The error must name
    // `container_running`, the gate that failed, and not the skipped one.
    const auto dead_worker =
        component("worker",
                  {{GateId::container_running, result(GateStatus::failed, "State.Running == true", "stopped (exit 3)")},
                   {GateId::process_health, result(GateStatus::skipped, "n/a for archetype", "prereq gate failed")}},
                  false, ReadinessLevel::none);
    const auto ready_primary =
        component(std::nullopt, {{GateId::container_running, kRunning}, {GateId::process_health, kNoProbe}}, true,
                  ReadinessLevel::ready);
    // Not ready although no gate failed. This leads to the other form of the error, which gives
    // the level reached instead of a gate.
    const auto starting_primary = component(
        std::nullopt,
        {{GateId::container_running, kRunning},
         {GateId::process_health, result(GateStatus::degraded, "healthy", "still starting")}},
        false, ReadinessLevel::running);
    // The expected text differs from that of `dead_worker`, so an error message shows which
    // component it was taken from.
    const auto crashed_primary = component(
        std::nullopt,
        {{GateId::container_running, result(GateStatus::failed, "State.Running == true (2 samples)",
                                            "exited between samples")}},
        false, ReadinessLevel::none);

    struct Case {
        const char* name;
        std::vector<ComponentReadiness> results;
        std::string summary;
        std::optional<std::string> error;
    };
    // A component with a key is summarised as `key:level`, the primary as the bare level. In the
    // last case the worker gives the summary `worker:running`, while the error names the primary's
    // `container_running` and still quotes `worker:running` at its end.
    const std::vector<Case> cases{
        {"all ready", {ready_worker, ready_primary}, "ready", std::nullopt},
        {"a keyed component failed", {dead_worker, ready_primary}, "worker:none",
         "readiness gate worker:container_running failed: expected `State.Running == true`, got `stopped (exit 3)` "
         "(readiness_summary=worker:none)"},
        {"only degraded", {ready_worker, starting_primary}, "running",
         "deploy not ready: reached readiness `running` (degraded/unverified)"},
        // The summary names the first component not ready, the error the
        // first failed gate, which may sit in a later component.
        {"degraded first, failed later", {component("worker", starting_primary.outcome.gates, false,
                                                    ReadinessLevel::running),
                                          crashed_primary},
         "worker:running",
         "readiness gate container_running failed: expected `State.Running == true (2 samples)`, got `exited between "
         "samples` (readiness_summary=worker:running)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string summary = readiness_summary(c.results);
        EXPECT_EQ(summary, c.summary);
        EXPECT_EQ(readiness_failure(c.results, summary), c.error);
    }
}

// The secret `hunter22` is planted in the evidence of one gate and in the actual text of another,
// so masking is checked in both fields.
TEST(ReadinessReport, CheckpointsRecordsAndLinesCarryTheComponentKeyAndNoSecret) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    const std::vector<ComponentReadiness> results{
        component("worker",
                  {{GateId::container_running, kRunning},
                   {GateId::process_health, result(GateStatus::failed, "aceita conexão", "redis: NÃO aceita conexão",
                                                   "Could not connect with password hunter22")}},
                  false, ReadinessLevel::running),
        component(std::nullopt,
                  {{GateId::container_running, kRunning},
                   {GateId::app_ready, result(GateStatus::degraded, "route 2xx/3xx/401/403",
                                              "responded 418 for token=hunter22")}},
                  false, ReadinessLevel::running),
    };

    // A checkpoint key is `readiness.`, the level of the gate, and then the component key if there
    // is one: `process_health` of `worker` gives `readiness.L2.worker`, while the primary's
    // `app_ready` gives `readiness.L5`.
    const std::vector<std::pair<std::string, std::string>> checkpoints{{"readiness.L1.worker", "ok"},
                                                                       {"readiness.L2.worker", "failed"},
                                                                       {"readiness.L1", "ok"},
                                                                       {"readiness.L5", "degraded"}};
    EXPECT_EQ(readiness_checkpoints(results), checkpoints);

    const auto records = readiness_gate_records(results, {"hunter22", "abc"});
    ASSERT_EQ(records.size(), 4u);
    // The fields are gate, status, expected, actual and evidence. Here the component key goes
    // before the gate name, whereas a checkpoint has it at the end.
    EXPECT_EQ(records[0], (GateRecord{"worker:container_running", "ok", "running + stable + !oom",
                                      "running, RestartCount=0", ""}));
    // Just the secret is replaced by `***`; the words around it and the accented text stay as they
    // are.
    EXPECT_EQ(records[1], (GateRecord{"worker:process_health", "failed", "aceita conexão", "redis: NÃO aceita conexão",
                                      "Could not connect with password ***"}));
    EXPECT_EQ(records[2].gate, "container_running");
    EXPECT_EQ(records[3], (GateRecord{"app_ready", "degraded", "route 2xx/3xx/401/403", "responded 418 for token=***",
                                      ""}));

    // The lines use the checkpoint keys, not the gate names, and leave the evidence out: nothing
    // of `Could not connect` shows up in the worker's failed line.
    EXPECT_EQ(readiness_gate_lines(results, {"hunter22"}),
              "  readiness readiness.L1.worker [ok] running, RestartCount=0 (expected running + stable + !oom)\n"
              "  readiness readiness.L2.worker [failed] redis: NÃO aceita conexão (expected aceita conexão)\n"
              "  readiness readiness.L1 [ok] running, RestartCount=0 (expected running + stable + !oom)\n"
              "  readiness readiness.L5 [degraded] responded 418 for token=*** (expected route 2xx/3xx/401/403)\n");
}

}  // namespace
}  // namespace kl::deploy
