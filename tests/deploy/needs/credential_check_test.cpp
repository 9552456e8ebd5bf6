// The consumer's login against its provider: the probe's docker command
// with the credentials in the client's environment only, and the outcomes
// the auto-correction list records.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/needs/credential_check.hpp"
#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy::needs {
namespace {

using kl::corrections::AutoCorrection;
using kl::corrections::AutoCorrectionOutcome;

ProvisionedNeed provider(const std::string& species) {
    ProvisionedNeed p;
    p.asset_uid = "db_1";
    p.asset.species = species;
    p.asset.container_name = "db-main";
    return p;
}

// A runtime answering each probe from a script of exit codes (a negative
// code: docker cannot be started), recording what it ran.
struct Probes {
    std::vector<int> answers;
    kl::test::FakeDocker docker;
    explicit Probes(std::vector<int> codes = {}) : answers(std::move(codes)) {
        docker.exec_answer = [this](const std::string&, const std::vector<std::string>&) {
            const int code = answers.at(docker.execs.size() - 1);
            if (code < 0) throw kl::Error("No such file or directory (os error 2)");
            kl::docker::ExecOutput r;
            r.exit_code = code;
            return r;
        };
    }
    std::size_t seen() const { return docker.execs.size(); }
};

TEST(LoginProbeScript, KnowsTheDatabaseEnginesByExactName) {
    EXPECT_EQ(login_probe_script("mysql"),
              "MYSQL_PWD=\"$KL_P\" mysql --connect-timeout=5 -h 127.0.0.1 -u\"$KL_U\" -e 'SELECT 1' \"$KL_DB\" "
              ">/dev/null 2>&1 \\\n"
              " || MYSQL_PWD=\"$KL_P\" mariadb --connect-timeout=5 -h 127.0.0.1 -u\"$KL_U\" -e 'SELECT 1' \"$KL_DB\" "
              ">/dev/null 2>&1");
    EXPECT_EQ(login_probe_script("mariadb"), login_probe_script("mysql"));
    EXPECT_EQ(login_probe_script("postgresql"), login_probe_script("postgres"));
    EXPECT_NE(login_probe_script("mongodb")->find("mongosh --quiet -u \"$KL_U\" -p \"$KL_P\""), std::string::npos);
    for (const char* none : {"redis", "MySQL", "", "postgres "}) EXPECT_EQ(login_probe_script(none), std::nullopt) << none;
}

TEST(CheckConsumerLogin, CredentialsTravelOnlyInTheClientsEnvironment) {
    // The command line: the docker named by KESTROLANE_DOCKER_BIN gets the
    // names on its command line and the values in its environment only.
    // (The postgres probe: a script of one line, as the stand-in records
    // one argument per line.)
    kl::test::ScriptedDocker scripted("env | grep -E '^KL_(U|P|DB)=' | sort > \"$STATE/env\"; cat > \"$STATE/stdin\"",
                                      kl::test::ScriptedDocker::Resolution::every_name_exists);
    const auto runtime = kl::docker::open_runtime();
    const auto verdict = check_consumer_login("postgres", "db-main", "shop_user", "Sup3r-secret", "shop_db", *runtime);
    EXPECT_EQ(verdict.verdict, LoginProbe::Verdict::accepted);
    const std::vector<std::vector<std::string>> argv{{"exec", "-e", "KL_U", "-e", "KL_P", "-e", "KL_DB", "db-main",
                                                      "sh", "-c", *login_probe_script("postgres")}};
    EXPECT_EQ(scripted.calls(), argv);
    EXPECT_EQ(kl::read_file(scripted.state() / "env"), "KL_DB=shop_db\nKL_P=Sup3r-secret\nKL_U=shop_user\n");
    EXPECT_EQ(kl::read_file(scripted.state() / "stdin"), "");

    // The runtime's side of it, whatever the back-end.
    Probes probes({0});
    check_consumer_login("mysql", "db-main", "shop_user", "Sup3r-secret", "shop_db", probes.docker);
    ASSERT_EQ(probes.seen(), 1u);
    EXPECT_EQ(probes.docker.execs[0],
              (std::pair<std::string, std::vector<std::string>>{"db-main", {"sh", "-c", *login_probe_script("mysql")}}));
    EXPECT_EQ(probes.docker.exec_envs[0],
              (kl::docker::KeyValueList{{"KL_U", "shop_user"}, {"KL_P", "Sup3r-secret"}, {"KL_DB", "shop_db"}}));
}

struct CheckCase {
    const char* name;
    std::string species;
    std::vector<int> probe_answers;
    std::vector<bool> reprovision_fails;  // per re-provisioning
    std::optional<std::uint32_t> budget;
    AutoCorrection expected;
    std::string error;  // empty: the deploy goes on
    int notices;        // re-provisioning lines printed
};

TEST(CheckConsumerCredentials, OutcomesByProbeAnswersAndBudget) {
    const std::string abort =
        "aborting deploy: need `db` — credencial do consumidor rejeitada pelo asset `db_1` mesmo após re-provisionar "
        "(handler_failed, classe External): ";
    const CheckCase cases[] = {
        {"accepted at once", "mysql", {0}, {}, 1,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::not_needed, 0, ""}, "", 0},
        {"rejected, then fixed", "mariadb", {1, 0}, {false}, 1,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::fixed, 1, ""}, "", 1},
        {"rejected twice with budget 1", "mysql", {1, 1}, {false}, 1,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::handler_failed, 1,
          "condição reapareceu após 1 fix(es) — tratado como erro externo/de código, sem retry"},
         abort + "condição reapareceu após 1 fix(es) — tratado como erro externo/de código, sem retry", 1},
        {"budget 0 counts as 1", "mysql", {1, 1}, {false}, 0,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::handler_failed, 1,
          "condição reapareceu após 1 fix(es) — tratado como erro externo/de código, sem retry"},
         abort + "condição reapareceu após 1 fix(es) — tratado como erro externo/de código, sem retry", 1},
        {"no record: budget 1", "mysql", {1, 1}, {false}, std::nullopt,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::handler_failed, 1,
          "condição reapareceu após 1 fix(es) — tratado como erro externo/de código, sem retry"},
         abort + "condição reapareceu após 1 fix(es) — tratado como erro externo/de código, sem retry", 1},
        {"budget 3, fixed on the second try", "postgres", {1, 1, 0}, {false, false}, 3,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::fixed, 2, ""}, "", 2},
        {"re-provisioning fails", "mysql", {1}, {true}, 1,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::handler_failed, 1,
          "fix falhou (tentativa 1): docker command failed (exit 1): gone"},
         abort + "fix falhou (tentativa 1): docker command failed (exit 1): gone", 1},
        {"no probe for the engine", "redis", {}, {}, 1,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::skipped, 0, "species `redis` sem verificador de login"},
         "", 0},
        {"docker client cannot start", "mysql", {-1}, {}, 1,
         {"asset_credential_desync", "db@db_1", AutoCorrectionOutcome::skipped, 0,
          "docker client not started: No such file or directory (os error 2)"},
         "", 0},
    };
    for (const auto& c : cases) {
        kl::corrections::drain_auto_corrections();
        Probes probes(c.probe_answers);
        std::size_t reprovisions = 0;
        std::string notices;
        CredentialCheck check;
        check.need = "db";
        check.on_provision = "create_db";
        check.user = "u";
        check.password = "p4ssword";
        check.database = "d";
        check.budget = c.budget;
        check.docker = &probes.docker;
        check.err = [&](std::string_view s) { notices += s; };
        check.reprovision = [&] {
            if (c.reprovision_fails.at(reprovisions++)) throw kl::Error("docker command failed (exit 1): gone");
            return provider(c.species);
        };
        ProvisionedNeed p = provider(c.species);
        const std::string error = c.error.empty() ? "" : kl::test::error_message([&] { check_consumer_credentials(check, p); });
        if (c.error.empty()) check_consumer_credentials(check, p);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(kl::corrections::drain_auto_corrections(), std::vector<AutoCorrection>{c.expected}) << c.name;
        EXPECT_EQ(probes.seen(), c.probe_answers.size()) << c.name;
        std::string expected_notices;
        for (int i = 0; i < c.notices; ++i)
            expected_notices +=
                "→ need 'db': consumidor não autentica no asset — re-executando `create_db` para sincronizar a "
                "credencial\n";
        EXPECT_EQ(notices, expected_notices) << c.name;
        for (const auto& [container, argv] : probes.docker.execs)
            for (const auto& arg : argv) EXPECT_EQ(arg.find("p4ssword"), std::string::npos) << c.name;
    }
}

TEST(CheckConsumerCredentials, AnEmptyUserOrPasswordChecksNothing) {
    for (auto [user, password] : {std::pair{"", "p"}, std::pair{"u", ""}}) {
        kl::corrections::drain_auto_corrections();
        Probes probes;
        CredentialCheck check;
        check.need = "db";
        check.user = user;
        check.password = password;
        check.docker = &probes.docker;
        ProvisionedNeed p = provider("mysql");
        check_consumer_credentials(check, p);
        EXPECT_EQ(probes.seen(), 0u);
        EXPECT_TRUE(kl::corrections::drain_auto_corrections().empty());
    }
}

}  // namespace
}  // namespace kl::deploy::needs
