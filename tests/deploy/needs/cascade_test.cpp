// The cascade of a need no running provider serves: synthetic inputs, the
// nested deploy's arguments, option failover, the health wait and the
// provisioning retries, with a stand-in pipeline, clock and sleep.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/context/deploy_context.hpp"
#include "deploy/needs/cascade.hpp"
#include "docker/runtime.hpp"
#include "playbook/v3/template_io.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"
#include "support/v3_template.hpp"

namespace kl::deploy::needs {
namespace {

using kl::corrections::AutoCorrection;
using kl::corrections::AutoCorrectionOutcome;
using kl::test::error_message;
using Clock = std::chrono::steady_clock;

// The text is appended directly under `required:`, so callers must indent their entries by four
// spaces for the YAML to nest them there.
playbook::v3::TemplateV3 provider(const std::string& required) {
    return kl::test::v3_template("db-test", "asset", "config:\n  required:\n" + required);
}

// An argument left as nullopt leaves that field unset, which makes the inputs depending on it fall
// through to their next rule.
std::optional<playbook::v3::PerInstance> per_instance(std::optional<std::string> user,
                                                      std::optional<std::string> password,
                                                      std::optional<std::string> database) {
    playbook::v3::PerInstance pi;
    pi.on_provision = "create_db";
    pi.user = std::move(user);
    pi.password = std::move(password);
    pi.database = std::move(database);
    return pi;
}

TEST(SyntheticInputs, FillEveryRequiredInputByTheFirstRuleThatGivesAValue) {
    // The names and defaults are picked to meet different rules. `app_user` has a default that a
    // per-instance user must override, `main_db` has one that must survive because no database is
    // set, and `tags` has a list, which cannot serve as a single value.
    const auto tpl = provider(
        "    MARIADB_ROOT_PASSWORD: {type: string}\n"
        "    db_host: {type: string}\n"
        "    LOG_LEVEL: {type: string}\n"
        "    ADMIN_USER: {type: string}\n"
        "    app_user: {type: string, default: ignored}\n"
        "    port: {type: integer, default: 3306}\n"
        "    tags: {type: string, default: [a, b]}\n"
        "    flag: {type: boolean, default: false}\n"
        "    DATABASE: {type: string}\n"
        "    main_db: {type: string, default: other}\n"
        "    hex: {type: integer, default: 0x10}\n"
        "    plus: {type: integer, default: +7}\n"
        "    negative: {type: integer, default: -0x2}\n"
        "    ratio: {type: string, default: 1.10}\n"
        "    whole: {type: string, default: 1e3}\n");
    kl::eval::EvalContext ctx;
    ctx.instance_uid = "shop";
    // The user and password are templates rendered against the consumer's context, so
    // `${instance.uid}_u` becomes `shop_u`. The database is left unset on purpose, to reach the
    // fallbacks for `DATABASE` and `main_db`.
    const auto inputs = synthetic_inputs(tpl, "mariadb", per_instance("${instance.uid}_u", "pw-${instance.uid}", std::nullopt), ctx);
    // The pairs come in byte order of their names, capitals first. Number defaults are written out
    // from their parsed value, not copied: 0x10 gives 16, -0x2 gives -2, 1.10 gives 1.1 and 1e3
    // gives 1000.0, even where the declared type is string. `LOG_LEVEL` and `tags` match no better
    // rule and end at `main`, and `db_host` takes the option name passed in.
    const KeyValuePairs expected{{"ADMIN_USER", "shop_u"},
                                 {"DATABASE", "main"},
                                 {"LOG_LEVEL", "main"},
                                 {"MARIADB_ROOT_PASSWORD", "pw-shop"},
                                 {"app_user", "shop_u"},
                                 {"db_host", "mariadb"},
                                 {"flag", "false"},
                                 {"hex", "16"},
                                 {"main_db", "other"},
                                 {"negative", "-2"},
                                 {"plus", "7"},
                                 {"port", "3306"},
                                 {"ratio", "1.1"},
                                 {"tags", "main"},
                                 {"whole", "1000.0"}};
    EXPECT_EQ(inputs, expected);

    // Without per-instance values the same template falls back further: a user input without a
    // default becomes `admin`, `app_user` now keeps its own default, and the password is a value
    // of 32 characters.
    const auto bare = synthetic_inputs(tpl, "mariadb", std::nullopt, ctx);
    // Returns a visible marker for an absent input, so a failed comparison tells it apart from an
    // empty value.
    auto find = [&](const std::string& name) {
        for (const auto& [k, v] : bare)
            if (k == name) return v;
        return std::string("<absent>");
    };
    EXPECT_EQ(find("ADMIN_USER"), "admin");
    EXPECT_EQ(find("app_user"), "ignored");
    EXPECT_EQ(find("MARIADB_ROOT_PASSWORD").size(), 32u);
    EXPECT_NE(find("MARIADB_ROOT_PASSWORD"), synthetic_inputs(tpl, "mariadb", std::nullopt, ctx).front().second);
}

TEST(SyntheticInputs, ARenderingFailureNamesTheFieldAndTheInput) {
    kl::eval::EvalContext ctx;
    // `error_of` joins the chain of contexts with ` | `, whereas `error_message` gives the
    // outermost text alone. The check stops after the first bar and leaves the wording of the
    // rendering error open.
    EXPECT_EQ(kl::test::error_of([&] {
                  synthetic_inputs(provider("    APP_DB: {type: string}\n"), "mysql",
                                   per_instance(std::nullopt, std::nullopt, "${nope.x}"), ctx);
              }).rfind("rendering per_instance.database for asset input `APP_DB` | ", 0),
              0u);
}

TEST(CascadeDeployArgs, ASingletonNamedAfterItsSpeciesThatNeverCascades) {
    DeployArgs consumer;
    consumer.species = "shop";
    consumer.instance_uid = "shop";
    // The consumer carries values that must not reach the asset: its own needs, its variant and
    // the flags for provisioning and recreating. Setting them here makes the empty and false
    // results below meaningful.
    consumer.need = {{"db", "x"}};
    consumer.profile = "small";
    consumer.variant = "v2";
    consumer.templates_dir = std::filesystem::path("/t");
    consumer.offline = true;
    consumer.provision_missing_assets = true;
    consumer.recreate_adopted = true;
    consumer.allow_port_conflict = true;
    consumer.output_format = kl::output::DeployOutputFormat::json;
    // The species serves as the instance uid as well, so consumers that need `mysql` all resolve
    // to the same instance instead of creating one each.
    const auto nested = cascade_deploy_args(consumer, "mysql", {{"A", "1"}});
    EXPECT_EQ(nested.species, "mysql");
    EXPECT_EQ(nested.instance_uid, "mysql");
    EXPECT_EQ(nested.input, (KeyValuePairs{{"A", "1"}}));
    EXPECT_TRUE(nested.need.empty());
    EXPECT_EQ(nested.profile, "small");
    EXPECT_EQ(nested.variant, std::nullopt);
    EXPECT_EQ(nested.templates_dir, std::filesystem::path("/t"));
    // The consumer never sets `apply`; the nested deploy turns it on itself, because the asset has
    // to be running before it can be provisioned.
    EXPECT_TRUE(nested.apply);
    EXPECT_TRUE(nested.offline);
    // This stops the recursion: a nested deploy with needs of its own may not start another
    // cascade.
    EXPECT_FALSE(nested.provision_missing_assets);
    EXPECT_FALSE(nested.recreate_adopted);
    EXPECT_TRUE(nested.allow_port_conflict);
    EXPECT_EQ(nested.output_format, kl::output::DeployOutputFormat::human);

    // An empty path means no directory was given, so it becomes nullopt instead of being passed on
    // as a path.
    consumer.templates_dir = std::filesystem::path();
    EXPECT_EQ(cascade_deploy_args(consumer, "mysql", {}).templates_dir, std::nullopt);
}

// A fake clock that only moves when the code under test sleeps, and the
// real runtime, which speaks to the test's scripted docker.
struct FakeTime {
    // Starts at the clock's epoch. The value itself does not matter, since the wait is measured as
    // a difference.
    Clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
    // Opened while the struct is being built, so a scripted docker must already be in place by
    // then.
    std::shared_ptr<kl::docker::Runtime> runtime = kl::docker::open_runtime();
    // The callbacks capture `this` and `docker` is a plain pointer into `runtime`, so the ports
    // must not outlive this object, nor may it be moved while they are in use. Fetching and
    // deploying are left unset for the caller to fill in.
    CascadePorts ports() {
        CascadePorts p;
        p.docker = runtime.get();
        p.clock = [this] { return now; };
        // Records the pause and moves the clock by the same amount, so a wait of 60 seconds
        // reaches its deadline at once in real time.
        p.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        return p;
    }
};

TEST(WaitForAssetHealth, AcceptsHealthyOrRunningWithoutHealthCheckAndFailsOtherwise) {
    // An unhealthy report and a failed inspect end the wait on the first poll, while `starting`
    // and an answer without a separator are polled again until the deadline. The second case has
    // spaces around its answer that must be trimmed. The third keeps a counter in a file, as each
    // docker call is a new process: it reads 0, 1 and 2, and is healthy on the third poll.
    struct Case {
        const char* name;
        std::string behaviour;
        std::string error;  // empty: healthy
        std::string line;
        // The number of docker calls expected. With a pause of 2 seconds and a limit of 60, polls
        // fall at 0, 2, and so on up to 60 seconds, which makes 31 polls around 30 pauses.
        std::size_t polls;
    } cases[] = {
        {"healthy", "echo 'healthy|running'", "", "OK Asset `mysql` is healthy.\n", 1},
        {"no health check", "echo ' none|running '", "", "OK Asset `mysql` is running (no docker HEALTHCHECK declared).\n", 1},
        {"starting, then healthy",
         "n=$(cat $STATE/n 2>/dev/null || echo 0); echo $((n+1)) > $STATE/n; "
         "if [ $n -lt 2 ]; then echo 'starting|running'; else echo 'healthy|running'; fi",
         "", "OK Asset `mysql` is healthy.\n", 3},
        {"unhealthy", "echo 'unhealthy|running'",
         "asset `mysql` reported unhealthy after cascade deploy — inspect with `docker logs mysql` and `docker inspect "
         "mysql` (container left running for forensics)",
         "", 1},
        {"starting past the deadline", "echo 'starting|running'",
         "timed out after 60s waiting for asset `mysql` to report healthy (last status: `health=starting "
         "state=running`) — inspect with `docker logs mysql` (container left running)",
         "", 31},
        {"no separator", "echo weird",
         "timed out after 60s waiting for asset `mysql` to report healthy (last status: `health=weird state=`) — "
         "inspect with `docker logs mysql` (container left running)",
         "", 31},
        {"docker fails", "echo 'No such object: mysql' >&2; exit 1",
         "docker inspect failed for `mysql` (exit Some(1)): No such object: mysql", "", 1},
    };
    for (const auto& c : cases) {
        kl::test::ScriptedDocker docker(c.behaviour, kl::test::ScriptedDocker::Resolution::every_name_exists);
        FakeTime time;
        std::string err;
        auto wait = [&] { wait_for_asset_health("mysql", time.ports(), [&](std::string_view s) { err += s; }); };
        // The comma expression runs the wait and yields an empty string to compare; an unexpected
        // error then escapes and fails the test. Either branch runs the wait once, which the poll
        // count below depends on.
        EXPECT_EQ(c.error.empty() ? (wait(), std::string()) : error_message(wait), c.error) << c.name;
        EXPECT_EQ(err, c.line) << c.name;
        const auto calls = docker.calls();
        // An ASSERT, because the next check reads the first call and must not do so on an empty
        // list.
        ASSERT_EQ(calls.size(), c.polls) << c.name;
        // One call fetches both health and state, split by a bar. The condition is needed because
        // a container without a health check has no `Health` entry to read a status from, so
        // `none` is printed in its place.
        EXPECT_EQ(calls[0], (std::vector<std::string>{"inspect", "--format",
                                                      "{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}|{{.State.Status}}",
                                                      "mysql"}))
            << c.name;
        for (const auto& s : time.sleeps) EXPECT_EQ(s, std::chrono::seconds(2)) << c.name;
    }
}

// One cascade over stand-ins: templates that can or cannot be fetched,
// nested deploys recorded, provisioning answering from a script.
struct CascadeHarness {
    DeployArgs args;
    DeployContext context;
    FakeTime time;
    // Species outside this set fail at the template fetch, the earliest point at which an option
    // can fail.
    std::set<std::string> fetchable{"mysql"};
    std::vector<DeployArgs> deployed;
    int provision_failures = 0;  // calls that fail before one succeeds
    int provision_calls = 0;
    std::string err;

    // Runs one cascade for a need called `db` with the given options. The needs run points at
    // members of this harness, and its callbacks capture `this`, so the results can be read from
    // the harness afterwards.
    CascadeOutcome run(const std::vector<std::string>& options) {
        args.instance_uid = "shop";
        // The corrections are collected outside the harness. Draining them first keeps records
        // left by an earlier run out of what the test compares.
        kl::corrections::drain_auto_corrections();
        NeedsRun r;
        r.args = &args;
        r.context = &context;
        r.cascade = time.ports();
        r.cascade.fetch_template = [this](const std::string& species) {
            if (!fetchable.count(species)) throw kl::Error("no cached copy and offline: " + species);
            // Every fetchable species gets the same template, whose one required input is filled
            // from the per-instance password `pw-1234` set below.
            return provider("    MYSQL_PASSWORD: {type: string}\n");
        };
        // Nothing is started here; the health check that follows gets its answer from the scripted
        // docker.
        r.cascade.deploy = [this](const DeployArgs& nested) { deployed.push_back(nested); };
        r.provision = [this](const ProvisionRequest&, const kl::eval::EvalContext&) -> ProvisionedNeed {
            // The counter goes up on failing calls too. With `provision_failures` at 2, the calls
            // counted 0 and 1 throw and the third succeeds.
            if (provision_calls++ < provision_failures) throw kl::Error("no running asset matched");
            ProvisionedNeed p;
            p.asset_uid = "mysql";
            return p;
        };
        r.err = [this](std::string_view s) { err += s; };
        playbook::v3::Need need;
        need.need_class = playbook::v3::NeedClass::relational;
        need.options = options;
        need.per_instance = per_instance(std::nullopt, "pw-1234", std::nullopt);
        ProvisionRequest request;
        return cascade_provision("db", need, request, r);
    }
};

TEST(CascadeProvision, FailsOverToTheNextOptionAndRecordsIt) {
    kl::test::ScriptedDocker docker("echo 'none|running'", kl::test::ScriptedDocker::Resolution::every_name_exists);
    CascadeHarness h;
    // `mariadb` cannot be fetched, so it fails before any deploy and `mysql` is tried next.
    const auto outcome = h.run({"mariadb", "mysql"});
    ASSERT_TRUE(outcome.provisioned.has_value());
    EXPECT_EQ(outcome.provisioned->asset_uid, "mysql");
    // An ASSERT, as the lines below index the list. The single entry also shows that the failed
    // option was never deployed.
    ASSERT_EQ(h.deployed.size(), 1u);
    EXPECT_EQ(h.deployed[0].instance_uid, "mysql");
    EXPECT_EQ(h.deployed[0].input, (KeyValuePairs{{"MYSQL_PASSWORD", "pw-1234"}}));
    // The opening line names the first option, whichever one comes up in the end. The failure of
    // `mariadb` appears as a warning, because a later option can still save the cascade.
    EXPECT_EQ(h.err,
              "→ Asset 'mariadb' not found, auto-provisioning (cascade)...\n"
              "warn: cascade de `mariadb` falhou: failed to fetch asset template `mariadb` for cascade deploy: no "
              "cached copy and offline: mariadb\n"
              "→ Cascade-deploying asset `mysql` (singleton uid=mysql)\n"
              "OK Asset `mysql` is running (no docker HEALTHCHECK declared).\n");
    // The record is filed under the option that failed, and its text gives the reason and the
    // position of the one that replaced it.
    const std::vector<AutoCorrection> expected{
        {"asset_option_failover", "mariadb", AutoCorrectionOutcome::fixed, 1,
         "`mariadb` não subiu (mariadb: failed to fetch asset template `mariadb` for cascade deploy: no cached copy "
         "and offline: mariadb); provisionado `mysql` (option 2 de 2)"}};
    EXPECT_EQ(kl::corrections::drain_auto_corrections(), expected);
}

TEST(CascadeProvision, RetriesProvisioningWithGrowingPausesThenGivesUp) {
    kl::test::ScriptedDocker docker("echo 'healthy|running'", kl::test::ScriptedDocker::Resolution::every_name_exists);
    CascadeHarness h;
    // As many failures as there are attempts, so no call succeeds.
    h.provision_failures = 5;
    const auto outcome = h.run({"mysql"});
    // Running out of attempts is returned in `need_failure`, not thrown, and keeps the last
    // provisioning error without cascade context. An asset that never came up is thrown instead,
    // as the final test shows.
    EXPECT_FALSE(outcome.provisioned.has_value());
    ASSERT_TRUE(outcome.need_failure.has_value());
    EXPECT_EQ(outcome.need_failure->message(), "no running asset matched");
    EXPECT_EQ(h.provision_calls, 5);
    // The pause starts at 3 seconds and doubles to 6 and 12; the next would be 24 but is held at
    // 15. Five attempts have four pauses between them, with none after the last.
    const std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(3), std::chrono::seconds(6),
                                                        std::chrono::seconds(12), std::chrono::seconds(15)};
    // The exact match also shows that the health wait added no pause, since the asset was healthy
    // on its first poll.
    EXPECT_EQ(h.time.sleeps, pauses);
    const std::string tail =
        "… Asset not yet ready (attempt 1/5): retrying in 3s...\n"
        "… Asset not yet ready (attempt 2/5): retrying in 6s...\n"
        "… Asset not yet ready (attempt 3/5): retrying in 12s...\n"
        "… Asset not yet ready (attempt 4/5): retrying in 15s...\n";
    // Guards the subtraction below: with shorter output the unsigned difference would wrap and
    // `substr` would throw.
    ASSERT_GE(h.err.size(), tail.size());
    EXPECT_EQ(h.err.substr(h.err.size() - tail.size()), tail);
    // The first option came up: nothing to record.
    EXPECT_TRUE(kl::corrections::drain_auto_corrections().empty());

    CascadeHarness later;
    // Two failures and then success: the retries stop at the first call that works, after two
    // pauses.
    later.provision_failures = 2;
    kl::test::ScriptedDocker again("echo 'healthy|running'", kl::test::ScriptedDocker::Resolution::every_name_exists);
    EXPECT_TRUE(later.run({"mysql"}).provisioned.has_value());
    EXPECT_EQ(later.time.sleeps.size(), 2u);
}

TEST(CascadeProvision, FinalErrorsCarryTheCascadeContext) {
    kl::test::ScriptedDocker docker("echo 'unhealthy|running'", kl::test::ScriptedDocker::Resolution::every_name_exists);
    // With no options there is nothing to fetch or deploy. The opening line has no name to show
    // and prints `<unknown>`, and the error shows the empty list.
    CascadeHarness none;
    EXPECT_EQ(kl::test::error_of([&] { none.run({}); }),
              "cascade-provisioning asset for need `db` (class=relational, options=[]) | need has no options — cannot "
              "auto-provision");
    EXPECT_EQ(none.err, "→ Asset '<unknown>' not found, auto-provisioning (cascade)...\n");

    CascadeHarness all_fail;
    // The two options fail at different stages: `pg` at the template fetch, `mysql` after its
    // deploy, when docker reports it unhealthy. The final error lists both reasons in the order
    // the options were tried.
    all_fail.fetchable = {"mysql"};
    EXPECT_EQ(kl::test::error_of([&] { all_fail.run({"pg", "mysql"}); }),
              "cascade-provisioning asset for need `db` (class=relational, options=[\"pg\", \"mysql\"]) | nenhuma "
              "option de `[\"pg\", \"mysql\"]` subiu no cascade: pg: failed to fetch asset template `pg` for cascade "
              "deploy: no cached copy and offline: pg | mysql: waiting for asset `mysql` to report healthy: asset "
              "`mysql` reported unhealthy after cascade deploy — inspect with `docker logs mysql` and `docker inspect "
              "mysql` (container left running for forensics)");
    // Provisioning is not attempted unless an option has come up healthy.
    EXPECT_EQ(all_fail.provision_calls, 0);

    CascadeHarness deploy_fails;
    EXPECT_EQ(error_message([&] {
                  // Builds its own run because the harness's deploy callback cannot fail.
                  // `provision` stays unset, as a failed deploy must end the option before it
                  // would be called.
                  NeedsRun r;
                  deploy_fails.args.instance_uid = "shop";
                  r.args = &deploy_fails.args;
                  r.context = &deploy_fails.context;
                  r.cascade = deploy_fails.time.ports();
                  r.cascade.fetch_template = [](const std::string&) { return provider("    X: {type: string}\n"); };
                  r.cascade.deploy = [](const DeployArgs&) { throw kl::Error("port 3306 in use"); };
                  r.err = [&](std::string_view s) { deploy_fails.err += s; };
                  playbook::v3::Need need;
                  need.options = {"mysql"};
                  cascade_provision("db", need, {}, r);
              }),
              "cascade-provisioning asset for need `db` (class=relational, options=[\"mysql\"])");
    // The outer message above carries the context alone, so the reason for the failed deploy is
    // looked for in the warning written when the option was given up.
    EXPECT_NE(deploy_fails.err.find("warn: cascade de `mysql` falhou: cascade deploy of asset `mysql` failed: port 3306 "
                                    "in use\n"),
              std::string::npos)
        << deploy_fails.err;
}

}  // namespace
}  // namespace kl::deploy::needs
