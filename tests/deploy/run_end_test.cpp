// The end of an applying deploy after readiness: the rollback decision, the
// rollback with what the record says afterwards, the refusals with what they
// leave where, and the end of a good run (orphans, old copies, inputs,
// commit). Docker is the in-memory runtime; the blue-green steps are
// stand-ins that log what they were asked to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deploy/complete/run_end.hpp"
#include "playbook/v3/template.hpp"
#include "core/fault.hpp"
#include "output/print.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::manifest::DeployRecord;
using kl::manifest::DeployState;
using kl::manifest::SideEffect;
using kl::manifest::SideEffectKind;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A redeploy of `e2e-1` whose previous run committed: the record as this
// run left it after create_container, and the one it loaded at its start.
struct RunEndHost {
    kl::test::TempDir dir;
    kl::manifest::DeployRecordStore store{dir.path()};
    DeployRecord record = DeployRecord::create("e2e-1", "echo");
    DeployRecord at_start = DeployRecord::create("e2e-1", "echo");
    ReplacedContainers changes{{"e2e-1"}, {}, {"e2e-1-cache", "e2e-1"}, "3333new"};
    std::vector<std::string> specs{"e2e-1-cache", "e2e-1"};

    std::vector<std::string> events;  // blue-green steps, in order
    kl::test::FakeDocker docker;
    std::optional<std::string> restore_failure;
    std::set<std::string> not_live;

    RunEndHost() {
        at_start.state = DeployState::COMMITTED;
        at_start.rendered_spec_hash = "sha256:old";
        at_start.container_id = "1111old";
        at_start.image_digest = "sha256:img-old";
        at_start.components["cache"] = {"e2e-1-cache", "2222old", std::nullopt, "sha256:img-old"};
        at_start.last_good = kl::manifest::LastGood{std::nullopt, "sha256:img-old", "sha256:old", "1111old"};

        record = at_start;
        record.state = DeployState::CONTAINER_CREATED;
        record.rendered_spec_hash = "sha256:new";
        record.container_id = "3333new";
        record.image_digest = "sha256:img-new";
        record.prior_container_id = "1111old";
        record.components["cache"] = {"e2e-1-cache", "4444new", "2222old", "sha256:img-new"};
        record.components["extra"] = {"e2e-1-extra", "5555new", std::nullopt, std::nullopt};
    }

    // The run's record, made from `record` by end().
    std::optional<kl::manifest::RunRecord> run;

    RunEnd end(bool human = false) {
        run.emplace(store, std::nullopt, record);
        RunEnd e{*run};
        e.at_start = &at_start;
        e.changes = changes;
        e.spec_names = specs;
        e.short_id = "3333new";
        e.docker = &docker;
        e.prior.restore = [this](const std::string& name) {
            events.push_back("restore " + name);
            if (restore_failure) throw kl::Error(*restore_failure);
        };
        e.prior.discard = [this](const std::string& name) { events.push_back("discard " + name); };
        e.liveness = [this](const std::string& name) {
            return GateResult::make("docker.inspect.state", not_live.count(name) ? GateStatus::failed : GateStatus::ok,
                                    "", "");
        };
        e.human = human;
        e.out = [](std::string_view text) { kl::output::write_stdout(text); };
        e.err = [](std::string_view text) { kl::write_stderr(text); };
        return e;
    }

    DeployRecord saved() const { return *store.load("e2e-1"); }
};

const std::string kReadiness =
    "readiness gate container_running failed: expected `State.Running == true`, got `stopped (exit 3)` "
    "(readiness_summary=none)";

TEST(RollbackDecision, NeedsMovedContainersAnAnchorBudgetAndNothingDestroyedOrMigrated) {
    struct Case {
        const char* name;
        std::function<void(DeployRecord&, ReplacedContainers&)> change;
        RollbackVerdict verdict;
    };
    const std::vector<Case> cases{
        {"everything holds", [](auto&, auto&) {}, RollbackVerdict::roll_back},
        {"first deploy", [](auto&, auto& c) { c.moved.clear(); }, RollbackVerdict::nothing_moved},
        {"budget spent", [](auto& r, auto&) { r.budgets.rollback = 0; }, RollbackVerdict::budget_exhausted},
        {"no anchor", [](auto& r, auto&) { r.last_good.reset(); }, RollbackVerdict::no_last_good},
        {"schema migrated",
         [](auto& r, auto&) {
             r.deps.resize(2);
             r.deps[1].db_mutated = true;
         },
         RollbackVerdict::db_mutated},
        {"host-net replaced", [](auto&, auto& c) { c.replaced_in_place = {"e2e-1-net"}; },
         RollbackVerdict::replaced_in_place},
        // Reasons in priority order: a destroyed container outweighs all.
        {"all reasons at once",
         [](auto& r, auto& c) {
             r.budgets.rollback = 0;
             r.last_good.reset();
             r.deps.resize(1);
             r.deps[0].db_mutated = true;
             c.replaced_in_place = {"x"};
         },
         RollbackVerdict::replaced_in_place},
        {"migrated and no anchor",
         [](auto& r, auto&) {
             r.last_good.reset();
             r.deps.resize(1);
             r.deps[0].db_mutated = true;
         },
         RollbackVerdict::db_mutated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunEndHost host;
        c.change(host.record, host.changes);
        EXPECT_EQ(decide_rollback(host.record, host.changes), c.verdict);
    }
}

TEST(Rollback, RestoresMovedContainersRemovesNewOnesAndRecordsTheRestoredSet) {
    RunEndHost host;
    auto end = host.end();
    const kl::Error e = end_failed_readiness(end, kReadiness);
    EXPECT_EQ(e.message(), kReadiness +
                               " — ROLLED BACK to last_good; previous container(s) restored (e2e-1) and serving");
    // Reverse spec order: the primary first, then the component this run
    // added, which had no previous container.
    EXPECT_THAT(host.events, ElementsAre("restore e2e-1"));
    EXPECT_THAT(host.docker.calls(), ElementsAre("force_remove e2e-1-cache"));

    const DeployRecord saved = host.saved();
    EXPECT_EQ(saved.state, DeployState::FAILED);
    EXPECT_EQ(saved.budgets.rollback, 0u);
    // The record describes what serves again, not what was removed.
    EXPECT_EQ(saved.container_id, "1111old");
    EXPECT_EQ(saved.image_digest, "sha256:img-old");
    EXPECT_EQ(saved.rendered_spec_hash, "sha256:old");
    EXPECT_EQ(saved.components, host.at_start.components);
    EXPECT_EQ(saved.prior_container_id, std::nullopt);
    EXPECT_EQ(saved.last_good, host.at_start.last_good);
    ASSERT_FALSE(saved.side_effects.empty());
    EXPECT_EQ(saved.side_effects.back(), (SideEffect{SideEffectKind::rollback, "e2e-1", false}));
}

TEST(Rollback, NamesRestoredContainersThatAreNotLive) {
    RunEndHost host;
    host.specs = {"e2e-1-cache", "e2e-1"};
    host.changes.moved = {"e2e-1-cache", "e2e-1"};
    host.not_live = {"e2e-1-cache"};
    auto end = host.end();
    EXPECT_EQ(end_failed_readiness(end, kReadiness).message(),
              kReadiness + " — ROLLED BACK to last_good; previous container(s) restored (e2e-1-cache, e2e-1) and "
                           "present (verify — liveness not ok: e2e-1-cache)");
    EXPECT_THAT(host.events, ElementsAre("restore e2e-1", "restore e2e-1-cache"));
    EXPECT_EQ(host.saved().side_effects.size(), 2u);
}

TEST(Rollback, AFailedRestoreQuarantinesTheInstance) {
    RunEndHost host;
    host.restore_failure = "rollback rename `e2e-1__old` → `e2e-1` failed: no such container";
    auto end = host.end();
    EXPECT_EQ(end_failed_readiness(end, kReadiness).message(),
              kReadiness + "; ROLLBACK ALSO FAILED: rollback rename `e2e-1__old` → `e2e-1` failed: no such container "
                           "— instance QUARANTINED, manual intervention required");
    const DeployRecord saved = host.saved();
    EXPECT_EQ(saved.state, DeployState::ABANDONED);
    EXPECT_EQ(saved.budgets.rollback, 1u);
    // The new container under `e2e-1` was removed and the previous copy
    // waits under its old name: the record names that copy. The cache
    // container, later in the reverse order, was not touched.
    EXPECT_EQ(saved.container_id, "1111old");
    EXPECT_EQ(saved.image_digest, "sha256:img-old");
    EXPECT_EQ(saved.prior_container_id, std::nullopt);
    EXPECT_EQ(saved.components.at("cache").container_id, "4444new");
    EXPECT_THAT(host.events, ElementsAre("restore e2e-1"));
}

TEST(Rollback, RefusalsLeaveEverythingInPlaceAndSayWhere) {
    const std::string left = "; container `e2e-1` (id 3333new) left running for diagnosis — inspect: `docker logs e2e-1`";
    const std::string preserved =
        "; previous container(s) preserved (stopped) as e2e-1__old — recover with `docker start` after fixing, or "
        "fix-forward";
    struct Case {
        const char* name;
        std::function<void(RunEndHost&)> change;
        DeployState state;
        std::string error;
    };
    const std::vector<Case> cases{
        {"budget spent", [](RunEndHost& h) { h.record.budgets.rollback = 0; }, DeployState::ABANDONED,
         kReadiness + " — rollback budget exhausted" + left + preserved},
        {"schema migrated",
         [](RunEndHost& h) {
             h.record.deps.resize(1);
             h.record.deps[0].db_mutated = true;
         },
         DeployState::ABANDONED, kReadiness + " — rollback REFUSED (db_mutated: old-code vs new-schema unsafe)" + left +
                                     preserved},
        {"no anchor", [](RunEndHost& h) { h.record.last_good.reset(); }, DeployState::ABANDONED,
         kReadiness + " — rollback REFUSED (no last_good anchor to restore)" + left + preserved},
        {"host-net replaced", [](RunEndHost& h) { h.changes.replaced_in_place = {"e2e-1-cache"}; }, DeployState::ABANDONED,
         kReadiness +
             " — rollback REFUSED (component host-net substituído in place: o anterior foi destruído, não há o que "
             "restaurar)" +
             left + preserved},
        {"first deploy",
         [](RunEndHost& h) {
             h.changes.moved.clear();
             h.record.last_good.reset();
         },
         DeployState::FAILED, kReadiness + left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunEndHost host;
        c.change(host);
        auto end = host.end();
        EXPECT_EQ(end_failed_readiness(end, kReadiness).message(), c.error);
        EXPECT_TRUE(host.events.empty());
        EXPECT_TRUE(host.docker.calls().empty());
        const DeployRecord saved = host.saved();
        EXPECT_EQ(saved.state, c.state);
        EXPECT_EQ(saved.container_id, "3333new");
        EXPECT_EQ(saved.budgets.rollback, host.record.budgets.rollback);
    }
}

TEST(Rollback, ARefusalWhoseStateCannotBeSavedWarnsAndStillReturnsItsError) {
    RunEndHost host;
    host.record.budgets.rollback = 0;
    // The instance directory cannot be created under a regular file.
    kl::test::write_text(host.dir / "blocker", "");
    kl::manifest::RunRecord broken(kl::manifest::DeployRecordStore(host.dir / "blocker"), std::nullopt, host.record);
    RunEnd end = host.end();
    RunEnd on_broken{broken, end.at_start, end.changes, end.spec_names, end.short_id, end.docker,
                     end.prior, end.liveness, end.human, end.out, end.err};
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStderr();
    const kl::Error e = end_failed_readiness(on_broken, kReadiness);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("warn: failed to persist Abandoned state for `e2e-1`: "));
    EXPECT_THAT(e.message(), HasSubstr(" — rollback budget exhausted"));
}

kl::playbook::v3::TemplateV3 template_with(std::optional<std::vector<std::string>> components) {
    kl::playbook::v3::TemplateV3 tpl;
    kl::playbook::v3::Input script;
    tpl.config.optional["script"] = script;
    kl::playbook::v3::Input pass;
    pass.type = kl::playbook::v3::InputType::password;
    tpl.config.optional["admin_pass"] = pass;
    if (components) {
        tpl.components.emplace();
        for (const auto& id : *components) {
            kl::playbook::v3::Component c;
            c.id = id;
            tpl.components->push_back(c);
        }
    }
    return tpl;
}

kl::test::FakeDocker::Container labelled(const std::string& uid, std::optional<std::string> component,
                                         const std::string& status = "running") {
    kl::test::FakeDocker::Container c;
    c.labels["qvr.labels/uid"] = uid;
    if (component) c.labels["qvr.labels/component"] = *component;
    c.status = status;
    return c;
}

TEST(RunEnd, APassedRunRemovesOrphansDiscardsOldCopiesStoresInputsAndCommits) {
    RunEndHost host;
    host.docker.with_container("e2e-1", labelled("e2e-1", "web"))
        // Stopped, and its label value holds a comma: still this instance's
        // dropped component.
        .with_container("e2e-1-cron", labelled("e2e-1", "cron,hourly", "exited"))
        .with_container("e2e-1-misc", labelled("e2e-1", std::nullopt))
        .with_container("e2e-1-cache", labelled("e2e-1", "cache"))
        .with_container("e2e-10-cron", labelled("e2e-10", "cron"));
    const std::string cron_id = host.docker.inspect_summary("e2e-1-cron")->id;
    host.record.components["cron,hourly"] = {"e2e-1-cron", cron_id, std::nullopt, std::nullopt};
    auto end = host.end(/*human=*/true);
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStdout();
    end_passed_readiness(end, template_with(std::vector<std::string>{"web", "cache"}),
                         {{"script", "exit 0"}, {"admin_pass", "hunter22"}, {"stray", "x"}, {"script", "sleep 9"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  reconcile removendo container de component que saiu do template: e2e-1-cron\n");
    EXPECT_THAT(host.events, ElementsAre("discard e2e-1"));
    // Removed by the id listed, never by a name Docker could read as the
    // prefix of another container's id.
    EXPECT_THAT(host.docker.calls(), testing::Contains("list_containers_labelled qvr.labels/uid=e2e-1"));
    EXPECT_THAT(host.docker.calls(), testing::Contains("force_remove " + cron_id));
    EXPECT_EQ(host.docker.containers().count("e2e-1-cron"), 0u);
    for (const char* kept : {"e2e-1", "e2e-1-misc", "e2e-1-cache", "e2e-10-cron"})
        EXPECT_EQ(host.docker.containers().count(kept), 1u) << kept;

    const DeployRecord saved = host.saved();
    EXPECT_EQ(saved.state, DeployState::COMMITTED);
    EXPECT_EQ(saved.inputs, (std::map<std::string, std::string>{{"script", "sleep 9"}}));
    ASSERT_TRUE(saved.last_good);
    EXPECT_EQ(saved.last_good->container_id, "3333new");
    EXPECT_EQ(saved.last_good->rendered_spec_hash, "sha256:new");
    EXPECT_THAT(saved.side_effects, ElementsAre(SideEffect{SideEffectKind::orphan_removed, "e2e-1-cron", false},
                                                SideEffect{SideEffectKind::discard_old, "e2e-1__old", false}));
    // The removed component leaves the record, and so does one whose
    // container an earlier run removed without saving it ("extra"); the
    // template's own stay as the run recorded them.
    std::vector<std::string> components;
    for (const auto& [key, component] : saved.components) components.push_back(key);
    EXPECT_THAT(components, ElementsAre("cache"));
    EXPECT_EQ(saved.components.at("cache").container_id, "4444new");
}

// The record says an orphan was removed only once it is gone: one whose
// removal failed stays out of the record, and the operator is told.
TEST(RunEnd, AnOrphanThatCouldNotBeRemovedIsNotRecordedAsRemoved) {
    RunEndHost host;
    host.docker.with_container("e2e-1", labelled("e2e-1", "web"))
        .with_container("e2e-1-cron", labelled("e2e-1", "cron"))
        .with_container("e2e-1-mail", labelled("e2e-1", "mail"));
    const std::string cron_id = host.docker.inspect_summary("e2e-1-cron")->id;
    host.docker.fail("force_remove " + cron_id, kl::test::FakeDocker::Fault::error);
    auto end = host.end();
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    testing::internal::CaptureStderr();
    end_passed_readiness(end, template_with(std::vector<std::string>{"web"}), {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warn: failed to remove orphan container `e2e-1-cron`: it is left in place\n");
    EXPECT_EQ(host.docker.containers().count("e2e-1-cron"), 1u);
    EXPECT_EQ(host.docker.containers().count("e2e-1-mail"), 0u);
    const DeployRecord saved = host.saved();
    EXPECT_EQ(saved.state, DeployState::COMMITTED);
    EXPECT_THAT(saved.side_effects, ElementsAre(SideEffect{SideEffectKind::orphan_removed, "e2e-1-mail", false},
                                                SideEffect{SideEffectKind::discard_old, "e2e-1__old", false}));
}

// Reconciling is for a template that declares at least one component: one
// without `components`, or with an empty list, leaves every container of
// the instance alone, and so does a run whose docker cannot start.
TEST(RunEnd, WithoutComponentsOrDockerThereIsNothingToReconcile) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> components;
        bool docker_missing;
    };
    const Case cases[] = {
        {"no components", std::nullopt, false},
        {"an empty component list", std::vector<std::string>{}, false},
        {"docker cannot start", std::vector<std::string>{"web"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunEndHost host;
        host.docker.with_container("e2e-1-cron", labelled("e2e-1", "cron"));
        if (c.docker_missing) host.docker.without_engine();
        auto end = host.end();
        end_passed_readiness(end, template_with(c.components), {});
        EXPECT_THAT(host.events, ElementsAre("discard e2e-1"));
        EXPECT_EQ(host.docker.containers().count("e2e-1-cron"), 1u);
        EXPECT_EQ(host.saved().state, DeployState::COMMITTED);
    }
}

}  // namespace
}  // namespace kl::deploy
