// How often `status`, `snapshot` and `drift --all` ask the engine about each
// instance's container: once. The built program runs against a stand-in
// engine that records every request, beside saved manifests and deploy
// records of three instances; a second inspect of a container anywhere in
// these commands fails here.
#include <gtest/gtest.h>

#include <filesystem>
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
};

const std::vector<Instance>& instances() {
    static const std::vector<Instance> all = {
        {"web", std::string(64, 'a')},
        {"api", std::string(64, 'b')},
        {"job", std::string(64, 'c')},
    };
    return all;
}

std::string document(const Instance& c) {
    return R"({"Id":")" + c.id + R"(","Name":"/)" + c.name + R"(","RestartCount":0,"Image":"sha256:feed",)"
           R"("State":{"Status":"running","Running":true,"ExitCode":0,"OOMKilled":false,"Health":{"Status":"healthy"}},)"
           R"("Config":{"Image":"img:1","Labels":{"kl_managed":"true"}},)"
           R"("Mounts":[{"Type":"volume","Name":"data","Destination":"/data","Source":"/v","RW":true}],)"
           R"("NetworkSettings":{"Networks":{"front":{}},"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}]}}})";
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
    // each container (by name or id), by container name.
    std::map<std::string, int> requests_per_container(const std::vector<std::string>& args, ProcessResult& run) {
        const std::string socket = (dir / "engine.sock").string();
        FakeEngine engine(socket, [](const FakeRequest& r) {
            if (r.target == "/_ping") return FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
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
        for (const auto& r : engine.requests())
            for (const auto& c : instances())
                if (r.target.find("/containers/" + c.name + "/") != std::string::npos ||
                    r.target.find("/containers/" + c.id + "/") != std::string::npos)
                    ++counts[c.name];
        return counts;
    }

    TempDir dir;
};

const std::map<std::string, int> kOncePerContainer = {{"web", 1}, {"api", 1}, {"job", 1}};

TEST_F(InspectionRequests, StatusAsksOncePerContainer) {
    ProcessResult run;
    EXPECT_EQ(requests_per_container({"status", "-o", "json"}, run), kOncePerContainer);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = last_json_document(run.out);
    EXPECT_EQ(doc["data"]["summary"]["running_healthy"], 3);
    for (const auto& asset : doc["data"]["assets"]) {
        EXPECT_EQ(asset["health"], "healthy");
        EXPECT_EQ(asset["network"]["name"], "front");
        EXPECT_EQ(asset["ports"][0]["host_port"], 8080);
        EXPECT_EQ(asset["volumes"][0]["name"], "data");
    }
}

TEST_F(InspectionRequests, SnapshotAsksOncePerContainer) {
    ProcessResult run;
    EXPECT_EQ(requests_per_container({"snapshot", "-o", "json"}, run), kOncePerContainer);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = last_json_document(run.out);
    ASSERT_EQ(doc["data"]["managed"].size(), 3u);
    for (const auto& row : doc["data"]["managed"]) {
        EXPECT_EQ(row["status"], "running");
        EXPECT_EQ(row["health"], "healthy");
    }
}

TEST_F(InspectionRequests, DriftAllAsksOncePerContainer) {
    ProcessResult run;
    EXPECT_EQ(requests_per_container({"drift", "--all", "--no-catalog", "-o", "json"}, run),
              kOncePerContainer);
    // Each container was found by its recorded id and read as running.
    const auto report = nlohmann::ordered_json::parse(run.out);
    ASSERT_EQ(report["instances"].size(), 3u) << run.out;
    for (const auto& instance : report["instances"]) {
        EXPECT_EQ(instance["dimensions"][0]["dimension"], "container");
        EXPECT_EQ(instance["dimensions"][0]["code"], "running") << instance.dump();
    }
}

}  // namespace
}  // namespace kl::test
