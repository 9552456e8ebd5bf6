/*
 * Pins down the readiness helpers: reading durations, turning a healthcheck into a wait budget and
 * probe settings, and sampling containers, execs, HTTP codes and table counts. The duration and
 * budget tests run tables of cases through pure functions, while the probe tests run against a
 * scripted Docker or curl. The settings build on the budget, and the budget on the parsed
 * durations, so a change in parsing can show up in all three tests. Probes report "no answer" as
 * an empty optional, kept apart from real values such as a count of 0 or a non-zero exit code.
 */
#include <gtest/gtest.h>

#include <limits>

#include "deploy/readiness/probes.hpp"
#include "playbook/v3/health.hpp"
#include "readiness_fakes.hpp"
#include "core/error.hpp"
#include "core/waits.hpp"
#include "docker/runtime.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::playbook::v3::Healthcheck;
using kl::playbook::v3::HealthMode;
using kl::test::error_message;

// An engaged secs means the text must parse to that value, and nullopt means parsing must fail
// with exactly the message in error. Blank text expects an engaged 0, so it takes the success
// branch.
struct DurationCase {
    std::string text;
    std::optional<std::uint64_t> secs;
    std::string error;
};

TEST(ReadinessDuration, ReadsSecondsMinutesHoursAndNamesWhatIsWrong) {
    // Surrounding blanks and a leading plus are accepted, and a bare number counts as seconds:
    // "+5m" gives 5 x 60 = 300. Units are case-sensitive. A unit is only blamed when a readable
    // number stands before it, so "9d" names `d` while "x9d" is an invalid duration as a whole.
    // Scaling saturates: the largest 64-bit value in hours stays at that value, while one more
    // than it, even without a unit, is an error. Messages quote the text untrimmed, as the last
    // case shows.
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
        // Tests whether a value is present, not whether it is non-zero, so the blank cases with 0
        // are still compared as successes.
        if (c.secs) {
            EXPECT_EQ(parse_duration_secs(c.text), *c.secs);
        } else {
            EXPECT_EQ(error_message([&] { parse_duration_secs(c.text); }), c.error);
        }
    }
}

// Leaves mode and path at their defaults, so the budget cases vary in start period, interval and
// retries alone. The settings test fills in the other two itself.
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
    // The sum is 5 + start period + retries x interval, with 3 retries when none are given: 5 + 30
    // + 3 x 10 = 65. The floor raises a smaller sum, so 90 wins over 65, but the ceiling of 600 is
    // applied last and cuts even a floor of 900. "soon" and "5M" do not throw here as they would
    // in the parser; they add nothing, leaving the 5.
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
        // A null pointer stands for a service without a healthcheck. Otherwise the pointer leads
        // into the case itself, which outlives the call.
        EXPECT_EQ(readiness_wait_budget_secs(c.hc ? &*c.hc : nullptr, c.floor), c.want);
    }
}

TEST(ReadinessProbeSettings, BudgetBecomesReadyWaitAndOnlyARealHttpPathIsKept) {
    struct Case {
        HealthMode mode;
        std::optional<std::string> path;
        std::optional<std::string> want;
    };
    // The path is trimmed first, then kept only in external_http mode and when it starts with a
    // slash and has more after it. A bare "/" or "health" therefore yields no path.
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
        // 5 + 60 + 1 x 10 = 75 in each case, so neither the mode nor a dropped path changes the
        // wait.
        EXPECT_EQ(s.ready_wait_secs, 75u);
    }
    const ProbeSettings none = readiness_probe_settings(nullptr);
    EXPECT_EQ(none.ready_wait_secs, 30u);
    EXPECT_EQ(none.ingress_wait_secs, 30u);
    EXPECT_EQ(none.cert_wait_secs, 60u);
    EXPECT_EQ(none.health_wait_floor_secs, 60u);
    // Docker's health verdict is read every 3 s.
    EXPECT_EQ(kl::Waits{}.health_poll, std::chrono::milliseconds(3000));
    EXPECT_FALSE(none.http_path);
}

TEST(ReadinessProbes, ContainerStateSampleReadsTheRuntimesInspect) {
    kl::test::FakeDocker docker;
    kl::test::FakeDocker::Container crashed;
    crashed.status = "exited";
    crashed.exit_code = 137;
    crashed.restart_count = 3;
    crashed.oom_killed = true;
    docker.with_container("app-1", crashed);
    // The name must match the one registered above; the values differ from zero and false so that
    // a field left unread would show.
    auto got = sample_container_state(docker, "app-1");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->running);
    EXPECT_TRUE(got->oom_killed);
    EXPECT_EQ(got->restart_count, 3);
    EXPECT_EQ(got->exit_code, 137);

    // No such container, and Docker that cannot answer: no sample.
    EXPECT_FALSE(sample_container_state(docker, "app-2"));
    // The same container was sampled successfully above, so the empty result can only come from
    // the fault.
    docker.fail("inspect_container", kl::test::FakeDocker::Fault::no_answer);
    EXPECT_FALSE(sample_container_state(docker, "app-1"));
}

TEST(ReadinessProbes, ExecOfAProbeTellsARefusalFromDockerThatCannotBeAsked) {
    kl::test::FakeDocker docker;
    // Exit code 3 shows that a failing command is still an answer. Both streams come back trimmed
    // at each end, of blanks, tabs and newlines alike.
    docker.exec_answer = [](const std::string&, const std::vector<std::string>&) {
        return kl::docker::ExecOutput{3, "  out \n", "\terr\n"};
    };
    auto run = probe_exec(docker, "app-1", {"true"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->out, "out");
    EXPECT_EQ(run->err, "err");

    // Docker refusing the exec ends it as `docker exec` ends then.
    docker.exec_answer = [](const std::string&, const std::vector<std::string>&) {
        return kl::docker::ExecOutput{1, "", "Error response from daemon: Container app-1 is not running\n"};
    };
    run = probe_exec(docker, "app-1", {"true"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->err, "Error response from daemon: Container app-1 is not running");

    // Drops the scripted reply before the fault is set, so no earlier answer is left to be
    // returned.
    docker.exec_answer = nullptr;
    docker.fail("exec_in_container", kl::test::FakeDocker::Fault::no_answer);
    EXPECT_FALSE(probe_exec(docker, "app-1", {"true"}));
}

TEST(ReadinessProbes, HttpProbeAsksTheLoopbackWithTheRoutedHost) {
    // The reply is chosen by the host name, so each name below stands for one outcome. The script
    // is a raw string and must not contain a closing parenthesis directly followed by a double
    // quote, which would end it.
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
    // A leading plus is accepted, so "+301" reads as 301, while "abc" and a curl that exits
    // non-zero give no code.
    EXPECT_EQ(http_probe("http", 80, "/", "signed.example"), 301u);
    EXPECT_FALSE(http_probe("http", 80, "/", "garbled.example"));
    EXPECT_FALSE(http_probe("http", 80, "/", "nobody.example"));
}

TEST(ReadinessProbes, TableCountKeepsTheDatabaseNameOutOfTheShellText) {
    kl::test::FakeDocker docker;
    // Only the first line of output counts, and its carriage return is dropped: "12\r\nignored\n"
    // gives 12. Text that is no number gives no count even with exit code 0, and so does a
    // non-zero exit.
    docker.exec_answer = [](const std::string&, const std::vector<std::string>& argv) {
        const std::string& db = argv.back();
        if (db == "shop") return kl::docker::ExecOutput{0, "12\r\nignored\n", ""};
        if (db == "empty") return kl::docker::ExecOutput{0, "0\n", ""};
        if (db == "noisy") return kl::docker::ExecOutput{0, "ERROR 1045\n", ""};
        return kl::docker::ExecOutput{1, "", ""};
    };
    EXPECT_EQ(db_table_count(docker, "db-1", "shop"), 12u);
    EXPECT_EQ(db_table_count(docker, "db-1", "empty"), 0u);
    EXPECT_FALSE(db_table_count(docker, "db-1", "noisy"));
    EXPECT_FALSE(db_table_count(docker, "db-1", "down"));

    // One exec per question, the two that gave no count included.
    ASSERT_EQ(docker.execs.size(), 4u);
    const auto& [container, first] = docker.execs[0];
    EXPECT_EQ(container, "db-1");
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0], "sh");
    EXPECT_EQ(first[1], "-c");
    // With `sh -c`, the argument after the script becomes $0, so this filler is what makes the
    // database name arrive as $1.
    EXPECT_EQ(first[3], "sh");
    EXPECT_EQ(first[4], "shop");  // the name is the shell's first argument
    EXPECT_EQ(first[2].find("shop"), std::string::npos) << first[2];
    EXPECT_NE(first[2].find("export KL_DB=\"$1\";"), std::string::npos) << first[2];
    // The name expands inside a single-quoted SQL literal, where a quote of its own would end the
    // literal early; that is why single quotes are removed from it below.
    EXPECT_NE(first[2].find("table_schema='$KL_DB'"), std::string::npos) << first[2];
    EXPECT_NE(first[2].find("MYSQL_PWD=\"$MARIADB_ROOT_PASSWORD\" mariadb"), std::string::npos);

    // Any other name is asked about without its single quotes, as the
    // shell's argument: the shell text is the same whatever the name holds.
    const std::string shell_text = first[2];
    struct Case {
        std::string given, asked;
    };
    const std::string longest(kMaxDatabaseNameBytes, 'n');
    // Only single quotes are removed: "x' OR '1'='1" is asked as "x OR 1=1", while dollars,
    // backticks, blanks and backslashes pass unchanged. A name of nothing but quotes is still
    // asked, as an empty argument. The last case is one byte over the limit until its quote is
    // gone, so the length is measured after the removal.
    const std::vector<Case> handed_on{
        {"o'db", "odb"},   {"x' OR '1'='1", "x OR 1=1"}, {"''", ""},
        {"web$x", "web$x"}, {"a;b", "a;b"},               {"$(id)", "$(id)"},
        {"`id`", "`id`"},   {"db name", "db name"},       {"a\"b", "a\"b"},
        {"a\\b", "a\\b"},   {"ação-db", "ação-db"},       {longest, longest},
        // Longer than any server keeps: the server answers for it (no such
        // schema, no tables), as for any other name it does not hold.
        {std::string(5000, 'd'), std::string(5000, 'd')},  {longest + "'", longest},
    };
    kl::test::FakeDocker counting;
    counting.exec_answer = [](const std::string&, const std::vector<std::string>&) {
        return kl::docker::ExecOutput{0, "3\n", ""};
    };
    for (const auto& c : handed_on) {
        SCOPED_TRACE(c.given);
        // Each round starts from an empty record, so the single exec checked below belongs to this
        // name.
        counting.execs.clear();
        EXPECT_EQ(db_table_count(counting, "db-1", c.given), 3u);
        ASSERT_EQ(counting.execs.size(), 1u);
        const auto& argv = counting.execs[0].second;
        ASSERT_EQ(argv.size(), 5u);
        EXPECT_EQ(argv[2], shell_text);
        EXPECT_EQ(argv[4], c.asked);
    }

    // What cannot be handed on as it is never reaches the container: a
    // NUL, bytes that are not UTF-8, more than one process argument holds.
    counting.execs.clear();
    // The explicit length 3 keeps the NUL and the byte after it, which a plain literal would lose.
    // "\xe9" opens a multi-byte UTF-8 sequence that never continues. The last name is one byte
    // over the limit with no quote to lose.
    for (const std::string& name : {std::string("a\0b", 3), std::string("caf\xe9"), longest + "n"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(db_table_count(counting, "db-1", name));
    }
    // The fake would have answered 3 to any exec, so the empty record shows that the names were
    // turned down before Docker was asked.
    EXPECT_TRUE(counting.execs.empty());
}

}  // namespace
}  // namespace kl::deploy
