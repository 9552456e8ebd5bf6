// The whole deploy pipeline on the in-memory runtime: a failure injected at
// each step, and what the record says afterwards (state, the failed step's
// checkpoint, side effects) with what is left on the host; and the state the
// record shows while a step works, as the step table declares it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "deploy/deploy_host.hpp"
#include "deploy/pipeline/pipeline.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"
#include "records/record.hpp"
#include "support/fake_docker.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::manifest::DeployState;
using kl::test::FakeDocker;

const std::string kUid = "idle-1";

std::string state_name(const std::optional<kl::manifest::DeployRecord>& record) {
    if (!record) return "<no record>";
    return std::string(kl::records::enum_name(record->state));
}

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
    // The record's state on disk at the latest call of each watched
    // operation: what a run that died at that call would leave.
    std::set<std::string> watched = {"create_container", "inspect_container"};
    std::map<std::string, std::string> state_at;
    // Runs at every Docker call once its state is noted: what the host does
    // behind the run's back while the run is at that call.
    std::function<void(const std::string& call)> at_call;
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
        docker.on_call = [this](const std::string& call) {
            const std::string operation = call.substr(0, call.find(' '));
            if (watched.count(operation)) state_at[operation] = state_name(record());
            if (at_call) at_call(call);
        };
    }

    void write_template(const std::string& extra) { kl::test::write_text(dir / "templates" / "idle.yaml", idle_template(extra)); }

    // The template with `from` replaced by `to`.
    void edit_template(const std::string& from, const std::string& to) {
        std::string text = idle_template("");
        text.replace(text.find(from), from.size(), to);
        kl::test::write_text(dir / "templates" / "idle.yaml", text);
    }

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

// The side effects a record holds, as "<kind> <id>".
std::vector<std::string> side_effects(const std::optional<kl::manifest::DeployRecord>& record) {
    std::vector<std::string> out;
    if (record)
        for (const auto& effect : record->side_effects)
            out.push_back(effect.kind.name + " " + effect.id);
    return out;
}

// The steps no row fails: acme_backup and certs_sync_timer only warn when
// their work fails; apply_archetype_defaults fails only on defaults of the
// contract compiled into the program; finish only on a record write.
const std::set<std::string> kStepsThatDoNotFail = {"acme_backup", "certs_sync_timer", "apply_archetype_defaults",
                                                   "finish"};

TEST(PipelineRun, AFailureAtEachStepLeavesTheRecordSayingWhere) {
    struct Case {
        std::string step;
        std::function<void(PipelineRun&, DeployArgs&)> inject;
        std::string error;       // a part of the run's error
        std::string state;       // the record's state afterwards
        std::string checkpoint;  // the failed step's checkpoint, "<none>" when none
        std::vector<std::string> containers;  // what is left on the host
        std::vector<std::string> side_effects = {};  // what the record says the run left
        // The Docker call the step dies at, "" when none is watched, and the
        // state the record shows there: the one the step works in, until the
        // failure is recorded.
        std::string dies_at = "";
        std::string state_during = "";
    };
    const std::vector<Case> cases = {
        {"load_template",
         [](PipelineRun& r, DeployArgs&) { std::filesystem::remove(r.dir / "templates" / "idle.yaml"); }, "idle",
         "FAILED", "failed", {}},
        // A directory stands where the template snapshot goes. Not a phase:
        // the run ends with the error as it is, the record left in PLANNING.
        {"record_template",
         [](PipelineRun& r, DeployArgs&) {
             std::filesystem::create_directories(kl::manifest::instance_dir(r.host.roots.home, kUid) / "template.yaml");
         },
         "gravando o snapshot do template", "PLANNING", "<none>", {}},
        {"validate",
         [](PipelineRun& r, DeployArgs&) { r.edit_template("github.com", "example.com"); }, "validation failed",
         "FAILED", "failed", {}},
        {"apply_profile", [](PipelineRun&, DeployArgs& a) { a.profile = "nowhere"; }, "profile", "FAILED", "failed",
         {}},
        {"build_context",
         [](PipelineRun& r, DeployArgs&) { r.write_template("config:\n  required:\n    domain: {type: hostname}\n"); },
         "missing required input(s): domain", "FAILED", "failed", {}},
        // `always`: built although the image is held already.
        {"build_image",
         [](PipelineRun& r, DeployArgs&) {
             std::filesystem::create_directories(r.dir / "src");
             r.write_template("build: {context: '" + (r.dir / "src").string() + "', always: true}\n");
             r.docker.fail("build_image", FakeDocker::Fault::error);
         },
         "docker build de `kl-test/busybox:1`", "FAILED", "failed", {}, {}, "build_image", "PLANNING"},
        // An adoption record that cannot be read blocks in the preflight.
        {"preflight",
         [](PipelineRun& r, DeployArgs&) { kl::test::write_text(r.dir / "adopted" / (kUid + ".json"), "{not json"); },
         "adoption_record_unreadable", "FAILED", "failed", {}},
        // A need the instance gets its own user from, and no asset of its
        // class running.
        {"provision_needs",
         [](PipelineRun& r, DeployArgs&) {
             r.edit_template("optional: true}", "per_instance: {on_provision: make_user}}");
         },
         "need `queue` failed to provision", "FAILED", "failed", {}, {}, "list_running_with_label",
         "PROVISIONING_DEPS"},
        // A network of the host holds the whole pool internal networks are
        // taken from.
        {"render_compose",
         [](PipelineRun& r, DeployArgs&) {
             r.write_template("internal_networks: [{id: backend}]\n");
             r.docker.with_network("host-lan", {"10.213.0.0/16"});
         },
         "faixa de redes internas 10.213.0.0/16 esgotada", "FAILED", "failed", {}, {}, "network_ids",
         "PROVISIONING_DEPS"},
        // The adoption record turns up unreadable after the preflight read
        // it (written while the run checked the host).
        {"apply_adoption_overrides",
         [](PipelineRun& r, DeployArgs&) {
             r.at_call = [&r](const std::string& call) {
                 if (call == "network_names")
                     kl::test::write_text(r.dir / "adopted" / (kUid + ".json"), "{not json");
             };
         },
         "registro de adoção de `idle-1` existe mas não pôde ser lido", "FAILED", "failed", {}},
        {"pre_deploy",
         [](PipelineRun& r, DeployArgs&) {
             r.write_template("lifecycle:\n  pre_deploy:\n    - {id: net, action: docker_network,\n"
                              "       network: {operation: create, name: kl-idle-pre}}\n");
             r.docker.refusals["create_network_with_driver"] = "permission denied";
         },
         "[pre_deploy] hook `net` (docker_network create) failed: permission denied", "FAILED", "failed", {}, {},
         "create_network_with_driver", "RENDERED"},
        {"create_container",
         [](PipelineRun& r, DeployArgs&) { r.docker.fail("create_container", FakeDocker::Fault::error); },
         "failed to spawn docker run for `idle-1`", "FAILED", "failed", {}, {}, "create_container", "RENDERED"},
        // The container is made: a first deploy keeps it for diagnosis.
        {"post_deploy",
         [](PipelineRun& r, DeployArgs&) {
             r.write_template("lifecycle:\n  post_deploy:\n"
                              "    - {id: migrate, action: docker_exec, command: [migrate]}\n");
             r.docker.exec_answer = [](const std::string&, const std::vector<std::string>&) {
                 return kl::docker::ExecOutput{3, "", "no such table"};
             };
         },
         "[post_deploy] hook `migrate` (docker_exec) failed (exit Some(3)): no such table", "FAILED", "failed",
         {kUid}, {"network kl-idle-net", "container " + kUid}, "exec_in_container", "CONTAINER_CREATED"},
        // A first deploy has nothing to roll back to: the new container
        // stays for diagnosis.
        {"readiness",
         [](PipelineRun& r, DeployArgs&) { r.docker.fail("inspect_container idle-1", FakeDocker::Fault::error); },
         "left running for diagnosis", "FAILED", "failed", {kUid}, {"network kl-idle-net", "container " + kUid},
         "inspect_container", "READINESS_GATING"},
    };

    // Every step of the pipeline is failed here or named as one that cannot
    // fail, and nothing else is: a step added later is not left out.
    std::map<std::string, int> named;
    for (const auto& step : pipeline_steps()) named[std::string(step.name)] = 0;
    for (const auto& c : cases) ++named[c.step];
    for (const auto& step : kStepsThatDoNotFail) ++named[step];
    for (const auto& [step, times] : named) EXPECT_EQ(times, 1) << "step " << step;
    EXPECT_EQ(named.size(), pipeline_steps().size());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        PipelineRun run;
        DeployArgs args = run.args(true);
        c.inject(run, args);
        if (!c.dies_at.empty()) run.watched.insert(c.dies_at);
        const std::string error = run.deploy(args);
        EXPECT_THAT(error, testing::HasSubstr(c.error));
        const auto record = run.record();
        EXPECT_EQ(state_name(record), c.state);
        ASSERT_TRUE(record);
        const auto checkpoint = [&](std::string_view step) {
            const auto found = record->checkpoints.find(std::string(step));
            return found == record->checkpoints.end() ? std::string("<none>") : found->second;
        };
        EXPECT_EQ(checkpoint(c.step), c.checkpoint);
        // The run stopped there: every reported step before it passed or was
        // skipped, none after it ran.
        bool before = true;
        for (const auto& step : pipeline_steps()) {
            if (step.name == c.step) {
                before = false;
            } else if (before && step.reported) {
                EXPECT_THAT(checkpoint(step.name), testing::AnyOf("ok", "skipped")) << step.name;
            } else if (!before) {
                EXPECT_EQ(checkpoint(step.name), "<none>") << step.name;
            }
        }
        std::vector<std::string> left;
        for (const auto& [name, container] : run.docker.containers()) left.push_back(name);
        EXPECT_EQ(left, c.containers);
        EXPECT_EQ(side_effects(record), c.side_effects);
        EXPECT_TRUE(run.docker_program.calls().empty()) << "every Docker call goes through the runtime";
        if (!c.dies_at.empty()) {
            ASSERT_EQ(run.state_at.count(c.dies_at), 1u);
            EXPECT_EQ(run.state_at.at(c.dies_at), c.state_during);
        }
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
    // The specs were rendered before any container was made; the gates
    // sample what the run created.
    EXPECT_EQ(run.state_at, (std::map<std::string, std::string>{{"create_container", "RENDERED"},
                                                                         {"inspect_container", "READINESS_GATING"}}));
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
        run.docker.fail("inspect_container " + kUid, FakeDocker::Fault::error, 1);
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

// A redeploy whose creation fails and whose undo cannot put the old
// container back: the replacement reports the instance abandoned and the
// failed step leaves it so; the next deploy refuses to go over the copy and
// keeps it abandoned.
TEST(PipelineRun, AContainerThatCannotBePutBackLeavesTheInstanceAbandoned) {
    PipelineRun run;
    ASSERT_EQ(run.deploy(run.args(true)), "") << run.err;
    run.docker.fail("create_container", FakeDocker::Fault::error, 1);
    run.docker.fail("rename_container " + kUid + "__old " + kUid, FakeDocker::Fault::error);

    struct Attempt {
        std::string error;
        std::vector<std::string> containers;
    };
    const std::vector<Attempt> attempts = {
        {"failed to spawn docker run for `idle-1`", {kUid + "__old"}},
        {"preserved copy `idle-1__old`", {kUid + "__old"}},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.error);
        EXPECT_THAT(run.deploy(run.args(true)), testing::HasSubstr(attempt.error));
        const auto record = run.record();
        EXPECT_EQ(state_name(record), "ABANDONED");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->checkpoints.count("create_container") ? record->checkpoints.at("create_container") : "<none>",
                  "failed");
        std::vector<std::string> left;
        for (const auto& [name, container] : run.docker.containers()) left.push_back(name);
        EXPECT_EQ(left, attempt.containers);
    }
    EXPECT_THAT(run.err, testing::HasSubstr("ficou como `idle-1__old`"));
}

}  // namespace
}  // namespace kl::deploy
