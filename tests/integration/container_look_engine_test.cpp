// One look at a container on the private engine, on both back-ends: the
// state and every reading rendered from the one inspect document are what
// the separate questions answer (on the command line, docker's own Go
// templates), for containers that differ in what the readings show.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "docker/listed_health.hpp"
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
                           "--label", "note=line one\nowner=<eve> & co", "--health-cmd", "true",
                           "--health-interval", "1s", test_image(), "sleep", "3600"});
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
                          InspectReading::mount_lines, InspectReading::port_lines, InspectReading::labels_json}) {
            const auto mine = look->reading(what);
            const auto asked = runtime->read_container(name, what);
            EXPECT_EQ(mine.success, asked.success) << static_cast<int>(what);
            if (what == InspectReading::networks_and_healthcheck)
                EXPECT_EQ(json_reading(mine.out), json_reading(asked.out));
            else if (what == InspectReading::labels_json)
                EXPECT_EQ(nlohmann::json::parse(mine.out), nlohmann::json::parse(asked.out));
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
    // A label is read whole, its line break and the characters JSON
    // writers escape included.
    EXPECT_EQ(nlohmann::json::parse(look->reading(InspectReading::labels_json).out).value("note", ""),
              "line one\nowner=<eve> & co");
}

// The looks taken together (from one listing through the Engine API, one
// inspect of them all on the command line) are the looks taken one by one:
// running with and without a health check, stopped after a health check,
// paused, never started with ports and mounts, a name no container has and
// a full id. The same holds for drift's summaries.
TEST_P(ContainerLookEngine, LooksTakenTogetherAreTheLooksTakenOneByOne) {
    const std::string checked = litter.container("kl-looks-checked"), plain = litter.container("kl-looks-plain"),
                      stopped = litter.container("kl-looks-stopped"), paused = litter.container("kl-looks-paused"),
                      made = litter.container("kl-looks-made");
    const std::string volume = litter.volume("kl-looks-vol");
    const std::vector<std::string> health{"--health-cmd", "true", "--health-interval", "1s"};
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end() - 3, more.begin(), more.end());
        return args;
    };
    ASSERT_TRUE(docker_cmd(with({"run", "-d", "--name", checked, test_image(), "sleep", "3600"}, health)).success());
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", plain, "-p", "80", "-v", volume + ":/data", test_image(), "sleep",
                            "3600"}).success());
    ASSERT_TRUE(docker_cmd(with({"run", "-d", "--name", stopped, test_image(), "sleep", "3600"}, health)).success());
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", paused, test_image(), "sleep", "3600"}).success());
    ASSERT_TRUE(docker_cmd({"create", "--name", made, "-p", "127.0.0.1::53/udp", "-v", volume + ":/data",
                            test_image(), "true"}).success());
    ASSERT_TRUE(wait_until([&] {
        return docker_inspect(checked, "{{.State.Health.Status}}") == "healthy" &&
               docker_inspect(stopped, "{{.State.Health.Status}}") == "healthy";
    }));
    ASSERT_TRUE(docker_cmd({"stop", "-t", "0", stopped}).success());
    ASSERT_TRUE(docker_cmd({"pause", paused}).success());
    const std::string id = docker_inspect(plain, "{{.Id}}");

    const std::vector<std::string> names{checked, plain, stopped, paused, made, "kl-looks-nobody", id};
    const auto looks = runtime->look_at_containers(names);
    ASSERT_EQ(looks.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const auto alone = runtime->look_at_container(names[i]);
        EXPECT_EQ(looks[i]->state().presence, alone->state().presence);
        EXPECT_EQ(looks[i]->state().status, alone->state().status);
        EXPECT_EQ(looks[i]->state().health, alone->state().health);
        EXPECT_EQ(looks[i]->state().id, alone->state().id);
        EXPECT_EQ(looks[i]->state().running, alone->state().running);
        for (auto what : {InspectReading::state_status, InspectReading::health_status, InspectReading::status_mounts,
                          InspectReading::network_names, InspectReading::port_bindings, InspectReading::config_image,
                          InspectReading::env_lines, InspectReading::mount_lines, InspectReading::port_lines,
                          InspectReading::labels_json}) {
            const auto together = looks[i]->reading(what);
            const auto one = alone->reading(what);
            EXPECT_EQ(together.success, one.success) << static_cast<int>(what);
            if (what == InspectReading::status_mounts || what == InspectReading::mount_lines)
                EXPECT_EQ(pieces(together.out), pieces(one.out)) << static_cast<int>(what);
            else
                EXPECT_EQ(together.out, one.out) << static_cast<int>(what);
        }
    }
    // Drift's summaries asked together (through the Engine API several in
    // flight at once) are the ones asked one by one; a short id reaches none.
    std::vector<std::string> targets = names;
    targets.push_back(id.substr(0, 12));
    const auto summaries = runtime->inspect_summaries(targets);
    ASSERT_EQ(summaries.size(), targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        EXPECT_FALSE(summaries[i].failure);
        EXPECT_EQ(summaries[i].summary, runtime->inspect_summary(targets[i]));
    }
    ASSERT_TRUE(summaries[1].summary);
    EXPECT_EQ(summaries[1].summary->id, id);
    EXPECT_FALSE(summaries[5].summary);
    EXPECT_FALSE(summaries.back().summary);

    EXPECT_EQ(looks[0]->state().health, "healthy");
    EXPECT_EQ(looks[2]->state().status, "exited");
    EXPECT_FALSE(looks[2]->state().health.empty());
    EXPECT_EQ(looks[3]->state().status, "paused");
    EXPECT_EQ(looks[5]->state().presence, kl::docker::Presence::absent);
    EXPECT_NE(looks[1]->reading(InspectReading::port_bindings).out.find("80/tcp="), std::string::npos);
    ASSERT_TRUE(docker_cmd({"unpause", paused}).success());
}

// The listing of the managed containers: each row gives the container's
// kingdom and type labels, its state, its image and Docker's status text,
// whose health (or none) is what the container's inspect shows, for
// containers healthy, unhealthy, still starting, without a health check and
// stopped.
TEST_P(ContainerLookEngine, ManagedListingEndsWithTheStatusItsHealthShowsIn) {
    struct Case {
        std::string stem;
        std::vector<std::string> options;
        std::string state;
        std::optional<std::string> health;
    };
    const std::vector<Case> cases{
        {"kl-listed-healthy", {"--health-cmd", "true", "--health-interval", "1s"}, "running", "healthy"},
        {"kl-listed-unhealthy",
         {"--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1"},
         "running",
         "unhealthy"},
        {"kl-listed-starting", {"--health-cmd", "true", "--health-interval", "1h", "--health-start-period", "1h"},
         "running", "starting"},
        {"kl-listed-plain", {}, "running", std::nullopt},
        {"kl-listed-stopped", {"--health-cmd", "true", "--health-interval", "1s"}, "exited", std::nullopt},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(litter.container(c.stem));
        std::vector<std::string> args{"run", "-d", "--name", names.back(), "--label", "kl_managed=true", "--label",
                                      "kl_kingdom=application", "--label", "kl_type=" + c.stem};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {test_image(), "sleep", "3600"});
        ASSERT_TRUE(docker_cmd(args).success()) << c.stem;
    }
    ASSERT_TRUE(wait_until([&] {
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (cases[i].health && cases[i].health != "starting" &&
                docker_inspect(names[i], "{{.State.Health.Status}}") != *cases[i].health)
                return false;
        return docker_inspect(names[4], "{{.State.Health.Status}}") == "healthy";
    }));
    ASSERT_TRUE(docker_cmd({"stop", "-t", "0", names[4]}).success());

    std::map<std::string, std::vector<std::string>> rows;
    const std::string listing = runtime->list_containers(kl::docker::ContainerListing::managed);
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::vector<std::string> fields;
        std::size_t from = start;
        for (auto tab = listing.find('\t', from); tab < end; tab = listing.find('\t', from)) {
            fields.push_back(listing.substr(from, tab - from));
            from = tab + 1;
        }
        fields.push_back(listing.substr(from, end - from));
        rows[fields[0]] = fields;
        start = end + 1;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].stem);
        ASSERT_TRUE(rows.contains(names[i])) << listing;
        const auto& fields = rows[names[i]];
        ASSERT_EQ(fields.size(), 6u) << listing;
        EXPECT_EQ(fields[1], "application");
        EXPECT_EQ(fields[2], cases[i].stem);
        EXPECT_EQ(fields[3], cases[i].state);
        EXPECT_EQ(fields[4], test_image());
        EXPECT_EQ(kl::docker::listed_health(fields[5]), cases[i].health) << fields[5];
    }
}

INSTANTIATE_TEST_SUITE_P(BothBackends, ContainerLookEngine, ::testing::Values(Backend::engine_api, Backend::command_line),
                         [](const auto& info) {
                             return info.param == Backend::engine_api ? std::string("EngineApi")
                                                                      : std::string("CommandLine");
                         });

}  // namespace
}  // namespace kl::test
