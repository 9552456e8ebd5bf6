// The blue-green steps of a redeploy on the private engine: who owns a name,
// the running container moved aside (renamed and stopped), put back and
// started, and its old copy discarded; through the Engine API and through
// the docker command line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include "deploy/container_spec.hpp"
#include "deploy/replace/container_replacement.hpp"
#include "deploy/replace/prior_containers.hpp"
#include "manifest/deploy_record.hpp"
#include "docker/runtime.hpp"
#include "core/fault.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using nlohmann::json;

// The test's own docker runs name the engine: the command-line case points
// DOCKER_HOST elsewhere for the code under test.
const std::string& engine_host() {
    static const std::string host = kl::test::docker_host();
    return host;
}

kl::ProcessResult docker_cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"-H", engine_host()});
    return kl::test::docker_cmd(args);
}

std::optional<json> inspect(const std::string& name) {
    auto r = docker_cmd({"inspect", name});
    if (!r.success()) return std::nullopt;
    return json::parse(r.out).at(0);
}

class PriorContainersFixture {
protected:
    void open(docker::Backend backend) {
        engine_host();  // read before the command-line case points DOCKER_HOST elsewhere
        // The test's own network: its containers are renamed and stopped
        // there, not on the engine's default bridge, where a rename beside
        // another test's container stopping once deadlocked the engine.
        network_ = litter.network("kl-prior");
        if (backend == docker::Backend::command_line) {
            // The Engine API finds no socket; the docker executable the
            // runtime falls back to reaches the engine all the same.
            const auto wrapper = kl::test::engine_docker(bin_.path());
            env_.push_back(std::make_unique<kl::test::ScopedEnv>("KESTROLANE_DOCKER_BIN", wrapper.string()));
            env_.push_back(std::make_unique<kl::test::ScopedEnv>(
                "DOCKER_HOST", "unix://" + (bin_.path() / "no-engine.sock").string()));
        }
        runtime = docker::open_runtime();
        ASSERT_EQ(runtime->backend(), backend);
    }

    // A running container labelled with `uid` (none: no label).
    std::string running(const std::string& stem, const std::optional<std::string>& uid,
                        const std::vector<std::string>& extra = {}) {
        const std::string name = litter.container(stem);
        litter.also_container(old_container_name(name));
        std::vector<std::string> args = {"run", "-d", "--name", name, "--network", network()};
        if (uid) args.insert(args.end(), {"--label", "qvr.labels/uid=" + *uid});
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {kl::test::test_image(), "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
        auto r = docker_cmd(args);
        EXPECT_TRUE(r.success()) << r.err;
        return name;
    }

    const std::string& network() const { return network_; }

    // The full id of the container named `name`.
    static std::string id_of(const std::string& name) { return (*inspect(name))["Id"].get<std::string>(); }

    kl::test::EngineLitter litter;
    std::string network_;
    std::unique_ptr<docker::Runtime> runtime;
    kl::test::TempDir bin_;
    std::vector<std::unique_ptr<kl::test::ScopedEnv>> env_;
};

// The steps whose answers each back-end reads its own way, on both.
class EnginePriorContainers : public PriorContainersFixture, public ::testing::TestWithParam<docker::Backend> {
protected:
    void SetUp() override { open(GetParam()); }
};

// The steps built on those answers, on the back-end a deploy uses.
class EnginePriorContainerSteps : public PriorContainersFixture, public ::testing::Test {
protected:
    void SetUp() override { open(docker::Backend::engine_api); }
};

TEST_P(EnginePriorContainers, OwnerOfLabelledUnlabelledAndMissingNames) {
    const std::string labelled = running("kl-own", "u-1");
    const std::string unlabelled = running("kl-bare", std::nullopt);
    ASSERT_TRUE(docker_cmd({"stop", "-t", "0", unlabelled}).success());

    auto owner = inspect_container_owner(*runtime, labelled);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->id, (*inspect(labelled))["Id"]);
    EXPECT_TRUE(owner->running);
    EXPECT_EQ(owner->uid, "u-1");

    auto bare = inspect_container_owner(*runtime, unlabelled);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->running);
    EXPECT_EQ(bare->uid, std::nullopt);

    EXPECT_EQ(inspect_container_owner(*runtime, kl::test::unique_name("kl-none")), std::nullopt);
}

TEST_P(EnginePriorContainers, MoveAsideRenamesAndStopsThenRestoreStartsItUnderItsName) {
    const std::string name = running("kl-move", "u-1");
    const std::string id = (*inspect(name))["Id"];

    move_prior_container_aside(*runtime, name, id_of(name), "u-1", true);
    EXPECT_FALSE(inspect(name));
    auto old = inspect(old_container_name(name));
    ASSERT_TRUE(old);
    EXPECT_EQ((*old)["Id"], id);
    EXPECT_FALSE((*old)["State"]["Running"].get<bool>());

    // A new container took the name; the restore removes it.
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", name, "--network", network(), kl::test::test_image(), "sleep", "300"})
                    .success());
    restore_prior_container(*runtime, name);
    auto back = inspect(name);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["Id"], id);
    EXPECT_TRUE((*back)["State"]["Running"].get<bool>());
    EXPECT_FALSE(inspect(old_container_name(name)));
}

TEST_F(EnginePriorContainerSteps, OldCopyOfTheSameInstanceIsReplacedForeignOneRefused) {
    const std::string name = running("kl-copy", "u-1");
    const std::string old = old_container_name(name);
    ASSERT_TRUE(docker_cmd({"create", "--name", old, "--label", "qvr.labels/uid=u-1", kl::test::test_image()}).success());
    const std::string moving = (*inspect(name))["Id"];
    move_prior_container_aside(*runtime, name, id_of(name), "u-1", false);
    EXPECT_EQ((*inspect(old))["Id"], moving);  // the earlier copy made way
    EXPECT_FALSE(inspect(name));

    const std::string other = running("kl-foreign", "u-1");
    ASSERT_TRUE(docker_cmd({"create", "--name", old_container_name(other), "--label", "qvr.labels/uid=u-2",
                            kl::test::test_image()})
                    .success());
    EXPECT_EQ(kl::test::error_message([&] { move_prior_container_aside(*runtime, other, id_of(other), "u-1", false); }),
              "`" + old_container_name(other) + "` exists but is owned by uid `u-2`, not `u-1` — refusing to remove it (§5.8)");
    EXPECT_TRUE((*inspect(other))["State"]["Running"].get<bool>());  // untouched
}

TEST_F(EnginePriorContainerSteps, RestoreWithoutANewContainerStillRenamesBack) {
    const std::string name = running("kl-nonew", "u-1");
    move_prior_container_aside(*runtime, name, id_of(name), "u-1", false);
    restore_prior_container(*runtime, name);
    EXPECT_TRUE((*inspect(name))["State"]["Running"].get<bool>());

    const std::string missing = kl::test::unique_name("kl-gone");
    const std::string message = kl::test::error_message([&] { restore_prior_container(*runtime, missing); });
    EXPECT_EQ(message.rfind("rollback rename `" + missing + "__old` → `" + missing + "` failed: ", 0), 0u) << message;
}

// An old copy Docker will not start: the rollback names the instance's
// container and quotes Docker's own refusal, on either back-end.
TEST_P(EnginePriorContainers, RestoreQuotesDockersRefusalToStartTheOldCopy) {
    const std::string name = litter.container("kl-nostart");
    const std::string old = old_container_name(name);
    litter.also_container(old);
    ASSERT_TRUE(docker_cmd({"create", "--name", old, "--label", "qvr.labels/uid=u-1", kl::test::test_image(),
                            "/kl-no-such-program"})
                    .success());
    const std::string id = id_of(old);
    const std::string message = kl::test::error_message([&] { restore_prior_container(*runtime, name); });
    const std::string prefix = "rollback: restored `" + name + "` but `docker start` failed: ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find("kl-no-such-program", prefix.size()), std::string::npos) << message;
    // Docker's words only, not the start step's own sentence around them.
    EXPECT_EQ(message.find("docker start `"), std::string::npos) << message;
    EXPECT_EQ(id_of(name), id);  // renamed back all the same
}

TEST_F(EnginePriorContainerSteps, DiscardRemovesTheOldCopyAndOnlyWarnsWhenThereIsNone) {
    const std::string name = running("kl-discard", "u-1");
    move_prior_container_aside(*runtime, name, id_of(name), "u-1", false);
    const auto to_stderr = [](std::string_view text) { kl::write_stderr(text); };
    ::testing::internal::CaptureStderr();
    discard_old_container(*runtime, name, to_stderr);
    discard_old_container(*runtime, name, to_stderr);  // nothing left to discard: absent is not a failure
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(inspect(old_container_name(name)));
}

TEST_P(EnginePriorContainers, MountsOfThePriorContainerAsDockerReportsThem) {
    const std::string volume = litter.volume("kl-vol");
    kl::test::TempDir host;
    const std::string name =
        running("kl-mounts", "u-1", {"-v", volume + ":/data", "-v", host.path().string() + ":/cfg:ro", "--tmpfs", "/run"});
    auto mounts = runtime->container_mounts(name);
    ASSERT_TRUE(mounts);
    std::map<std::string, docker::ContainerMount> by_destination;
    for (const auto& m : *mounts) by_destination[m.destination] = m;
    ASSERT_EQ(by_destination.count("/data"), 1u);
    EXPECT_EQ(by_destination["/data"].type, "volume");
    EXPECT_EQ(by_destination["/data"].source, volume);
    EXPECT_TRUE(by_destination["/data"].writable);
    ASSERT_EQ(by_destination.count("/cfg"), 1u);
    EXPECT_EQ(by_destination["/cfg"].type, "bind");
    EXPECT_EQ(by_destination["/cfg"].source, host.path().string());
    EXPECT_FALSE(by_destination["/cfg"].writable);
    EXPECT_TRUE(holds_persistent_data({}, mounts, "/data"));
    EXPECT_EQ(runtime->container_mounts(kl::test::unique_name("kl-none")), std::nullopt);
}

// A spec Docker refuses part-way puts everything back; the same set made
// valid then replaces the three containers, keeping each as "<name>__old".
TEST_F(EnginePriorContainerSteps, ReplacementUndoesARefusedCreationThenReplacesAll) {
    std::vector<std::string> names;
    std::map<std::string, std::string> ids;
    for (const char* stem : {"kl-ra", "kl-rb", "kl-rc"}) {
        names.push_back(running(stem, "u-1"));
        ids[names.back()] = (*inspect(names.back()))["Id"];
    }
    std::vector<ContainerSpec> specs;
    for (const auto& name : names) {
        ContainerSpec s;
        s.image = kl::test::test_image();
        s.name = name;
        s.labels = {{"qvr.labels/uid", "u-1"}, {"qvr.labels/component", name}};
        s.restart_policy = "no";
        s.networks = {network()};
        s.command = std::vector<std::string>{"sleep", "300"};
        specs.push_back(s);
    }
    specs.back().labels.erase("qvr.labels/component");
    ReplacementRequest request;
    request.instance_uid = "u-1";
    request.data_root = "/data";
    request.state_at_start = manifest::DeployState::COMMITTED;
    request.warn = [](std::string_view text) { kl::write_stderr(text); };
    kl::test::TempDir home;
    manifest::DeployRecordStore store(home.path());
    manifest::RunRecord record(store, std::nullopt, manifest::DeployRecord::create("u-1", "echo"));

    auto refused = specs;
    refused[1].image = kl::test::unique_name("kl-absent") + ":1";
    const std::string message =
        kl::test::error_message([&] { replace_containers(refused, request, *runtime, record); });
    // Docker's refusal in its own words: the image it could not find.
    EXPECT_EQ(message.rfind("docker create failed (exit Some(1)): Unable to find image '" + refused[1].image +
                                "' locally\nError response from daemon: ",
                            0),
              0u)
        << message;
    for (const auto& name : names) {
        auto j = inspect(name);
        ASSERT_TRUE(j) << name;
        EXPECT_EQ((*j)["Id"], ids[name]);
        EXPECT_TRUE((*j)["State"]["Running"].get<bool>());
        EXPECT_FALSE(inspect(old_container_name(name)));
    }

    const auto done = replace_containers(specs, request, *runtime, record);
    EXPECT_EQ(done.moved, names);
    for (const auto& name : names) {
        auto old = inspect(old_container_name(name));
        ASSERT_TRUE(old) << name;
        EXPECT_EQ((*old)["Id"], ids[name]);
        EXPECT_FALSE((*old)["State"]["Running"].get<bool>());
        EXPECT_TRUE((*inspect(name))["State"]["Running"].get<bool>());
    }
    EXPECT_EQ(done.primary_container_id, (*inspect(names.back()))["Id"]);
    EXPECT_EQ(store.load("u-1")->prior_container_id, ids[names.back()]);
    // The state is the pipeline's to enter once the phase is done.
    EXPECT_EQ(store.load("u-1")->state, manifest::DeployState::PENDING);
}

// A name no container has, made of hex digits, is the beginning of another
// container's id: Docker would read it as that container. Every call that
// takes a name reads it as absent, and changes nothing.
TEST_P(EnginePriorContainers, AHexNameNoContainerHasIsNeverAnotherContainersIdPrefix) {
    const std::string decoy = running("kl-decoy", "u-9");
    const std::string decoy_id = id_of(decoy);
    for (const std::string& ref : {decoy_id.substr(0, 12), decoy_id.substr(0, 4)}) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(runtime->container_state(ref).presence, docker::Presence::absent);
        EXPECT_EQ(inspect_container_owner(*runtime, ref), std::nullopt);
        EXPECT_EQ(runtime->inspect_summary(ref), std::nullopt);
        EXPECT_EQ(runtime->container_mounts(ref), std::nullopt);
        EXPECT_EQ(runtime->container_image_id(ref), std::nullopt);
        EXPECT_EQ(runtime->docker_inspect_format(ref, "{{.Id}}"), "");
        // As docker refuses a container it does not know.
        EXPECT_EQ(runtime->rename_container(ref, ref + "-moved"),
                  "Error response from daemon: No such container: " + ref + "\nError: failed to rename container named " +
                      ref);
        EXPECT_EQ(runtime->stop_container(ref, std::chrono::seconds(0)),
                  "Error response from daemon: No such container: " + ref);
        runtime->force_remove(ref);
        EXPECT_THROW(runtime->remove(ref), kl::Error);
    }
    // Its full id and its name still reach it.
    EXPECT_EQ(runtime->inspect_summary(decoy_id)->id, decoy_id);
    EXPECT_EQ(inspect_container_owner(*runtime, decoy)->uid, "u-9");
    EXPECT_TRUE((*inspect(decoy))["State"]["Running"].get<bool>());
}

// The instance listing: every container with the label, running or not,
// with its full id, its name and its labels whole.
TEST_P(EnginePriorContainers, TheLabelledListingHasStoppedContainersAndWholeLabels) {
    const std::string uid = kl::test::unique_name("u-list");
    const std::string up = running("kl-list-up", uid, {"--label", "qvr.labels/component=web,api"});
    const std::string down = running("kl-list-down", uid, {"--label", "qvr.labels/component=cron"});
    ASSERT_TRUE(docker_cmd({"stop", "-t", "0", down}).success());
    running("kl-list-other", "u-other");

    std::map<std::string, docker::ListedContainer> by_name;
    for (auto& c : runtime->list_containers_labelled("qvr.labels/uid=" + uid)) by_name[c.name] = c;
    ASSERT_EQ(by_name.size(), 2u);
    EXPECT_EQ(by_name.at(up).id, id_of(up));
    EXPECT_EQ(by_name.at(up).labels.at("qvr.labels/component"), "web,api");
    EXPECT_EQ(by_name.at(down).id, id_of(down));
    EXPECT_EQ(by_name.at(down).labels.at("qvr.labels/uid"), uid);
    EXPECT_TRUE(runtime->list_containers_labelled("qvr.labels/uid=" + kl::test::unique_name("u-none")).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, EnginePriorContainers,
                         ::testing::Values(docker::Backend::engine_api, docker::Backend::command_line),
                         [](const auto& info) {
                             return info.param == docker::Backend::engine_api ? "EngineApi" : "CommandLine";
                         });

}  // namespace
}  // namespace kl::deploy
