// The readiness gates that read Docker's own view, on real containers of the
// private engine: a health command's verdict awaited while it is starting, and
// the tables of the database dependencies counted in their own containers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deploy/readiness/gates.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::test::docker_cmd;

TEST(ReadinessEngine, WaitsForTheHealthVerdictOfARealContainer) {
    kl::test::docker_host();
    kl::test::EngineLitter litter;
    const std::string healthy = litter.container("ready-healthy");
    const std::string sick = litter.container("ready-sick");
    // Healthy only once the file exists, two seconds after the start.
    auto run = docker_cmd({"run", "-d", "--name", healthy, "--health-cmd", "test -f /tmp/up", "--health-interval",
                           "1s", "--health-retries", "30", kl::test::test_image(), "sh", "-c",
                           "sleep 2; touch /tmp/up; trap 'exit 0' TERM; while :; do sleep 1; done"});
    ASSERT_TRUE(run.success()) << run.err;
    run = docker_cmd({"run", "-d", "--name", sick, "--health-cmd", "false", "--health-interval", "1s",
                      "--health-retries", "1", kl::test::test_image(), "sh", "-c",
                      "trap 'exit 0' TERM; while :; do sleep 1; done"});
    ASSERT_TRUE(run.success()) << run.err;

    ProbeSettings settings = ProbeSettings::defaults();
    settings.health_wait_floor_secs = 60;

    // The Engine API's runtime chooses its back-end before the test names a
    // docker program of its own (a named one means the command line).
    const auto runtime = kl::docker::open_runtime();
    ASSERT_EQ(runtime->backend(), kl::docker::Backend::engine_api);

    // The command line first: a docker of the test's own reaches the engine
    // while the runtime's socket is one that does not exist.
    kl::test::TempDir bin;
    kl::test::CommandLineRuntime cli(kl::test::engine_docker(bin.path()));
    GateEnv env = GateEnv::system(*cli);
    env.waits = kl::test::short_waits();

    ReadinessTarget target;
    target.container = healthy;
    target.archetype = kl::playbook::v3::Archetype::worker;
    const auto start = std::chrono::steady_clock::now();
    const auto out = evaluate_readiness_gates(target, settings, env);
    ASSERT_EQ(out.gates.size(), 2u);
    EXPECT_EQ(out.gates[0].second.status, GateStatus::ok) << out.gates[0].second.actual;
    EXPECT_EQ(out.gates[0].second.actual, "running, RestartCount=0");
    EXPECT_EQ(out.gates[1].second, GateResult::make("docker.inspect.health", GateStatus::ok, "healthy", "healthy"));
    EXPECT_TRUE(out.ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // Through the Engine API: the same verdicts.
    GateEnv engine_env = GateEnv::system(*runtime);
    engine_env.waits = kl::test::short_waits();
    const auto by_api = evaluate_readiness_gates(target, settings, engine_env);
    EXPECT_EQ(by_api.gates, out.gates);
    const std::vector<const GateEnv*> both = {&env, &engine_env};

    // A probe whose sample the engine did not give within the program's
    // limit for a question (on a busy machine) has no verdict yet and is
    // asked again; the verdict it then reaches is the one checked.
    const auto verdict = [](const std::function<GateResult()>& probe) {
        GateResult r;
        EXPECT_TRUE(kl::test::wait_until([&] {
            r = probe();
            return r.status != GateStatus::indeterminate;
        })) << r.actual;
        return r;
    };

    target.container = sick;
    for (const GateEnv* e : both)
        EXPECT_EQ(verdict([&] { return process_health_gate(target, settings, *e); }),
                  GateResult::make("docker.inspect.health", GateStatus::failed, "healthy", "unhealthy"));

    const std::string exited = litter.container("ready-exited");
    ASSERT_TRUE(docker_cmd({"run", "--name", exited, kl::test::test_image(), "sh", "-c", "exit 3"}).exit_code == 3);
    for (const GateEnv* e : both)
        EXPECT_EQ(verdict([&] { return probe_container_state(exited, *e); }),
                  GateResult::make("docker.inspect.state", GateStatus::failed, "State.Running == true",
                                   "stopped (exit 3)"));

    // A command that exits at once under unless-stopped: five restarts in,
    // the engine waits over three seconds before the next, longer than the
    // sample window, and Docker reads the container as running meanwhile.
    const std::string looping = litter.container("ready-looping");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", looping, "--restart", "unless-stopped", kl::test::test_image(),
                            "true"})
                    .success());
    ASSERT_TRUE(kl::test::wait_until([&] {
        return std::atoi(kl::test::docker_inspect(looping, "{{.RestartCount}}").c_str()) >= 5;
    }));
    for (const GateEnv* e : both) {
        const GateResult r = verdict([&] { return probe_container_state(looping, *e); });
        EXPECT_EQ(r.status, GateStatus::failed) << r.actual;
        EXPECT_TRUE(r.actual.rfind("restarting, RestartCount=", 0) == 0 || r.actual.rfind("crash-loop", 0) == 0)
            << r.actual;
    }

    target.container = kl::test::unique_name("never-created");
    for (const GateEnv* e : both)
        EXPECT_EQ(probe_container_state(target.container, *e).actual,
                  "inspect failed / no such container");
}

// The application gate counts the tables of every dependency that names a
// database, whatever species its record holds or none, in the provider's own
// container, on both back-ends.
TEST(ReadinessEngine, AppGateCountsTheTablesOfEveryDependencyNamingADatabase) {
    kl::test::docker_host();
    kl::test::EngineLitter litter;
    // A `mariadb` that logs the database it was asked about: "full" has 12
    // tables, "shop" none, every other one fails.
    kl::test::TempDir dir;
    const auto script = dir.path() / "mariadb";
    kl::test::write_executable(script, "#!/bin/sh\necho \"$KL_DB\" >> /tmp/calls\n"
                                       "[ \"$KL_DB\" = full ] && { echo 12; exit 0; }\n"
                                       "[ \"$KL_DB\" = shop ] && { echo 0; exit 0; }\nexit 1\n");
    const std::string db = kl::test::run_with_mariadb(litter, "ready-db", script, "/tmp/calls");

    const auto dep = [&](std::optional<std::string> name, std::optional<std::string> species) {
        kl::manifest::DepRecord d;
        d.need = "main";
        d.asset_uid = db;
        d.db = std::move(name);
        d.species = std::move(species);
        return d;
    };
    struct Case {
        const char* name;
        std::vector<kl::manifest::DepRecord> deps;
        GateResult want;
    };
    const auto with_evidence = [](GateResult r, std::string evidence) {
        r.evidence = std::move(evidence);
        return r;
    };
    const std::vector<Case> cases{
        {"a filled schema recorded under another species", {dep("full", "postgresql")},
         GateResult::make("app.ready", GateStatus::ok, "route 2xx/3xx AND schema present", "ready")},
        {"one count unreadable", {dep("full", "mariadb"), dep("orders", "postgresql")},
         GateResult::make("app.ready", GateStatus::degraded, "route 200 AND schema present",
                          "route ok; schema unverifiable")},
        {"an empty schema, whatever the species", {dep("full", std::nullopt), dep("shop", "postgresql")},
         with_evidence(GateResult::make("app.ready", GateStatus::failed, "DB schema present (≥1 table)",
                                        "empty: [\"" + db + ":shop\"]"),
                       "volume present but schema not initialised")},
        {"no database named", {dep(std::nullopt, "mariadb")},
         GateResult::make("app.ready", GateStatus::skipped, "n/a for archetype", "no route, no DB to verify")},
    };

    for (const auto backend : {kl::docker::Backend::engine_api, kl::docker::Backend::command_line}) {
        SCOPED_TRACE(backend == kl::docker::Backend::engine_api ? "Engine API" : "command line");
        kl::test::BackendRuntime docker(backend);
        GateEnv env = GateEnv::system(*docker);
        env.waits = kl::test::short_waits();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ReadinessTarget target;
            target.container = "app-1";
            target.archetype = kl::playbook::v3::Archetype::application;
            target.db_deps = c.deps;
            EXPECT_EQ(app_ready_gate(target, ProbeSettings::defaults(), env), c.want);
        }
    }
    // The provider recorded as PostgreSQL was asked too; a failed count is
    // asked of `mariadb` once more after `mysql`, which this image lacks.
    const std::string calls = docker_cmd({"exec", db, "cat", "/tmp/calls"}).out;
    const std::string one_pass = "full\nfull\norders\norders\nfull\nshop\n";
    EXPECT_EQ(calls, one_pass + one_pass);
}

}  // namespace
}  // namespace kl::deploy
