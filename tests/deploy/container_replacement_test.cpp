// The create_container work over the in-memory runtime: what the record
// says after a first deploy and a redeploy, the refusals that come before
// any change, the undo after a failure part-way (and the one that cannot
// put a container back), what counts as persistent data when a stop fails,
// host-network replacement in place, one pull per image and the ACME store
// restored for a network appliance.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/replace/container_replacement.hpp"
#include "deploy/replace/prior_containers.hpp"
#include "manifest/deploy_record.hpp"
#include "core/fault.hpp"
#include "observe/acme_store.hpp"
#include "support/fake_docker.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::manifest::DeployRecord;
using kl::manifest::DeployState;
using kl::manifest::SideEffect;
using kl::manifest::SideEffectKind;
using kl::test::FakeDocker;

// Runs replace_containers over FakeDocker with a deploy record kept in a temporary home, and
// checks what is left on both sides: the containers, and the record with its saga.jsonl. The path
// through it is to check for refusals, put back the copy of an interrupted run, move running
// containers aside as name__old, create the new ones and, when a step fails, undo the work in
// reverse. The fixture holds the request, the fake and the record that these steps share. Separate
// tests cover discarding the old copy, the rule for persistent data and the line that reports the
// start.
constexpr const char* kUid = "u-1";

// Builds a spec labelled as belonging to kUid. Without a component label the container counts as
// the primary one, whose ids go into the record itself; with one they go under components.
ContainerSpec spec(const std::string& name, std::optional<std::string> component = std::nullopt) {
    ContainerSpec s;
    s.image = "kl-test/busybox:1";
    s.name = name;
    s.labels["qvr.labels/uid"] = kUid;
    if (component) s.labels["qvr.labels/component"] = *component;
    s.restart_policy = "no";
    return s;
}

// Builds a container that already exists on the host, owned by kUid through its label. The caller
// picks the id, which lets a test tell an old container from a new one under the same name.
FakeDocker::Container running(const std::string& id, std::vector<docker::ContainerMount> mounts = {}) {
    FakeDocker::Container c;
    c.image = "kl-test/busybox:1";
    c.labels["qvr.labels/uid"] = kUid;
    c.id = id;
    c.mounts = std::move(mounts);
    return c;
}

// Each test starts from an empty store and an empty fake, with a request as if the last deploy had
// ended COMMITTED; tests about interrupted or failed runs overwrite state_at_start.
class Replacement : public ::testing::Test {
protected:
    Replacement() : store(home.path()), record(store, std::nullopt, DeployRecord::create(kUid, "echo")) {
        request.instance_uid = kUid;
        // Binds below this path count as instance data, which the stop and persistent-data cases
        // rely on.
        request.data_root = "/data";
        request.state_at_start = DeployState::COMMITTED;
        // Pulling is handed in as a callback, so the tests can note the image names and their
        // order without any registry.
        request.pull = [this](const std::string& image) { pulls.push_back(image); };
        // Warnings go to standard error because some tests capture that stream and compare the
        // text.
        request.warn = [](std::string_view text) { kl::write_stderr(text); };
        corrections::drain_auto_corrections();
    }
    ~Replacement() override { corrections::drain_auto_corrections(); }

    ReplacedContainers replace(const std::vector<ContainerSpec>& specs) {
        return replace_containers(specs, request, docker, record);
    }
    // Returns the message of the error that replace raised, or "<no error>" when it went through,
    // so a test can compare either outcome as text.
    std::string failure(const std::vector<ContainerSpec>& specs) {
        return kl::test::error_of([&] { replace(specs); });
    }
    // Reads the log of side effects, one JSON object per line. A line that is not valid JSON
    // throws and so fails the test.
    std::vector<nlohmann::json> saga() const {
        std::vector<nlohmann::json> lines;
        std::ifstream in(store.instance_dir(kUid) / "saga.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    bool changed_anything() const {
        return docker.count("rename_container") + docker.count("create_container") + docker.count("force_remove") +
                   docker.count("stop_container") >
               0;
    }

    // The order of home, store and record matters: members are constructed in the order of their
    // declaration, the store needs the path of home, and the record needs the store.
    kl::test::TempDir home;
    kl::manifest::DeployRecordStore store;
    // The run's record as create_container finds it.
    kl::manifest::RunRecord record;
    FakeDocker docker;
    ReplacementRequest request;
    std::vector<std::string> pulls;
};

TEST_F(Replacement, FirstDeployRecordsEachChangeAsItHappens) {
    docker.with_network("shared").with_network("u-1_internal");
    // The id internal together with the uid names the network u-1_internal. That is why the
    // network is recorded as created by this run below although the fake already has it, while
    // shared, which is there as well, is not.
    request.internal_network_ids = {"internal"};
    auto worker = spec("e2e-1-worker", "worker");
    worker.networks = {"u-1_internal", "shared", "fresh"};
    // Just the named volume wdata ends up in data_volumes; the absolute and the relative host path
    // are binds and do not.
    worker.volumes = {"wdata:/var/lib/w", "/data/apps/u-1/w:/w", "./conf:/conf"};
    auto primary = spec("e2e-1");
    primary.networks = {"shared"};
    // wdata comes up a second time here, and the record still lists it once, in the order of first
    // use: wdata, then pdata.
    primary.volumes = {"pdata:/data", "wdata:/again"};

    const auto done = replace({worker, primary});

    EXPECT_EQ(done.created, (std::vector<std::string>{"e2e-1-worker", "e2e-1"}));
    EXPECT_TRUE(done.moved.empty());
    const auto& containers = docker.containers();
    ASSERT_EQ(containers.count("e2e-1"), 1u);
    EXPECT_EQ(containers.at("e2e-1").status, "running");
    EXPECT_EQ(done.primary_container_id, containers.at("e2e-1").id);

    // Reloaded from disk: every write was saved, not only kept in memory;
    // but what the last creation noted (the primary's id and digest) is in
    // memory until the pipeline enters the phase's state, which saves it.
    const DeployRecord saved = *store.load(kUid);
    EXPECT_EQ(saved.state, DeployState::PENDING);
    EXPECT_EQ(record->container_id, containers.at("e2e-1").id);
    EXPECT_EQ(record->image_digest, "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(saved.prior_container_id, std::nullopt);
    EXPECT_EQ(saved.data_volumes, (std::vector<std::string>{"wdata", "pdata"}));
    ASSERT_EQ(saved.components.count("worker"), 1u);
    EXPECT_EQ(saved.components.at("worker").container_name, "e2e-1-worker");
    EXPECT_EQ(saved.components.at("worker").container_id, containers.at("e2e-1-worker").id);
    EXPECT_EQ(saved.components.size(), 1u);  // the primary has no component key

    // The networks of a spec are recorded ahead of its container, and specs follow one another.
    // shared therefore appears twice, once for each container that uses it.
    const std::vector<SideEffect> expected = {
        {SideEffectKind::network, "u-1_internal", true},  // an internal network of the template
        {SideEffectKind::network, "shared", false},       // was already there
        {SideEffectKind::network, "fresh", true},         // made by the missing-network correction
        {SideEffectKind::container, "e2e-1-worker", true},
        {SideEffectKind::network, "shared", false},
        {SideEffectKind::container, "e2e-1", true},
    };
    EXPECT_EQ(saved.side_effects, expected);
    const auto lines = saga();
    // Stops the test when the log has a different length, since the loop below indexes expected by
    // the line number.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["kind"], expected[i].kind.name);
        EXPECT_EQ(lines[i]["id"], expected[i].id);
        EXPECT_EQ(lines[i]["created_this_run"], expected[i].created_this_run);
        // The time differs from run to run, so just its type is checked.
        EXPECT_TRUE(lines[i]["ts_ms"].is_number_unsigned());
    }
    EXPECT_EQ(pulls, (std::vector<std::string>{"kl-test/busybox:1"}));  // two specs, one image
}

// Both running containers are renamed and stopped, and new ones start under the old names. The old
// ids are what shows that the __old containers are the previous ones and not copies made anew.
TEST_F(Replacement, RedeployMovesTheRunningContainersAsideAndKeepsTheirIds) {
    docker.with_container("e2e-1", running("old-primary")).with_container("e2e-1-worker", running("old-worker"));
    const auto done = replace({spec("e2e-1-worker", "worker"), spec("e2e-1")});

    // The moves follow the order of the specs.
    EXPECT_EQ(done.moved, (std::vector<std::string>{"e2e-1-worker", "e2e-1"}));
    const auto& containers = docker.containers();
    EXPECT_EQ(containers.at("e2e-1__old").id, "old-primary");
    EXPECT_EQ(containers.at("e2e-1__old").status, "exited");
    EXPECT_EQ(containers.at("e2e-1-worker__old").id, "old-worker");
    EXPECT_NE(containers.at("e2e-1").id, "old-primary");
    EXPECT_EQ(containers.at("e2e-1").status, "running");

    const DeployRecord saved = *store.load(kUid);
    // The previous primary is noted in the record itself and the previous worker under its
    // component, matching where the new ids go.
    EXPECT_EQ(saved.prior_container_id, "old-primary");
    EXPECT_EQ(saved.components.at("worker").prior_container_id, "old-worker");
    EXPECT_EQ(record->container_id, containers.at("e2e-1").id);
    ASSERT_GE(saved.side_effects.size(), 2u);
    // The two renames are the first entries, so both containers were out of the way before a
    // network or a new container was recorded.
    EXPECT_EQ(saved.side_effects[0], (SideEffect{SideEffectKind::rename, "e2e-1-worker__old", false}));
    EXPECT_EQ(saved.side_effects[1], (SideEffect{SideEffectKind::rename, "e2e-1__old", false}));
    EXPECT_EQ(saga().front()["kind"], "rename");
}

// Just a running container is worth keeping as a copy. A stopped one under the name gives way: its
// id is gone afterwards and no e2e-1__old exists.
TEST_F(Replacement, StoppedContainerOfTheInstanceIsNotMovedAside) {
    auto stopped = running("old");
    stopped.status = "exited";
    docker.with_container("e2e-1", stopped);
    const auto done = replace({spec("e2e-1")});
    EXPECT_TRUE(done.moved.empty());
    EXPECT_EQ(docker.containers().count("e2e-1__old"), 0u);
    EXPECT_NE(docker.containers().at("e2e-1").id, "old");
}

TEST_F(Replacement, RefusalsComeBeforeAnyChange) {
    auto foreign = running("f");
    foreign.labels["qvr.labels/uid"] = "u-2";
    // Without the uid label a container has no known owner. It is refused like one of another
    // instance and shown as <unlabeled> in the message.
    auto unlabelled = running("n");
    unlabelled.labels.clear();
    // The advice names containers by id, and removes the name's holder only
    // when there is one.
    const std::string preserved_text =
        "preserved copy `x__old` (id b) of `x` is still there (last deploy ended as {}) — refusing to deploy over it, "
        "which would destroy it. To recover it: `{}docker rename b x && docker start x`; once it is no longer needed: "
        "`docker rm -f b`. Then deploy again.";
    struct Case {
        const char* what;
        std::map<std::string, FakeDocker::Container> host;
        std::optional<DeployState> state_at_start;
        std::string message;
    };
    // The cases follow who owns the name, who owns the __old copy and how the last deploy ended.
    // Ownership comes first: in "own copy behind a foreign name" the message is about x, although
    // x__old could have been recovered. For an own copy the end state decides: after ABANDONED,
    // FAILED or no record at all it is kept for the operator, and after a half-finished run it
    // must also be a container the record knows.
    const std::vector<Case> cases = {
        {"name of another instance", {{"x", foreign}}, DeployState::COMMITTED,
         "name conflict: container `x` is owned by uid `u-2`, not `u-1` — refusing to clobber another instance (§5.8)"},
        {"unlabelled name", {{"x", unlabelled}}, DeployState::COMMITTED,
         "name conflict: container `x` is owned by uid `<unlabeled>`, not `u-1` — refusing to clobber another "
         "instance (§5.8)"},
        {"old copy of another instance", {{"x", running("a")}, {"x__old", foreign}}, DeployState::COMMITTED,
         "`x__old` exists but is owned by uid `u-2`, not `u-1` — refusing to remove it (§5.8)"},
        {"unlabelled old copy", {{"x__old", unlabelled}}, DeployState::COMMITTED,
         "`x__old` exists but is owned by uid `<unlabeled>`, not `u-1` — refusing to remove it (§5.8)"},
        {"copy kept by an abandoned run", {{"x", running("a")}, {"x__old", running("b")}}, DeployState::ABANDONED,
         fmt::format(fmt::runtime(preserved_text), "ABANDONED", "docker rm -f a && ")},
        {"copy kept by a failed run", {{"x__old", running("b")}}, DeployState::FAILED,
         fmt::format(fmt::runtime(preserved_text), "FAILED", "")},
        // The run stopped half-way, but the record never knew this copy.
        {"copy of unclear owner", {{"x", running("a")}, {"x__old", running("b")}}, DeployState::CONTAINER_CREATED,
         "preserved copy `x__old` (id b) of `x` carries uid `u-1` but is none of the containers its deploy-record "
         "knows (last deploy ended as CONTAINER_CREATED) — its owner is unclear; refusing to deploy over it. To "
         "recover it: `docker rm -f a && docker rename b x && docker start x`; once it is no longer needed: "
         "`docker rm -f b`. Then deploy again."},
        {"foreign copy after a run that stopped half-way", {{"x__old", foreign}}, DeployState::RENDERED,
         "`x__old` exists but is owned by uid `u-2`, not `u-1` — refusing to remove it (§5.8)"},
        {"own copy behind a foreign name", {{"x", foreign}, {"x__old", running("a")}}, DeployState::RENDERED,
         "name conflict: container `x` is owned by uid `u-2`, not `u-1` — refusing to clobber another instance (§5.8)"},
        {"copy without a record", {{"x__old", running("b")}}, std::nullopt,
         fmt::format(fmt::runtime(preserved_text), "sem deploy-record", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDocker host;
        for (const auto& [name, container] : c.host) host.with_container(name, container);
        request.state_at_start = c.state_at_start;
        // b is left out on purpose, which makes the copy of unclear owner unclear. f is listed
        // although it belongs to u-2, so a known id does not outweigh a foreign label.
        request.known_container_ids = {"a", "f"};
        EXPECT_EQ(kl::test::error_of([&] { replace_containers({spec("x")}, request, host, record); }),
                  c.message);
        // None of the calls that change a container was made; comparing the sum with 0 covers the
        // four of them at once.
        EXPECT_EQ(host.count("rename_container") + host.count("create_container") + host.count("force_remove") +
                      host.count("stop_container"),
                  0u);
        // The containers must also still be the same ones under the same names, which the ids
        // confirm.
        for (const auto& [name, container] : c.host) EXPECT_EQ(host.containers().at(name).id, container.id);
    }
    // The record is shared by the whole table, so an entry left by any of the refusals would show
    // up here.
    EXPECT_TRUE(record->side_effects.empty());
}

TEST_F(Replacement, ARefusalOverTheCopyOfAnAbandonedRunReportsTheInstanceAbandoned) {
    docker.with_container("x", running("a")).with_container("x__old", running("b"));
    request.state_at_start = DeployState::ABANDONED;
    // Before the attempt, a failing run would be reported as FAILED. The refusal over the kept
    // copy changes that to ABANDONED, so the instance does not lose the state that says a
    // container still waits to be recovered.
    EXPECT_EQ(record.failed_state(), DeployState::FAILED);
    EXPECT_NE(failure({spec("x")}), "<no error>");
    EXPECT_EQ(record.failed_state(), DeployState::ABANDONED);
}

// A run killed between moving `x` aside and creating its replacement left
// `x__old` (and perhaps its own unfinished `x`): the next run puts the
// instance's own copy back by id and then replaces it as usual.
TEST_F(Replacement, AnInterruptedRunsOwnCopyIsPutBackThenReplaced) {
    struct Case {
        const char* what;
        std::optional<std::string> unfinished;  // the id of the killed run's new `x`, when it got that far
    };
    for (const Case& c : {Case{"only the copy", std::nullopt}, Case{"the copy and an unfinished container", "half"}}) {
        SCOPED_TRACE(c.what);
        FakeDocker host;
        // The killed run had already stopped the container it moved aside, so the copy is not
        // running and has to be started after it is renamed back.
        auto copy = running("old");
        copy.status = "exited";
        host.with_container("x__old", copy);
        if (c.unfinished) host.with_container("x", running(*c.unfinished));
        // RENDERED is a state of a run that did not finish. Together with the known id old it
        // allows the recovery; the table of refusals shows the same kind of copy refused when its
        // id is not known.
        request.state_at_start = DeployState::RENDERED;
        request.known_container_ids = {"old"};
        // The whole warning is compared below, so it must come without colour codes.
        kl::test::ScopedEnv plain("NO_COLOR", "1");
        testing::internal::CaptureStderr();
        const auto done = replace_containers({spec("x")}, request, host, record);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(err, fmt::format("recovered: the previous deploy of `u-1` did not finish (last state RENDERED): put "
                                   "back `x__old` (id old) as `x`{}\n",
                                   c.unfinished ? ", after removing the unfinished `x` (id half)" : ""));
        // By id: the unfinished container removed, the copy renamed and
        // started, then moved aside again for the new one.
        const auto& calls = host.calls();
        // Gives the position of a call, or the end when it was not made. A missing call cannot
        // compare less than another, so the checks below also prove that the first one of each
        // pair took place.
        const auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
        EXPECT_LT(at("rename_container old x"), at("start_container old"));
        EXPECT_LT(at("start_container old"), at("rename_container old x__old"));
        // The removal may appear just in the case where the killed run had got as far as creating
        // its own x.
        EXPECT_EQ(at("force_remove half") != calls.end(), c.unfinished.has_value());
        EXPECT_EQ(done.moved, (std::vector<std::string>{"x"}));
        EXPECT_EQ(host.containers().at("x__old").id, "old");
        EXPECT_NE(host.containers().at("x").id, "old");
        EXPECT_EQ(host.containers().at("x").status, "running");
        // Two containers are left in either case, the copy and its replacement; the unfinished one
        // is gone.
        EXPECT_EQ(host.containers().size(), 2u);
    }
}

// After a COMMITTED deploy a remaining x__old is no longer needed, so it is removed instead of
// refused. It has to go before the move, because the running container takes over that very name.
TEST_F(Replacement, LeftoverCopyOfACommittedRunMakesWay) {
    docker.with_container("x", running("current")).with_container("x__old", running("leftover"));
    replace({spec("x")});
    EXPECT_EQ(docker.containers().at("x__old").id, "current");
}

TEST_F(Replacement, DatadirCollisionRefusesBeforeAnyMove) {
    // The same squatter seen through the Engine API and through docker's
    // command line.
    for (const auto backend : {docker::Backend::engine_api, docker::Backend::command_line}) {
        FakeDocker host;
        host.with_backend(backend);
        host.with_container("x", running("current"));
        // The squatter carries no uid label and mounts /data/apps/u-1, the parent of the path the
        // new container wants. The directories overlap without being equal.
        FakeDocker::Container squatter;
        squatter.image = "kl-test/busybox:1";
        squatter.mounts = {{"bind", "/data/apps/u-1", "/d", true}};
        host.with_container("other", squatter);
        if (backend == docker::Backend::command_line) host.with_host_listings([](const std::vector<std::string>& args) {
            kl::ProcessResult r;
            r.exit_code = 0;
            if (args.at(0) == "ps") r.out = "other\n";
            else
                r.out = R"([{"Name":"/other","State":{"Running":true},"HostConfig":{"RestartPolicy":{"Name":"no"}},
                            "Mounts":[{"Type":"bind","Source":"/data/apps/u-1","Destination":"/d","RW":true}]}])";
            return r;
        });
        auto s = spec("x");
        s.volumes = {"/data/apps/u-1/db:/db"};
        const std::string message =
            kl::test::error_of([&] { replace_containers({s}, request, host, record); });
        // A search that may start just at position 0 tests for a prefix, which leaves the
        // remaining advice in the message open.
        EXPECT_EQ(message.rfind("recusando deploy: o container `x` está prestes a montar caminho `/data/apps/u-1/db`", 0),
                  0u)
            << message;
        // The collision is found before the running container is touched, so x is still the
        // current one.
        EXPECT_EQ(host.containers().at("x").id, "current");
        EXPECT_EQ(host.count("rename_container") + host.count("create_container") + host.count("force_remove") +
                      host.count("stop_container"),
                  0u);
    }
}

TEST_F(Replacement, SecondOfThreeCreationsFailingUndoesEverythingInReverse) {
    docker.with_container("a", running("old-a")).with_container("b", running("old-b")).with_container("c",
                                                                                                     running("old-c"));
    // Matches just the creation of b, the second of three. By then all three old containers are
    // aside and the new a is running, so the undo has both kinds of step to reverse.
    docker.fail("create_container b", FakeDocker::Fault::error, 1);
    EXPECT_EQ(failure({spec("a", "a"), spec("b", "b"), spec("c")}),
              "failed to spawn docker run for `b` | injected failure of create_container");

    // The old ids are back under their own names and running, and no __old name is left over.
    for (const auto& [name, id] : std::map<std::string, std::string>{{"a", "old-a"}, {"b", "old-b"}, {"c", "old-c"}}) {
        ASSERT_EQ(docker.containers().count(name), 1u) << name;
        EXPECT_EQ(docker.containers().at(name).id, id);
        EXPECT_EQ(docker.containers().at(name).status, "running");
        EXPECT_EQ(docker.containers().count(name + "__old"), 0u);
    }
    // The new a went first, then the moves came back newest first.
    const auto& calls = docker.calls();
    // Gives the index of a call in the log, so that a smaller number means earlier. The new a must
    // be removed before the old one can be renamed back to a, since a container name can be held
    // just once.
    auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at("force_remove a"), at("rename_container c__old c"));
    EXPECT_LT(at("rename_container c__old c"), at("rename_container b__old b"));
    EXPECT_LT(at("rename_container b__old b"), at("rename_container a__old a"));

    // With the old containers serving again there is no previous container to point to, so the
    // field is cleared.
    EXPECT_EQ(record->prior_container_id, std::nullopt);
    EXPECT_EQ(record.failed_state(), DeployState::FAILED);  // every move came back
    // The list of side effects is not rolled back with the containers: creating a stays recorded
    // as something this run did.
    EXPECT_EQ(record->side_effects.back(), (SideEffect{SideEffectKind::container, "a", true}));
}

TEST_F(Replacement, UndoThatCannotPutAContainerBackNamesItAndReportsTheInstanceAbandoned) {
    docker.with_container("a", running("old-a")).with_container("b", running("old-b"));
    // Two failures are combined: the creation of b starts the undo, and the rename below breaks
    // one step of it.
    docker.fail("create_container b", FakeDocker::Fault::error, 1);
    docker.fail("rename_container a__old a", FakeDocker::Fault::error);
    ::testing::internal::CaptureStderr();
    const std::string message = failure({spec("a", "a"), spec("b")});
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The error returned is still the one that started the undo; the failed restore is reported as
    // a warning instead of replacing it.
    EXPECT_EQ(message, "failed to spawn docker run for `b` | injected failure of create_container");
    EXPECT_NE(err.find("restore de `a` após falha de criação também falhou: failed to invoke docker rename `a__old` → "
                       "`a` (rollback) — ficou como `a__old`"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("`b`"), std::string::npos) << err;  // b came back
    EXPECT_EQ(docker.containers().at("b").id, "old-b");
    EXPECT_EQ(docker.containers().at("a__old").id, "old-a");  // kept, never removed
    // A container that is left under its __old name changes the reported state from FAILED to
    // ABANDONED.
    EXPECT_EQ(record.failed_state(), DeployState::ABANDONED);
}

TEST_F(Replacement, FailedMoveRestoresTheEarlierMoves) {
    docker.with_container("a", running("old-a")).with_container("b", running("old-b"));
    // A move aside names the container by its id, whereas the undo uses the name, as in a__old a.
    // The pattern therefore hits the move of b and nothing else.
    docker.fail("rename_container old-b b__old", FakeDocker::Fault::error, 1);
    EXPECT_EQ(failure({spec("a", "a"), spec("b")}),
              "failed to invoke docker rename `b` → `b__old` | injected failure of rename_container");
    EXPECT_EQ(docker.containers().at("a").id, "old-a");
    // The old a had been stopped when it was moved, so putting it back includes starting it again.
    EXPECT_EQ(docker.containers().at("a").status, "running");
    EXPECT_EQ(docker.containers().at("b").id, "old-b");
    // The moves are completed before the first creation, so a failing move means that no new
    // container exists to be removed.
    EXPECT_EQ(docker.count("create_container"), 0u);
    EXPECT_EQ(record->prior_container_id, std::nullopt);
}

TEST_F(Replacement, AMoveUndoThatCannotPutAContainerBackEndsItsWarningWithTheError) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    docker.with_container("a", running("old-a")).with_container("b", running("old-b"));
    docker.fail("rename_container old-b b__old", FakeDocker::Fault::error, 1);
    // With this the undo of the only finished move fails too. b needs no undo, because its own
    // rename did not happen.
    docker.fail("rename_container a__old a", FakeDocker::Fault::error);
    ::testing::internal::CaptureStderr();
    const std::string message = failure({spec("a", "a"), spec("b")});
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(message, "failed to invoke docker rename `b` → `b__old` | injected failure of rename_container");
    // The line ends with the error's own message, nothing after it.
    EXPECT_EQ(err, "warn: restore de `a` após falha de rename também falhou: failed to invoke docker rename `a__old` → "
                   "`a` (rollback)\n");
    EXPECT_EQ(docker.containers().at("a__old").id, "old-a");  // kept, never removed
    EXPECT_EQ(docker.containers().at("b").id, "old-b");       // never moved
    EXPECT_EQ(record->prior_container_id, std::nullopt);
    // As with an undo after a failed creation, one container left aside is enough to report the
    // instance as ABANDONED.
    EXPECT_EQ(record.failed_state(), DeployState::ABANDONED);
}

// If the old container may still be running, starting a second one on the same data could damage
// it. The deploy is then called off, the rename reversed and the old container kept; without such
// data it goes ahead despite the failed stop.
TEST_F(Replacement, FailedStopAbortsOnlyWhenThePriorContainerHoldsData) {
    using Mounts = std::vector<docker::ContainerMount>;
    struct Case {
        const char* what;
        Mounts prior;
        std::vector<std::string> spec_volumes;
        bool aborts;
    };
    // Data is looked for in the mounts of the old container and in the volumes of the new spec. A
    // named volume on either side counts, and so does a writable bind such as /srv/db; a read-only
    // bind and a tmpfs do not. /database/x is not inside the data root /data although its text
    // begins that way.
    const std::vector<Case> cases = {
        {"named volume of the prior container", {{"volume", "pgdata", "/var/lib/pg", true}}, {}, true},
        {"writable bind outside the data root", {{"bind", "/srv/db", "/db", true}}, {}, true},
        {"spec volume inside the data root", {}, {"/data/apps/u-1/db:/db"}, true},
        {"spec named volume", {}, {"pgdata:/var/lib/pg"}, true},
        {"read-only bind and tmpfs only", {{"bind", "/etc/x", "/x", false}, {"tmpfs", "", "/run", true}}, {}, false},
        {"spec path that only starts like the data root", {}, {"/database/x:/x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDocker host;
        host.with_container("x", running("old-x", c.prior));
        // Names no container, so it applies to any stop that is tried in this case.
        host.fail("stop_container", FakeDocker::Fault::error);
        auto s = spec("x");
        s.volumes = c.spec_volumes;
        // Keeps the refusal over shared data directories out of the way, so that the outcome
        // depends on the failed stop alone.
        request.allow_datadir_collision = true;
        const std::string message =
            kl::test::error_of([&] { replace_containers({s}, request, host, record); });
        if (c.aborts) {
            EXPECT_EQ(message,
                      "failed to stop prior container `x__old` (instance has persistent host binds) — deploy aborted to "
                      "avoid two containers writing the same /data volume concurrently. Restored `x__old` → `x`; the "
                      "prior container keeps serving.");
            EXPECT_EQ(host.containers().at("x").id, "old-x");
            EXPECT_EQ(host.count("create_container"), 0u);
        } else {
            EXPECT_EQ(message, "<no error>");
            // The deploy went through and the old container is still there under its __old name,
            // not removed because of the failed stop.
            EXPECT_EQ(host.containers().at("x__old").id, "old-x");
        }
    }
}

// The old copy is discarded after a good deploy; when it stays, the warning
// says why in Docker's words, or why Docker could not be asked.
TEST(DiscardOldCopy, AWarningQuotesDockersReasonOrTheFailureToAskIt) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    struct Case {
        const char* what;
        // Runs after x__old has been placed, so a case can remove it again or make the removal
        // fail.
        std::function<void(FakeDocker&)> setup;
        std::string warning;
        bool copy_left;
    };
    // A refusal is an answer from Docker and its words are quoted as they came; a fault means that
    // no answer was obtained, which has a wording of its own. A copy that is already gone is the
    // result that was wanted, so it causes no warning.
    const std::vector<Case> cases = {
        {"removed", [](FakeDocker&) {}, "", false},
        {"already gone", [](FakeDocker& d) { d.remove_container_forced("x__old"); }, "", false},
        {"Docker refuses",
         [](FakeDocker& d) {
             d.refusals["remove_container_forced"] =
                 "Error response from daemon: removal of container x__old is already in progress";
         },
         "warn: failed to discard old container `x__old`: Error response from daemon: removal of container x__old is "
         "already in progress\n",
         true},
        {"Docker cannot be asked", [](FakeDocker& d) { d.fail("remove_container_forced", FakeDocker::Fault::error); },
         "warn: failed to invoke docker rm for `x__old`: injected failure of remove_container_forced\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDocker docker;
        docker.with_container("x__old", running("old-x"));
        c.setup(docker);
        std::string err;
        // The warnings are collected in a string, which also shows that a failure to discard is
        // reported and not thrown.
        discard_old_container(docker, "x", [&](std::string_view text) { err += text; });
        EXPECT_EQ(err, c.warning);
        EXPECT_EQ(docker.containers().count("x__old"), c.copy_left ? 1u : 0u);
    }

    // Docker's words are outside text: shown, never obeyed by the terminal.
    FakeDocker docker;
    docker.with_container("x__old", running("old-x"));
    // ESC ]0; up to BEL is the standard sequence that sets a terminal's title. The readable words
    // on both sides of it must survive in the warning.
    docker.refusals["remove_container_forced"] = "device busy\x1b]0;owned\x07 try later";
    std::string err;
    discard_old_container(docker, "x", [&](std::string_view text) { err += text; });
    EXPECT_EQ(err.rfind("warn: failed to discard old container `x__old`: device busy", 0), 0u) << err;
    EXPECT_NE(err.find("try later\n"), std::string::npos) << err;
    // No value means that no raw control sequence was found in the text.
    EXPECT_EQ(kl::test::raw_terminal_control(err), std::nullopt) << err;
}

TEST(PersistentData, MountsThatCannotBeReadCountAsData) {
    // The missing list means that the mounts could not be read, which is not the same as an empty
    // list. It counts as data even though the spec has no volumes, so a failed stop then leads to
    // the cautious outcome.
    EXPECT_TRUE(holds_persistent_data({}, std::nullopt, "/data"));
    // /data2/x merely shares its first letters with /data, and an entry without a colon has no
    // source to judge.
    EXPECT_FALSE(holds_persistent_data({"/data2/x:/x", "noport"}, std::vector<docker::ContainerMount>{}, "/data"));
    // The data root itself counts, not just paths below it, and a trailing slash on either side
    // makes no difference.
    EXPECT_TRUE(holds_persistent_data({"/data/:/x"}, std::vector<docker::ContainerMount>{}, "/data/"));
}

// A container on the host network is not kept as a copy: nothing is moved, no edge__old exists,
// and the record has a replace_in_place entry where a rename would otherwise be.
TEST_F(Replacement, HostNetworkContainerIsReplacedInPlace) {
    docker.with_container("edge", running("old-edge"));
    auto s = spec("edge");
    s.network_mode = "host";
    const auto done = replace({s});
    EXPECT_TRUE(done.moved.empty());
    EXPECT_EQ(done.replaced_in_place, (std::vector<std::string>{"edge"}));
    EXPECT_EQ(docker.containers().count("edge__old"), 0u);
    EXPECT_NE(docker.containers().at("edge").id, "old-edge");
    const std::vector<SideEffect> expected = {{SideEffectKind::replace_in_place, "edge", false},
                                              {SideEffectKind::container, "edge", true}};
    EXPECT_EQ(record->side_effects, expected);  // no network entry for a network mode
}

// The third spec uses the image of the first again. The pulls follow the first appearance of an
// image, so img/one:1 is not fetched a second time for c.
TEST_F(Replacement, EachImagePulledOnceInSpecOrder) {
    auto a = spec("a", "a");
    a.image = "img/one:1";
    auto b = spec("b", "b");
    b.image = "img/two:1";
    auto c = spec("c");
    c.image = "img/one:1";
    replace({a, b, c});
    EXPECT_EQ(pulls, (std::vector<std::string>{"img/one:1", "img/two:1"}));
}

TEST_F(Replacement, BrokenAcmeStoreOfANetworkApplianceIsRestoredFromItsSnapshot) {
    kl::test::TempDir dir;
    const auto live = dir / "acme.json";
    // A store with one certificate, which is the number that must be found again after the
    // restore.
    kl::test::write_text(live, R"({"le":{"Certificates":[{"domain":{"main":"a.example"}}]}})");
    // The snapshot has to be taken while the store is still intact, because it is what the restore
    // copies back.
    const auto snapshot = observe::snapshot_acme_store(live, dir / "snapshots", std::chrono::system_clock::now());
    ASSERT_TRUE(snapshot);
    request.acme = AcmeGuard{live, *snapshot};

    // Returns an iterator into the vector it is given, so callers keep the drained entries in a
    // variable; with a temporary the iterator would dangle.
    auto restore_entry = [](const std::vector<corrections::AutoCorrection>& entries) {
        return std::find_if(entries.begin(), entries.end(),
                            [](const corrections::AutoCorrection& e) { return e.code == "acme_store_restore"; });
    };
    // Without damage the guard must leave no trace, neither an auto-correction nor a side effect.
    replace({spec("edge")});  // a healthy store is left alone
    const auto untouched = corrections::drain_auto_corrections();
    EXPECT_EQ(restore_entry(untouched), untouched.end());
    EXPECT_TRUE(std::none_of(record->side_effects.begin(), record->side_effects.end(),
                             [](const SideEffect& e) { return e.kind == SideEffectKind::acme_restore; }));

    kl::test::write_text(live, "");  // emptied by a hook before the containers changed
    // A second fake gives the repeated run an empty host, while the request with its guard and the
    // record are the same as before.
    FakeDocker again;
    replace_containers({spec("edge")}, request, again, record);
    const auto entries = corrections::drain_auto_corrections();
    auto restore = restore_entry(entries);
    ASSERT_NE(restore, entries.end());
    EXPECT_EQ(restore->outcome, corrections::AutoCorrectionOutcome::fixed);
    EXPECT_EQ(restore->attempts, 1u);
    // The correction names the live file as its target, whereas the side effect checked below
    // names the snapshot that it was restored from.
    EXPECT_EQ(restore->target, live.string());
    std::ifstream in(live);
    EXPECT_EQ(observe::count_acme_certificates(std::string(std::istreambuf_iterator<char>(in), {})), 1u);
    const SideEffect restored{SideEffectKind::acme_restore, snapshot->path.string(), false};
    // The list is searched instead of compared as a whole because it also holds entries of the
    // first run.
    EXPECT_NE(std::find(record->side_effects.begin(), record->side_effects.end(), restored), record->side_effects.end());
}

TEST(ContainersStartedLine, OneOrSeveralSpecs) {
    kl::test::ScopedEnv no_colour("NO_COLOR", "1");
    // The id has 20 characters and the line shows the first 12, the length Docker uses for short
    // ids.
    const std::string id = "0123456789abcdef0123";
    EXPECT_EQ(containers_started_line({spec("e2e-1")}, id), "Container started: 0123456789ab\n");
    // With several specs the one id is followed by their number and names in the order given.
    EXPECT_EQ(containers_started_line({spec("w", "w"), spec("e2e-1")}, id),
              "Containers started: 0123456789ab (2 containers: w, e2e-1)\n");
}

}  // namespace
}  // namespace kl::deploy
