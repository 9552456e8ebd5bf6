// One look at a container on the private engine, on both back-ends: the
// state and every reading rendered from the one inspect document are what
// the separate questions answer (on the command line, docker's own Go
// templates), for containers that differ in what the readings show.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

using kl::docker::Backend;
using kl::docker::InspectReading;

// The JSON reading as what it carries: the names of the networks and the
// health check. Its text is the engine's document rendered as JSON: docker's
// template prints its own struct instead (another key order, the fields of
// its API version).
std::pair<std::vector<std::string>, nlohmann::json> json_reading(const std::string& text) {
    const auto tab = text.find('\t');
    const auto networks = nlohmann::json::parse(text.substr(0, tab));
    std::vector<std::string> names;
    for (const auto& [key, value] : networks.items()) names.push_back(key);
    return {names, nlohmann::json::parse(text.substr(tab + 1))};
}

// A mounts reading as its mounts, sorted: the engine lists a container's
// mounts in another order from one inspect to the next.
std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text + "\n") {
        if (c != ' ' && c != '\n') {
            piece += c;
        } else if (!piece.empty()) {
            out.push_back(piece);
            piece.clear();
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

class ContainerLookEngine : public ::testing::TestWithParam<Backend> {
protected:
    EngineLitter litter;
    TempDir data_;
    BackendRuntime runtime{GetParam()};
};

TEST_P(ContainerLookEngine, EveryReadingIsTheSeparateQuestionsAnswer) {
    const std::string busy = litter.container("kl-look-busy"), done = litter.container("kl-look-done"),
                      made = litter.container("kl-look-made");
    const std::string volume = litter.volume("kl-look-vol"), network = litter.network("kl-look-net");
    auto run = docker_cmd({"run", "-d", "--name", busy, "-p", "80", "-p", "127.0.0.1::53/udp", "-v", volume + ":/data",
                           "-v", data_.path().string() + ":/etc/app:ro", "-e", "GREETING=hello world",
                           "--health-cmd", "true", "--health-interval", "1s", test_image(), "sleep", "3600"});
    ASSERT_TRUE(run.success()) << run.err;
    ASSERT_TRUE(docker_cmd({"network", "connect", network, busy}).success());
    ASSERT_FALSE(docker_cmd({"run", "--name", done, test_image(), "sh", "-c", "exit 3"}).success());
    ASSERT_TRUE(docker_cmd({"create", "--name", made, test_image(), "true"}).success());
    ASSERT_TRUE(wait_until([&] { return docker_inspect(busy, "{{.State.Health.Status}}") == "healthy"; }));

    for (const std::string& name : {busy, done, made}) {
        SCOPED_TRACE(name);
        const auto look = runtime->look_at_container(name);
        const auto state = runtime->container_state(name);
        EXPECT_EQ(look->state().presence, kl::docker::Presence::present);
        EXPECT_EQ(look->state().status, state.status);
        EXPECT_EQ(look->state().health, state.health);
        EXPECT_EQ(look->state().id, state.id);
        EXPECT_EQ(look->state().running, state.running);
        for (auto what : {InspectReading::state_status, InspectReading::health_status, InspectReading::status_mounts,
                          InspectReading::network_names, InspectReading::port_bindings, InspectReading::config_image,
                          InspectReading::env_lines, InspectReading::networks_and_healthcheck,
                          InspectReading::mount_lines, InspectReading::port_lines}) {
            const auto mine = look->reading(what);
            const auto asked = runtime->read_container(name, what);
            EXPECT_EQ(mine.success, asked.success) << static_cast<int>(what);
            if (what == InspectReading::networks_and_healthcheck)
                EXPECT_EQ(json_reading(mine.out), json_reading(asked.out));
            else if (what == InspectReading::status_mounts || what == InspectReading::mount_lines)
                EXPECT_EQ(pieces(mine.out), pieces(asked.out)) << static_cast<int>(what);
            else
                EXPECT_EQ(mine.out, asked.out) << static_cast<int>(what);
        }
    }
    // The readings of the busy one hold what it was given.
    const auto look = runtime->look_at_container(busy);
    EXPECT_EQ(look->reading(InspectReading::health_status).out, "healthy");
    EXPECT_NE(look->reading(InspectReading::network_names).out.find(network), std::string::npos);
    EXPECT_NE(look->reading(InspectReading::status_mounts).out.find("volume|" + volume + "|/data|"), std::string::npos);
    EXPECT_NE(look->reading(InspectReading::env_lines).out.find("GREETING=hello world"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(BothBackends, ContainerLookEngine, ::testing::Values(Backend::engine_api, Backend::command_line),
                         [](const auto& info) {
                             return info.param == Backend::engine_api ? std::string("EngineApi")
                                                                      : std::string("CommandLine");
                         });

}  // namespace
}  // namespace kl::test
