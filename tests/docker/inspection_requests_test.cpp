// How often `status`, `snapshot` and `drift --all` ask the engine about each
// instance's container. The built program runs against a stand-in engine
// that records every request, beside saved manifests and deploy records of
// three instances: `status` and `snapshot` answer from the listing of the
// containers labelled kl_managed=true, each inspecting only the stopped one
// (its row does not show the health it keeps); `drift --all` inspects each
// container once.
// An engine that stops answering after its ping leaves every container
// "unknown" in each listing, never "missing"; one whose listing never ends
// fails `list` at the bound a reply may hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"
#include "support/fake_engine.hpp"
#include "support/json_output.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;

struct Instance {
    std::string name;
    std::string id;
    bool running;
    std::string labels;  // as a JSON object
};

const std::vector<Instance>& instances() {
    static const std::vector<Instance> all = {
        {"web", std::string(64, 'a'), true, R"({"kl_managed":"true","kl_kingdom":"application"})"},
        {"api", std::string(64, 'b'), true, R"({"kl_managed":"true"})"},
        {"job", std::string(64, 'c'), false, R"({"kl_managed":"true","kl_kingdom":"infrastructure"})"},
    };
    return all;
}

std::string document(const Instance& c) {
    const std::string state = c.running ? R"("Status":"running","Running":true,"ExitCode":0,"Health":{"Status":"healthy"})"
                                        : R"("Status":"exited","Running":false,"ExitCode":0,"Health":{"Status":"unhealthy"})";
    return R"({"Id":")" + c.id + R"(","Name":"/)" + c.name + R"(","RestartCount":0,"Image":"sha256:feed",)"
           R"("State":{)" + state + R"(,"OOMKilled":false},)"
           R"("Config":{"Image":"img:1","Labels":)" + c.labels + "},"
           R"("Mounts":[{"Type":"volume","Name":"data","Destination":"/data","Source":"/v","RW":true}],)"
           R"("NetworkSettings":{"Networks":{"front":{}},"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]}}})";
}

// The container's row of the listing of every container.
std::string row(const Instance& c) {
    return R"({"Id":")" + c.id + R"(","Names":["/)" + c.name + R"("],"Image":"img:1","State":")" +
           (c.running ? "running" : "exited") + R"(","Status":")" +
           (c.running ? "Up 2 minutes (healthy)" : "Exited (0) 1 minute ago") +
           R"(","Labels":)" + c.labels + ","
           R"("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}],)"
           R"("NetworkSettings":{"Networks":{"front":{}}},)"
           R"("Mounts":[{"Type":"volume","Name":"data","Destination":"/data","Source":"/v","RW":true}]})";
}

class InspectionRequests : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& c : instances()) {
            kl::manifest::LocalManifest m;
            m.instance = {"uid-" + c.name, c.name, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"};
            m.template_ = {"tpl_" + c.name, "1.0"};
            m.connection.network = "front";
            m.container.name = c.name;
            m.container.image = "img:1";
            m.state.status = "running";
            fs::create_directories(home() / "manifests" / m.instance.id);
            kl::manifest::write_manifest(home(), m.instance.id, m);

            auto record = kl::manifest::DeployRecord::create("uid-" + c.name, c.name);
            record.state = kl::manifest::DeployState::COMMITTED;
            record.container_id = c.id;
            kl::manifest::DeployRecordStore(home()).save(record);
        }
    }

    fs::path home() const { return dir / "home"; }

    // Runs the program against the stand-in engine; the requests that named
    // each container (by name or id), by container name, and the container
    // listings' request targets.
    std::map<std::string, int> requests_per_container(const std::vector<std::string>& args, ProcessResult& run,
                                                      std::vector<std::string>* listings = nullptr) {
        const std::string socket = (dir / "engine.sock").string();
        FakeEngine engine(socket, [](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            // Every container carries kl_managed=true: the filtered listing
            // holds them all too.
            if (r.target == "/v1.47/containers/json?all=1" ||
                r.target.rfind("/v1.47/containers/json?all=1&filters=", 0) == 0) {
                std::string rows;
                for (const auto& c : instances()) rows += (rows.empty() ? "" : ",") + row(c);
                return FakeReply{200, "[" + rows + "]"};
            }
            if (r.target.rfind("/v1.47/containers/json", 0) == 0) return FakeReply{200, "[]"};
            for (const auto& c : instances())
                if (r.target == "/v1.47/containers/" + c.name + "/json" ||
                    r.target == "/v1.47/containers/" + c.id + "/json")
                    return FakeReply{200, document(c)};
            return FakeReply{404, R"({"message":"not found"})"};
        });
        run = run_kestrolane(args, {{"DOCKER_HOST", "unix://" + socket}, {"KESTROLANE_HOME", home().string()}});
        std::map<std::string, int> counts;
        for (const auto& c : instances()) counts[c.name] = 0;
        if (listings) listings->clear();
        for (const auto& r : engine.requests()) {
            if (listings && r.target.rfind("/v1.47/containers/json", 0) == 0) listings->push_back(r.target);
            for (const auto& c : instances())
                if (r.target.find("/containers/" + c.name + "/") != std::string::npos ||
                    r.target.find("/containers/" + c.id + "/") != std::string::npos)
                    ++counts[c.name];
        }
        return counts;
    }

    TempDir dir;
};

// The listing of the containers labelled kl_managed=true, stopped ones too.
const std::string kLabelledListing =
    "/v1.47/containers/json?all=1&filters=%7B%22label%22%3A%5B%22kl_managed%3Dtrue%22%5D%7D";

const std::map<std::string, int> kOncePerContainer = {{"web", 1}, {"api", 1}, {"job", 1}};
// The listing answers for the running containers; the stopped one is
// inspected for the health its row does not show.
const std::map<std::string, int> kStoppedOnly = {{"web", 0}, {"api", 0}, {"job", 1}};

TEST_F(InspectionRequests, StatusAnswersFromOneListing) {
    ProcessResult run;
    std::vector<std::string> listings;
    EXPECT_EQ(requests_per_container({"status", "-o", "json"}, run, &listings), kStoppedOnly);
    EXPECT_EQ(listings, std::vector<std::string>{kLabelledListing});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = last_json_document(run.out);
    EXPECT_EQ(doc["data"]["summary"]["running_healthy"], 2);
    EXPECT_EQ(doc["data"]["summary"]["stopped"], 1);
    for (const auto& asset : doc["data"]["assets"]) {
        const bool running = asset["container_name"] != "job";
        EXPECT_EQ(asset["status"], running ? "running" : "exited");
        EXPECT_EQ(asset["health"], running ? "healthy" : "unhealthy");
        EXPECT_EQ(asset["network"]["name"], "front");
        EXPECT_EQ(asset["ports"][0]["host_port"], 8080);
        EXPECT_EQ(asset["volumes"][0]["name"], "data");
    }
}

TEST_F(InspectionRequests, SnapshotAnswersFromOneListing) {
    ProcessResult run;
    std::vector<std::string> listings;
    EXPECT_EQ(requests_per_container({"snapshot", "-o", "json"}, run, &listings), kStoppedOnly);
    // The one listing of the containers labelled kl_managed=true tells the
    // running ones' state, health and labels; every instance's container is
    // among them, so none is listed by name.
    EXPECT_EQ(listings, std::vector<std::string>{kLabelledListing});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = last_json_document(run.out);
    ASSERT_EQ(doc["data"]["managed"].size(), 3u);
    const std::map<std::string, std::string> categories = {{"web", "app"}, {"api", "asset"}, {"job", "infrastructure"}};
    for (const auto& row : doc["data"]["managed"]) {
        const bool running = row["name"] != "job";
        EXPECT_EQ(row["status"], running ? "running" : "exited");
        EXPECT_EQ(row["health"], running ? "healthy" : "unhealthy");
        EXPECT_EQ(row["category"], categories.at(row["name"].get<std::string>())) << row.dump();
        EXPECT_EQ(row.contains("kingdom"), row["name"] != "api") << row.dump();
    }
}

TEST_F(InspectionRequests, DriftAllAsksOncePerContainer) {
    ProcessResult run;
    EXPECT_EQ(requests_per_container({"drift", "--all", "--no-catalog", "-o", "json"}, run),
              kOncePerContainer);
    // Each container was found by its recorded id and read as it runs.
    const auto report = nlohmann::ordered_json::parse(run.out);
    ASSERT_EQ(report["instances"].size(), 3u) << run.out;
    for (const auto& instance : report["instances"]) {
        EXPECT_EQ(instance["dimensions"][0]["dimension"], "container");
        EXPECT_EQ(instance["dimensions"][0]["code"], instance["instance_uid"] == "uid-job" ? "stopped" : "running")
            << instance.dump();
    }
}

// The engine, or a relay in front of it, answers the listing with a reply
// that never ends: `list` stops reading it at the bound a reply may hold,
// and fails saying which request outgrew what, in every format, its memory
// bounded (a run under an address-space limit far below what the reply
// would take unread) and soon.
TEST_F(InspectionRequests, AListingReplyThatNeverEndsFailsAtItsBound) {
    const std::string socket = (dir / "engine.sock").string();
    FakeEngine engine(
        socket,
        [](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            if (r.target == "/v1.47/version") return FakeReply{200, R"({"Version":"27.0.0","ApiVersion":"1.47"})"};
            FakeReply endless{200, "[" + row(instances()[0]) + ",", {{"Content-Type", "application/json"}}};
            endless.endless = true;
            return endless;
        },
        FakeEngine::Serving::side_by_side);
    const std::string said = "the reply to GET /v1.47/containers/json is larger than the 64 MiB it may hold";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"-o", "json", "list"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> limited = {"prlimit", "--as=" + std::to_string(std::size_t{1} << 30), "--",
                                            kestrolane_binary()};
        limited.insert(limited.end(), args.begin(), args.end());
        kl::ProcessSpec spec;
        spec.argv = limited;
        spec.env = {{"DOCKER_HOST", "unix://" + socket}, {"KESTROLANE_HOME", home().string()}, {"NO_COLOR", "1"}};
        spec.timeout = std::chrono::seconds(60);
        const auto start = std::chrono::steady_clock::now();
        const kl::ProcessResult run = kl::run_process(spec);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_THAT(run.out + run.err, testing::HasSubstr(said)) << run.out << run.err;
        EXPECT_THAT(run.out + run.err, testing::Not(testing::HasSubstr("bad_alloc")));
    }
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 400L * 1024) << "KiB at most, of the runs";
}

// The same on the command line: a docker whose answer never ends is read no
// further than an Engine API reply is, and `list` fails naming the run and
// the bound, its memory bounded and soon, in every format.
TEST_F(InspectionRequests, ACommandLineAnswerThatNeverEndsFailsAtTheSameBound) {
    const fs::path docker = dir / "bin" / "docker";
    fs::create_directories(docker.parent_path());
    write_executable(docker, "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "inspect) exec yes '[{\"Id\":\"0123456789ab\",\"Name\":\"/web\"},';;\n"
                             "esac\n");
    const char* path = std::getenv("PATH");
    const std::string said = "the output of docker inspect is larger than the 64 MiB it may hold; it was cut there";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"-o", "json", "list"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> limited = {"prlimit", "--as=" + std::to_string(std::size_t{1} << 30), "--",
                                            kestrolane_binary()};
        limited.insert(limited.end(), args.begin(), args.end());
        kl::ProcessSpec spec;
        spec.argv = limited;
        spec.env = {{"KESTROLANE_DOCKER_BIN", "docker"},
                    {"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()},
                    {"KESTROLANE_HOME", home().string()},
                    {"NO_COLOR", "1"},
                    {"PATH", docker.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
        spec.timeout = std::chrono::seconds(60);
        const auto start = std::chrono::steady_clock::now();
        const kl::ProcessResult run = kl::run_process(spec);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_THAT(run.out + run.err, testing::HasSubstr(said)) << run.out << run.err;
        EXPECT_THAT(run.out + run.err, testing::Not(testing::HasSubstr("bad_alloc")));
    }
}

// The engine answers its ping and then nothing, and Docker's client hangs on
// it too: every listing shows each container as "unknown" (Docker did not
// answer for it), never as "missing", and counts it nowhere.
TEST_F(InspectionRequests, AnEngineThatStopsAnsweringLeavesEveryContainerUnknown) {
    const std::string socket = (dir / "engine.sock").string();
    FakeEngine engine(
        socket,
        [](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            if (r.target == "/v1.47/version") return FakeReply{200, R"({"Version":"27.0.0","ApiVersion":"1.47"})"};
            FakeReply silence;
            silence.hang = true;
            return silence;
        },
        FakeEngine::Serving::side_by_side);
    const fs::path docker = dir / "bin" / "docker";
    fs::create_directories(docker.parent_path());
    write_executable(docker, "#!/bin/sh\nexec sleep 600\n");
    const char* path = std::getenv("PATH");
    // The engine's answer awaited two seconds rather than the program's two minutes.
    const std::map<std::string, std::string> env = {
        {"DOCKER_HOST", "unix://" + socket},
        {"KESTROLANE_HOME", home().string()},
        {"PATH", docker.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")},
        {kl::kTestWaitsVariable, kl::test::waits_with_docker_answer(std::chrono::seconds(2))}};
    // Each run waits out the engine's and the client's time limits once:
    // side by side, they take that long together.
    auto start = [&](std::vector<std::string> args) {
        return std::async(std::launch::async, [args, &env] { return run_kestrolane(args, env); });
    };
    auto list = start({"list", "-o", "json"}), status = start({"status", "-o", "json"}), report = start({"status"}),
         snapshot = start({"snapshot"});

    const auto listed = list.get();
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    for (const auto& row : last_json_document(listed.out)["data"]["deployments"]) EXPECT_EQ(row["status"], "unknown");

    const auto statuses = status.get();
    ASSERT_EQ(statuses.exit_code, 0) << statuses.err;
    const auto data = last_json_document(statuses.out)["data"];
    ASSERT_EQ(data["assets"].size(), 3u) << statuses.out;
    for (const auto& asset : data["assets"]) {
        EXPECT_EQ(asset["status"], "unknown") << asset.dump();
        EXPECT_FALSE(asset.contains("issues")) << asset.dump();
    }
    EXPECT_EQ(data["summary"].dump(),
              R"({"total":3,"running_healthy":0,"running_unhealthy":0,"stopped":0,"missing":0})");

    const auto human = report.get();
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out.find("missing"), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find("Suggested Actions:"), std::string::npos) << human.out;
    for (const auto& c : instances())
        EXPECT_NE(human.out.find("  · " + c.name + std::string(15 - c.name.size(), ' ') + " unknown "),
                  std::string::npos)
            << human.out;

    const auto snapped = snapshot.get();
    ASSERT_EQ(snapped.exit_code, 0) << snapped.err;
    const auto snap = last_json_document(snapped.out)["data"];
    ASSERT_EQ(snap["managed"].size(), 3u) << snapped.out;
    for (const auto& row : snap["managed"]) {
        EXPECT_EQ(row["status"], "unknown") << row.dump();
        EXPECT_EQ(row["health"], "none") << row.dump();
    }
    EXPECT_EQ(snap["summary"].dump(),
              R"({"managed":3,"unmanaged":0,"running":0,"stopped":0,"missing":0,"unhealthy":0})");
}

}  // namespace
}  // namespace kl::test
