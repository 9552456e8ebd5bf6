// One look at a container, without an engine: through the Engine API (a
// stand-in engine) and on the command line (a stand-in docker), the one
// inspect that resolves the name exactly is the only question, and the state
// and readings it gives are those the separate questions give.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/text_lines.hpp"
#include "docker/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::FakeEngine;
using kl::test::FakeReply;
using kl::test::FakeRequest;
using kl::test::ScopedEnv;
using kl::test::ScriptedDocker;

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string document(bool with_health) {
    return R"({"Id":")" + kId + R"(","Name":"/web","RestartCount":2,"Image":"sha256:feed",)" +
           R"("State":{"Status":"running","Running":true,"ExitCode":0,"OOMKilled":false)" +
           (with_health ? R"(,"Health":{"Status":"unhealthy"}})" : "}") +
           R"(,"Config":{"Image":"img:1","Env":["A=1","B=2"],"Labels":{"kl_managed":"true"},"Healthcheck":null},)"
           R"("Mounts":[{"Type":"volume","Name":"data","Source":"/var/lib/docker/volumes/data/_data","Destination":"/data","RW":true},)"
           R"({"Type":"bind","Source":"/etc/app","Destination":"/etc/app","RW":false}],)"
           R"("NetworkSettings":{"Networks":{"net-b":{},"net-a":{}},)"
           R"("Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"},{"HostIp":"::","HostPort":"8080"}],"53/udp":null}}})";
}

// What each reading of that document prints, as the command line's
// templates print it.
struct Expected {
    InspectReading what;
    bool success;
    std::string out;
};
std::vector<Expected> expected_readings(bool with_health) {
    return {
        {InspectReading::state_status, true, "running"},
        {InspectReading::health_status, with_health, with_health ? "unhealthy" : ""},
        {InspectReading::status_mounts, true,
         "volume|data|/data|/var/lib/docker/volumes/data/_data bind||/etc/app|/etc/app"},
        {InspectReading::network_names, true, "net-a net-b"},
        {InspectReading::port_bindings, true, "53/udp= 80/tcp=8080"},
        {InspectReading::config_image, true, "img:1"},
        {InspectReading::env_lines, true, "A=1\nB=2"},
        {InspectReading::networks_and_healthcheck, true, R"({"net-a":{},"net-b":{}})" "\tnull"},
        {InspectReading::mount_lines, true,
         "volume|data|/var/lib/docker/volumes/data/_data|/data|true\nbind||/etc/app|/etc/app|false"},
        {InspectReading::port_lines, true, "80/tcp -> 0.0.0.0:8080\n80/tcp -> [::]:8080"},
        {InspectReading::labels_json, true, R"({"kl_managed":"true"})"},
    };
}

// The look of document(true): running, unhealthy, with every reading the
// document answers.
void expect_the_documents_look(const ContainerLook& look) {
    EXPECT_EQ(look.state().presence, Presence::present);
    EXPECT_EQ(look.state().status, "running");
    EXPECT_EQ(look.state().health, "unhealthy");
    EXPECT_EQ(look.state().id, kId);
    EXPECT_TRUE(look.state().running);
    for (const auto& e : expected_readings(true)) {
        SCOPED_TRACE(static_cast<int>(e.what));
        const Reading r = look.reading(e.what);
        EXPECT_EQ(r.success, e.success);
        EXPECT_EQ(r.out, e.out);
    }
}

class ContainerLookApi : public ::testing::TestWithParam<bool> {
protected:
    kl::test::TempDir dir;
    std::string socket = (dir / "engine.sock").string();
};

TEST_P(ContainerLookApi, OneRequestAnswersWhatTheSeparateQuestionsAnswer) {
    const std::string doc = document(GetParam());
    FakeEngine engine(socket, [&](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        // "0123" is no container's name, only the start of web's id.
        if (r.target == "/v1.47/containers/web/json" || r.target == "/v1.47/containers/" + kId + "/json" ||
            r.target == "/v1.47/containers/0123/json")
            return FakeReply{200, doc};
        if (r.target == "/v1.47/containers/busy/json") return FakeReply{500, R"({"message":"engine busy"})"};
        return FakeReply{404, R"({"message":"No such container: gone"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    auto docker = open_runtime();
    ASSERT_EQ(docker->backend(), Backend::engine_api);

    auto count = engine.requests().size();
    const auto look = docker->look_at_container("web");
    ASSERT_EQ(engine.requests().size(), count + 1);
    EXPECT_EQ(engine.requests().back().target, "/v1.47/containers/web/json");
    const ContainerState expected = docker->container_state("web");
    EXPECT_EQ(look->state().presence, Presence::present);
    EXPECT_EQ(look->state().status, expected.status);
    EXPECT_EQ(look->state().health, expected.health);
    EXPECT_EQ(look->state().health, GetParam() ? "unhealthy" : "");
    EXPECT_EQ(look->state().id, kId);
    EXPECT_TRUE(look->state().running);

    count = engine.requests().size();
    for (const auto& e : expected_readings(GetParam())) {
        SCOPED_TRACE(static_cast<int>(e.what));
        const Reading mine = look->reading(e.what);
        EXPECT_EQ(mine.success, e.success);
        EXPECT_EQ(mine.out, e.out);
        const Reading asked = docker->read_container("web", e.what);
        EXPECT_EQ(mine.success, asked.success);
        EXPECT_EQ(mine.out, asked.out);
        EXPECT_EQ(mine.err, asked.err);
    }
    // Only the separate questions went to the engine: a resolution and an
    // inspect each.
    EXPECT_EQ(engine.requests().size(), count + 2 * expected_readings(GetParam()).size());

    // A name that is only an id prefix and a name no container has are
    // absent, and their readings are those of a missing container, asked of
    // no one.
    for (const std::string name : {"0123", "gone"}) {
        count = engine.requests().size();
        const auto missing = docker->look_at_container(name);
        EXPECT_EQ(engine.requests().size(), count + 1);
        EXPECT_EQ(missing->state().presence, Presence::absent) << name;
        const Reading reading = missing->reading(InspectReading::state_status);
        const Reading asked = docker->read_container(name, InspectReading::state_status);
        EXPECT_FALSE(reading.success);
        EXPECT_EQ(reading.err, "Error: No such object: " + name);
        EXPECT_EQ(reading.err, asked.err);
    }
    // An engine that refuses cannot tell: unknown, and a reading asks again
    // and ends as docker's inspect ends then, with its refusal.
    const auto refused = docker->look_at_container("busy");
    EXPECT_EQ(refused->state().presence, Presence::unknown);
    count = engine.requests().size();
    const Reading reading = refused->reading(InspectReading::state_status);
    EXPECT_FALSE(reading.success);
    EXPECT_EQ(reading.err, "Error response from daemon: engine busy");
    EXPECT_GT(engine.requests().size(), count);
}

INSTANTIATE_TEST_SUITE_P(HealthCheck, ContainerLookApi, ::testing::Bool());

// The listing of every container's row of the container above, with the
// health its Status text shows.
// The listings a look reads: of the containers labelled kl_managed=true,
// and of every container.
const std::string kAnyListing = "/v1.47/containers/json?all=1";
const std::string kLabelledListing =
    "/v1.47/containers/json?all=1&filters=%7B%22label%22%3A%5B%22kl_managed%3Dtrue%22%5D%7D";

std::string listed_row(const std::string& id, const std::string& name, const std::string& state,
                       const std::string& status) {
    return R"({"Id":")" + id + R"(","Names":["/)" + name + R"("],"Image":"img:1","State":")" + state +
           R"(","Status":")" + status + R"(","Labels":{"kl_managed":"true"},)"
           R"("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},)"
           R"({"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":53,"Type":"udp"}],)"
           R"("NetworkSettings":{"Networks":{"net-b":{},"net-a":{}}},)"
           R"("Mounts":[{"Type":"volume","Name":"data","Source":"/var/lib/docker/volumes/data/_data","Destination":"/data","RW":true},)"
           R"({"Type":"bind","Source":"/etc/app","Destination":"/etc/app","RW":false}]})";
}

TEST(ContainerLooksApi, OneListingAnswersForRunningAndNeverStartedContainers) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    const std::string twin = "0123" + std::string(60, 'e'), made_id(64, 'd'), done_id(64, 'f');
    const std::string gone_id(64, 'a');
    const std::string listing =
        "[" + listed_row(kId, "web", "running", "Up 3 minutes (unhealthy)") + "," +
        listed_row(made_id, "made", "created", "Created") + "," +
        listed_row(done_id, "done", "exited", "Exited (0) 2 minutes ago") + "," +
        // Another tenant's container, whose id begins with a name asked for,
        // and a link name of web's, which is no container's own name.
        listed_row(twin, "tenant-twin", "running", "Up 1 second") + "," +
        // And one named like the full id of a container that is gone.
        listed_row(std::string(64, 'b'), gone_id, "running", "Up 1 second") + "," +
        R"({"Id":")" + std::string(64, 'c') + R"(","Names":["/other/web-link"],"State":"running","Status":"Up 1 second"}])";
    const std::string done_doc = R"({"Id":")" + done_id + R"(","Name":"/done",)"
                                 R"("State":{"Status":"exited","Running":false,"Health":{"Status":"unhealthy"}}})";
    FakeEngine engine(socket, [&](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        // None carries kl_managed=true: the listing of every container
        // answers for them.
        if (r.target == kLabelledListing) return FakeReply{200, "[]"};
        if (r.target == kAnyListing) return FakeReply{200, listing};
        if (r.target == "/v1.47/containers/done/json") return FakeReply{200, done_doc};
        if (r.target == "/v1.47/containers/web/json" || r.target == "/v1.47/containers/" + kId + "/json")
            return FakeReply{200, document(true)};
        return FakeReply{404, R"({"message":"No such container"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    auto docker = open_runtime();
    ASSERT_EQ(docker->backend(), Backend::engine_api);

    const auto count = engine.requests().size();
    const auto looks =
        docker->look_at_containers({"web", "made", "done", "0123", "web-link", "gone", kId, "-x", gone_id});
    ASSERT_EQ(looks.size(), 9u);
    // The two listings, and an inspect of the stopped container alone: its
    // row does not show the health it keeps.
    std::vector<std::string> targets;
    for (auto i = count; i < engine.requests().size(); ++i) targets.push_back(engine.requests()[i].target);
    EXPECT_EQ(targets, (std::vector<std::string>{kLabelledListing, kAnyListing, "/v1.47/containers/done/json"}));

    // Every reading is the inspect's; those the row cannot carry are asked.
    expect_the_documents_look(*looks[0]);
    expect_the_documents_look(*looks[6]);
    EXPECT_EQ(looks[1]->state().status, "created");
    EXPECT_EQ(looks[1]->state().health, "");
    EXPECT_FALSE(looks[1]->state().running);
    EXPECT_FALSE(looks[1]->reading(InspectReading::health_status).success);
    EXPECT_EQ(looks[2]->state().status, "exited");
    EXPECT_EQ(looks[2]->state().health, "unhealthy");
    // Only an id prefix, a link name, no such name, a name no container can
    // carry (never asked about), a full id only another container is named
    // like: absent, as look_at_container reads them.
    for (std::size_t i : {3u, 4u, 5u, 7u, 8u}) {
        EXPECT_EQ(looks[i]->state().presence, Presence::absent) << i;
        EXPECT_FALSE(looks[i]->reading(InspectReading::state_status).success) << i;
    }
}

// The containers whose records hold their ids are read from one listing of
// those ids, labelled kl_managed=true or not, never from the labelled
// listing (it holds every home's containers on the engine) nor from the
// listing of every container; a row of that listing stands for a name only
// when the container still carries it. An id that now belongs to a
// container of another name (or to none), or no id at all, leaves the name
// to its own inspect when it is the only one left, and to the listing of
// every container when several are. Names without any id are looked for in
// the labelled listing first. A look never takes more than two listings.
TEST(ContainerLooksApi, TheHomesContainersAreListedByTheIdsTheRecordsHold) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    const std::string a_id = "a1" + std::string(62, '1'), b_id = "b2" + std::string(62, '2'),
                      moved_id = "c3" + std::string(62, '3');
    const std::string by_ids = "/v1.47/containers/json?all=1&filters=%7B%22id%22%3A%5B%22" + a_id.substr(0, 12) +
                               "%22%2C%22" + b_id + "%22%2C%22" + moved_id.substr(0, 12) + "%22%5D%7D";
    const std::string by_a = "/v1.47/containers/json?all=1&filters=%7B%22id%22%3A%5B%22" + a_id.substr(0, 12) +
                             "%22%5D%7D";
    const std::string by_ids_rows = "[" + listed_row(a_id, "a", "running", "Up 1 second") + "," +
                                    listed_row(b_id, "b", "created", "Created") + "," +
                                    listed_row(moved_id, "renamed", "running", "Up 1 second") + "]";
    const std::string web_row = listed_row(kId, "web", "running", "Up 1 second");
    FakeEngine engine(socket, [&](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (r.target == kLabelledListing) return FakeReply{200, "[" + web_row + "]"};
        if (r.target.starts_with(kAnyListing + "&filters=%7B%22id%22")) return FakeReply{200, by_ids_rows};
        if (r.target == kAnyListing)
            return FakeReply{200, "[" + web_row + "," +
                                      listed_row(std::string(64, 'e'), "moved", "running", "Up 1 second") + "," +
                                      listed_row(std::string(64, 'f'), "plain", "created", "Created") + "]"};
        return FakeReply{404, R"({"message":"No such container"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    auto docker = open_runtime();
    ASSERT_EQ(docker->backend(), Backend::engine_api);

    struct Case {
        const char* what;
        std::vector<std::string> names, ids, targets, statuses;  // "absent" where no container has the name
    };
    const std::vector<Case> cases{
        {"every id known; moved carries no name its listed id gives: alone, it is inspected",
         {"a", "b", "moved"},
         {a_id.substr(0, 12), b_id, moved_id.substr(0, 12)},
         {by_ids, "/v1.47/containers/moved/json"},
         {"running", "created", "absent"}},
        {"two left after the ids (one without an id): the listing of every container, never the labelled one",
         {"web", "a", "b", "moved"},
         {"", a_id.substr(0, 12), b_id, moved_id.substr(0, 12)},
         {by_ids, kAnyListing},
         {"running", "running", "created", "running"}},
        {"an id that is not a container's id form counts as none",
         {"a", "moved", "plain"},
         {a_id.substr(0, 12), "", "-x"},
         {by_a, kAnyListing},
         {"running", "running", "created"}},
        {"no id known: the labelled listing, then every container for the two it has not",
         {"web", "plain", "moved"},
         {},
         {kLabelledListing, kAnyListing},
         {"running", "created", "running"}},
        {"no id known, one left after the labelled listing: its own inspect",
         {"web", "plain"},
         {"", ""},
         {kLabelledListing, "/v1.47/containers/plain/json"},
         {"running", "absent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto count = engine.requests().size();
        const auto looks = docker->look_at_containers(c.names, c.ids);
        std::vector<std::string> targets;
        for (auto i = count; i < engine.requests().size(); ++i) targets.push_back(engine.requests()[i].target);
        EXPECT_EQ(targets, c.targets);
        ASSERT_EQ(looks.size(), c.names.size());
        for (std::size_t i = 0; i < looks.size(); ++i) {
            if (c.statuses[i] == "absent")
                EXPECT_EQ(looks[i]->state().presence, Presence::absent) << c.names[i];
            else
                EXPECT_EQ(looks[i]->state().status, c.statuses[i]) << c.names[i];
        }
    }
    // A row of the listing of ids is the container's own: its full id.
    EXPECT_EQ(docker->look_at_containers({"a", "b"}, {a_id.substr(0, 12), b_id})[0]->state().id, a_id);

    // The engine matches a short id as a pattern against each row it finds,
    // so their work grows with their square: past a hundred short ids the
    // labelled listing answers first; full ids it matches at once.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "101 full ids" : "101 short ids");
        std::vector<std::string> names, ids;
        for (int i = 0; i < 101; ++i) {
            names.push_back("n" + std::to_string(i));
            ids.push_back(fmt::format("{:064x}", 0x1000 + i).substr(0, full ? 64 : 12));
        }
        const auto count = engine.requests().size();
        docker->look_at_containers(names, ids);
        ASSERT_GT(engine.requests().size(), count);
        const std::string first = engine.requests()[count].target;
        EXPECT_EQ(first == kLabelledListing, !full) << first;
        EXPECT_EQ(first.starts_with(kAnyListing + "&filters=%7B%22id%22"), full) << first;
    }
}

// The health at the end of a running container's Status text.
TEST(ContainerLooksApi, HealthOfARunningRowIsItsStatusText) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Up 3 minutes (healthy)", "healthy"},
        {"Up Less than a second (health: starting)", "starting"},
        {"Up About an hour (unhealthy)", "unhealthy"},
        {"Up 5 seconds", ""},
    };
    std::string listing = "[";
    for (std::size_t i = 0; i < cases.size(); ++i)
        listing += (i ? "," : "") + listed_row(std::string(63, 'a') + std::to_string(i), "c" + std::to_string(i),
                                               "running", cases[i].first);
    listing += "]";
    FakeEngine engine(socket, [&](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (r.target.starts_with(kAnyListing)) return FakeReply{200, listing};
        return FakeReply{404, R"({"message":"No such container"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    auto docker = open_runtime();
    const auto looks = docker->look_at_containers({"c0", "c1", "c2", "c3"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(looks[i]->state().health, cases[i].second);
        const Reading r = looks[i]->reading(InspectReading::health_status);
        EXPECT_EQ(r.success, !cases[i].second.empty());
        EXPECT_EQ(r.out, cases[i].second);
    }
}

// A listing that does not read as container summaries says nothing of any
// container: each is then inspected on its own, never taken for absent.
TEST(ContainerLooksApi, AListingThatDoesNotDecodeLeavesEachToItsOwnInspection) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    const std::string doc = document(false);
    for (const std::string listing : {R"([[]])", R"([[["/web"]]])", R"([{"Names":"/web"}])", R"([{"Names":[5]}])"}) {
        SCOPED_TRACE(listing);
        int inspections = 0;
        FakeEngine engine(socket, [&](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            if (r.target.starts_with(kAnyListing)) return FakeReply{200, listing};
            if (r.target == "/v1.47/containers/web/json") {
                ++inspections;
                return FakeReply{200, doc};
            }
            return FakeReply{404, R"({"message":"No such container"})"};
        });
        ScopedEnv env("DOCKER_HOST", "unix://" + socket);
        auto docker = open_runtime();
        const auto looks = docker->look_at_containers({"web"});
        EXPECT_EQ(looks[0]->state().presence, Presence::present);
        EXPECT_EQ(inspections, 1);
        std::filesystem::remove(socket);
    }
}

// A listing begun ahead is asked before any look, read by the next look and
// by no later one: a second look takes a listing of its own. It is the
// listing of every container for a command that lists them all anyway; the
// labelled one when the first record keeps no full id (a short one is a
// pattern the engine matches against every row); with a full id kept, the
// listing of that id.
TEST(ContainerLooksApi, AListingBegunAheadServesTheNextLookOnly) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    std::atomic<int> listings{0};
    std::mutex mutex;
    std::vector<std::string> listed;
    FakeEngine engine(
        socket,
        [&](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            if (!r.target.starts_with(kAnyListing)) return FakeReply{404, R"({"message":"No such container"})"};
            {
                std::lock_guard lock(mutex);
                listed.push_back(r.target);
            }
            return ++listings == 1 ? FakeReply{200, "[" + listed_row(kId, "web", "running", "Up 1 second (healthy)") + "]"}
                                   : FakeReply{200, "[" + listed_row(kId, "web", "created", "Created") + "," +
                                                    listed_row(std::string(64, 'e'), "api", "created", "Created") + "]"};
        },
        FakeEngine::Serving::side_by_side);
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    const std::string of_kid = kAnyListing + "&filters=%7B%22id%22%3A%5B%22" + kId + "%22%5D%7D";
    struct Case {
        const char* what;
        bool every;
        std::string first_id;
        std::string ahead;  // the listing begun ahead
    };
    for (const Case& c : std::vector<Case>{{"every container", true, "", kAnyListing},
                                           {"no id kept", false, "", kLabelledListing},
                                           {"a short id kept", false, "0123456789ab", kLabelledListing},
                                           {"a full id kept", false, kId, of_kid},
                                           {"a full id kept with every container listed", true, kId, kAnyListing}}) {
        SCOPED_TRACE(c.what);
        listings = 0;
        {
            std::lock_guard lock(mutex);
            listed.clear();
        }
        auto docker = open_runtime();
        if (c.every) docker->expect_every_container_listed();
        docker->expect_look_at(c.first_id);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (listings == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(listed, std::vector<std::string>{c.ahead});
        }
        const auto first = docker->look_at_containers({"web"}, {c.first_id});
        EXPECT_EQ(listings, 1);
        EXPECT_EQ(first[0]->state().status, "running");
        EXPECT_EQ(first[0]->state().health, "healthy");
        // Two names without ids: a look of its own, from a listing.
        const auto second = docker->look_at_containers({"web", "api"});
        EXPECT_EQ(listings, 2);
        EXPECT_EQ(second[0]->state().status, "created");
    }
}

// The listing of the containers of `ids`, as the engine is asked for it.
std::string of_ids(const std::vector<std::string>& ids) {
    std::string target = kAnyListing + "&filters=%7B%22id%22%3A%5B";
    for (std::size_t i = 0; i < ids.size(); ++i) target += (i ? "%2C%22" : "%22") + ids[i] + "%22";
    return target + "%5D%7D";
}

// The full ids the records give while they are read are listed as they
// come: the first listing shortly after the first id, each next one once
// the one before is answered, holding every id given meanwhile but never
// fewer than were sent before, unless the records are all read. A look then asks for none of
// those ids again: one whose container is gone (or renamed) is left to its
// own inspect. Short ids and records without one give nothing to list.
TEST(ContainerLooksApi, TheFullIdsGivenAreListedInBatchesWhileTheRecordsAreRead) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    const auto id_of = [](int i) { return fmt::format("{:064x}", 0xa000 + i); };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> listings;  // each listing of ids asked for
    int released = 0;                   // how many of them may answer
    int answered = 0;
    FakeEngine engine(
        socket,
        [&](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            if (!r.target.starts_with(kAnyListing + "&filters=%7B%22id%22"))
                return FakeReply{404, R"({"message":"No such container"})"};
            // A row for each id asked for but the fourth's, whose container
            // is gone.
            std::string rows;
            for (const auto& word : kl::split_fields(r.target, '%'))
                if (word.size() == 66 && word.starts_with("22") && word != "22" + id_of(3))
                    rows += (rows.empty() ? "" : ",") +
                            listed_row(word.substr(2), "c" + std::to_string(std::stoi(word.substr(62), nullptr, 16) - 0xa000),
                                       "running", "Up 1 second");
            std::unique_lock lock(mutex);
            listings.push_back(r.target);
            const auto mine = static_cast<int>(listings.size());
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released >= mine; });
            ++answered;
            changed.notify_all();
            return FakeReply{200, "[" + rows + "]"};
        },
        FakeEngine::Serving::side_by_side);
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    auto docker = open_runtime();
    const auto until = [&](const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    };
    const auto release = [&](int n) {
        std::lock_guard lock(mutex);
        released = n;
        changed.notify_all();
    };
    std::vector<std::string> names, ids;
    const auto give = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            names.push_back("c" + std::to_string(i));
            ids.push_back(id_of(i));
            docker->expect_look_at(ids.back());
        }
    };
    give(0, 1);
    ASSERT_TRUE(until([&] { return listings.size() == 1; }));
    // Read while the engine answers the first.
    give(1, 4);
    docker->expect_look_at(id_of(99).substr(0, 12));
    docker->expect_look_at("");
    give(4, 7);
    release(1);
    ASSERT_TRUE(until([&] { return listings.size() == 2; }));
    give(7, 10);
    release(2);
    // Three ids wait after the second answer, fewer than the seven sent:
    // they wait for more, or for the last record.
    ASSERT_TRUE(until([&] { return answered == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    give(10, 11);
    release(3);
    const auto count = engine.requests().size();
    const auto looks = docker->look_at_containers(names, ids);
    std::vector<std::string> second, third;
    for (int i = 1; i < 7; ++i) second.push_back(id_of(i));
    for (int i = 7; i < 11; ++i) third.push_back(id_of(i));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(listings, (std::vector<std::string>{of_ids({id_of(0)}), of_ids(second), of_ids(third)}));
    }
    // The last listing of ids, then the gone one's own inspect.
    std::vector<std::string> after;
    for (auto i = count; i < engine.requests().size(); ++i) after.push_back(engine.requests()[i].target);
    EXPECT_EQ(after, (std::vector<std::string>{of_ids(third), "/v1.47/containers/c3/json"}));
    ASSERT_EQ(looks.size(), names.size());
    for (std::size_t i = 0; i < looks.size(); ++i) {
        if (names[i] == "c3")
            EXPECT_EQ(looks[i]->state().presence, Presence::absent);
        else
            EXPECT_EQ(looks[i]->state().status, "running") << names[i];
    }
}

TEST(ContainerSummaryApi, OneRequestAndOnlyAnExactReference) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    const std::string doc = document(false);
    FakeEngine engine(socket, [&](const FakeRequest& r) {
        if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
        if (r.target == "/v1.47/containers/web/json" || r.target == "/v1.47/containers/0123/json")
            return FakeReply{200, doc};
        if (r.target == "/v1.47/containers/busy/json") return FakeReply{500, R"({"message":"engine busy"})"};
        return FakeReply{404, R"({"message":"No such container: gone"})"};
    });
    ScopedEnv env("DOCKER_HOST", "unix://" + socket);
    auto docker = open_runtime();
    ASSERT_EQ(docker->backend(), Backend::engine_api);

    const auto count = engine.requests().size();
    const auto summary = docker->inspect_summary("web");
    EXPECT_EQ(engine.requests().size(), count + 1);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->id, kId);
    EXPECT_TRUE(summary->running);
    EXPECT_EQ(summary->restart_count, 2);
    EXPECT_EQ(summary->image, "sha256:feed");
    EXPECT_EQ(summary->labels.at("kl_managed"), "true");

    EXPECT_FALSE(docker->inspect_summary("0123"));
    EXPECT_FALSE(docker->inspect_summary("gone"));
    EXPECT_EQ(kl::test::error_of([&] { docker->inspect_summary("busy"); }), "docker inspect busy: Error response from daemon: engine busy");
}

// The command line: one `docker inspect --type container -- <name>`, whose
// JSON list holds the same document the engine answers.
TEST(ContainerLookCommandLine, OneInspectAnswersEveryReading) {
    const std::string doc = document(true);
    ScriptedDocker docker("case \"$5\" in\n"
                          "  web|" + kId + "|0123) printf '%s\\n' '[" + doc + "]' ;;\n"
                          "  gone) echo 'Error: No such object: gone' >&2; exit 1 ;;\n"
                          "  broken) echo 'not json' ;;\n"
                          "  *) echo 'Cannot connect to the Docker daemon' >&2; exit 1 ;;\n"
                          "esac\n");
    auto runtime = open_runtime();
    ASSERT_EQ(runtime->backend(), Backend::command_line);

    for (const std::string& ref : {std::string("web"), kId}) {
        SCOPED_TRACE(ref);
        const auto before = docker.calls().size();
        const auto look = runtime->look_at_container(ref);
        expect_the_documents_look(*look);
        ASSERT_EQ(docker.calls().size(), before + 1);
        EXPECT_EQ(docker.calls().back(), (std::vector<std::string>{"inspect", "--type", "container", "--", ref}));
    }

    // Only an id prefix, no such container: absent, as read_container
    // answers for it; a failure or a document that cannot be read: unknown.
    for (const std::string name : {"0123", "gone"}) {
        const auto missing = runtime->look_at_container(name);
        EXPECT_EQ(missing->state().presence, Presence::absent) << name;
        EXPECT_EQ(missing->reading(InspectReading::state_status).err, "Error: No such object: " + name);
    }
    for (const std::string name : {"broken", "down"})
        EXPECT_EQ(runtime->look_at_container(name)->state().presence, Presence::unknown) << name;
}

// The command line: one `docker inspect` of every name, each document
// matched to its name exactly; a name docker did not answer for by name (no
// such container, an id prefix) is looked at on its own.
TEST(ContainerLooksCommandLine, OneInspectOfThemAllMatchedByExactName) {
    const std::string doc = document(true);
    ScriptedDocker docker("if [ \"$#\" -gt 5 ]; then\n"
                          "  printf '%s\\n' '[" + doc + "," + doc + "]'; echo 'Error: No such object: gone' >&2; exit 1\n"
                          "fi\n"
                          "case \"$5\" in\n"
                          "  0123) printf '%s\\n' '[" + doc + "]' ;;\n"
                          "  *) echo \"Error: No such object: $5\" >&2; exit 1 ;;\n"
                          "esac\n");
    auto runtime = open_runtime();
    ASSERT_EQ(runtime->backend(), Backend::command_line);
    const auto before = docker.calls().size();
    const auto looks = runtime->look_at_containers({"web", "0123", "gone"});
    ASSERT_EQ(looks.size(), 3u);
    EXPECT_EQ(looks[0]->state().presence, Presence::present);
    EXPECT_EQ(looks[0]->state().id, kId);
    EXPECT_EQ(looks[0]->state().health, "unhealthy");
    for (const auto& e : expected_readings(true)) EXPECT_EQ(looks[0]->reading(e.what).out, e.out) << static_cast<int>(e.what);
    EXPECT_EQ(looks[1]->state().presence, Presence::absent);
    EXPECT_EQ(looks[2]->state().presence, Presence::absent);
    const auto all = docker.calls();
    const std::vector<std::vector<std::string>> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"inspect", "--type", "container", "--", "web", "0123", "gone"},
                         {"inspect", "--type", "container", "--", "0123"},
                         {"inspect", "--type", "container", "--", "gone"},
                     }));
}

}  // namespace
}  // namespace kl::docker
