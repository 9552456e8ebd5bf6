// Rendered specs created and started on the private engine: networks with
// aliases, a volume, environment and a health command; a stopped leftover
// replaced, a running one refused with Docker's message; host mode. The
// command-line form runs the same spec against the same engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "deploy/containers/creation.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using kl::test::docker_cmd;
using nlohmann::json;

json inspect(const std::string& name) {
    auto r = docker_cmd({"inspect", name});
    EXPECT_TRUE(r.success()) << r.err;
    auto j = json::parse(r.out.empty() ? "[{}]" : r.out);
    return j.at(0);
}

class EngineCreation : public ::testing::Test {
protected:
    void SetUp() override {
        kl::test::docker_host();
        // The pending corrections live outside the fixture. They are drained before and after each
        // test so that the counts below cover only that test's own calls.
        corrections::drain_auto_corrections();
    }
    void TearDown() override { corrections::drain_auto_corrections(); }

    // The sleep keeps the container running while it is inspected, and with no restart policy it
    // is not started again once it ends.
    ContainerSpec spec(const std::string& stem) {
        ContainerSpec s;
        s.image = kl::test::test_image();
        s.name = litter.container(stem);
        s.restart_policy = "no";
        s.command = std::vector<std::string>{"sleep", "300"};
        return s;
    }
    // Also sets `front` and `back`, which `expect_full` reads, so it has to be called first.
    ContainerSpec full_spec() {
        auto s = spec("kl-full");
        front = litter.network_name("kl-front");
        back = litter.network_name("kl-back");
        s.networks = {front, back};
        s.network_aliases = {{front, {"web", "www"}}, {back, {"api"}}};
        s.volumes = {litter.volume("kl-data") + ":/data"};
        // Spaces, quotes, a dollar sign and a hash would be altered by a shell or by comment
        // stripping, so an exact match shows the value passed through untouched. The empty `PLAIN`
        // must arrive as `PLAIN=` and not be dropped.
        s.env = {{"SECRET_TOKEN", "s3cr3t 'q' $X #h"}, {"PLAIN", ""}};
        s.labels = {{"qvr.labels/uid", "u-1"}};
        s.health_flags = {"--health-cmd", "test -d /data", "--health-interval", "1s", "--health-retries", "2"};
        return s;
    }
    void expect_full(const ContainerSpec& s) {
        json j = inspect(s.name);
        EXPECT_TRUE(j["State"]["Running"].get<bool>());
        const auto& env = j["Config"]["Env"];
        EXPECT_NE(std::find(env.begin(), env.end(), "SECRET_TOKEN=s3cr3t 'q' $X #h"), env.end()) << env.dump();
        EXPECT_NE(std::find(env.begin(), env.end(), "PLAIN="), env.end()) << env.dump();
        EXPECT_EQ(j["Config"]["Labels"]["qvr.labels/uid"], "u-1");
        EXPECT_EQ(j["Config"]["Healthcheck"]["Test"], json::parse(R"(["CMD-SHELL", "test -d /data"])"));
        // Docker reports the interval in nanoseconds: `1s` becomes 1,000,000,000.
        EXPECT_EQ(j["Config"]["Healthcheck"]["Interval"], 1'000'000'000);
        EXPECT_EQ(j["Mounts"].at(0)["Destination"], "/data");
        const auto& nets = j["NetworkSettings"]["Networks"];
        ASSERT_TRUE(nets.contains(front) && nets.contains(back)) << nets.dump();
        // Searches the list instead of comparing it, since Docker may add aliases of its own, and
        // it may report null where there are none.
        auto has_alias = [&](const std::string& network, const char* alias) {
            const json& list = nets[network]["Aliases"];
            return list.is_array() && std::find(list.begin(), list.end(), alias) != list.end();
        };
        EXPECT_TRUE(has_alias(front, "web") && has_alias(front, "www") && has_alias(back, "api")) << nets.dump();
    }

    kl::test::EngineLitter litter;
    std::string front, back;
    std::unique_ptr<docker::Runtime> runtime = docker::open_runtime();
};

TEST_F(EngineCreation, FullSpecCreatedAndStartedWithItsNetworks) {
    auto s = full_spec();
    // Fixes which back-end is under test; over the command line this case would merely repeat the
    // next one.
    ASSERT_EQ(runtime->backend(), docker::Backend::engine_api);
    auto created = create_and_start_container(*runtime, s);
    // Neither network existed, so both are reported as created, in the order of the spec.
    EXPECT_EQ(created.created_networks, (std::vector<std::string>{front, back}));
    EXPECT_EQ(created.container_id, inspect(s.name)["Id"]);
    expect_full(s);
    // Two corrections for the two networks that had to be created; the host mode test creates none
    // and expects none.
    EXPECT_EQ(corrections::drain_auto_corrections().size(), 2u);
}

TEST_F(EngineCreation, CommandLineFormCreatesTheSameContainer) {
    auto s = full_spec();
    // The calls below do not create networks, so they must exist beforehand.
    for (const auto& n : s.networks) ASSERT_TRUE(docker_cmd({"network", "create", n}).success());
    const std::string id = docker::cli::create_container(creation_request(s));
    // Only `back` is connected here; `front` has to come with the creation request, as
    // `expect_full` requires both. Connecting before the start means the process begins with both
    // networks in place.
    docker::cli::connect_network(back, id, s.name, s.network_aliases.at(back));
    docker::cli::start_container(id, s.name);
    EXPECT_EQ(id, inspect(s.name)["Id"]);
    expect_full(s);
}

TEST_F(EngineCreation, StoppedLeftoverIsReplacedRunningOneRefused) {
    auto s = spec("kl-left");
    // Created but never started, so the name is taken by a container that is not running.
    ASSERT_TRUE(docker_cmd({"create", "--name", s.name, s.image, "true"}).success());
    const std::string old_id = inspect(s.name)["Id"];
    auto created = create_and_start_container(*runtime, s);
    EXPECT_NE(created.container_id, old_id);
    EXPECT_TRUE(inspect(s.name)["State"]["Running"].get<bool>());

    // The same spec again, but now its name belongs to the running container from the call above,
    // so creation is refused instead of replacing it.
    const std::string message = kl::test::error_message([&] { create_and_start_container(*runtime, s); });
    EXPECT_EQ(message, "docker create failed (exit Some(1)): Error response from daemon: Conflict. The container name "
                       "\"/" + s.name + "\" is already in use by container \"" + created.container_id +
                           "\". You have to remove (or rename) that container to be able to reuse that name.");
    EXPECT_EQ(inspect(s.name)["Id"], created.container_id);  // the running one is untouched
}

TEST_F(EngineCreation, HostModeSkipsNetworksAndPorts) {
    auto s = spec("kl-host");
    s.network_mode = "host";
    // Under host mode this name must be ignored; the last check of the test confirms that no such
    // network came into being.
    s.networks = {"never-created"};
    s.ports = {"8080:8080"};
    s.dns = {"127.0.0.1"};
    auto created = create_and_start_container(*runtime, s);
    EXPECT_TRUE(created.created_networks.empty());
    EXPECT_TRUE(corrections::drain_auto_corrections().empty());
    json j = inspect(s.name);
    EXPECT_EQ(j["HostConfig"]["NetworkMode"], "host");
    // The DNS server is still applied: host mode drops the networks and ports, not the other
    // settings.
    EXPECT_EQ(j["HostConfig"]["Dns"], json::array({"127.0.0.1"}));
    // `empty()` holds for null as well as for an empty object, so either form of "no bindings"
    // passes.
    EXPECT_TRUE(j["HostConfig"]["PortBindings"].empty()) << j["HostConfig"]["PortBindings"].dump();
    EXPECT_FALSE(docker_cmd({"network", "inspect", "never-created"}).success());
}

}  // namespace
}  // namespace kl::deploy
