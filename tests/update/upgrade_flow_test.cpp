// Every ending of an upgrade in machine mode, on the in-memory runtime and a
// local server that serves the template.

#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/core.h>

#include "api/client.hpp"
#include "core/error.hpp"
#include "docker/common.hpp"
#include "manifest/storage.hpp"
#include "support/fake_docker.hpp"
#include "support/manifest_fixture.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "prompt/prompt.hpp"
#include "update/set_aside.hpp"
#include "update/upgrade.hpp"

namespace {

using kl::test::FakeDocker;
using kl::test::VornServer;
using namespace kl::update;

// A postgresql deployment at template version 1.0, image "img:1.0".
kl::test::ManifestFixture pg_manifest(const std::string& uid, const std::string& container, const std::string& at) {
    // The version is not among the fields given, so 1.0 is the fixture's own default. `at` decides
    // which of two manifests counts as newer, which matters where a test writes a second one.
    return {.uid = uid, .species = "postgresql", .container = container, .image = "img:1.0", .at = at};
}

// A deployment that is ready to go from 1.0 to 2.0. A test changes the one thing it is about and
// calls run. Docker, the home directory and the clock live on between runs, so a second run meets
// what the first one left.
struct Upgrade {
    kl::test::TempDir home;
    VornServer server;
    FakeDocker docker;
    std::vector<std::string> printed, warned;
    std::vector<std::chrono::milliseconds> slept;
    // Time moves only when it is read, which makes the phase durations exact numbers.
    std::chrono::steady_clock::time_point t{};

    Upgrade() {
        kl::test::write_manifest_fixture(home.path(), pg_manifest("pg1", "pg-main", "2024-04-30T09:00:00+00:00"));
        docker.with_container("pg-main", FakeDocker::Container{.image = "img:1.0"});
        // The fake can pull only images it has been told about; the case with the base "gone"
        // fails for want of this line.
        docker.with_image("img:2.0");
        serve_version("2.0");
    }
    // The version doubles as the image tag, so "2.0" with the default base leads to "img:2.0".
    // Calling it again replaces the reply the constructor set up, which is how tests serve another
    // version.
    void serve_version(const std::string& version, const std::string& image = "img") {
        server.on("GET", "/api/v1/templates/postgresql",
                  VornServer::Reply{200, VornServer::envelope("template",
                                                              fmt::format(R"({{"kind":"Asset","version":"{}","metadata":{{"slug":"postgresql"}},
                                                                              "image":{{"base":"{}","variants":[{{"tag":"{}"}}]}}}})",
                                                                          version, image, version))});
    }
    kl::prompt::ScriptedPrompt prompt;
    // A fresh host is built for each run, but its callbacks write into this fixture, so `printed`,
    // `warned` and `slept` add up over several runs. Machine mode is the default; tests of the
    // questions pass false.
    UpgradeResult run(UpgradeOptions o, bool machine = true) {
        UpgradeHost host{.docker = docker, .home = home.path()};
        host.prompt = &prompt;
        host.machine = machine;
        host.out = [this](std::string_view s) { printed.emplace_back(s); };
        host.err = [this](std::string_view s) { warned.emplace_back(s); };
        host.api_client = [this] { return kl::api::ApiClient::create(server.base_url(), "k"); };
        // Fixed, so the time written to the manifest can be compared exactly: 1718000000 seconds
        // is 2024-06-10T06:13:20 UTC.
        host.clock = [] { return kl::time::Timestamp(std::chrono::seconds(1718000000)); };
        // Each reading moves on by 7 ms, so a phase timed by one reading at its start and the next
        // at its end lasts 7 ms.
        host.monotonic = [this] { return t += std::chrono::milliseconds(7); };
        // Waits are noted instead of slept, which keeps the test fast and lets it check their
        // lengths and order.
        host.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
        return run_upgrade(o, host);
    }
    std::vector<std::string> phase_list(const UpgradeResult& r) {
        std::vector<std::string> out;
        // Reads r.data unchecked, so a caller must have asserted that the run ended with data.
        for (const auto& p : r.data->phases) out.push_back(p.phase + ":" + p.status);
        return out;
    }
};

TEST(UpgradeFlow, CompletedRecordsTheNewVersionAndEveryPhase) {
    Upgrade u;
    // The target is the container's name, yet the result below carries the manifest's id, pg1.
    auto r = u.run({.target = "pg-main", .skip_backup = true});
    ASSERT_TRUE(r.data) << (r.error ? r.error->to_string() : "no data");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.data->action, "upgrade_completed");
    EXPECT_EQ(r.data->manifest_id, "pg1");
    EXPECT_EQ(r.data->current_version, "1.0");
    EXPECT_EQ(r.data->available_version, "2.0");
    // The order is part of the promise: the image is pulled before the container is touched, and
    // the manifest is written only after the health check, so a failure in between leaves the old
    // version on record. A skipped phase is listed too.
    EXPECT_EQ(u.phase_list(r), (std::vector<std::string>{"lookup_manifest:completed", "fetch_template:completed",
                                                         "backup:skipped", "pull:completed", "recreate:completed",
                                                         "health_check:completed", "update_manifest:completed"}));
    // The skipped backup reports zero, while the lookup spans a single step of the clock, 7 ms.
    EXPECT_EQ(r.data->phases[2].duration_ms, 0u);
    EXPECT_EQ(r.data->phases[0].duration_ms, 7u);
    // Five seconds for the start, then the readiness rule's sample window.
    EXPECT_EQ(u.slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(5), std::chrono::milliseconds(1500)}));
    EXPECT_TRUE(u.printed.empty()) << "machine mode printed human text";

    // Read back from disk, because the result alone would not show that the new state was saved.
    auto m = kl::manifest::load_manifest(u.home.path(), "pg1");
    EXPECT_EQ(m.template_.version, "2.0");
    EXPECT_EQ(m.container.image, "img:2.0");
    // The short form of the container id is stored, twelve characters.
    EXPECT_EQ(m.container.id.size(), 12u);
    EXPECT_EQ(m.instance.updated_at, "2024-06-10T06:13:20+00:00");
    // Rewriting the manifest must leave it readable and writable by its owner alone.
    EXPECT_EQ(kl::test::file_mode(u.home / "manifests/pg1/manifest.yaml"), 0600u);
    // The previous container was kept as pg-main_old for a rollback and is removed once the
    // upgrade has held.
    EXPECT_EQ(u.docker.containers().count("pg-main_old"), 0u);
    EXPECT_EQ(u.docker.containers().at("pg-main").image, "img:2.0");
}

// Each case spoils one precondition on a fresh fixture and names the exact code and message. The
// last checks always look at pg1, even where the target is another instance, to show that nothing
// else was touched.
TEST(UpgradeFlow, EndingsBeforeAnythingChanges) {
    struct Case {
        std::string name;
        std::function<void(Upgrade&)> setup;
        std::string target;
        bool force;
        kl::output::ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not found", [](Upgrade&) {}, "mysql", false, kl::output::ErrorCode::ManifestNotFound,
         "no manifest found for 'mysql'"},
        {"ambiguous species",
         [](Upgrade& u) {
             // Dated a month after pg1, so it is listed first; that is why the message says "pg2,
             // pg1".
             kl::test::write_manifest_fixture(u.home.path(), pg_manifest("pg2", "pg-two", "2024-05-30T09:00:00+00:00"));
         },
         "postgresql", false, kl::output::ErrorCode::InvalidInput,
         "`postgresql` responde por mais de uma instância: pg2, pg1"},
        {"manifest and deploy record of one uid",
         [](Upgrade& u) {
             // The deploy record lies in the same directory as the manifest and carries the same
             // uid. Both answer to "pg1", so even a full id is ambiguous, and the message repeats
             // it.
             kl::test::write_text(u.home / "manifests/pg1/deploy.json",
                                  R"({"instance_uid":"pg1","species":"postgresql","idem_key":"k","state":"COMMITTED"})");
         },
         "pg1", false, kl::output::ErrorCode::InvalidInput, "`pg1` responde por mais de uma instância: pg1, pg1"},
        {"deploy record never committed",
         [](Upgrade& u) {
             // The record is found, but its state is FAILED and it has no history, so there is no
             // current version to upgrade from.
             kl::test::write_text(u.home / "manifests/v3app/deploy.json",
                                  R"({"instance_uid":"v3app","species":"app","idem_key":"k","state":"FAILED"})");
         },
         "v3app", false, kl::output::ErrorCode::InvalidInput,
         "`v3app` não tem versão corrente: nenhum deploy bem-sucedido registrado"},
        {"container missing", [](Upgrade& u) { u.docker.force_remove("pg-main"); }, "pg1", false,
         kl::output::ErrorCode::ContainerNotFound, "container 'pg-main' does not exist"},
        {"multiple versions",
         [](Upgrade& u) {
             // A 300 reply lists several versions instead of a template. The upgrade does not
             // choose one and ends with an error.
             u.server.on("GET", "/api/v1/templates/postgresql",
                         VornServer::Reply{300, R"({"error":"m","message":"m","available_versions":["2.0","2.1"]})"});
         },
         "pg1", false, kl::output::ErrorCode::TemplateInvalid, "multiple versions available for 'postgresql'"},
        {"fetch failed",
         [](Upgrade& u) { u.server.on("GET", "/api/v1/templates/postgresql", VornServer::Reply{500, "boom"}); },
         "pg1", false, kl::output::ErrorCode::ApiError, "failed to fetch template: API error (500 Internal Server Error): boom"},
        {"pull failed", [](Upgrade& u) { u.serve_version("2.0", "gone"); }, "pg1", false,
         kl::output::ErrorCode::ImagePullFailed,
         "failed to pull image: Error response from daemon: manifest for gone:2.0 not found"},
        {"deploy record instance",
         [](Upgrade& u) {
             // Committed and with a version in its history, so unlike the FAILED record this one
             // gets past the version check and is refused for being a deploy-record instance.
             kl::test::write_text(u.home / "manifests/v3app/deploy.json",
                                  R"({"instance_uid":"v3app","species":"postgresql","idem_key":"k","state":"COMMITTED",
                                      "history":[{"version":"1.0","committed_at":"x"}]})");
             // Gives the instance its container, so that a missing one cannot be what ends the
             // run.
             u.docker.with_container("v3app", FakeDocker::Container{.image = "img:1.0"});
         },
         "v3app", false, kl::output::ErrorCode::InvalidInput,
         "`v3app` é uma instância v3: a execução do upgrade ainda não passa pelo pipeline de deploy. Use "
         "`kestrolane deploy --species postgresql --instance-uid v3app --apply`. O planejamento (--dry-run) funciona."},
    };
    for (const auto& c : cases) {
        Upgrade u;
        c.setup(u);
        // The backup is not skipped here. The phases run backup before pull, so the "pull failed"
        // case passes through the backup first; in machine mode no answer has to be scripted for
        // it.
        auto r = u.run({.target = c.target, .force = c.force});
        ASSERT_TRUE(r.error) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.error->code, c.code) << c.name;
        EXPECT_EQ(r.error->message, c.message) << c.name;
        // The deployment is untouched: same container, same manifest.
        EXPECT_EQ(u.docker.containers().count("pg-main_old"), 0u) << c.name;
        EXPECT_EQ(kl::manifest::load_manifest(u.home.path(), "pg1").template_.version, "1.0") << c.name;
    }
}

TEST(UpgradeFlow, AlreadyLatestSkipsAndForceRefreshes) {
    Upgrade u;
    u.serve_version("1.0");
    // The forced run below pulls the current image again, so the fake has to know it.
    u.docker.with_image("img:1.0");
    auto skipped = u.run({.target = "pg1"});
    ASSERT_TRUE(skipped.data);
    EXPECT_EQ(skipped.data->action, "skipped");
    // The list ends after the template is fetched: with equal versions no backup, pull or
    // recreation is begun.
    EXPECT_EQ(u.phase_list(skipped),
              (std::vector<std::string>{"lookup_manifest:completed", "fetch_template:completed"}));

    // The same fixture and the same versions; only `force` turns the skip into a full run,
    // reported as a refresh and not as an upgrade.
    auto refreshed = u.run({.target = "pg1", .skip_backup = true, .force = true});
    ASSERT_TRUE(refreshed.data) << (refreshed.error ? refreshed.error->to_string() : "");
    EXPECT_EQ(refreshed.data->action, "refresh_completed");
}

// Two points of failure, a replacement that starts and does not hold, and one that is never
// created. Both must end with the very same container, told by its id, running under its own name;
// a new container made from the old image would not do.
TEST(UpgradeFlow, UnhealthyAndFailedCreationRollBackToTheSameContainer) {
    {
        Upgrade u;
        const std::string old_id = u.docker.inspect_summary("pg-main")->id;
        u.docker.launching(FakeDocker::Container{.status = "exited", .exit_code = 1});
        auto r = u.run({.target = "pg1", .skip_backup = true});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error->code, kl::output::ErrorCode::ContainerUnhealthy);
        EXPECT_EQ(r.error->message, "upgraded container unhealthy: exited");
        // The launched container has a status and exit code but no health set, so the detail says
        // "unknown" while the message gives the status.
        EXPECT_EQ(r.error->details.at("health"), "unknown");
        EXPECT_EQ(u.docker.inspect_summary("pg-main")->id, old_id);
        EXPECT_TRUE(u.docker.inspect_summary("pg-main")->running);
        EXPECT_EQ(kl::manifest::load_manifest(u.home.path(), "pg1").template_.version, "1.0");
    }
    {
        Upgrade u;
        const std::string old_id = u.docker.inspect_summary("pg-main")->id;
        u.docker.fail("create_container", FakeDocker::Fault::error, 1);
        auto r = u.run({.target = "pg1", .skip_backup = true});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.error->code, kl::output::ErrorCode::ContainerCreateFailed);
        EXPECT_EQ(r.error->details.at("action"), "rolled_back");
        // Lookup, fetch, backup, pull and recreate: a skipped phase and the failing one are both
        // counted.
        EXPECT_EQ(r.error->details.at("phases_count"), "5");
        EXPECT_EQ(u.docker.inspect_summary("pg-main")->id, old_id);
        EXPECT_TRUE(u.docker.inspect_summary("pg-main")->running);
        EXPECT_EQ(u.docker.containers().count("pg-main_old"), 0u);
    }
}

// A failure once the replacement is made, even one of the library beneath
// the Docker layer, rolls back to the same container and ends in the
// envelope.
TEST(UpgradeFlow, AFailureOnceTheReplacementIsMadeRollsBack) {
    Upgrade u;
    const std::string old_id = u.docker.inspect_summary("pg-main")->id;
    bool started = false, failed = false;
    // The look that reads the new container's id, once it has started.
    u.docker.on_call = [&](const std::string& call) {
        if (call.rfind("start_container", 0) == 0) started = true;
        // The same look may be taken before the replacement exists, so it fails only after a start
        // has been seen. It fails once, since the rollback needs a Docker that works again.
        if (started && !failed && call == "inspect_summary pg-main") {
            failed = true;
            throw std::runtime_error("the library beneath failed");
        }
    };
    auto r = u.run({.target = "pg1", .skip_backup = true});
    u.docker.on_call = nullptr;
    ASSERT_TRUE(failed);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.status, 1);
    // The library's text is passed on without a prefix; that the old container is back is told by
    // the "action" detail.
    EXPECT_EQ(r.error->message, "the library beneath failed");
    EXPECT_EQ(r.error->details.at("action"), "rolled_back");
    EXPECT_EQ(u.docker.inspect_summary("pg-main")->id, old_id);
    EXPECT_TRUE(u.docker.inspect_summary("pg-main")->running);
    EXPECT_EQ(u.docker.containers().count("pg-main_old"), 0u);
    // The failure comes before the manifest is written, so the old version is still on record,
    // matching the container that runs.
    EXPECT_EQ(kl::manifest::load_manifest(u.home.path(), "pg1").template_.version, "1.0");
}

// A Docker that stops answering once the replacement is made cannot be
// asked to put the previous container back: at a terminal the error names
// the container set aside and the command that puts it back, as the
// envelope's suggestion does in a machine format.
TEST(UpgradeFlow, ADockerFallenSilentAfterTheStopNamesWhatPutsThePreviousBack) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    Upgrade u;
    // Its container carries the instance's label, as a deployed one does.
    u.docker.with_container("pg-main", FakeDocker::Container{.image = "img:1.0", .labels = {{"kl_uid", "pg1"}}});
    // With the backup skipped, one question is left, and an empty answer takes its default, yes.
    u.prompt.add("");  // proceed
    bool started = false;
    u.docker.on_call = [&](const std::string& call) {
        if (call.rfind("start_container", 0) == 0) started = true;
        // No once-only flag here, unlike the test above: every such look fails from now on, so the
        // rollback cannot get through either. The NoAnswer payload marks the error as silence, not
        // as a refusal by Docker.
        if (started && call == "inspect_summary pg-main")
            throw kl::Error::with_payload("Timeout error", kl::docker::NoAnswer{});
    };
    try {
        // Outside machine mode this failure is thrown instead of being returned in the result,
        // hence the catch.
        u.run({.target = "pg1", .skip_backup = true}, /*machine=*/false);
        ADD_FAILURE() << "reported as an ending of its own";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(),
                  fmt::format("Timeout error. The previous container is set aside as 'pg-main_old', and what puts it "
                              "back is kept in {}: once Docker lets it, `kestrolane upgrade pg1` puts it back",
                              set_aside_path(u.home.path(), "pg-main").string()));
    }
    // From here Docker answers again, which is the condition the message sets for its advice.
    u.docker.on_call = nullptr;
    ASSERT_TRUE(started);
    EXPECT_TRUE(u.docker.containers().count("pg-main_old"));
    // The command it names does what it says.
    auto next = u.run({.target = "pg1", .skip_backup = true});
    ASSERT_TRUE(next.data) << (next.error ? next.error->to_string() : "");
    EXPECT_EQ(u.docker.containers().count("pg-main_old"), 0u);
    EXPECT_EQ(u.docker.containers().at("pg-main").image, "img:2.0");
}

TEST(UpgradeFlow, ATakenRollbackNameStopsBeforeAnythingIsCreated) {
    Upgrade u;
    // Occupies the name the running container would be moved to. Its image, img:0.9, makes it
    // recognisable afterwards.
    u.docker.with_container("pg-main_old", FakeDocker::Container{.image = "img:0.9", .status = "exited"});
    const std::string old_id = u.docker.inspect_summary("pg-main")->id;
    auto r = u.run({.target = "pg1", .skip_backup = true});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.error->message.find("pg-main_old"), std::string::npos) << r.error->message;
    // Nothing created, the old container still running, and the one holding the name left alone:
    // it may belong to someone, so it is not removed to make room.
    EXPECT_EQ(u.docker.count("create_container"), 0u);
    EXPECT_EQ(u.docker.inspect_summary("pg-main")->id, old_id);
    EXPECT_TRUE(u.docker.inspect_summary("pg-main")->running);
    EXPECT_EQ(u.docker.inspect_summary("pg-main_old")->image, "img:0.9");
}

TEST(UpgradeFlow, HumanModeAsksForTheBackupAndTheGoAhead) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    std::string joined;
    {
        Upgrade u;
        // Answers are used in the order they were added, one for each question asked.
        u.prompt.add("3");  // Cancel at the backup question
        auto r = u.run({.target = "pg1"}, /*machine=*/false);
        EXPECT_EQ(r.status, 0);
        // Cancelling is neither a result nor an error: the status is 0 and both are empty.
        EXPECT_FALSE(r.data || r.error);
        for (const auto& p : u.printed) joined += p;
        EXPECT_NE(joined.find("→ Upgrading: pg1\n"), std::string::npos) << joined;
        EXPECT_NE(joined.find("Current deployment:\n  Species:  postgresql\n  Version:  1.0\n  Image:    img:1.0\n\n"),
                  std::string::npos) << joined;
        EXPECT_NE(joined.find("Upgrade: 1.0 → 2.0\n"), std::string::npos) << joined;
        EXPECT_TRUE(joined.ends_with("Cancelled.\n")) << joined;
        // The first question asked is the backup one, and its text is compared in full, default
        // included.
        EXPECT_EQ(u.prompt.asked().front(),
                  "Create backup of volumes?\n  1) Yes, create backup before upgrading (recommended)\n  2) No, skip "
                  "backup\n  3) Cancel\nSelect [1-3] (default 1): ");
        // The backup question comes before the pull, so a cancelled upgrade has not fetched
        // anything.
        EXPECT_EQ(u.docker.count("pull"), 0u);
    }
    {
        Upgrade u;
        // Two questions, two answers: "2" declines the backup and the empty line accepts the
        // default of going ahead.
        u.prompt.add("2");  // no backup
        u.prompt.add("");   // proceed: yes by default
        auto r = u.run({.target = "pg1"}, /*machine=*/false);
        EXPECT_EQ(r.status, 0);
        // `joined` is shared by these blocks, so the text of the cancelled run has to be cleared
        // first.
        joined.clear();
        for (const auto& p : u.printed) joined += p;
        EXPECT_NE(joined.find("Upgrade complete!\n  Previous: 1.0 (img:1.0)\n  Current:  2.0 (img:2.0)\n"),
                  std::string::npos) << joined;
        EXPECT_EQ(u.prompt.asked().back(), "Proceed with upgrade? [Y/n] ");
    }
    {
        // Without a terminal the question fails the command.
        Upgrade u;
        // Replaces the scripted prompt by one that is not interactive. The backup question then
        // throws, instead of taking its default and upgrading without anyone having agreed.
        u.prompt = kl::prompt::ScriptedPrompt({}, /*interactive=*/false);
        EXPECT_THROW(u.run({.target = "pg1"}, /*machine=*/false), kl::Error);
    }
}

TEST(UpgradeFlow, DryRunPrintsOnlyThePlanAndChangesNothing) {
    Upgrade u;
    // Neither a backup choice nor an answer is given, because a dry run returns its plan before
    // either is needed.
    auto r = u.run({.target = "pg1", .dry_run = true});
    ASSERT_TRUE(r.plan);
    EXPECT_NE(r.plan->find("\"plano\""), std::string::npos);
    // The calls are counted rather than the end state compared, since a change made and then
    // undone would leave no trace in the containers.
    EXPECT_EQ(u.docker.count("pull"), 0u);
    EXPECT_EQ(u.docker.count("create_volume"), 0u);
    EXPECT_EQ(u.docker.count("rename_container"), 0u);
}

}  // namespace
