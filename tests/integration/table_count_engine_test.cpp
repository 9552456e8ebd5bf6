// The table count of a database, asked in a real container of the private
// engine on both back-ends: the name reaches the database client's query
// without its single quotes and exactly as it was otherwise, never as shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/readiness/gates.hpp"
#include "deploy/readiness/probes.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::test::docker_cmd;

std::string query_for(const std::string& name) {
    return "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" + name + "'";
}

TEST(TableCountEngine, TheNameIsAskedWithoutQuotesAndNeverReadAsShell) {
    kl::test::docker_host();
    kl::test::EngineLitter litter;
    // A `mariadb` that logs the query it was given (the argument after
    // --connect-timeout=5 -uroot -N -B -e) and answers by the database it
    // names; every other one fails.
    kl::test::TempDir dir;
    const auto script = dir.path() / "mariadb";
    kl::test::write_executable(script, "#!/bin/sh\n"
                                       "printf '%s\\n' \"$6\" >> /tmp/queries\n"
                                       "case \"$6\" in\n"
                                       "  *\"table_schema='odb'\") echo 7;;\n"
                                       "  *\"table_schema='my-db'\") echo 3;;\n"
                                       "  *\"table_schema='web\\$x'\") echo 5;;\n"
                                       "  *\"table_schema='\\$(touch /tmp/ran)'\") echo 0;;\n"
                                       "  *\"table_schema='nnnnnnnn\"*) echo 9;;\n"
                                       "  *) exit 1;;\n"
                                       "esac\n");
    // `x` is set in the container: a name the shell expanded would read
    // "webEXPANDED".
    const std::string db = kl::test::run_with_mariadb(litter, "count-db", script, "/tmp/queries", {"-e", "x=EXPANDED"});

    struct Case {
        std::string name;
        std::optional<std::uint64_t> tables;
        std::string asked;  // the database named in the query
    };
    const std::vector<Case> cases{
        {"odb", 7, "odb"},
        {"o'db", 7, "odb"},
        {"my-db", 3, "my-db"},
        {"web$x", 5, "web$x"},
        {"$(touch /tmp/ran)", 0, "$(touch /tmp/ran)"},
        {"gone", std::nullopt, "gone"},
        // The longest name the count asks about reaches the client whole,
        // inside its query and in the environment the shell hands on: no
        // argument of the way in is longer than one the kernel takes.
        {std::string(kMaxDatabaseNameBytes, 'n'), 9, std::string(kMaxDatabaseNameBytes, 'n')},
    };
    std::string queries;
    for (const auto backend : {kl::docker::Backend::engine_api, kl::docker::Backend::command_line}) {
        SCOPED_TRACE(backend == kl::docker::Backend::engine_api ? "Engine API" : "command line");
        kl::test::BackendRuntime docker(backend);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name.substr(0, 40));
            EXPECT_EQ(db_table_count(*docker, db, c.name), c.tables);
            queries += query_for(c.asked) + "\n";
            // A count that fails is asked of `mariadb` once more after
            // `mysql`, which this image lacks.
            if (!c.tables) queries += query_for(c.asked) + "\n";
        }

        // The application gate reads the quoted name's tables: the schema
        // is there, not unverifiable.
        kl::manifest::DepRecord dep;
        dep.need = "main";
        dep.asset_uid = db;
        dep.db = "o'db";
        dep.species = "mariadb";
        ReadinessTarget target;
        target.container = "app-1";
        target.archetype = kl::playbook::v3::Archetype::application;
        target.db_deps = {dep};
        GateEnv env = GateEnv::system(*docker);
        env.waits = kl::test::short_waits();
        const GateResult gate = app_ready_gate(target, ProbeSettings::defaults(), env);
        EXPECT_EQ(gate, GateResult::make("app.ready", GateStatus::ok, "route 2xx/3xx AND schema present", "ready"))
            << gate.expected << " / " << gate.actual;
        queries += query_for("odb") + "\n";
    }

    EXPECT_EQ(docker_cmd({"exec", db, "cat", "/tmp/queries"}).out, queries);
    EXPECT_FALSE(docker_cmd({"exec", db, "test", "-e", "/tmp/ran"}).success()) << "a name was run as shell";
}

}  // namespace
}  // namespace kl::deploy
