#include <gtest/gtest.h>

#include <limits>

#include "deploy/readiness/probes.hpp"
#include "playbook/v3/health.hpp"
#include "readiness_fakes.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::playbook::v3::Healthcheck;
using kl::playbook::v3::HealthMode;
using kl::test::error_message;
using kl::test::ScriptedDocker;

struct DurationCase {
    std::string text;
    std::optional<std::uint64_t> secs;
    std::string error;
};

TEST(ReadinessDuration, ReadsSecondsMinutesHoursAndNamesWhatIsWrong) {
    const std::vector<DurationCase> cases{
        {"", 0, ""},
        {"   ", 0, ""},
        {"45", 45, ""},
        {"30s", 30, ""},
        {"+5m", 300, ""},
        {" 2h ", 7200, ""},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
        {"18446744073709551615h", std::numeric_limits<std::uint64_t>::max(), ""},
        {"5M", std::nullopt, "unsupported duration unit `M` in `5M`"},
        {"9d", std::nullopt, "unsupported duration unit `d` in `9d`"},
        {"m", std::nullopt, "invalid duration `m` (expected `30s`, `5m`, `1h`)"},
        {"x9d", std::nullopt, "invalid duration `x9d` (expected `30s`, `5m`, `1h`)"},
        {"+", std::nullopt, "invalid duration `+` (expected `30s`, `5m`, `1h`)"},
        {"-5s", std::nullopt, "invalid duration `-5s` (expected `30s`, `5m`, `1h`)"},
        {"1.5s", std::nullopt, "invalid duration `1.5s` (expected `30s`, `5m`, `1h`)"},
        {"1 5s", std::nullopt, "invalid duration `1 5s` (expected `30s`, `5m`, `1h`)"},
        {" 18446744073709551616", std::nullopt,
         "invalid duration ` 18446744073709551616` (expected `30s`, `5m`, `1h`)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.secs) {
            EXPECT_EQ(parse_duration_secs(c.text), *c.secs);
        } else {
            EXPECT_EQ(error_message([&] { parse_duration_secs(c.text); }), c.error);
        }
    }
}

Healthcheck health(std::optional<std::string> start, std::optional<std::string> interval,
                   std::optional<std::uint32_t> retries) {
    Healthcheck h;
    h.start_period = std::move(start);
    h.interval = std::move(interval);
    h.retries = retries;
    return h;
}

TEST(ReadinessWaitBudget, SumsStartAndProbingTimeBetweenFloorAndCeiling) {
    struct Case {
        const char* name;
        std::optional<Healthcheck> hc;
        std::uint64_t floor;
        std::uint64_t want;
    };
    const std::vector<Case> cases{
        {"no healthcheck keeps the floor", std::nullopt, 30, 30},
        {"no healthcheck, floor above ceiling", std::nullopt, 900, 600},
        {"5 + 30 + 3x10, floor 30", health("30s", "10s", std::nullopt), 30, 65},
        {"same, floor 60", health("30s", "10s", std::nullopt), 60, 65},
        {"same, floor 90", health("30s", "10s", std::nullopt), 90, 90},
        {"hour interval hits the ceiling", health("30s", "1h", std::nullopt), 30, 600},
        {"explicit retries", health(std::nullopt, "5s", 2u), 0, 15},
        {"unreadable durations count as absent", health("soon", "5M", std::nullopt), 0, 5},
        {"huge values saturate, never wrap", health("18446744073709551615", "18446744073709551615", 4000000000u), 0,
         600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readiness_wait_budget_secs(c.hc ? &*c.hc : nullptr, c.floor), c.want);
    }
}

TEST(ReadinessProbeSettings, BudgetBecomesReadyWaitAndOnlyARealHttpPathIsKept) {
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/opt/my-docker");
    struct Case {
        HealthMode mode;
        std::optional<std::string> path;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases{
        {HealthMode::external_http, "  /health  ", "/health"},
        {HealthMode::external_http, "/", std::nullopt},
        {HealthMode::external_http, "health", std::nullopt},
        {HealthMode::external_http, std::nullopt, std::nullopt},
        {HealthMode::external_tcp, "/health", std::nullopt},
    };
    for (const auto& c : cases) {
        Healthcheck hc = health("60s", "10s", 1u);
        hc.mode = c.mode;
        hc.path = c.path;
        const ProbeSettings s = readiness_probe_settings(&hc);
        EXPECT_EQ(s.http_path, c.want);
        EXPECT_EQ(s.ready_wait_secs, 75u);
        EXPECT_EQ(s.docker, "/opt/my-docker");
    }
    const ProbeSettings none = readiness_probe_settings(nullptr);
    EXPECT_EQ(none.ready_wait_secs, 30u);
    EXPECT_EQ(none.ingress_wait_secs, 30u);
    EXPECT_EQ(none.cert_wait_secs, 60u);
    EXPECT_EQ(none.health_wait_floor_secs, 60u);
    EXPECT_EQ(none.health_poll_ms, 3000u);
    EXPECT_FALSE(none.http_path);
}

TEST(ReadinessProbes, ContainerStateSampleReadsTheFourFields) {
    struct Case {
        const char* script;
        std::optional<ContainerStateSample> want;
    };
    const std::vector<Case> cases{
        {"echo 'true|0|2|false'", ContainerStateSample{0, 2, true, false}},
        {"echo ' false|137|+0|true '", ContainerStateSample{137, 0, false, true}},
        {"echo 'false|-1|3|false'", ContainerStateSample{-1, 3, false, false}},
        {"echo 'True|oops|1|yes'", ContainerStateSample{-1, 1, false, false}},
        {"echo 'true|0|x|false'", std::nullopt},
        {"echo 'true|0|2'", std::nullopt},
        {"echo 'true|0|2|false|extra'", std::nullopt},
        {"echo 'Error: No such object: c' >&2; exit 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptedDocker docker(c.script);
        auto got = sample_container_state(ProbeSettings::defaults().docker, "app-1");
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->running, c.want->running);
            EXPECT_EQ(got->oom_killed, c.want->oom_killed);
            EXPECT_EQ(got->restart_count, c.want->restart_count);
            EXPECT_EQ(got->exit_code, c.want->exit_code);
        }
        ASSERT_EQ(docker.calls().size(), 1u);
        EXPECT_EQ(docker.calls()[0],
                  (std::vector<std::string>{"inspect", "-f",
                                            "{{.State.Running}}|{{.State.ExitCode}}|{{.RestartCount}}|{{.State.OOMKilled}}",
                                            "app-1"}));
    }
    EXPECT_FALSE(sample_container_state("/nonexistent/docker", "app-1"));
    EXPECT_FALSE(run_docker_args("/nonexistent/docker", {"ps", "-a", "-q"}));
}

TEST(ReadinessProbes, HttpProbeAsksTheLoopbackWithTheRoutedHost) {
    kl::test::FakeCurl curl(R"(case "$HOST" in
  ok.example) printf 200;;
  gone.example) printf 404;;
  garbled.example) printf 'abc';;
  signed.example) printf '+301';;
  *) exit 7;;
esac)");
    EXPECT_EQ(http_probe("https", 443, "/health", "ok.example"), 200u);
    EXPECT_EQ(curl.last_args(),
              "-s\n-o\n/dev/null\n-w\n%{http_code}\n--max-time\n5\n-k\n-H\nHost: ok.example\n--resolve\n"
              "ok.example:443:127.0.0.1\nhttps://127.0.0.1:443/health\n");
    EXPECT_EQ(http_probe("http", 80, "/", "gone.example"), 404u);
    EXPECT_EQ(http_probe("http", 80, "/", "signed.example"), 301u);
    EXPECT_FALSE(http_probe("http", 80, "/", "garbled.example"));
    EXPECT_FALSE(http_probe("http", 80, "/", "nobody.example"));
}

TEST(ReadinessProbes, TableCountKeepsTheDatabaseNameOutOfTheShellText) {
    ScriptedDocker docker(R"(case "$*" in
  *KL_DB=shop*) printf '12\r\nignored\n';;
  *KL_DB=empty*) printf '0\n';;
  *KL_DB=noisy*) printf 'ERROR 1045\n';;
  *) exit 1;;
esac)");
    const std::string bin = ProbeSettings::defaults().docker;
    EXPECT_EQ(db_table_count(bin, "db-1", "shop"), 12u);
    EXPECT_EQ(db_table_count(bin, "db-1", "empty"), 0u);
    EXPECT_FALSE(db_table_count(bin, "db-1", "noisy"));
    EXPECT_FALSE(db_table_count(bin, "db-1", "down"));

    auto calls = docker.calls();
    ASSERT_EQ(calls.size(), 4u);
    const auto& first = calls[0];
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ((std::vector<std::string>(first.begin(), first.begin() + 6)),
              (std::vector<std::string>{"exec", "-e", "KL_DB=shop", "db-1", "sh", "-c"}));
    EXPECT_EQ(first[6].find("shop"), std::string::npos) << first[6];
    EXPECT_NE(first[6].find("table_schema='$KL_DB'"), std::string::npos) << first[6];
    EXPECT_NE(first[6].find("MYSQL_PWD=\"$MARIADB_ROOT_PASSWORD\" mariadb"), std::string::npos);

    // A name a client could read as more than a name is never handed on.
    for (const std::string name : {"x' OR '1'='1", "a;b", "$(id)", "", "db name", "a\"b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(db_table_count(bin, "db-1", name));
    }
    EXPECT_EQ(docker.calls().size(), 4u);
}

}  // namespace
}  // namespace kl::deploy
