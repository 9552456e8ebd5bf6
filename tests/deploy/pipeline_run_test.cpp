// The whole deploy pipeline on the in-memory runtime: a failure injected at
// each step, and what the record says afterwards (state, the failed step's
// checkpoint, side effects) with what is left on the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "deploy/deploy_host.hpp"
#include "deploy/pipeline/pipeline.hpp"
#include "manifest/deploy_record.hpp"
#include "records/record.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::manifest::DeployState;
using kl::test::FakeDocker;

const std::string kUid = "idle-1";

std::string idle_template(const std::string& extra) {
    return "spec: \"3\"\n"
           "identity: {slug: idle, name: Idle, archetype: worker, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/idle'}}\n"
           "image: kl-test/busybox:1\n"
           "needs:\n"
           "  queue: {class: queue, options: [redis], optional: true}\n"
           "runtime:\n"
           "  command: [sleep, '300']\n"
           "  restart_policy: \"no\"\n"
           "  network: {name: kl-idle-net}\n" +
           extra;
}

struct PipelineRun {
    kl::test::TempDir dir;
    // A docker executable of the test's own, recording every start: the run
    // reaches Docker only through the in-memory runtime it is handed.
    kl::test::ScriptedDocker docker_program;
    FakeDocker docker;
    DeployHost host;
    std::string out, err;
    std::chrono::steady_clock::time_point now{};

    PipelineRun() {
        docker.with_backend(kl::docker::Backend::engine_api).with_image("kl-test/busybox:1");
        host.docker = &docker;
        host.roots = {dir / "home", dir / "state", dir / "secrets", dir / "adopted", dir / "cache"};
        host.out = [this](std::string_view text) { out += text; };
        host.err = [this](std::string_view text) { err += text; };
        host.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(480000)); };
        host.monotonic = [this] { return now; };
        host.sleep = [this](std::chrono::milliseconds pause) { now += pause; };
        write_template("");
    }

    void write_template(const std::string& extra) { kl::test::write_text(dir / "templates" / "idle.yaml", idle_template(extra)); }

    DeployArgs args(bool apply) const {
        DeployArgs a;
        a.species = "idle";
        a.instance_uid = kUid;
        a.templates_dir = dir / "templates";
        a.offline = true;
        a.apply = apply;
        return a;
    }

    std::string deploy(const DeployArgs& a) {
        try {
            run_deploy(a, host);
            return "";
        } catch (const kl::Error& e) {
            return e.message();
        }
    }

    std::optional<kl::manifest::DeployRecord> record() const {
        return kl::manifest::DeployRecordStore(host.roots.home).load(kUid);
    }
};

std::string state_name(const std::optional<kl::manifest::DeployRecord>& record) {
    if (!record) return "<no record>";
    return std::string(kl::records::enum_name(record->state));
}

TEST(PipelineRun, AFailureAtEachStepLeavesTheRecordSayingWhere) {
    struct Case {
        std::string step;
        std::function<void(PipelineRun&)> inject;
        std::string error;       // a part of the run's error
        std::string state;       // the record's state afterwards
        std::string checkpoint;  // the failed step's checkpoint, "" when none
        std::vector<std::string> containers;  // what is left on the host
    };
    const std::vector<Case> cases = {
        {"load_template", [](PipelineRun& r) { std::filesystem::remove(r.dir / "templates" / "idle.yaml"); },
         "idle", "FAILED", "failed", {}},
        {"validate",
         [](PipelineRun& r) {
             std::string text = idle_template("");
             text.replace(text.find("github.com"), 10, "example.com");
             kl::test::write_text(r.dir / "templates" / "idle.yaml", text);
         },
         "validation failed", "FAILED", "failed", {}},
        {"apply_profile", [](PipelineRun&) {}, "profile", "FAILED", "failed", {}},
        // An adoption record that cannot be read blocks in the preflight.
        {"preflight",
         [](PipelineRun& r) { kl::test::write_text(r.dir / "adopted" / (kUid + ".json"), "{not json"); },
         "adoption_record_unreadable", "FAILED", "failed", {}},
        {"create_container", [](PipelineRun& r) { r.docker.fail("create_container", FakeDocker::Fault::error); },
         "failed to spawn docker run for `idle-1`", "FAILED", "failed", {}},
        // A first deploy has nothing to roll back to: the new container
        // stays for diagnosis.
        {"readiness", [](PipelineRun& r) { r.docker.fail("inspect_summary idle-1", FakeDocker::Fault::error); },
         "left running for diagnosis", "FAILED", "failed", {kUid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        PipelineRun run;
        c.inject(run);
        DeployArgs args = run.args(true);
        if (c.step == "apply_profile") args.profile = "nowhere";
        const std::string error = run.deploy(args);
        EXPECT_THAT(error, testing::HasSubstr(c.error));
        EXPECT_FALSE(error.empty());
        const auto record = run.record();
        EXPECT_EQ(state_name(record), c.state);
        if (record && !c.checkpoint.empty()) {
            EXPECT_EQ(record->checkpoints.count(c.step) ? record->checkpoints.at(c.step) : "<none>", c.checkpoint);
        }
        std::vector<std::string> left;
        for (const auto& [name, container] : run.docker.containers()) left.push_back(name);
        EXPECT_EQ(left, c.containers);
        EXPECT_TRUE(run.docker_program.calls().empty()) << "every Docker call goes through the runtime";
    }
}

TEST(PipelineRun, AGoodApplyCommitsAndAPlanTouchesNothing) {
    PipelineRun plan;
    EXPECT_EQ(plan.deploy(plan.args(false)), "");
    EXPECT_FALSE(plan.record());
    EXPECT_TRUE(plan.docker.containers().empty());
    EXPECT_THAT(plan.out, testing::HasSubstr("WOULD RUN:"));

    PipelineRun run;
    EXPECT_EQ(run.deploy(run.args(true)), "") << run.err;
    const auto record = run.record();
    EXPECT_EQ(state_name(record), "COMMITTED");
    ASSERT_TRUE(record);
    for (const std::string step : {"load_template", "validate", "build_context", "preflight", "render_compose",
                                   "apply_adoption_overrides", "create_container", "readiness"})
        EXPECT_EQ(record->checkpoints.count(step) ? record->checkpoints.at(step) : "<none>", "ok") << step;
    for (const std::string step : {"apply_profile", "pre_deploy", "post_deploy"})
        EXPECT_EQ(record->checkpoints.count(step) ? record->checkpoints.at(step) : "<none>", "skipped") << step;
    EXPECT_EQ(run.docker.containers().count(kUid), 1u);
    EXPECT_TRUE(run.docker_program.calls().empty());
}

TEST(PipelineRun, AFailedRedeployRollsBackOrIsAbandonedWithoutBudget) {
    struct Case {
        std::string name;
        unsigned rollback_budget;
        std::string error;
        std::string state;
        std::vector<std::string> containers;
    };
    const std::vector<Case> cases = {
        {"rolled back", 1, "ROLLED BACK", "FAILED", {kUid}},
        {"no budget left", 0, "preserved (stopped) as idle-1__old", "ABANDONED", {kUid, kUid + "__old"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRun run;
        ASSERT_EQ(run.deploy(run.args(true)), "") << run.err;
        kl::manifest::DeployRecordStore store(run.host.roots.home);
        auto record = *store.load(kUid);
        record.budgets.rollback = c.rollback_budget;
        store.save(record);
        // The new container's first readiness sample finds nothing.
        run.docker.fail("inspect_summary " + kUid, FakeDocker::Fault::error, 1);
        const std::string error = run.deploy(run.args(true));
        EXPECT_THAT(error, testing::HasSubstr(c.error));
        const auto after = run.record();
        EXPECT_EQ(state_name(after), c.state);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->checkpoints.count("readiness") ? after->checkpoints.at("readiness") : "<none>", "failed");
        std::vector<std::string> left;
        for (const auto& [name, container] : run.docker.containers()) left.push_back(name);
        EXPECT_EQ(left, c.containers);
        EXPECT_TRUE(run.docker_program.calls().empty());
    }
}

}  // namespace
}  // namespace kl::deploy
