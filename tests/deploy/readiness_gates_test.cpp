/*
 * Exercises the readiness gates one at a time, as a ladder, and as the verdict on a replaced
 * container. Most cases build a scripted Docker engine, a clock that only sleeping advances, and
 * often a fake curl, then compare a gate's status, expected, actual and evidence texts with
 * literals. Since no real time passes there, the recorded sleeps show how long a gate would have
 * waited and how often it polled. Engine, clock and curl must outlive the gate call, because the
 * environment handed to the gate refers back to them. One test instead uses the system environment
 * over a docker script, to check how the certificate store is found.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/utf8.hpp"
#include "deploy/readiness/gates.hpp"
#include "readiness_fakes.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::playbook::v3::Archetype;
using kl::playbook::v3::Healthcheck;
using kl::playbook::v3::HealthMode;
using kl::test::FakeCurl;
using kl::test::FakeTime;
using kl::test::ScriptedDocker;  // the proxy lookup of the system environment
using std::chrono::milliseconds;

using Container = kl::test::FakeDocker::Container;
using kl::test::FakeDocker;

// With only a status given, the container has exit code 0, no restarts and no out-of-memory kill,
// so a case names just what differs from a steady one. Health, labels, image and mounts stay at
// the fake's defaults; tests that need them set them on the returned value.
Container container(std::string status, std::int32_t exit_code = 0, std::uint32_t restarts = 0, bool oom = false) {
    Container c;
    c.status = std::move(status);
    c.exit_code = exit_code;
    c.restart_count = restarts;
    c.oom_killed = oom;
    return c;
}

// The gates' environment on `docker`, whose container `name` is replaced by
// `next` (none: removed) when the gate sleeps between its two samples: at
// any sleep, or only at a sleep of `only_at`.
kl::deploy::GateEnv swapping_at_sleep(FakeTime& time, FakeDocker& docker, const std::string& name,
                                      std::optional<Container> next,
                                      std::optional<milliseconds> only_at = std::nullopt) {
    // The environment's functions point back to `time`, and the new sleep holds `docker` by
    // reference, so both must outlive the returned environment. The name and the replacement are
    // copied and may be temporaries.
    GateEnv env = time.env(docker);
    // The clock's own sleep is copied out before being overwritten. The replacement calls this
    // copy, so time still advances and the sleep is still recorded; without it the gate's
    // deadlines would never come.
    const auto advance = env.sleep;
    env.sleep = [advance, &docker, name, next, only_at](milliseconds d) {
        advance(d);
        // A sleep of another length has already moved the clock but leaves the container alone.
        // Without `only_at` every sleep swaps, and repeated swaps simply install the same state
        // again.
        if (only_at && d != *only_at) return;
        docker.force_remove(name);
        // With no replacement the container stays removed, which is how a case makes the second
        // inspect find nothing.
        if (next) docker.with_container(name, *next);
    };
    return env;
}

// The container name is fixed, so tests that register their container as `app-1` need not repeat
// it. Healthcheck and database dependencies are left at their defaults, and a test that depends on
// them fills them in afterwards.
ReadinessTarget target(Archetype archetype, std::vector<std::string> hosts = {}) {
    ReadinessTarget t;
    t.container = "app-1";
    t.archetype = archetype;
    t.hosts = std::move(hosts);
    return t;
}

// Evidence defaults to empty and is still compared, so leaving it out asserts that the gate gave
// none.
void expect_result(const GateResult& got, GateStatus status, const std::string& expected, const std::string& actual,
                   const std::string& evidence = "") {
    // Statuses are compared by name, so a failed expectation prints a readable word instead of an
    // enum value.
    EXPECT_EQ(gate_status_name(got.status), gate_status_name(status));
    EXPECT_EQ(got.expected, expected);
    EXPECT_EQ(got.actual, actual);
    EXPECT_EQ(got.evidence, evidence);
}

// Two samples of the container, taken through the run's runtime, 1.5 s
// apart.
TEST(ReadinessGateContainer, TwoSamplesCatchCrashLoopsOomAndExits) {
    // `first` is what the gate sees on its first inspect and `second` what the swap leaves behind
    // for the next one. An empty `first` means the container is never registered at all.
    struct Case {
        const char* name;
        std::optional<Container> first, second;  // none: no such container
        bool inspect_fails;
        GateStatus status;
        std::string expected, actual, evidence;
    };
    // Where the first sample already decides, `second` is empty on purpose: a gate that went on to
    // sample again would find no container and report indeterminate, not the failure expected
    // here. The steady case carries a restart count of 1 in both samples, which shows that only a
    // change in the count fails this gate, not a count above zero.
    const std::vector<Case> cases = {
        {"steady", container("running", 0, 1), container("running", 0, 1), false, GateStatus::ok,
         "running + stable + !oom", "running, RestartCount=1", ""},
        {"crash loop", container("running", 0, 2), container("running", 0, 3), false, GateStatus::failed,
         "RestartCount stable", "crash-loop: RestartCount 2 → 3", ""},
        {"oom at once", container("exited", 137, 0, true), std::nullopt, false, GateStatus::failed,
         "OOMKilled == false", "OOMKilled == true", "container hit its memory limit"},
        {"oom between samples", container("running"), container("exited", 137, 0, true), false, GateStatus::failed,
         "OOMKilled == false", "OOMKilled == true", ""},
        {"stopped", container("exited", 3), std::nullopt, false, GateStatus::failed, "State.Running == true",
         "stopped (exit 3)", ""},
        // Docker reads a container in its restart back-off as running; the
        // count need not move within the window once the back-off is long.
        {"restarting", container("restarting", 1, 4), std::nullopt, false, GateStatus::failed,
         "State.Restarting == false", "restarting, RestartCount=4", ""},
        {"restarting at the second sample", container("running", 0, 5), container("restarting", 1, 5), false,
         GateStatus::failed, "State.Restarting == false (2 samples)", "restarting, RestartCount=5", ""},
        {"exited between samples", container("running"), container("exited"), false, GateStatus::failed,
         "State.Running == true (2 samples)", "exited between samples", ""},
        {"no such container", std::nullopt, std::nullopt, false, GateStatus::indeterminate, "container running",
         "inspect failed / no such container", ""},
        {"gone at the second sample", container("running"), std::nullopt, false, GateStatus::indeterminate,
         "container running", "second inspect failed", ""},
        {"engine refuses", container("running"), std::nullopt, true, GateStatus::indeterminate, "container running",
         "inspect failed / no such container", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDocker docker;
        if (c.first) docker.with_container("app-1", *c.first);
        // The container exists here, yet the inspect itself errors. The gate must answer as for an
        // absent container, indeterminate and not failed, since it learned nothing about the
        // state.
        if (c.inspect_fails) docker.fail("inspect_container", FakeDocker::Fault::error);
        FakeTime time;
        const GateResult r = probe_container_state("app-1", swapping_at_sleep(time, docker, "app-1", c.second));
        EXPECT_EQ(r.probe, "docker.inspect.state");
        expect_result(r, c.status, c.expected, c.actual, c.evidence);
    }
}

// The three blocks cover a failure on the first gate, a short ladder that passes, and a failure on
// the last gate. Together they show how the level follows from the gates passed before the first
// gap.
TEST(ReadinessLadder, AFailedGateSkipsTheRestAndTheLevelStopsAtTheFirstGap) {
    {
        // Restarts between the samples: nothing later runs, level none.
        FakeDocker docker;
        docker.with_container("app-1", container("running", 0, 2));
        FakeCurl curl("printf 200");
        FakeTime time;
        // The count moves from 2 to 3 during the sample window, so the first gate fails. An
        // application's ladder has five gates, which leaves four to be skipped.
        const auto out = evaluate_readiness_gates(target(Archetype::application, {"a.example"}),
                                                  ProbeSettings::defaults(),
                                                  swapping_at_sleep(time, docker, "app-1", container("running", 0, 3)));
        ASSERT_EQ(out.gates.size(), 5u);
        for (std::size_t i = 1; i < 5; ++i) {
            // The whole result is compared: a gate skipped by an earlier failure carries its own
            // gate name as the probe, and its evidence names the failed prerequisite. That
            // evidence tells it apart from a gate skipped because it does not apply.
            EXPECT_EQ(out.gates[i].second,
                      GateResult::make(std::string(gate_name(out.gates[i].first)), GateStatus::skipped,
                                       "n/a for archetype", "prereq gate failed"));
        }
        EXPECT_TRUE(out.any_failed);
        EXPECT_FALSE(out.ready);
        EXPECT_EQ(out.level, ReadinessLevel::none);
        // The fake curl would have answered 200, so an empty log proves the skipped gates sent no
        // request, not merely that their results were overwritten.
        EXPECT_EQ(curl.log(), "");
    }
    {
        // A worker that runs, without health verdict or species: ready.
        FakeDocker docker;
        docker.with_container("app-1", container("running"));
        FakeTime time;
        const auto out =
            evaluate_readiness_gates(target(Archetype::worker), ProbeSettings::defaults(), time.env(docker));
        // A worker's ladder has two gates: container state and process health.
        ASSERT_EQ(out.gates.size(), 2u);
        expect_result(out.gates[1].second, GateStatus::skipped, "n/a for archetype",
                      "sem HEALTHCHECK e sem sonda por species — processo de pé NÃO verificado quanto a aceitar "
                      "conexão");
        // A gate skipped as not applicable leaves no gap, so the worker still reaches the top
        // level although nothing checked whether it accepts connections.
        EXPECT_TRUE(out.ready);
        EXPECT_FALSE(out.any_failed);
        EXPECT_EQ(out.level, ReadinessLevel::ready);
        // The single sleep is the 1.5 s between the two state samples. The health gate must not
        // add a wait when there is no verdict to wait for.
        EXPECT_EQ(time.sleeps, (std::vector<milliseconds>{milliseconds(1500)}));
        EXPECT_TRUE(docker.execs.empty());
    }
    {
        // The proxy's provider check cannot tell: level stays at app health.
        FakeDocker docker;
        Container proxy = container("running");
        // The healthy verdict settles the second gate, so the level can climb past running and the
        // result depends on the provider gate alone.
        proxy.health = "healthy";
        docker.with_container("app-1", proxy);
        docker.exec_answer = [](const std::string&, const std::vector<std::string>&) {
            return kl::docker::ExecOutput{1, "", "Error response from daemon: something else"};
        };
        FakeTime time;
        const auto out = evaluate_readiness_gates(target(Archetype::network_appliance), ProbeSettings::defaults(),
                                                  time.env(docker));
        ASSERT_EQ(out.gates.size(), 3u);
        EXPECT_EQ(out.gates[2].first, GateId::provider_alive);
        EXPECT_EQ(out.gates[2].second.status, GateStatus::failed);  // socket missing
        // The third gate failed, so the level stays at what the second one reached.
        EXPECT_EQ(out.level, ReadinessLevel::app_health);
    }
}

// Covers the wait for a health verdict that never comes. The budget derived from the healthcheck
// is 25 s, the 60 s floor applies instead, and the fake clock lets the whole wait be counted
// without spending it.
TEST(ReadinessGateHealth, StillStartingAtTheDeadlineIsDegradedAndTheLadderGoesOn) {
    FakeDocker docker;
    Container starting = container("running");
    starting.health = "starting";
    docker.with_container("app-1", starting);
    FakeCurl curl("printf 200");
    FakeTime time;
    // A static site has four gates, so there are ingress and certificate steps after health to
    // show that the ladder continues.
    ReadinessTarget t = target(Archetype::static_site, {"a.example"});
    Healthcheck hc;
    hc.mode = HealthMode::docker;
    hc.start_period = "10s";
    hc.interval = "5s";
    hc.retries = 2;  // 5 + 10 + 10 = 25 s, below the 60 s floor
    t.healthcheck = hc;
    ProbeSettings settings = ProbeSettings::defaults();
    const auto out = evaluate_readiness_gates(t, settings, time.env(docker));
    ASSERT_EQ(out.gates.size(), 4u);
    expect_result(out.gates[1].second, GateStatus::degraded, "healthy", "still starting",
                  "start_period esgotado sem veredito do docker");
    // 1.5 s between state samples, then 3 s polls until 60 s have passed.
    EXPECT_EQ(time.sleeps.size(), 1u + 20u);
    EXPECT_EQ(out.gates[2].second.status, GateStatus::ok);  // not skipped: degraded does not stop the ladder
    EXPECT_FALSE(out.ready);
    EXPECT_FALSE(out.any_failed);
    // The degraded health gate is the gap that fixes the level at running, even though the ingress
    // gate after it passed. Degraded thus denies readiness without counting as a failure.
    EXPECT_EQ(out.level, ReadinessLevel::running);

    // The container still reports `starting`, so the skip can only come from the healthcheck's
    // mode.
    t.healthcheck->mode = HealthMode::stable_state;
    expect_result(process_health_gate(t, settings, time.env(docker)), GateStatus::skipped, "n/a for archetype",
                  "mode has no continuous health probe");
}

// Checks the verdicts that need no waiting. A missing container is indeterminate, kept apart from
// an unhealthy one, which is a failure.
TEST(ReadinessGateHealth, TheRuntimeReadsTheHealthStatus) {
    ReadinessTarget t = target(Archetype::worker);
    Healthcheck hc;
    hc.mode = HealthMode::docker;
    t.healthcheck = hc;
    const std::vector<std::tuple<std::string, GateStatus, std::string>> cases = {
        {"healthy", GateStatus::ok, "healthy"},
        {"unhealthy", GateStatus::failed, "unhealthy"},
        {"", GateStatus::indeterminate, "inspect failed"},  // no such container
    };
    for (const auto& [health, status, actual] : cases) {
        SCOPED_TRACE(health);
        FakeDocker engine;
        Container c;
        c.health = health;
        // An empty string in the table means that no container is registered. It does not describe
        // a container without a health check.
        if (!health.empty()) engine.with_container("app-1", c);
        FakeTime time;
        const GateResult r = process_health_gate(t, ProbeSettings::defaults(), time.env(engine));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.actual, actual);
    }
}

// The rule a replaced container is judged by: the wait for its start, no
// restart since its creation, the container gate, then a health check's
// verdict where the container has one; never a species probe (a database
// still starting would read as refusing).
TEST(ReplacementVerdict, StartedNeverRestartedRunningStableAndHealthy) {
    // The judged state holds from the start of the call, through the wait for the start, until the
    // sample window's sleep puts the second state in place.
    struct Case {
        const char* name;
        Container judged;                 // after the wait for the start
        std::optional<Container> second;  // after the sample window
        GateStatus status;
        std::string actual;
        // The count shows where the judgement stopped: 1 is only the wait for the start, 2 adds
        // the 1.5 s sample window, and 2 + 20 adds health polls of 3 s until 60 s have passed.
        std::size_t sleeps;
    };
    auto with_health = [](Container c, std::string health) {
        c.health = std::move(health);
        return c;
    };
    // The species label gives a species probe something to run. The steady case carries it so that
    // the check for exec calls at the end of the loop can catch a probe that should not happen.
    auto labelled = [](Container c) {
        c.labels["kl_species"] = "postgresql";
        return c;
    };
    // The restart count is judged before the sample window, so a steady count of 1 fails here
    // after one sleep, while the container gate alone would accept it. A restarting container
    // whose count is still 0 passes that check and is failed by the container gate's first sample.
    // A restart inside the window is reported as 0 → 1.
    const std::vector<Case> cases = {
        {"steady without a health check", labelled(container("running")), labelled(container("running")),
         GateStatus::ok, "running, RestartCount=0", 2},
        {"healthy", with_health(container("running"), "healthy"), with_health(container("running"), "healthy"),
         GateStatus::ok, "healthy", 2},
        {"unhealthy", with_health(container("running"), "unhealthy"), with_health(container("running"), "unhealthy"),
         GateStatus::failed, "unhealthy", 2},
        {"starting past the budget", with_health(container("running"), "starting"),
         with_health(container("running"), "starting"), GateStatus::degraded, "still starting", 2 + 20},
        // Its command ended a few seconds in and the policy brought it back:
        // steady from here on, it still failed.
        {"restarted before the judgement", container("running", 0, 1), container("running", 0, 1),
         GateStatus::failed, "crash-loop: restarted 1 time(s) since its start", 1},
        {"crash loop in its back-off", container("restarting", 1, 3), std::nullopt, GateStatus::failed,
         "crash-loop: restarted 3 time(s) since its start", 1},
        {"waiting for its first restart", container("restarting", 1, 0), std::nullopt, GateStatus::failed,
         "restarting, RestartCount=0", 1},
        {"restarted within the window", container("running"), container("running", 0, 1), GateStatus::failed,
         "crash-loop: RestartCount 0 → 1", 2},
        {"exited", container("exited", 1), std::nullopt, GateStatus::failed, "stopped (exit 1)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDocker docker;
        docker.with_container("app-1", c.judged);
        FakeTime time;
        GateEnv env = time.env(docker);
        // The window's sleep swaps the container for its later state.
        if (c.second) env = swapping_at_sleep(time, docker, "app-1", c.second, milliseconds(1500));
        const GateResult r = replacement_verdict("app-1", env);
        EXPECT_EQ(gate_status_name(r.status), gate_status_name(c.status));
        EXPECT_EQ(r.actual, c.actual);
        // This must stop the test on a mismatch, because the next line reads the first element and
        // an empty list has none.
        ASSERT_EQ(time.sleeps.size(), c.sleeps);
        EXPECT_EQ(time.sleeps.front(), kl::Waits{}.replacement_start);
        // A search from the right starting at position 0 can match only at the very beginning, so
        // this asserts that no recorded engine call starts with `exec`.
        for (const auto& call : docker.calls()) EXPECT_EQ(call.rfind("exec", 0), std::string::npos) << call;
    }
}

// Without a Docker health check, the `kl_species` label selects a command to run in the container,
// and its output and exit code are classified. What counts is whether the server answered: a
// refused login proves it is serving, even though the client exits non-zero.
TEST(ReadinessGateHealth, SpeciesProbeOutputsDecideWithoutADockerHealthcheck) {
    struct Case {
        const char* species;
        kl::docker::ExecOutput probe_run;
        GateStatus status;
        std::string actual, evidence;
    };
    // The two login refusals arrive on different streams, stdout for postgresql and stderr for
    // mariadb, and both read as serving. The mongodb case shows evidence cut to the first line and
    // trimmed. A failed exit with text the gate does not recognise is indeterminate. The couchdb
    // case has a good answer ready, but no probe exists for that species, so it is never asked
    // for.
    const std::vector<Case> cases{
        {"redis", {0, "PONG\n", ""}, GateStatus::ok, "redis: respondeu", ""},
        // The label is read trimmed, as the inspect's output is.
        {" redis\n", {0, "PONG\n", ""}, GateStatus::ok, "redis: respondeu", ""},
        {"postgresql", {2, "psql: FATAL:  password authentication failed for user \"postgres\"\n", ""},
         GateStatus::ok, "postgresql: servindo (negou auth — respondeu)", ""},
        {"mariadb", {1, "", "ERROR 1045 (28000): Access denied for user 'root'\n"}, GateStatus::ok,
         "mariadb: servindo (negou auth — respondeu)", ""},
        {"mongodb", {1, " MongoNetworkError: connect ECONNREFUSED 127.0.0.1:27017 \nmore\n", ""}, GateStatus::failed,
         "mongodb: NÃO aceita conexão", "MongoNetworkError: connect ECONNREFUSED 127.0.0.1:27017"},
        {"mysql", {1, "", "ERROR 2002: Can't connect to local server\n"}, GateStatus::failed,
         "mysql: NÃO aceita conexão", ""},
        {"redis", {1, "CONNECTION REFUSED\n", ""}, GateStatus::indeterminate, "saída da sonda não classificável", ""},
        {"couchdb", {0, "PONG\n", ""}, GateStatus::skipped,
         "sem HEALTHCHECK e sem sonda por species — processo de pé NÃO verificado quanto a aceitar conexão", ""},
    };
    // The command run inside the container, by species.
    const std::map<std::string, std::string> probe_commands{
        {"postgresql", "psql -U postgres -c 'SELECT 1' 2>&1"},
        {"mysql",
         "if command -v mariadb >/dev/null 2>&1; then mariadb --connect-timeout=3 -e 'SELECT 1' 2>&1; else mysql "
         "--connect-timeout=3 -e 'SELECT 1' 2>&1; fi"},
        {"mariadb",
         "if command -v mariadb >/dev/null 2>&1; then mariadb --connect-timeout=3 -e 'SELECT 1' 2>&1; else mysql "
         "--connect-timeout=3 -e 'SELECT 1' 2>&1; fi"},
        {"mongodb", "mongosh --quiet --eval 'db.runCommand({ping:1})' 2>&1"},
        {"redis", "redis-cli -t 3 PING 2>&1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.species);
        FakeDocker docker;
        Container db = container("running");
        db.labels["kl_species"] = c.species;
        docker.with_container("app-1", db);
        // The answer refers to the current case, which is fine because the engine is rebuilt in
        // each pass and does not outlive it.
        docker.exec_answer = [&](const std::string&, const std::vector<std::string>&) { return c.probe_run; };
        FakeTime time;
        const GateResult r = process_health_gate(target(Archetype::worker), ProbeSettings::defaults(), time.env(docker));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actual, c.actual);
        // The mysql case checks the evidence is the first line of the joined output, which is empty.
        EXPECT_EQ(r.evidence, c.evidence);
        if (c.status != GateStatus::skipped) {
            EXPECT_EQ(r.probe, "species.connect-probe");
            EXPECT_EQ(r.expected, "aceita conexão");
            // Exactly one exec is required, so the probe is not retried, and the test stops here
            // before indexing an empty list.
            ASSERT_EQ(docker.execs.size(), 1u);
            EXPECT_EQ(docker.execs[0].first, "app-1");
            // The label is trimmed in the same way before the lookup. Untrimmed, ` redis` with its
            // newline would not be a key of the command map and `at` would throw.
            const std::string species(kl::trim_unicode_whitespace(c.species));
            EXPECT_EQ(docker.execs[0].second, (std::vector<std::string>{"sh", "-c", probe_commands.at(species)}));
        } else {
            EXPECT_TRUE(docker.execs.empty());
        }
    }
    // With no container registered, the gate cannot read health or label, and the result is
    // indeterminate, not skipped.
    FakeDocker nothing;
    FakeTime time;
    expect_result(process_health_gate(target(Archetype::worker), ProbeSettings::defaults(), time.env(nothing)),
                  GateStatus::indeterminate, "health probe", "inspect failed");
}

// Separates a proxy that does not answer, which proves nothing about the routes, from one that
// answers 404, which proves a host has no router. Every declared host has to be routed for the
// gate to pass.
TEST(ReadinessGateIngress, UnreachableIsIndeterminateAndAnUnroutedHostFails) {
    struct Case {
        const char* curl;
        std::vector<std::string> hosts;
        GateStatus status;
        std::string actual;
    };
    // The last three cases mix hosts. One 404 fails the gate whatever its position, and the code
    // shown is that of the last host probed: with b.example at 404 followed by a.example at 200,
    // the text reads `200 (no router)`. A host that cannot be reached makes the gate indeterminate
    // even when the other is routed.
    const std::vector<Case> cases{
        {"printf 302", {"a.example", "b.example"}, GateStatus::ok, "routed (302)"},
        {"exit 7", {"a.example"}, GateStatus::indeterminate, "Traefik :80 unreachable"},
        {"printf 404", {"a.example"}, GateStatus::failed, "404 (no router)"},
        {"case $HOST in a.*) printf 200;; *) printf 404;; esac", {"a.example", "b.example"}, GateStatus::failed,
         "404 (no router)"},
        {"case $HOST in a.*) printf 200;; *) printf 404;; esac", {"b.example", "a.example"}, GateStatus::failed,
         "200 (no router)"},
        {"case $HOST in a.*) printf 200;; *) exit 7;; esac", {"a.example", "b.example"}, GateStatus::indeterminate,
         "Traefik :80 unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.curl);
        FakeCurl curl(c.curl);
        FakeTime time;
        FakeDocker docker;
        ProbeSettings settings = ProbeSettings::defaults();
        // With polls 3 s apart, 9 s gives four passes and three sleeps, so a bad answer is retried
        // up to and including the deadline.
        settings.ingress_wait_secs = 9;
        const GateResult r = ingress_routing_gate(target(Archetype::application, c.hosts), settings, time.env(docker));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actual, c.actual);
        EXPECT_EQ(r.probe, "http.probe");
        if (c.status != GateStatus::ok) {
            EXPECT_EQ(time.sleeps.size(), 3u);  // passes at 0, 3, 6 and 9 s
        }
    }
    FakeTime time;
    FakeDocker docker;
    // No fake curl is installed here: a target without hosts is skipped before any request is
    // needed.
    expect_result(ingress_routing_gate(target(Archetype::application), ProbeSettings::defaults(), time.env(docker)),
                  GateStatus::skipped, "n/a for archetype", "no public route declared");
}

// Waiting for certificates ends in degraded, not failed, because issuing may still be under way. A
// store that is absent or cannot be parsed is indeterminate instead.
TEST(ReadinessGateCert, PendingHostsDegradeAtTheDeadline) {
    kl::test::TempDir dir;
    const auto store = (dir.path() / "acme.json").string();
    FakeDocker docker;
    const auto hosts = std::vector<std::string>{"a.example", "b.example", "c.example"};
    struct Case {
        const char* store_text;
        GateStatus status;
        std::string expected, actual, evidence;
    };
    // In the first case the three hosts are found across a main name, a list of alternative names
    // and a second certificate. The number 7 among the names and the resolver whose certificates
    // are null must be passed over without spoiling the rest. Pending hosts are listed in the
    // order the target declares them.
    const std::vector<Case> cases{
        {R"({"le":{"Certificates":[{"domain":{"main":"a.example","sans":["b.example",7]}},
                                    {"domain":{"main":"c.example"}}]},"other":{"Certificates":null}})",
         GateStatus::ok, "cert issued (in acme.json)", "3 domain(s) issued", ""},
        {R"({"le":{"Certificates":[{"domain":{"main":"b.example"}}]}})", GateStatus::degraded,
         "cert issued for all domains", R"(pending: ["a.example", "c.example"])", "acme.json has 1 cert(s) so far"},
        {"{}", GateStatus::degraded, "cert issued for all domains",
         R"(pending: ["a.example", "b.example", "c.example"])", "acme.json has 0 cert(s) so far"},
        {"{not json", GateStatus::indeterminate, "cert issued", "acme.json unreadable", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store_text);
        // The same path is rewritten for each case, so after the loop the store holds the
        // malformed text of the last one.
        kl::test::write_text(store, c.store_text);
        FakeTime time;
        ProbeSettings settings = ProbeSettings::defaults();
        settings.cert_wait_secs = 20;
        const GateResult r = cert_issued_gate(target(Archetype::application, hosts), settings, time.env(docker, store));
        expect_result(r, c.status, c.expected, c.actual, c.evidence);
        EXPECT_EQ(r.probe, "acme.state");
        // This includes the malformed store: it is read again until the deadline instead of being
        // given up at the first bad read, which tolerates a file caught in the middle of a write.
        if (c.status != GateStatus::ok) {
            EXPECT_EQ(time.sleeps.size(), 4u);  // reads at 0, 5, 10, 15 and 20 s
        }
    }
    FakeTime time;
    expect_result(cert_issued_gate(target(Archetype::application, hosts), ProbeSettings::defaults(),
                                   time.env(docker, (dir.path() / "missing.json").string())),
                  GateStatus::indeterminate, "cert issued", "acme.json absent (DNS-01 / non-Traefik ingress?)");
    // The store is still malformed at this point, so the skip shows that a target without hosts is
    // settled before the store's content matters.
    expect_result(cert_issued_gate(target(Archetype::application), ProbeSettings::defaults(), time.env(docker, store)),
                  GateStatus::skipped, "n/a for archetype", "no public route → no cert expected");
}

// Covers the lookup that the other certificate tests replace with a fixed path.
TEST(ReadinessGateCert, TheSystemEnvironmentReadsTheStoreOfTheRunningProxy) {
    // The proxy's storage flag names a file inside its container; its bind
    // says where that lies on the host.
    kl::test::TempDir dir;
    kl::test::write_text(dir.path() / "le/acme.json", R"({"le":{"Certificates":[{"domain":{"main":"a.example"}}]}})");
    // The script lists two containers, of which only `edge` runs a traefik image. The inspect
    // answer has three tab-separated fields: the arguments with the storage flag, a null, and the
    // binds. The flag names `/le/acme.json`, and the bind maps the temporary `le` directory to
    // `/le`, so the host path is that directory's `acme.json`.
    ScriptedDocker docker("case \"$1\" in\n"
                          "  ps) printf 'web-1\\tnginx:1\\nedge\\ttraefik:v3\\n';;\n"
                          "  inspect) printf '%s\\t%s\\t%s\\n' '[\"--certificatesresolvers.le.acme.storage=/le/acme.json\"]' "
                          "null '[\"" + (dir.path() / "le").string() + ":/le\"]';;\n"
                          "esac",
                          ScriptedDocker::Resolution::every_name_exists);
    // The runtime speaks the command line: the script above is its docker.
    const auto runtime = kl::docker::open_runtime();
    // The environment is built on the opened runtime, which therefore has to stay alive as long as
    // the environment is used.
    const GateEnv env = GateEnv::system(*runtime);
    EXPECT_EQ(env.locate_acme_store(), (dir.path() / "le/acme.json").string());
    // The host is already in the store, so the gate can pass on what it reads without waiting for
    // the deadline.
    expect_result(cert_issued_gate(target(Archetype::application, {"a.example"}), ProbeSettings::defaults(), env),
                  GateStatus::ok, "cert issued (in acme.json)", "1 domain(s) issued");
}

// An empty `db` makes a dependency with no schema to count. An empty `species` must not keep a
// named database from being counted.
kl::manifest::DepRecord dep(std::string uid, std::optional<std::string> db, std::optional<std::string> species) {
    kl::manifest::DepRecord d;
    d.asset_uid = std::move(uid);
    d.db = std::move(db);
    d.species = std::move(species);
    return d;
}

// The gate joins two findings, the best evidence that the route answers and the table count of
// each named database. A server error or an empty schema fails it, while a count that cannot be
// read only degrades it.
TEST(ReadinessGateApp, RouteCodesAndSchemaDecide) {
    // Database containers: `maria` and `anon` have 12 tables in `shop`,
    // `blank` none in `wp`; `pg` is a PostgreSQL server, whose tables the
    // MySQL-protocol clients cannot count.
    FakeDocker docker;
    for (const auto& [name, image] : std::vector<std::pair<std::string, std::string>>{
             {"maria", "registry.local/mariadb:11"}, {"blank", "registry.local/mysql:8"},
             {"pg", "registry.local/postgres:16"}, {"anon", "registry.local/mariadb:11"}}) {
        Container c = container("running");
        c.image = image;
        docker.with_container(name, c);
    }
    // The database name is the last argument of the count command, so container and database
    // together pick the answer, for example `maria shop` gives 12. Anything else exits with 1,
    // which is how `pg app` becomes a count that cannot be read.
    docker.exec_answer = [](const std::string& name, const std::vector<std::string>& argv) {
        const std::string asked = name + " " + argv.back();
        if (asked == "maria shop" || asked == "anon shop") return kl::docker::ExecOutput{0, "12\n", ""};
        if (asked == "blank wp") return kl::docker::ExecOutput{0, "0\n", ""};
        return kl::docker::ExecOutput{1, "", ""};
    };
    struct Case {
        const char* name;
        const char* path;  // the healthcheck's probe path
        const char* curl;
        std::vector<std::string> hosts;
        std::vector<kl::manifest::DepRecord> deps;
        GateStatus status;
        std::string expected, actual, evidence;
    };
    // A 401 counts as alive because the application answered. When https gives nothing, http is
    // tried, as the 302 case shows. With two hosts the higher code wins, so 502 from the first is
    // not hidden by 200 from the second. A schema known to be empty outweighs one that cannot be
    // read, so `blank` fails the gate although `pg` stays unknown.
    const std::vector<Case> cases{
        {"401 with a filled schema", "/", "printf 401", {"a.example"}, {dep("maria", "shop", "mariadb")}, GateStatus::ok,
         "route 2xx/3xx AND schema present", "ready", ""},
        {"https silent, http 302", "/", "case $URL in https*) exit 35;; *) printf 302;; esac", {"a.example"}, {},
         GateStatus::ok, "route alive (no DB dep)", "302", ""},
        {"5xx", "/health", "printf 503", {"a.example"}, {}, GateStatus::failed, "route /health 2xx/3xx/401/403", "app error 503",
         "5xx — app up but erroring (schema/config?)"},
        {"no answer", "/health", "exit 7", {"a.example"}, {}, GateStatus::indeterminate, "route /health 2xx/3xx/401/403",
         "route unreachable", ""},
        {"other code", "/health", "printf 404", {"a.example"}, {}, GateStatus::degraded, "route /health 2xx/3xx/401/403",
         "responded 404", ""},
        {"largest code of the pass", "/health", "case $HOST in a.*) printf 502;; *) printf 200;; esac", {"a.example", "b.example"},
         {}, GateStatus::failed, "route /health 2xx/3xx/401/403", "app error 502",
         "5xx — app up but erroring (schema/config?)"},
        {"no hosts, empty schema", "/health", "exit 7", {}, {dep("maria", "shop", "mariadb"), dep("blank", "wp", "mysql")},
         GateStatus::failed, "DB schema present (≥1 table)", R"(empty: ["blank:wp"])",
         "volume present but schema not initialised"},
        {"no hosts, no database", "/health", "exit 7", {}, {dep("cache", std::nullopt, "mariadb")}, GateStatus::skipped,
         "n/a for archetype", "no route, no DB to verify", ""},
        // Every dependency that names a database is counted, whatever
        // species its record holds or none.
        {"a PostgreSQL dependency's count cannot be read", "/health", "printf 200", {"a.example"},
         {dep("pg", "app", "postgresql")}, GateStatus::degraded, "route 200 AND schema present",
         "route ok; schema unverifiable", ""},
        {"no hosts, a PostgreSQL dependency beside an empty schema", "/health", "exit 7", {},
         {dep("pg", "app", "postgresql"), dep("blank", "wp", "mysql")}, GateStatus::failed,
         "DB schema present (≥1 table)", R"(empty: ["blank:wp"])", "volume present but schema not initialised"},
        {"species unknown", "/health", "printf 200", {"a.example"}, {dep("anon", "shop", std::nullopt)},
         GateStatus::ok, "route 2xx/3xx AND schema present", "ready", ""},
        {"species recorded as another database's, count read", "/health", "printf 200", {"a.example"},
         {dep("maria", "shop", "postgresql")}, GateStatus::ok, "route 2xx/3xx AND schema present", "ready", ""},
        {"unreadable count", "/health", "printf 200", {"a.example"}, {dep("down", "shop", "mysql")}, GateStatus::degraded,
         "route 200 AND schema present", "route ok; schema unverifiable", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCurl curl(c.curl);
        FakeTime time;
        ProbeSettings settings = ProbeSettings::defaults();
        settings.http_path = c.path;
        // A short wait is enough, since the scripted answers do not change between polls.
        settings.ready_wait_secs = 6;
        ReadinessTarget t = target(Archetype::application, c.hosts);
        t.db_deps = c.deps;
        const GateResult r = app_ready_gate(t, settings, time.env(docker));
        EXPECT_EQ(r.probe, "app.ready");
        if (!c.hosts.empty()) {
            // The request goes to the local proxy while the host travels in a header. The newline
            // ends the logged URL, so the path has to match to its end: a probe of `/health` would
            // not satisfy a case that expects `/`.
            EXPECT_NE(curl.log().find(std::string("https://127.0.0.1:443") + c.path + "\n"), std::string::npos)
                << curl.log();
        }
        expect_result(r, c.status, c.expected, c.actual, c.evidence);
    }
}

// The gate looks for a reachable Docker socket, then for provider errors in the proxy's log, then
// for labelled hosts that the proxy really serves. With no labelled container it still passes, but
// its text says that routing is unproven.
TEST(ReadinessGateProvider, SocketLogsAndLabelledRoutersDecide) {
    // The proxy routes itself too: its own routers are never probed.
    const auto labelled = [](FakeDocker& docker) {
        // This is the only container of the four whose host should be probed, hence the `1/1`
        // expected when it is served.
        Container web = container("running");
        web.labels = {{"traefik.enable", "true"}, {"traefik.http.routers.web.rule", "Host(`web.example`)"}};
        docker.with_container("web-1", web);
        Container off = container("running");
        off.labels = {{"traefik.enable", "false"}, {"traefik.http.routers.off.rule", "Host(`off.example`)"}};
        docker.with_container("off-1", off);
        // Docker's filter traefik.enable=true does not list a blank-padded value.
        Container padded = container("running");
        padded.labels = {{"traefik.enable", " true"}, {"traefik.http.routers.pad.rule", "Host(`pad.example`)"}};
        docker.with_container("pad-1", padded);
        // The name matches the target's container, which is how the gate can tell the proxy's own
        // routers from the others.
        Container proxy = container("running");
        proxy.labels = {{"traefik.enable", "true"}, {"traefik.http.routers.self.rule", "Host(`self.example`)"}};
        docker.with_container("proxy-1", proxy);
    };
    // The result is copied into both nested functions, because the argument is gone by the time
    // the case runs. An exit code of 1 without output reads as a missing socket, unlike the 126
    // refusal below, which leaves the decision to the mounts.
    const auto exec_fails = [](kl::docker::ExecOutput run) {
        return [run](FakeDocker& docker) {
            docker.exec_answer = [run](const std::string&, const std::vector<std::string>&) { return run; };
        };
    };
    // An image without a shell: the engine's refusal of the exec, on the
    // stream it chose.
    const auto mounts = [](std::vector<std::string> destinations, bool refusal_on_stdout = false) {
        return [destinations, refusal_on_stdout](FakeDocker& docker) {
            Container proxy = container("running");
            // The host side gets a `/host` prefix, so a socket mount can be recognised only by its
            // path inside the container.
            for (const auto& d : destinations) proxy.mounts.push_back({"bind", "/host" + d, d, true});
            docker.with_container("proxy-1", proxy);
            docker.exec_answer = [refusal_on_stdout](const std::string&, const std::vector<std::string>&) {
                const std::string refusal = "OCI runtime exec failed: exec: \"sh\": executable file not found";
                // Both forms carry the same text and exit code. A gate that read only stderr would
                // take the refusal on stdout for an answer about the socket.
                return refusal_on_stdout ? kl::docker::ExecOutput{126, refusal, ""}
                                         : kl::docker::ExecOutput{126, "", refusal};
            };
        };
    };
    struct Case {
        const char* name;
        // Runs on a fresh engine for each case, so containers, faults and exec answers do not leak
        // from one case into the next.
        std::function<void(FakeDocker&)> docker;
        const char* curl;
        GateStatus status;
        std::string actual, evidence;
    };
    const std::vector<Case> cases{
        {"provider error in the log, colours stripped",
         [](FakeDocker& docker) {
             Container proxy = container("running");
             // The colour codes surround the words and the line has blanks at both ends, so the
             // expected evidence shows that the codes are stripped and the line trimmed. The clean
             // INFO line before it is left out.
             proxy.logs = "\033[36mINFO\033[0m ok\n  \033[31mERR\033[0m docker: \033[1mProvider connection error\033[0m "
                          "retrying  \n";
             docker.with_container("proxy-1", proxy);
         },
         "printf 200", GateStatus::failed, "provider error", "ERR docker: Provider connection error retrying"},
        {"socket missing", exec_fails({1, "", ""}), "printf 200", GateStatus::failed, "socket ausente ou sem permissão",
         "providers.docker não consegue abrir o socket — nada será descoberto"},
        {"no shell: mounts show the socket", mounts({"/var/run/docker.sock"}), "printf 200", GateStatus::ok,
         "socket ok, log limpo (roteamento não provado: nenhum container rotulado)", ""},
        {"no shell, refusal on stdout: mounts show the socket", mounts({"/var/run/docker.sock"}, true), "printf 200",
         GateStatus::ok, "socket ok, log limpo (roteamento não provado: nenhum container rotulado)", ""},
        {"no shell, refusal on stdout, no socket mount", mounts({"/data"}, true), "printf 200", GateStatus::failed,
         "socket ausente ou sem permissão", "providers.docker não consegue abrir o socket — nada será descoberto"},
        {"no shell and no socket mount", mounts({"/data"}), "printf 200", GateStatus::failed,
         "socket ausente ou sem permissão", "providers.docker não consegue abrir o socket — nada será descoberto"},
        {"labelled router served", labelled, "printf 200", GateStatus::ok, "1/1 host(s) roteado(s)", ""},
        {"labelled router 404", labelled, "printf 404", GateStatus::failed, "404 para 1 host(s) rotulado(s)",
         R"(socket ok e log limpo, mas nenhum router descoberto: ["web.example"])"},
        {"proxy port unreachable", labelled, "exit 7", GateStatus::indeterminate, "Traefik :80 inalcançável", ""},
        {"Docker cannot be asked", [](FakeDocker& docker) { docker.fail("exec_in_container", FakeDocker::Fault::no_answer); },
         "printf 200", GateStatus::indeterminate, "docker exec/inspect falhou", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDocker docker;
        c.docker(docker);
        FakeCurl curl(c.curl);
        FakeTime time;
        ProbeSettings settings = ProbeSettings::defaults();
        // Bounds the retries of the cases where the labelled host answers 404 or the port does not
        // answer, with time passing only on the fake clock.
        settings.ingress_wait_secs = 3;
        ReadinessTarget t = target(Archetype::network_appliance);
        t.container = "proxy-1";
        const GateResult r = provider_alive_gate(t, settings, time.env(docker));
        EXPECT_EQ(r.probe, "traefik.provider.docker");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.actual, c.actual);
        EXPECT_EQ(r.evidence, c.evidence);
        EXPECT_EQ(curl.log().find("self.example"), std::string::npos);  // its own routers are not probed
        EXPECT_EQ(curl.log().find("off.example"), std::string::npos);   // nor those of a disabled container
        EXPECT_EQ(curl.log().find("pad.example"), std::string::npos);   // nor of one enabled with " true"
    }
}

// Hosts come out in the order they appear in the rule. Backticks, double quotes and surrounding
// blanks are removed, while single quotes are kept as part of the name. A wildcard host is dropped
// because it names no single host to request, and a matcher without its closing parenthesis yields
// nothing, though the matchers before it still count.
TEST(ReadinessRuleHosts, HostMatchersInOrder) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"Host(`a.example`)", {"a.example"}},
        {"Host(`a.example`, `b.example`) || Host(\"c.example\")", {"a.example", "b.example", "c.example"}},
        {"Host(`*.example`) || Host(` d.example `)", {"d.example"}},
        {"Host('e.example')", {"'e.example'"}},
        {"Host(`a.example`) && Host(`b.example`", {"a.example"}},
        {"PathPrefix(`/x`)", {}},
    };
    for (const auto& [rule, want] : cases) EXPECT_EQ(extract_rule_hosts(rule), want) << rule;
}

// The recorded name comes from the gate id passed in, not from the result's probe: the same
// `app.ready` result is recorded under `provider_alive` when that id is given. The status is
// stored as text, and without a component key the name has no prefix.
TEST(ReadinessGateRecord, ComponentKeyPrefixesTheGateName) {
    GateResult r = GateResult::make("app.ready", GateStatus::degraded, "e", "a");
    r.evidence = "ev";
    EXPECT_EQ(gate_record(GateId::app_ready, r, std::nullopt),
              (observe::GateRecord{"app_ready", "degraded", "e", "a", "ev"}));
    EXPECT_EQ(gate_record(GateId::provider_alive, r, "worker").gate, "worker:provider_alive");
}

}  // namespace
}  // namespace kl::deploy
