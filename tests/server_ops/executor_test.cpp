// The playbook executor without an engine: memory texts, image tags, the
// launch configuration of one asset, the health wait and the failure report
// over the in-memory Docker runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "playbook/executor_support.hpp"
#include "playbook/v1_playbook.hpp"
#include "server_ops/executor.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace {

using kl::server_ops::container_failure_report;
using kl::server_ops::deploy_playbook_asset;
using kl::server_ops::HealthWait;
using kl::server_ops::image_tag;
using kl::playbook::parse_memory_size;
using kl::server_ops::playbook_launch_config;
using kl::test::error_message;
using kl::test::FakeDocker;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

// With zero seconds to wait, a container that stays in "starting" runs into the timeout at once,
// which keeps these tests fast.
const HealthWait kQuick{std::chrono::seconds(0), std::chrono::milliseconds(1)};

// Shared fixture, returned by value so that each test can change its own copy. DB_USER is the one
// required variable without a default, so a launch has to be given it.
kl::playbook::v1::Playbook postgres() {
    kl::playbook::v1::Playbook pb;
    pb.metadata = {"PostgreSQL", "postgres", "database", "data", ""};
    pb.image = "postgres:16";
    // The three labels meet different fates in the launch test: kl_layer is taken over, kl_owner
    // is dropped, and team is appended after the generated labels.
    pb.labels = {{"kl_layer", "infra"}, {"kl_owner", "x"}, {"team", "core"}};
    // DB_USER is listed before DB here, yet the launch test expects DB first in the container's
    // environment.
    pb.environment.required = {{"DB_USER", {"user", std::nullopt, false, std::nullopt}},
                               {"DB", {"database", std::string("app"), false, std::nullopt}},
                               {"EMPTY", {"", std::string("fallback"), false, std::nullopt}}};
    pb.environment.optional = {{"TZ", {"", std::string("UTC"), false, std::nullopt}},
                               {"LOCALE", {"", std::nullopt, false, std::nullopt}}};
    pb.volumes = {{"data", "/var/lib/postgresql/data", true}};
    pb.ports = {{5432, 15432, "tcp"}};
    // The command mixes both reference forms, a name that is the prefix of others, and names that
    // are not variables of this playbook, to exercise the substitution.
    pb.healthcheck = kl::playbook::v1::HealthCheckSpec{
        {"CMD-SHELL", "pg_isready -U ${DB_USER} -d $DB && echo $DB_USER $DBX ${NOPE}"}, "30s", "2m", 5,
        std::string("1m")};
    pb.network = kl::playbook::v1::NetworkSpec{"bridge", {"db"}};
    pb.command = std::vector<std::string>{"postgres", "-c", "fsync=off"};
    return pb;
}

// A number without a unit is a count of bytes, and units are powers of 1024 in either case.
// Fractions, signs other than plus and two-letter units give no value. Overflow does too:
// 17179869184g is 2^34 times 2^30, or 2^64, one more than 64 bits can hold.
TEST(ParseMemorySize, Texts) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"512m", 536870912},  {"2G", 2147483648}, {"64k", 65536},      {"1024", 1024},        {" 8 M ", 8388608},
        {"+3g", 3221225472},  {"1.5g", {}},       {"2gb", {}},          {"", {}},              {"g", {}},
        {"-1m", {}},          {"+", {}},          {"99999999999999999999", {}}, {"17179869184g", {}},
        {"16777215g", 16777215ull * 1073741824ull},
        // White space is Unicode's, around the text and before the unit:
        // no-break, em and ideographic spaces, a next-line mark.
        {"\u00a0512m\u00a0", 536870912}, {"1\u2003g", 1073741824}, {"\u30002K\u0085", 2048},
        {"\u00a0", {}}, {"8\u2003M", 8388608}, {"\u00851024\u2029", 1024}, {"1\u00a02k", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_memory_size(text), want) << text;
}

// A colon before the last slash belongs to the registry's port, so registry:5000/app has no tag
// and yields "latest". A colon with nothing after it yields an empty tag, not "latest".
TEST(ImageTag, AfterTheLastColonOfTheLastSegment) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgres:16", "16"}, {"postgres", "latest"}, {"registry:5000/app:1.2", "1.2"},
        {"registry:5000/app", "latest"}, {"app:", ""}, {"ghcr.io/o/app:v2-rc", "v2-rc"},
    };
    for (const auto& [image, want] : cases) EXPECT_EQ(image_tag(image), want) << image;
}

TEST(PlaybookLaunchConfig, NameLabelsEnvironmentAndResources) {
    const auto pb = postgres();
    const auto config = playbook_launch_config("main", "web", pb, {{"DB_USER", "alice"}, {"EMPTY", ""}}, 8ull << 30);
    // The name is built from group, playbook type and role, followed by 1. Volume names and the
    // check for a taken name build on it.
    EXPECT_EQ(config.name, "web_postgres_main_1");
    EXPECT_EQ(config.image, "postgres:16");
    EXPECT_EQ(config.restart_policy, "unless-stopped");

    // The size is asserted first because the checks below index into the list; they also fix the
    // order of the labels.
    ASSERT_EQ(config.labels.size(), 10u);
    EXPECT_EQ(config.labels[0].first, "kl_uid");
    const std::string uid = config.labels[0].second;
    ASSERT_EQ(uid.size(), std::string("postgres_").size() + 8) << uid;
    EXPECT_EQ(uid.substr(0, 9), "postgres_");
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef", 9), std::string::npos) << uid;
    // Role, group and playbook are the same in this second call, so the eight hex digits cannot be
    // derived from those alone.
    EXPECT_NE(playbook_launch_config("main", "web", pb, {{"DB_USER", "a"}}, 0).labels[0].second, uid);
    const std::string created = config.labels[7].second;
    EXPECT_EQ(config.labels[7].first, "kl_created_at");
    // The last six characters are the UTC offset, and index 10 is where the time follows a
    // ten-character date.
    EXPECT_EQ(created.substr(created.size() - 6), "+00:00") << created;
    EXPECT_EQ(created[10], 'T') << created;
    // The uid is skipped because it differs on each call. The creation time cannot be predicted
    // either, so the value read above is compared with itself and only its position is checked
    // here.
    const kl::docker::KeyValueList rest(config.labels.begin() + 1, config.labels.end());
    EXPECT_THAT(rest, ElementsAre(Pair("kl_layer", "infra"), Pair("kl_type", "postgres"),
                                  Pair("kl_class", "database"), Pair("kl_role", "main"), Pair("kl_group", "web"),
                                  Pair("kl_managed", "true"), Pair("kl_created_at", created),
                                  Pair("kl_version", "16"), Pair("team", "core")));

    // Given values (even empty) win over defaults; an optional without
    // either is left out.
    EXPECT_THAT(config.env, ElementsAre(Pair("DB", "app"), Pair("DB_USER", "alice"), Pair("EMPTY", ""),
                                        Pair("TZ", "UTC")));
    ASSERT_EQ(config.volumes.size(), 1u);
    // The playbook's volume "data" gets the container name as a prefix, so assets with different
    // names do not share a volume.
    EXPECT_EQ(config.volumes[0].source, "web_postgres_main_1_data");
    EXPECT_EQ(config.volumes[0].target, "/var/lib/postgresql/data");
    EXPECT_FALSE(config.volumes[0].read_only);
    ASSERT_EQ(config.ports.size(), 1u);
    EXPECT_EQ(config.ports[0].host_port, 15432);
    EXPECT_EQ(config.ports[0].container_port, 5432);
    EXPECT_EQ(config.ports[0].protocol, "tcp");
    EXPECT_FALSE(config.ports[0].bind);
    EXPECT_EQ(config.network, std::optional<std::string>("bridge"));
    EXPECT_THAT(config.network_aliases, ElementsAre("db"));
    EXPECT_EQ(config.command, pb.command);

    // Names are whole: $DB is not the start of $DB_USER or $DBX; unknown
    // names stay for the container's shell.
    ASSERT_TRUE(config.healthcheck);
    EXPECT_THAT(config.healthcheck->test,
                ElementsAre("CMD-SHELL", "pg_isready -U alice -d $DB && echo alice $DBX ${NOPE}"));
    // Durations are turned into whole seconds: "30s" gives 30, "2m" gives 120 and "1m" gives 60.
    EXPECT_EQ(config.healthcheck->interval_secs, 30u);
    EXPECT_EQ(config.healthcheck->timeout_secs, 120u);
    EXPECT_EQ(config.healthcheck->start_period_secs, 60u);
    EXPECT_EQ(config.healthcheck->retries, 5u);
    // No memory section: half the host's memory.
    EXPECT_EQ(config.memory_limit, std::optional<std::int64_t>(4ll << 30));

    // Only given values are put into the health command. Above, DB had just its default "app" and
    // $DB stayed as written; here DB is given as "shop" and is replaced.
    const auto with_db = playbook_launch_config("main", "web", pb, {{"DB_USER", "u"}, {"DB", "shop"}}, 0);
    EXPECT_EQ(with_db.healthcheck->test[1], "pg_isready -U u -d shop && echo u $DBX ${NOPE}");
}

TEST(PlaybookLaunchConfig, MemoryLimitAndMissingVariables) {
    auto pb = postgres();
    struct Case {
        std::optional<kl::playbook::ResourceLimit> memory;
        std::uint64_t host;
        std::optional<std::int64_t> want;
    };
    // The second size of the pair wins when it can be read, here 512m. If not, as with "1.5g", the
    // first is used, giving 268435456 for 256m. If neither can be read, half the host's memory
    // applies (1000 gives 500), and a host size of 0 means no limit.
    const Case cases[] = {
        {kl::playbook::ResourceLimit{"256m", "512m"}, 0, 536870912},
        {kl::playbook::ResourceLimit{"256m", "1.5g"}, 0, 268435456},
        {kl::playbook::ResourceLimit{"x", "y"}, 1000, 500},
        {std::nullopt, 8ull << 30, 4ll << 30},
        {std::nullopt, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Clears what the previous case set, so that a case without a memory entry really has no
        // resources section.
        pb.resources.reset();
        if (c.memory) pb.resources = kl::playbook::ResourceSpec{c.memory, std::nullopt};
        EXPECT_EQ(playbook_launch_config("r", "g", pb, {{"DB_USER", "u"}}, c.host).memory_limit, c.want);
    }
    pb.network.reset();
    pb.healthcheck.reset();
    pb.image = "registry:5000/app";
    const auto plain = playbook_launch_config("r", "g", pb, {{"DB_USER", "u"}}, 0);
    EXPECT_FALSE(plain.network);
    // The aliases belong to the network section, so they vanish together with it.
    EXPECT_TRUE(plain.network_aliases.empty());
    EXPECT_FALSE(plain.healthcheck);
    EXPECT_EQ(plain.labels[8], (std::pair<std::string, std::string>{"kl_version", "latest"}));

    // With no values given, DB and EMPTY still fall back to their defaults, which leaves DB_USER
    // as the variable to complain about.
    EXPECT_EQ(error_message([&] { playbook_launch_config("r", "g", pb, {}, 0); }),
              "Missing required environment variable: DB_USER");
}

TEST(DeployPlaybookAsset, RefusesATakenNameAndAMissingVariableBeforeCreating) {
    FakeDocker docker;
    docker.with_container("web_postgres_main_1");
    auto pb = postgres();
    EXPECT_EQ(error_message([&] { deploy_playbook_asset(docker, "main", "web", pb, {{"DB_USER", "u"}}, kQuick); }),
              "Container 'web_postgres_main_1' already exists. Remove it first or use a different name.");
    // The role "other" leads to a free container name, so this call gets past the name check and
    // fails on the variable.
    EXPECT_EQ(error_message([&] { deploy_playbook_asset(docker, "other", "web", pb, {}, kQuick); }),
              "Missing required environment variable: DB_USER");
    // Both refusals have to come before anything is created: no create call was made, and the one
    // container is still the one set up above.
    EXPECT_EQ(docker.count("create_container"), 0u);
    EXPECT_EQ(docker.containers().size(), 1u);
}

TEST(DeployPlaybookAsset, HealthWaitOutcomes) {
    // no_check keeps the fake's default health and is expected to count as a success, although the
    // playbook declares a health check.
    FakeDocker::Container healthy, unhealthy, starting, no_check;
    healthy.health = "healthy";
    unhealthy.health = "unhealthy";
    // The repeated "[ERROR] x" line shows that the list of detected errors drops duplicates, while
    // the log tail keeps both.
    unhealthy.logs = "boot\n[ERROR] x\nok\n[ERROR] x\nFATAL: disk\n";
    starting.health = "starting";
    // These logs hold no error marker, so the timeout message ends with the short form of the
    // report.
    starting.logs = "waiting\n";
    struct Case {
        std::optional<FakeDocker::Container> state;
        std::string error;  // empty: the name comes back
    };
    const Case cases[] = {
        {healthy, ""},
        {no_check, ""},
        {unhealthy, "Container web_postgres_main_1 health check failed (unhealthy).\n\n"
                    "=== Errors / warnings detected in logs ===\n[ERROR] x\nFATAL: disk\n\n"
                    "=== Last 20 log lines ===\nboot\n[ERROR] x\nok\n[ERROR] x\nFATAL: disk\n\n"
                    "For the full output: docker logs web_postgres_main_1"},
        {starting, "Timeout waiting for web_postgres_main_1 to become healthy (0s elapsed).\n"
                   "Container web_postgres_main_1 health check failed (unhealthy).\nLast 20 log lines:\nwaiting"},
        {std::nullopt, "Container web_postgres_main_1 disappeared while waiting for it to become healthy"},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh runtime: the container name is the same throughout, and a second
        // deployment would be refused because the name is taken.
        FakeDocker docker;
        if (c.state)
            docker.launching(*c.state);
        else
            docker.launching_nothing();
        // Stays empty when the deployment throws, so a success case that fails shows up as a wrong
        // name.
        std::string got;
        const std::string error = error_message([&] {
            got = deploy_playbook_asset(docker, "main", "web", postgres(), {{"DB_USER", "u"}}, kQuick);
        });
        if (c.error.empty()) {
            EXPECT_EQ(got, "web_postgres_main_1");
        } else {
            EXPECT_EQ(error, c.error);
        }
    }

    // Docker stops answering during the wait: a failure, not healthy.
    FakeDocker docker;
    docker.launching(starting);
    // The fault hits only the state query, so creation still succeeds and the failure arises in
    // the wait.
    docker.fail("container_state", FakeDocker::Fault::no_answer);
    EXPECT_EQ(error_message([&] {
                  deploy_playbook_asset(docker, "main", "web", postgres(), {{"DB_USER", "u"}}, kQuick);
              }),
              "Container web_postgres_main_1 could not be inspected while waiting for it to become healthy");
}

TEST(DeployPlaybookAsset, WithoutHealthCheckReturnsAtOnce) {
    FakeDocker docker;
    auto pb = postgres();
    pb.healthcheck.reset();
    // The container is unhealthy on purpose: success is possible only if its state is not looked
    // at, which the zero count of state queries confirms.
    FakeDocker::Container unhealthy;
    unhealthy.health = "unhealthy";
    docker.launching(unhealthy);
    EXPECT_EQ(deploy_playbook_asset(docker, "main", "web", pb, {{"DB_USER", "u"}}, kQuick), "web_postgres_main_1");
    EXPECT_EQ(docker.count("container_state"), 0u);
}

TEST(ContainerFailureReport, TailAndMarkers) {
    std::string thirty;
    // The lines end in CR LF, while the expected tail has bare line feeds, so the report has to
    // strip the carriage returns.
    for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n";
    std::string tail;
    // Of thirty lines the last twenty remain, which are 11 to 30. They are joined without a final
    // newline.
    for (int i = 11; i <= 30; ++i) tail += (i > 11 ? "\n" : "") + std::string("line ") + std::to_string(i);
    struct Case {
        std::string logs;
        std::string want;
    };
    // Without a marker the report is just the tail. Once a marker is found it gains a list of the
    // matching lines and a closing hint; "[warning] lower" and "[error] lower" then appear in the
    // tail only.
    const Case cases[] = {
        {"a\nb\nc\nd\ne\n", "Container c health check failed (unhealthy).\nLast 20 log lines:\na\nb\nc\nd\ne"},
        {thirty, "Container c health check failed (unhealthy).\nLast 20 log lines:\n" + tail},
        {"", "Container c health check failed (unhealthy).\nLast 20 log lines:\n"},
        // Bracketed markers are matched in their exact case, the others in any.
        {"x [Warning] w\nPanic: now\n[warning] lower\nOut Of Memory\nAborting\n[error] lower\n",
         "Container c health check failed (unhealthy).\n\n=== Errors / warnings detected in logs ===\n"
         "x [Warning] w\nPanic: now\nOut Of Memory\nAborting\n\n=== Last 20 log lines ===\n"
         "x [Warning] w\nPanic: now\n[warning] lower\nOut Of Memory\nAborting\n[error] lower\n\n"
         "For the full output: docker logs c"},
    };
    for (const Case& c : cases) {
        FakeDocker docker;
        FakeDocker::Container container;
        container.logs = c.logs;
        docker.with_container("c", container);
        EXPECT_EQ(container_failure_report(docker, "c"), c.want) << c.logs;
    }
    FakeDocker docker;
    docker.with_container("c");
    // Failing to read the logs must not hide the health failure itself: the report is still
    // produced, with a placeholder where the log lines would be.
    docker.fail("container_log_text", FakeDocker::Fault::error);
    EXPECT_EQ(container_failure_report(docker, "c"),
              "Container c health check failed (unhealthy).\nLast 20 log lines:\n(failed to get logs)");
}

}  // namespace
