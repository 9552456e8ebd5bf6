// A listing of many rows is read in time that grows with its rows, on both
// back-ends: every container, the looks' listing, every network. 320,000
// rows (80,000 containers with ids, names and labels on the command line,
// where a row without them is none) are read within a
// bound far above what linear reading needs (a fraction of a second) and
// far below what a reader whose work grows with the square of the rows spent
// on them (close to a minute), so a busy machine does not make the test fail
// and a quadratic step still does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "docker/inspection.hpp"
#include "docker/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/growth.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::FakeEngine;
using kl::test::FakeReply;
using kl::test::FakeRequest;
using kl::test::ScopedEnv;
using kl::test::ScriptedDocker;

constexpr std::size_t kRows = 320'000;
constexpr auto kGenerous = std::chrono::seconds(20);

std::string hex_id(std::size_t i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064zx", i);
    return buf;
}

// `rows` rows made by `row`, joined into a JSON list, or into lines.
std::string joined(std::size_t rows, const std::function<std::string(std::size_t)>& row, bool lines = false) {
    std::string out = lines ? "" : "[";
    for (std::size_t i = 0; i < rows; ++i) {
        if (i && !lines) out += ',';
        out += row(i);
        if (lines) out += '\n';
    }
    return lines ? out : out + "]";
}

// The smallest row a listing can hold, and one with what rows hold.
std::string empty_row(std::size_t) { return "{}"; }
std::string container_row(std::size_t i) {
    return R"({"Id":")" + hex_id(i) + R"(","Names":["/c)" + std::to_string(i) +
           R"("],"Image":"busybox","Command":"sh","State":"running","Status":"Up 1 hour",)"
           R"("Labels":{"kl_managed":"true","kl_uid":"u)" + std::to_string(i) + R"("},"Mounts":[]})";
}
std::string network_row(std::size_t i) {
    return R"({"Name":"n)" + std::to_string(i) + R"(","Id":")" + std::to_string(i) + R"("})";
}

struct ListingReading {
    const char* what;
    std::function<std::size_t(Runtime&)> read;  // what it read, counted
    std::size_t expected;
};

void expect_each_read_in_linear_time(Runtime& runtime, const std::vector<ListingReading>& readings) {
    for (const ListingReading& r : readings) {
        SCOPED_TRACE(r.what);
        std::size_t got = 0;
        const auto took = kl::test::cpu_time_of([&] { got = r.read(runtime); });
        EXPECT_EQ(got, r.expected);
        EXPECT_LT(took, kGenerous) << std::chrono::duration<double>(took).count() << " s";
    }
}

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The looks' one listing of every container, then a look at one of them.
std::size_t looked_at(Runtime& runtime, const std::string& name) {
    runtime.expect_every_container_listed();
    const auto looks = runtime.look_at_containers({name, "nobody"});
    return looks.size() == 2 && looks[0]->state().presence == Presence::present &&
                   looks[1]->state().presence == Presence::absent
               ? 1
               : 0;
}

TEST(ReadingALongListing, ThroughTheEngineApi) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    std::string containers, networks;
    FakeEngine engine(socket, [&](const FakeRequest& r) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (path.ends_with("/containers/json")) return FakeReply{200, containers};
        if (path.ends_with("/networks")) return FakeReply{200, networks};
        if (path.ends_with("/version")) return FakeReply{200, R"({"Version":"27.0.0","ApiVersion":"1.47"})"};
        return FakeReply{404, R"({"message":"No such container"})"};
    });
    ScopedEnv host("DOCKER_HOST", "unix://" + socket);
    ScopedEnv no_program("KESTROLANE_DOCKER_BIN", std::nullopt);

    // Container rows of nothing: a listing under 1 MiB. Networks with a
    // name and an id each.
    containers = joined(kRows, empty_row);
    networks = joined(kRows, network_row);
    {
        auto runtime = open_runtime();
        ASSERT_EQ(runtime->backend(), Backend::engine_api);
        expect_each_read_in_linear_time(*runtime, {
            {"every container's row", [](Runtime& rt) { return rt.list_containers(std::nullopt).size(); }, kRows},
            {"the listing's text", [](Runtime& rt) { return lines_in(rt.list_containers(ContainerListing::all)); }, kRows},
            {"the networks' ids", [](Runtime& rt) { return rt.network_ids().size(); }, kRows},
            {"the networks' names", [](Runtime& rt) { return rt.network_names().size(); }, kRows},
        });
    }
    // Rows with ids, names and labels, each read into its row; the running
    // ones by their label too. (The listing stays within the bound a reply
    // may hold.)
    containers = joined(kRows, [](std::size_t i) {
        return R"({"Id":")" + hex_id(i) + R"(","Names":["/c)" + std::to_string(i) + R"("],"State":"running",)"
               R"("Labels":{"kl_managed":"true","kl_uid":"u)" + std::to_string(i) + R"("}})";
    });
    {
        auto runtime = open_runtime();
        const auto last_row_read = [](const ContainerRow& row) {
            return row.id == hex_id(kRows - 1) && row.name == "c" + std::to_string(kRows - 1) && row.state == "running" &&
                   row.labels == std::map<std::string, std::string>{{"kl_managed", "true"},
                                                                    {"kl_uid", "u" + std::to_string(kRows - 1)}};
        };
        expect_each_read_in_linear_time(*runtime, {
            {"every container's row, with what it holds",
             [&](Runtime& rt) {
                 const auto rows = rt.list_containers(std::nullopt);
                 return rows.empty() || !last_row_read(rows.back()) ? 0 : rows.size();
             },
             kRows},
            {"the running containers with a label",
             [](Runtime& rt) {
                 std::size_t named = 0;
                 rt.list_running_with_label("kl_managed=true", [&](const ListedContainer& c) {
                     named += c.name.starts_with('c') && c.id.size() == 12 && c.labels.count("kl_uid");
                 });
                 return named;
             },
             kRows},
        });
    }
    // The looks' listing, each row kept by its place and names, on a runtime of its own (a
    // runtime lists every container once): one row among them is a running
    // container's.
    containers = joined(kRows - 1, empty_row);
    containers.back() = ',';
    containers += container_row(7) + "]";
    auto runtime = open_runtime();
    expect_each_read_in_linear_time(*runtime, {{"the looks' listing", [](Runtime& rt) { return looked_at(rt, "c7"); }, 1}});
    // Every row with an id, names and labels: the look finds the last.
    containers = joined(kRows, [](std::size_t i) {
        return R"({"Id":")" + hex_id(i) + R"(","Names":["/c)" + std::to_string(i) + R"("],"State":"created",)"
               R"("Labels":{"kl_managed":"true","kl_uid":"u)" + std::to_string(i) + R"("}})";
    });
    auto named_runtime = open_runtime();
    expect_each_read_in_linear_time(*named_runtime, {{"the looks' listing of named rows", [](Runtime& rt) {
                                                          return looked_at(rt, "c" + std::to_string(kRows - 1));
                                                      }, 1}});
}

TEST(ReadingALongListing, OnTheCommandLine) {
    ScriptedDocker docker(R"sh(
case "$1 $2" in
"ps -a") cat "$STATE/ps";;
"network ls") case " $* " in *" -q "*) cat "$STATE/network-ids";; *) cat "$STATE/network-names";; esac;;
esac
)sh");
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream(docker.state() / name, std::ios::binary) << text;
    };
    auto runtime = open_runtime();
    ASSERT_EQ(runtime->backend(), Backend::command_line);
    // `docker ps --format {{json .}}` prints a row a line.
    constexpr std::size_t named = kRows / 4;
    write("ps", joined(named, [](std::size_t i) {
        return R"({"ID":")" + hex_id(i) + R"(","Names":"c)" + std::to_string(i) +
               R"(","State":"running","Labels":"kl_managed=true,kl_uid=u)" + std::to_string(i) + "\"}";
    }, true));
    write("network-ids", joined(kRows, [](std::size_t i) { return hex_id(i).substr(0, 12); }, true));
    write("network-names", joined(kRows, [](std::size_t i) { return "n" + std::to_string(i); }, true));
    expect_each_read_in_linear_time(*runtime, {
        {"every container's row", [](Runtime& rt) { return rt.list_containers(std::nullopt).size(); }, named},
        {"the networks' ids", [](Runtime& rt) { return rt.network_ids().size(); }, kRows},
        {"the networks' names", [](Runtime& rt) { return rt.network_names().size(); }, kRows},
    });
}

}  // namespace
}  // namespace kl::docker
