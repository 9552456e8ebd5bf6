// status, verify, snapshot and recovery on the private engine: saved
// manifests beside busybox containers in every state the commands tell
// apart, run through the built program (and the restore procedure directly,
// for its key-files root).
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cli/commands/recovery.hpp"
#include "core/files.hpp"
#include "core/text_lines.hpp"
#include "core/waits.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"
#include "support/another_tenant.hpp"
#include "support/child.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/fake_engine.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/preload.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using kl::manifest::LocalManifest;

kl::manifest::ManifestVolume volume(std::string name, std::string host_path, std::string container_path,
                                    std::string docker_volume, std::string mode = "rw") {
    kl::manifest::ManifestVolume v;
    v.name = std::move(name);
    v.host_path = std::move(host_path);
    v.container_path = std::move(container_path);
    v.docker_volume = std::move(docker_volume);
    v.volume_type = v.host_path.empty() ? kl::manifest::VolumeType::named : kl::manifest::VolumeType::bind;
    v.mode = std::move(mode);
    return v;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class InstanceInspection : public ::testing::Test {
protected:
    TempDir t;
    EngineLitter litter;
    fs::path home() const { return t / "home"; }

    void SetUp() override { docker_host(); }

    // A saved manifest for `uid` whose container is `container`.
    LocalManifest manifest(const std::string& uid, const std::string& species, const std::string& container,
                           const std::string& network = "bridge", const std::string& created_at = "2024-05-01T10:00:00Z") {
        LocalManifest m;
        m.instance = {uid, species, created_at, created_at};
        m.template_ = {"tpl_" + species, "1.0"};
        m.connection.network = network;
        m.container.name = container;
        m.container.image = test_image();
        m.state.status = "running";
        return m;
    }
    void save(const LocalManifest& m) {
        fs::create_directories(home() / "manifests" / m.instance.id);
        kl::manifest::write_manifest(home(), m.instance.id, m);
    }

    // By default the container idles until it is stopped and then ends at
    // once: a `sleep` as its first process ignores SIGTERM, and every stop
    // of it (a restore setting the old container aside) waited out Docker's
    // ten seconds.
    std::string run_container(const std::string& name, std::vector<std::string> options = {},
                              const std::string& command = kl::test::kIdleCommand[2]) {
        std::vector<std::string> args = {"run", "-d", "--name", name};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {test_image(), "sh", "-c", command});
        auto r = docker_cmd(args);
        EXPECT_TRUE(r.success()) << r.err;
        return trimmed(r.out);
    }
    std::string inspect(const std::string& name, const std::string& format) {
        return trimmed(docker_cmd({"inspect", "--format", format, name}).out);
    }

    kl::ProcessResult program(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        env["KESTROLANE_HOME"] = home().string();
        return run_kestrolane(args, env);
    }
    // The extra environment of each back-end: none for the Engine API; for
    // the command line alone, no socket where the runtime looks for one and
    // a docker executable that reaches the engine all the same.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> back_ends() const {
        return {{"engine api", {}},
                {"command line",
                 {{"KESTROLANE_DOCKER_BIN", engine_docker(t / "bin").string()},
                  {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()}}}};
    }
    // The program with no engine to reach and no docker to run.
    kl::ProcessResult program_without_docker(std::vector<std::string> args) {
        return program(std::move(args), {{"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()},
                                          {"PATH", (t / "empty-path").string()}});
    }
};

TEST_F(InstanceInspection, StatusTellsEveryContainerStateApart) {
    auto running = litter.container("st-run"), sick = litter.container("st-sick"), exited = litter.container("st-exit"),
         paused = litter.container("st-pause"), gone = litter.container("st-gone");
    auto kept = litter.volume("st-kept"), lost = litter.volume("st-lost");
    run_container(running, {"-p", "80", "-v", kept + ":/data"});
    run_container(sick, {"--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1"});
    run_container(exited, {}, "exit 3");
    run_container(paused);
    ASSERT_TRUE(docker_cmd({"pause", paused}).success());
    ASSERT_TRUE(wait_until([&] { return inspect(sick, "{{.State.Health.Status}}") == "unhealthy"; }));
    ASSERT_TRUE(wait_until([&] { return inspect(exited, "{{.State.Status}}") == "exited"; }));

    // Listed newest first: the order of the created_at texts below.
    save(manifest("u-run", "web", running, "bridge", "2024-05-05T00:00:00Z"));
    save(manifest("u-sick", "api", sick, "bridge", "2024-05-04T00:00:00Z"));
    save(manifest("u-exit", "job", exited, "bridge", "2024-05-03T00:00:00Z"));
    save(manifest("u-pause", "cron", paused, "bridge", "2024-05-02T00:00:00Z"));
    auto missing = manifest("u-gone", "db", gone, "db-net", "2024-05-01T00:00:00Z");
    missing.volumes = {volume("data", "", "/var/lib/db", kept), volume("logs", "", "/var/log/db", lost)};
    save(missing);

    auto json = program({"status", "-o", "json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    auto doc = last_json_document(json.out);
    EXPECT_EQ(doc["data"]["summary"].dump(),
              R"({"total":5,"running_healthy":1,"running_unhealthy":1,"stopped":1,"missing":1})");
    EXPECT_EQ(doc["data"]["docker_available"], true);
    const auto& assets = doc["data"]["assets"];
    ASSERT_EQ(assets.size(), 5u);

    struct Row {
        const char* species;
        const char* status;
        const char* health;  // "" when absent
        const char* issue;   // "" when none
    };
    const Row rows[] = {{"web", "running", "", ""},
                        {"api", "running", "unhealthy", "CONTAINER_UNHEALTHY"},
                        {"job", "exited", "", "CONTAINER_STOPPED"},
                        {"cron", "paused", "", ""},
                        {"db", "missing", "", "CONTAINER_MISSING"}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(rows[i].species);
        const auto& a = assets[i];
        EXPECT_EQ(a["species"], rows[i].species);
        EXPECT_EQ(a["status"], rows[i].status);
        EXPECT_EQ(a.contains("health") ? a["health"].get<std::string>() : "", rows[i].health);
        EXPECT_EQ(a.contains("issues") ? a["issues"][0]["code"].get<std::string>() : "", rows[i].issue);
        EXPECT_FALSE(a.contains("created_at"));
        EXPECT_FALSE(a.contains("state_changed_at"));
    }
    // The running one: its named volume and its unpublished-then-published port.
    EXPECT_EQ(assets[0]["volumes"][0].dump(), R"({"name":")" + kept +
                                                  R"(","docker_name":")" + kept +
                                                  R"(","container_path":"/data","volume_type":"volume","exists":true,"persistent":true})");
    EXPECT_EQ(assets[0]["ports"][0]["container_port"], 80);
    EXPECT_EQ(assets[0]["ports"][0]["accessible"], true);
    EXPECT_EQ(assets[0]["network"].dump(), R"({"name":"bridge","attached":["bridge"]})");
    EXPECT_EQ(assets[2]["issues"][0]["message"], "Container is exited");
    EXPECT_EQ(assets[2]["issues"][0]["suggested_action"], "kestrolane update job");
    EXPECT_EQ(assets[1]["issues"][0]["suggested_action"], "docker logs " + sick);
    // The missing one: the volumes of its manifest, one of them still there.
    EXPECT_EQ(assets[4]["recovery_possible"], true);
    EXPECT_EQ(assets[4]["volumes"].size(), 2u);
    EXPECT_EQ(assets[4]["volumes"][0]["exists"], true);
    EXPECT_EQ(assets[4]["volumes"][1]["exists"], false);
    EXPECT_EQ(assets[4]["volumes"][1]["container_path"], "");
    EXPECT_EQ(assets[4]["network"].dump(), R"({"name":"db-net","attached":["db-net"]})");
    EXPECT_EQ(assets[4]["ports"].dump(), "[]");

    auto human = program({"status"});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    for (const std::string line :
         {"Assets Managed: 5", "  ✓ web             running      -            kl-test/busybox:1   ",
          "  ⚠ api             running      unhealthy    kl-test/busybox:1   ",
          "  · cron            paused       -            kl-test/busybox:1   ",
          "  ✗ db              missing      -            kl-test/busybox:1   ",
          "    └ Volume data preserved (1 volume(s))", "  ✓ 1 running + healthy", "  ⚠ 1 with problems",
          "  ✗ 1 stopped", "  ✗ 1 missing (data may be preserved)"})
        EXPECT_NE(human.out.find(line + "\n"), std::string::npos) << line << "\n" << human.out;
    auto actions = human.out.substr(human.out.find("Suggested Actions:\n"));
    EXPECT_EQ(actions, "Suggested Actions:\n  → kestrolane update " + sick + "  # Unhealthy\n  → kestrolane update " +
                           exited + "  # Status: exited\n  → kestrolane update " + gone +
                           "  # Container missing\n\n");
}

// The status report and the recovery listing show a manifest's texts
// escaped, ordinary text as it is; the JSON form keeps them as they are.
// Both listings show what Docker says of each container now, on either
// back-end, and never the status a manifest stored: a container Docker does
// not have (an empty name included) is "not found" / "missing", and with no
// Docker to ask every row is "unknown".
TEST_F(InstanceInspection, ListingsShowTheContainersStateNeverTheStoredOne) {
    auto running = litter.container("ls-run"), gone = litter.container("ls-gone");
    run_container(running);
    auto stored_exited = manifest("u-run", "web", running, "bridge", "2024-05-03T00:00:00Z");
    stored_exited.state.status = "exited";
    save(stored_exited);
    save(manifest("u-gone", "db", gone, "bridge", "2024-05-02T00:00:00Z"));
    save(manifest("u-noname", "job", "", "bridge", "2024-05-01T00:00:00Z"));
    const std::map<std::string, std::string> engine_api, command_line = {
        {"KESTROLANE_DOCKER_BIN", engine_docker(t / "bin").string()},
        {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()}};
    const auto pad = [](std::string text, std::size_t width) {
        if (text.size() < width) text.append(width - text.size(), ' ');
        return text;
    };
    // Docker's client is installed, its engine is not running.
    const std::map<std::string, std::string> engine_down = {
        {"KESTROLANE_DOCKER_BIN", "docker"}, {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()}};
    struct Case {
        const char* docker;
        std::optional<std::map<std::string, std::string>> env;  // none: no Docker at all
        std::vector<std::string> saved;                          // of u-run, u-gone, u-noname
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"Engine API", engine_api, {"running", "not found", "not found"}, {"running", "missing", "missing"}},
        {"command line", command_line, {"running", "not found", "not found"}, {"running", "missing", "missing"}},
        // A Docker that cannot be asked tells nothing of a container: only
        // a container with no name at all is known to be none.
        {"engine down", engine_down, {"unknown", "unknown", "not found"}, {"unknown", "unknown", "missing"}},
        {"none", std::nullopt, {"unknown", "unknown", "unknown"}, {"unknown", "unknown", "unknown"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.docker);
        auto run = [&](std::vector<std::string> args) {
            return c.env ? program(std::move(args), *c.env) : program_without_docker(std::move(args));
        };
        auto saved = run({"manifests", "list"});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        EXPECT_EQ(saved.out, "Saved manifests:\n  u-run - web (tpl_web) [" + c.saved[0] + "]\n  u-gone - db (tpl_db) [" +
                                 c.saved[1] + "]\n  u-noname - job (tpl_job) [" + c.saved[2] + "]\n");
        auto listed = run({"list", "-o", "json"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        const auto rows = last_json_document(listed.out)["data"]["deployments"];
        ASSERT_EQ(rows.size(), 3u) << listed.out;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["status"], c.listed[i]) << rows[i].dump();
        // The human table leaves a "missing" status cell empty.
        auto table = run({"list"});
        ASSERT_EQ(table.exit_code, 0) << table.err;
        const std::string gone_row = "u-gone               db           " + pad(gone, 15) + " " +
                                     pad(c.listed[1] == "missing" ? "" : c.listed[1], 12) + " bridge";
        EXPECT_NE(table.out.find(gone_row), std::string::npos) << table.out;
    }
}

TEST_F(InstanceInspection, StatusAndRecoveryShowTheManifestsTextsEscaped) {
    const std::string gone = litter.container("st-esc");  // never created
    for (const auto& c : ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        save(manifest("u-esc", "sp-" + c.text, gone));
        auto human = program({"status"});
        ASSERT_EQ(human.exit_code, 0) << human.err;
        EXPECT_EQ(raw_terminal_control(human.out), std::nullopt) << human.out;
        EXPECT_NE(human.out.find("  ✗ sp-" + c.shown + " "), std::string::npos) << human.out;
        auto json = program({"status", "-o", "json"});
        EXPECT_EQ(last_json_document(json.out)["data"]["assets"][0]["species"], "sp-" + c.text);

        auto listed = program({"recovery", "list"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(raw_terminal_control(listed.out), std::nullopt) << listed.out;
        EXPECT_NE(listed.out.find("  u-esc - sp-" + c.shown + " (tpl_sp-" + c.shown + ") [running]\n"),
                  std::string::npos)
            << listed.out;
    }
}

TEST_F(InstanceInspection, StatusWithoutDockerIsAReportedStateInEveryFormat) {
    save(manifest("u1", "web", "whatever"));
    auto json = program_without_docker({"status", "-o", "json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    auto doc = last_json_document(json.out);
    EXPECT_EQ(doc["success"], false);
    EXPECT_FALSE(doc.contains("data"));
    EXPECT_EQ(doc["error"].dump(), R"({"code":"E1000","message":"Docker daemon is not available",)"
                                   R"("suggestion":"Start Docker and retry: `systemctl start docker`"})");
    auto human = program_without_docker({"status"});
    EXPECT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, "\n✗ Docker is not available!\n");
}

// The deploy records are files on this host: with Docker out of reach, on
// either back-end, status and list still name the instances that have one.
TEST_F(InstanceInspection, WithoutDockerTheDeployRecordLineStays) {
    save(manifest("u1", "web", "whatever"));
    kl::manifest::DeployRecordStore(home()).save(kl::manifest::DeployRecord::create("v3-1", "web"));
    const std::string line = "→ 1 instance(s) with a deploy record: examine them with kestrolane drift --all\n";
    const std::string no_engine = "unix://" + (t / "no-engine.sock").string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool client;  // a docker client answers its version: Docker counts as there
    };
    const std::vector<Case> cases = {
        {"no engine and no docker program", {{"DOCKER_HOST", no_engine}, {"PATH", (t / "empty-path").string()}},
         false},
        {"the docker program, its engine unreachable",
         {{"DOCKER_HOST", no_engine}, {"KESTROLANE_DOCKER_BIN", "docker"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto status = program({"status"}, c.env);
        EXPECT_EQ(status.exit_code, 0) << status.err;
        if (c.client) {
            // Its report, each container as one Docker could not be asked
            // about, never as a missing one.
            EXPECT_TRUE(status.out.starts_with("\nKestrolane Status Report\n")) << status.out;
            EXPECT_TRUE(status.out.ends_with(line + "\n")) << status.out;
            EXPECT_EQ(status.out.find("missing"), std::string::npos) << status.out;
        } else {
            EXPECT_EQ(status.out, "\n✗ Docker is not available!\n" + line);
        }
        auto list = program({"list"}, c.env);
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_TRUE(list.out.ends_with("# see available templates\n" + line)) << list.out;
        // The machine forms keep their documents alone.
        EXPECT_EQ(program({"status", "-o", "json"}, c.env).out.find("deploy record"), std::string::npos);
    }
}

TEST_F(InstanceInspection, SnapshotWithoutDockerIsOneFixedJsonLineInEveryFormat) {
    for (const char* format : {"human", "yaml"}) {
        auto r = program_without_docker({"snapshot", "-o", format});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        auto doc = ordered_json::parse(r.out);
        doc.erase("timestamp");
        EXPECT_EQ(doc.dump(),
                  R"({"success":true,"schema_version":"2.0","client":{"name":"kestrolane","version":"0.67.0"},)"
                  R"("command":"snapshot","data":{"version":"0.67.0","docker_available":false,"managed":[],)"
                  R"("summary":{"managed":0,"unmanaged":0,"running":0,"stopped":0,"missing":0,"unhealthy":0}}})");
    }
}

TEST_F(InstanceInspection, SnapshotAllSortsManagedFromCustomContainers) {
    auto app = litter.container("sn-app"), gone = litter.container("sn-gone"), custom = litter.container("sn-custom"),
         orphan = litter.container("sn-orphan"), unmarked = litter.container("sn-unmarked");
    run_container(app, {"--label", "kl_managed=true", "--label", "kl_kingdom=application"});
    run_container(custom, {}, "exit 0");
    run_container(orphan, {"--label", "kl_managed=true"});
    // A kingdom counts only on a container marked kl_managed=true.
    run_container(unmarked, {"--label", "kl_kingdom=infrastructure"});
    save(manifest("u-app", "web", app, "bridge", "2024-05-02T00:00:00Z"));
    save(manifest("u-gone", "db", gone, "bridge", "2024-05-01T00:00:00Z"));
    save(manifest("u-unmarked", "job", unmarked, "bridge", "2024-04-30T00:00:00Z"));

    auto r = program({"snapshot", "--all"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = ordered_json::parse(r.out)["data"];
    ASSERT_EQ(data["managed"].size(), 3u);
    EXPECT_EQ(data["managed"][0].dump(), R"({"name":")" + app +
                                             R"(","category":"app","species":"web","kingdom":"application",)"
                                             R"("status":"running","health":"none","image":"kl-test/busybox:1"})");
    EXPECT_EQ(data["managed"][1].dump(), R"({"name":")" + gone +
                                             R"(","category":"asset","species":"db","status":"missing",)"
                                             R"("health":"none","image":"kl-test/busybox:1"})");
    EXPECT_EQ(data["managed"][2].dump(), R"({"name":")" + unmarked +
                                             R"(","category":"asset","species":"job","status":"running",)"
                                             R"("health":"none","image":"kl-test/busybox:1"})");
    bool custom_seen = false;
    for (const auto& row : data["unmanaged"]) {
        EXPECT_NE(row["name"], orphan);  // managed by label, without a manifest: in neither list
        EXPECT_NE(row["name"], app);
        if (row["name"] == custom) {
            custom_seen = true;
            EXPECT_EQ(row.dump(), R"({"name":")" + custom +
                                      R"(","category":"custom","status":"exited","health":"none","image":"kl-test/busybox:1"})");
        }
    }
    EXPECT_TRUE(custom_seen);
    EXPECT_EQ(data["summary"]["managed"], 3);
    EXPECT_EQ(data["summary"]["missing"], 1);
    EXPECT_EQ(data["summary"]["unmanaged"], data["unmanaged"].size());
}

TEST_F(InstanceInspection, VerifyReportsEachCheckAndRepairsWhatItCan) {
    auto main_net = litter.network("vf-main"), other = litter.network("vf-other"), name = litter.container("vf-c");
    auto vol = litter.volume("vf-data");
    run_container(name, {"--network", main_net, "-e", "PRESENT=1", "-v", vol + ":/data", "--health-cmd", "true"});
    ASSERT_TRUE(docker_cmd({"network", "connect", "bridge", name}).success());
    ASSERT_TRUE(docker_cmd({"stop", "-t", "0", name}).success());

    auto m = manifest("u-vf", "web", name, main_net);
    m.container.networks = {main_net, other};
    m.inputs["PRESENT"] = kl::records::YamlValue("1");
    m.inputs["ABSENT"] = kl::records::YamlValue("x");
    m.inputs["lower_case"] = kl::records::YamlValue("ignored");
    m.container.healthcheck = kl::manifest::ManifestHealthcheck{{"CMD", "true"}, {}, {}, {}, {}};
    m.container.ports = {{80, 18099, "", "tcp"}};
    // The mount's source only contains this name: not the volume.
    m.volumes = {volume(vol, "", "/data", vol), volume(vol.substr(0, vol.size() - 1), "", "/data", "")};
    save(m);

    auto r = program({"verify", "u-vf", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = last_json_document(r.out)["data"];
    EXPECT_EQ(data["target"], name);
    EXPECT_EQ(data["compliant"], false);
    std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> (status, actual)
    std::map<std::string, bool> fixable;
    for (const auto& c : data["checks"]) {
        seen[c["name"]] = {c["status"], c["actual"]};
        fixable[c["name"]] = c["fixable"];
        EXPECT_FALSE(c.contains("message"));
    }
    struct Expect {
        std::string check, status, actual;
        bool fixable;
    };
    const Expect expected[] = {
        {"Status", "warn", "exited", true},
        {"Image", "pass", test_image(), false},
        {"Expected network", "pass", main_net, false},
        {"Extra network 'bridge'", "warn", "connected", true},
        {"All networks", "fail", "faltam: " + other, true},
        {"Environment keys", "fail", "faltam: ABSENT", false},
        {"Healthcheck", "pass", "CMD-SHELL true", false},
        {"Port mapping", "warn", "none", false},
        {vol + " → /data", "pass", "mounted", false},
        {vol.substr(0, vol.size() - 1) + " → /data", "fail", "not mounted", false},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.check);
        ASSERT_TRUE(seen.count(e.check));
        EXPECT_EQ(seen[e.check].first, e.status);
        EXPECT_EQ(seen[e.check].second, e.actual);
        EXPECT_EQ(fixable[e.check], e.fixable);
    }
    EXPECT_EQ(data["summary"]["total"], data["checks"].size());

    ASSERT_TRUE(docker_cmd({"start", name}).success());
    auto human = program({"verify", name, "--fix"});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_NE(human.out.find("  ⚠ [Network] Extra network 'bridge'\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("  Running: docker network connect " + other + " " + name + "\n    ✓ Fixed: All networks\n"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("  Running: docker network disconnect bridge " + name + "\n    ✓ Fixed: Extra network 'bridge'\n"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("  ! [Environment] Environment keys requires manual fix (recreate container)\n"),
              std::string::npos);
    EXPECT_EQ(inspect(name, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"),
              std::min(main_net, other) + " " + std::max(main_net, other));

    // --fix starts a stopped container, but not while another run holds
    // the deployment: then it is refused and changes nothing. Checking
    // alone takes no lock.
    ASSERT_TRUE(docker_cmd({"stop", "-t", "0", name}).success());
    {
        const auto held = kl::manifest::DeployLock::acquire(home(), "u-vf");
        auto refused = program({"verify", name, "--fix"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("instância travada: outro deploy de `u-vf` está em andamento"), std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out.find("Running:"), std::string::npos) << refused.out;
        EXPECT_EQ(inspect(name, "{{.State.Status}}"), "exited");
        EXPECT_EQ(program({"verify", name}).exit_code, 0);
    }
    auto start = program({"verify", name, "--fix"});
    EXPECT_NE(start.out.find("  Running: docker start " + name + "\n    ✓ Fixed: Status\n"), std::string::npos)
        << start.out;
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");
}

// A container off its own network is missing it twice over: "Expected
// network" and "All networks" both name its connect. --fix connects it
// once and goes on with what is left (the further network it lacks), on
// both back-ends; a connect Docker refuses for an endpoint already there
// never shows.
TEST_F(InstanceInspection, VerifyFixConnectsEachMissingNetworkOnce) {
    const std::string main_net = litter.network("vn-main"), further = litter.network("vn-further");
    const std::string elsewhere = litter.network("vn-else"), name = litter.container("vn-c");
    run_container(name, {"--network", elsewhere});
    struct Case {
        const char* what;
        std::vector<std::string> networks;  // the manifest's, after its main one
        std::string fixes;                  // what --fix prints from its first repair on
    };
    const std::vector<Case> cases = {
        {"only the main network missing", {},
         "  Running: docker network connect " + main_net + " " + name + "\n    ✓ Fixed: Expected network\n" +
             "    ✓ Fixed: All networks\n"},
        {"the main network and a further one missing", {further},
         "  Running: docker network connect " + main_net + " " + name + "\n    ✓ Fixed: Expected network\n" +
             "  Running: docker network connect " + further + " " + name + "\n    ✓ Fixed: All networks\n"},
    };
    for (const auto& [back_end, env] : back_ends()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(back_end) + ": " + c.what);
            for (const std::string& net : {main_net, further})
                docker_cmd({"network", "disconnect", net, name});
            auto m = manifest("u-vn", "web", name, main_net);
            m.container.networks = c.networks;
            save(m);
            auto fixed = program({"verify", "u-vn", "--fix"}, env);
            ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
            const std::string from = "→ Attempting to fix issues...\n";
            const auto at = fixed.out.find(from);
            ASSERT_NE(at, std::string::npos) << fixed.out;
            EXPECT_EQ(fixed.out.substr(at + from.size()), c.fixes);
            std::vector<std::string> want = {elsewhere, main_net};
            want.insert(want.end(), c.networks.begin(), c.networks.end());
            std::sort(want.begin(), want.end());
            std::string attached;
            for (const auto& n : want) attached += (attached.empty() ? "" : " ") + n;
            EXPECT_EQ(inspect(name, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"), attached);
        }
    }
}

// What verify and snapshot take from docker's output reads in docker's
// order and form on both back-ends, and a repair Docker refuses shows
// docker's standard error: the ports as `docker port` prints them, images
// as `docker ps` shows them, "    ✗ Failed: " and docker's refusal.
TEST_F(InstanceInspection, VerifyAndSnapshotReadDockerAlikeOnBothBackEnds) {
    const std::string main_net = litter.network("vb-main"), missing = unique_name("vb-missing");
    const std::string name = litter.container("vb-c");
    // Container ports whose byte order is not docker's: 80, 100, 443, 9000/udp.
    std::vector<std::string> options = {"--network", main_net};
    for (const std::string port : {"443", "9000/udp", "80", "100"})
        options.insert(options.end(), {"-p", std::to_string(free_port()) + ":" + port});
    run_container(name, options);
    std::string docker_port;  // the lines `docker port` printed, joined by ", "
    for (const auto& line : kl::split_lines(kl::test::docker_program({"port", name}).out))
        docker_port += (docker_port.empty() ? "" : ", ") + line;
    ASSERT_EQ(docker_port.rfind("80/tcp -> ", 0), 0u) << docker_port;

    // Unmanaged containers made from the image's id and from its full
    // reference, which `docker ps` shows as a short id and without
    // "docker.io/".
    const std::string image_id = inspect(test_image(), "{{.Id}}");
    const std::string by_id = litter.container("vb-byid"), by_ref = litter.container("vb-byref");
    ASSERT_TRUE(docker_cmd({"create", "--name", by_id, image_id, "true"}).success());
    ASSERT_TRUE(docker_cmd({"create", "--name", by_ref, "docker.io/" + test_image(), "true"}).success());
    const auto ps_image = [&](const std::string& container) {
        return trimmed(kl::test::docker_program({"ps", "-a", "--filter", "name=^" + container + "$", "--format", "{{.Image}}"}).out);
    };
    ASSERT_EQ(ps_image(by_id), image_id.substr(7, 12));
    ASSERT_EQ(ps_image(by_ref), test_image());

    auto m = manifest("u-vb", "web", name, main_net);
    m.container.networks = {main_net, missing};
    save(m);

    for (const auto& [back_end, env] : back_ends()) {
        SCOPED_TRACE(back_end);
        auto checked = program({"verify", "u-vb", "-o", "json"}, env);
        ASSERT_EQ(checked.exit_code, 0) << checked.err;
        std::string ports;
        const auto checks = last_json_document(checked.out)["data"]["checks"];
        for (const auto& c : checks)
            if (c["name"] == "Port mapping") ports = c["actual"];
        EXPECT_EQ(ports, docker_port);

        auto fixed = program({"verify", "u-vb", "--fix"}, env);
        EXPECT_NE(fixed.out.find("  Running: docker network connect " + missing + " " + name +
                                 "\n    ✗ Failed: Error response from daemon: network " + missing + " not found\n"),
                  std::string::npos)
            << fixed.out;

        auto snap = program({"snapshot", "--all"}, env);
        ASSERT_EQ(snap.exit_code, 0) << snap.err;
        std::map<std::string, std::string> images;
        const auto rows = ordered_json::parse(snap.out)["data"]["unmanaged"];
        for (const auto& row : rows) images[row["name"]] = row["image"];
        EXPECT_EQ(images[by_id], ps_image(by_id));
        EXPECT_EQ(images[by_ref], ps_image(by_ref));
    }
}

// A start Docker refuses shows what the docker program says when it is
// asked to start the container by the name the fix shows, its lines as it
// writes them, on both back-ends.
TEST_F(InstanceInspection, ARefusedStartShowsDockersWordsForTheNameItWasAskedBy) {
    const std::string name = litter.container("vs-c");
    ASSERT_TRUE(docker_cmd({"create", "--name", name, test_image(), "/kl-no-such-program"}).success());
    save(manifest("u-vs", "web", name));
    const auto said = kl::test::docker_program({"start", name});
    ASSERT_EQ(said.exit_code, 1) << said.out;
    const std::string docker_says = trimmed(said.err);
    ASSERT_NE(docker_says.find("\nError: failed to start containers: " + name), std::string::npos) << docker_says;

    for (const auto& [back_end, env] : back_ends()) {
        SCOPED_TRACE(back_end);
        auto fixed = program({"verify", "u-vs", "--fix"}, env);
        ASSERT_EQ(fixed.exit_code, 0) << fixed.err;
        EXPECT_NE(fixed.out.find("  Running: docker start " + name + "\n    ✗ Failed: " + docker_says + "\n"),
                  std::string::npos)
            << fixed.out;
    }
}

// A Docker that does not answer is never a missing container: an engine
// that is down (a socket path where nothing listens, the docker client
// installed) and one that answers its ping and then nothing, on both
// back-ends. Every listing says "unknown" and counts it nowhere; verify and
// update end with Docker's own error and exit status 1; none of them says
// "missing", "not found" or "does not exist", nor advises a recreation.
TEST_F(InstanceInspection, AnUnansweredDockerIsNeverAMissingContainer) {
    const std::string name = litter.container("sd-run");
    run_container(name);
    save(manifest("u-sd", "web", name));
    EngineRelay silent;
    silent.answer_only_pings();
    const std::string down = "unix://" + (t / "no-engine.sock").string();
    struct Engine {
        const char* what;
        std::map<std::string, std::string> env;
        std::string docker_says;  // a piece of Docker's own error, where it has one
    };
    const std::string cannot_connect = "Cannot connect to the Docker daemon at " + down;
    const Engine engines[] = {
        {"engine down, the Engine API first", {{"DOCKER_HOST", down}}, cannot_connect},
        {"engine down, command line", {{"DOCKER_HOST", down}, {"KESTROLANE_DOCKER_BIN", "docker"}}, cannot_connect},
        {"silent engine, Engine API", {{"DOCKER_HOST", silent.docker_host()}}, ""},
        {"silent engine, command line",
         {{"DOCKER_HOST", silent.docker_host()}, {"KESTROLANE_DOCKER_BIN", "docker"}}, ""},
    };
    // What a listing shows of the container: the JSON row's status, the
    // human text, exit status 0. What a check says: exit status 1 and
    // Docker's error on stderr.
    enum class Says { listed, failed };
    struct Command {
        std::vector<std::string> args;
        Says says;
        std::function<void(const kl::ProcessResult&)> check;
    };
    const auto data_of = [](const kl::ProcessResult& r) { return last_json_document(r.out)["data"]; };
    const Command commands[] = {
        {{"list", "-o", "json"}, Says::listed,
         [&](const kl::ProcessResult& r) { EXPECT_EQ(data_of(r)["deployments"][0]["status"], "unknown") << r.out; }},
        {{"list"}, Says::listed,
         [&](const kl::ProcessResult& r) {
             EXPECT_NE(r.out.find(" " + name + std::string(15 - std::min<std::size_t>(15, name.size()), ' ') +
                                  " unknown "),
                       std::string::npos)
                 << r.out;
         }},
        {{"status", "-o", "json"}, Says::listed,
         [&](const kl::ProcessResult& r) {
             const auto data = data_of(r);
             EXPECT_EQ(data["assets"][0]["status"], "unknown") << r.out;
             EXPECT_EQ(data["summary"].dump(),
                       R"({"total":1,"running_healthy":0,"running_unhealthy":0,"stopped":0,"missing":0})");
         }},
        {{"status"}, Says::listed, nullptr},
        {{"manifests", "list"}, Says::listed,
         [&](const kl::ProcessResult& r) { EXPECT_NE(r.out.find("u-sd - web (tpl_web) [unknown]"), std::string::npos) << r.out; }},
        {{"snapshot"}, Says::listed,
         [&](const kl::ProcessResult& r) { EXPECT_EQ(data_of(r)["managed"][0]["status"], "unknown") << r.out; }},
        {{"verify", "u-sd"}, Says::failed, nullptr},
        {{"verify", "u-sd", "-o", "json"}, Says::failed, nullptr},
        {{"verify", "--all"}, Says::listed,
         [&](const kl::ProcessResult& r) {
             EXPECT_EQ(r.out.find("All deployments are compliant!"), std::string::npos) << r.out;
         }},
        {{"verify", "--all", "-o", "json"}, Says::listed,
         [&](const kl::ProcessResult& r) { EXPECT_EQ(data_of(r)["compliant"], false) << r.out; }},
        {{"update", "u-sd"}, Says::failed, nullptr},
    };
    // Each run waits out time limits of its own (the engine's answer, then
    // a question the docker program is asked): side by side, every run of
    // every engine takes that long together.
    std::vector<std::vector<std::future<kl::ProcessResult>>> runs_of(std::size(engines));
    for (std::size_t e = 0; e < std::size(engines); ++e) {
        auto env = engines[e].env;
        // A home of each engine's own: its update holds the instance's lock.
        const fs::path own_home = t / ("home-" + std::to_string(e));
        fs::create_directories(own_home);
        fs::copy(home() / "manifests", own_home / "manifests", fs::copy_options::recursive);
        env["KESTROLANE_HOME"] = own_home.string();
        // The engine's answer awaited two seconds rather than two minutes.
        env[kl::kTestWaitsVariable] = waits_with_docker_answer(std::chrono::seconds(2));
        for (const Command& c : commands)
            runs_of[e].push_back(
                std::async(std::launch::async, [env, args = c.args] { return run_kestrolane(args, env); }));
    }
    for (std::size_t e = 0; e < std::size(engines); ++e) {
        const Engine& engine = engines[e];
        SCOPED_TRACE(engine.what);
        auto& runs = runs_of[e];
        for (std::size_t i = 0; i < std::size(commands); ++i) {
            const Command& c = commands[i];
            const auto r = runs[i].get();
            SCOPED_TRACE(testing::PrintToString(c.args));
            const std::string said = r.out + r.err;
            for (const char* word : {"missing (", "not found", "Not found", "does not exist", "to recreate",
                                     "Suggested Actions:", "using manifest data"})
                EXPECT_EQ(said.find(word), std::string::npos) << word << "\n" << said;
            if (c.says == Says::listed) {
                EXPECT_EQ(r.exit_code, 0) << said;
            } else {
                EXPECT_EQ(r.exit_code, 1) << said;
                EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
                if (!engine.docker_says.empty()) {
                    EXPECT_NE(r.err.find(engine.docker_says), std::string::npos) << r.err;
                }
            }
            if (c.check) c.check(r);
        }
    }
    // The container was running all along.
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");
}

// A docker program, or an engine, that answers what is no answer of
// Docker's ("{}", garbage) and ends well, or whose answer cannot be read (a
// read from its pipe fails): nothing in it is Docker's word that the
// container is gone. status shows the instance as one it could not read, as
// list and snapshot do, never as missing.
TEST_F(InstanceInspection, AnAnswerThatCannotBeReadIsNeverAMissingContainer) {
    save(manifest("u-odd", "echo", "echo"));
    const auto data_of = [](const kl::ProcessResult& r) { return last_json_document(r.out)["data"]; };
    struct Said {
        const char* what;
        std::string first, second;  // printed one after the other
        std::map<std::string, std::string> env;
    };
    const Said answers[] = {
        {"{}", "{}", "", {}},
        {"garbage", "garbage", "", {}},
        // Built of two pieces: the marker makes the program's read fail.
        {"output that cannot be read", "KL-UN", "READABLE", {{"LD_PRELOAD", unreadable_pipe_library()}}},
    };
    for (const Said& answer : answers) {
        TempDir dir;
        // The client's own version it gives as docker does: it is there.
        write_executable(dir / "docker", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 'Docker version 28.2.2'; exit 0; }\n"
                                         "printf '%s%s\\n' '" + answer.first + "' '" + answer.second + "'\n");
        const std::string body = answer.first + answer.second;
        FakeEngine engine(dir / "engine.sock", [&](const FakeRequest& r) -> FakeReply {
            if (r.target.find("/_ping") != std::string::npos) return {200, "OK", {{"Api-Version", "1.47"}}};
            return {200, body, {{"Content-Type", "application/json"}}};
        });
        const std::string engine_host = "unix://" + engine.socket_path().string();
        const std::pair<const char*, std::map<std::string, std::string>> roads[] = {
            {"a docker program answering so",
             {{"KESTROLANE_DOCKER_BIN", (dir / "docker").string()}, {"DOCKER_HOST", "unix://" + (dir / "none.sock").string()}}},
            {"an engine answering so, Engine API", {{"DOCKER_HOST", engine_host}}},
            {"an engine answering so, the docker program", {{"DOCKER_HOST", engine_host}, {"KESTROLANE_DOCKER_BIN", "docker"}}},
        };
        for (auto [road, env] : roads) {
            SCOPED_TRACE(std::string(answer.what) + ", " + road);
            env.insert(answer.env.begin(), answer.env.end());
            const auto json = program({"status", "-o", "json"}, env);
            ASSERT_EQ(json.exit_code, 0) << json.err;
            const auto data = data_of(json);
            EXPECT_EQ(data["assets"][0]["status"], "unknown") << json.out;
            EXPECT_FALSE(data["assets"][0].contains("issues")) << json.out;
            EXPECT_EQ(data["summary"].dump(),
                      R"({"total":1,"running_healthy":0,"running_unhealthy":0,"stopped":0,"missing":0})");
            const auto human = program({"status"}, env);
            EXPECT_EQ(human.exit_code, 0) << human.err;
            for (const char* word : {"missing", "Suggested Actions:"})
                EXPECT_EQ(human.out.find(word), std::string::npos) << word << "\n" << human.out;
            EXPECT_NE(human.out.find(" unknown "), std::string::npos) << human.out;
            const auto list = program({"list", "-o", "json"}, env);
            EXPECT_EQ(data_of(list)["deployments"][0]["status"], "unknown") << list.out << list.err;
            const auto snapshot = program({"snapshot"}, env);
            EXPECT_EQ(data_of(snapshot)["managed"][0]["status"], "unknown") << snapshot.out << snapshot.err;
        }
    }
}

// The human report of status and list, with stdout where nothing can be
// written: the run is an internal fault whose report gives the write's
// error in the system's words, on both back-ends, never a success and
// never words of the program's own in their place.
TEST_F(InstanceInspection, AHumanReportThatCannotBeWrittenGivesTheSystemsWords) {
    const std::string name = litter.container("lost-out");
    run_container(name);
    save(manifest("u-lost-out", "echo", name));
    ScopedEnv home_env("KESTROLANE_HOME", home().string());
    ScopedEnv colour("NO_COLOR", "1");
    for (const auto& [back_end, env] : back_ends()) {
        std::vector<std::unique_ptr<ScopedEnv>> set;
        for (const auto& [key, value] : env) set.push_back(std::make_unique<ScopedEnv>(key.c_str(), value));
        for (const char* command : {"status", "list"}) {
            SCOPED_TRACE(back_end + ", " + command);
            const std::vector<std::string> argv{"kestrolane", command};
            const auto written = exec_in_child(kestrolane_binary(), argv, Stdout::capture);
            ASSERT_EQ(written.status, 0) << written.err;
            ASSERT_NE(written.out.find("echo"), std::string::npos) << written.out;
            const auto lost = exec_in_child(kestrolane_binary(), argv, Stdout::dev_full);
            EXPECT_EQ(lost.status, 101) << lost.err;
            EXPECT_NE(lost.err.find("failed printing to stdout: No space left on device"), std::string::npos)
                << lost.err;
        }
    }
}

// verify reads the container it checks from one inspect of it, on both
// back-ends: asking for each check's reading (a resolution of the name, then
// the reading) took a dozen calls of Docker. The checks read as ever, and
// through the Engine API no docker runs at all.
TEST_F(InstanceInspection, VerifyReadsItsContainerFromOneInspectOnBothBackEnds) {
    const std::string net = litter.network("vo-main"), name = litter.container("vo-c"), vol = litter.volume("vo-data");
    run_container(name, {"--network", net, "-e", "PRESENT=1", "-v", vol + ":/data"});
    const std::string id = inspect(name, "{{.Id}}");
    auto m = manifest("u-vo", "web", name, net);
    m.inputs["PRESENT"] = kl::records::YamlValue("1");
    m.volumes = {volume(vol, "", "/data", vol)};
    save(m);

    const fs::path runs = t / "runs.log";
    write_text(t / "bin/docker", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + runs.string() + "'\nDOCKER_HOST='" +
                                     docker_host() + "' exec docker \"$@\"\n");
    fs::permissions(t / "bin/docker", fs::perms::owner_all);
    const std::string path = (t / "bin").string() + ":" + std::getenv("PATH");
    EngineRelay relay;
    const std::vector<std::pair<const char*, std::map<std::string, std::string>>> back_ends = {
        {"engine api", {{"DOCKER_HOST", relay.docker_host()}, {"PATH", path}}},
        {"command line",
         {{"KESTROLANE_DOCKER_BIN", (t / "bin/docker").string()},
          {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()}}},
    };
    for (const auto& [back_end, env] : back_ends) {
        SCOPED_TRACE(back_end);
        fs::remove(runs);
        const auto before = relay.requests().size();
        auto r = program({"verify", "u-vo", "-o", "json"}, env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto data = last_json_document(r.out)["data"];
        EXPECT_EQ(data["compliant"], true) << data.dump();
        std::set<std::string> checks;
        for (const auto& c : data["checks"]) checks.insert(c["name"].get<std::string>());
        EXPECT_EQ(checks, (std::set<std::string>{"Status", "Image", "Expected network", "All networks",
                                                 "Environment keys", "Port mapping", vol + " → /data"}));

        const auto ran = kl::split_lines(kl::read_file_if_exists(runs).value_or(""));
        if (std::string(back_end) == "engine api") {
            EXPECT_TRUE(ran.empty()) << kl::read_file_if_exists(runs).value_or("");
            const auto all = relay.requests();
            const std::vector<std::string> requests(all.begin() + static_cast<long>(before), all.end());
            EXPECT_LE(std::count_if(requests.begin(), requests.end(),
                                    [&](const std::string& q) {
                                        return q.ends_with("/containers/" + name + "/json") ||
                                               q.ends_with("/containers/" + id + "/json");
                                    }),
                      2)
                << testing::PrintToString(requests);
            EXPECT_LE(requests.size(), 4u) << testing::PrintToString(requests);
        } else {
            EXPECT_LE(ran.size(), 3u) << kl::read_file_if_exists(runs).value_or("");
        }
    }
}

// A check names what the manifest holds: shown escaped in the human report,
// as it is in the JSON one.
TEST_F(InstanceInspection, VerifyShowsTheManifestsTextsEscaped) {
    const std::string name = litter.container("vf-esc");
    run_container(name);
    for (const auto& c : ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        auto m = manifest("u-vfe", "web", name);
        m.volumes = {volume("v-" + c.text, "", "/data", "")};
        save(m);
        auto human = program({"verify", "u-vfe"});
        EXPECT_EQ(human.exit_code, 0) << human.err;
        EXPECT_EQ(raw_terminal_control(human.out), std::nullopt) << human.out;
        EXPECT_NE(human.out.find("] v-" + c.shown + " → /data\n      Expected: mounted\n"), std::string::npos)
            << human.out;
        EXPECT_NE(human.out.find("] v-" + c.shown + " → /data: expected 'mounted', got 'not mounted'\n"),
                  std::string::npos)
            << human.out;
        const auto json = last_json_document(program({"verify", "u-vfe", "-o", "json"}).out);
        bool listed = false;
        for (const auto& check : json["data"]["checks"])
            listed = listed || check["name"] == "v-" + c.text + " → /data";
        EXPECT_TRUE(listed) << json.dump();
    }
}

// A container Docker says it does not have is named in the advice to
// recreate it: escaped, on either back-end, whether one deployment is
// verified (the name as typed) or all of them (the name the manifest holds).
TEST_F(InstanceInspection, TheAdviceToRecreateNamesTheContainerEscaped) {
    const std::map<std::string, std::string> engine_api, command_line = {
        {"KESTROLANE_DOCKER_BIN", engine_docker(t / "bin").string()},
        {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()}};
    const std::pair<const char*, const std::map<std::string, std::string>*> back_ends[] = {
        {"Engine API", &engine_api}, {"command line", &command_line}};
    for (const auto& [back_end, env] : back_ends) {
        for (const auto& c : ordinary_and_hostile_texts(false)) {
            // A name holding "/" is none Docker can give a container; the
            // engine answers its path with a redirect instead of "no such".
            if (c.text.find('/') != std::string::npos) continue;
            SCOPED_TRACE(std::string(back_end) + ", " + c.name);
            const std::string stem = litter.container("vf-gone");
            const std::string gone = stem + "-" + c.text;  // never created
            save(manifest("u-gone", "web", gone));
            const std::string advice = "Container does not exist. Run kestrolane update " + stem + "-" + c.shown +
                                       " to recreate.\n";
            for (const auto& args : {std::vector<std::string>{"verify", gone}, {"verify", "--all"}}) {
                SCOPED_TRACE(args[1]);
                auto r = program(args, *env);
                EXPECT_EQ(r.exit_code, 0) << r.err;
                EXPECT_EQ(raw_terminal_control(r.out), std::nullopt) << r.out;
                EXPECT_NE(r.out.find(advice), std::string::npos) << r.out;
            }
        }
    }
}

TEST_F(InstanceInspection, VerifyAllGathersEveryDeploymentInOneEnvelope) {
    auto empty = program({"verify", "--all", "-o", "json"});
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(last_json_document(empty.out)["data"].dump(),
              R"({"target":"<all>","compliant":true,"checks":[],"summary":{"total":0,"passed":0,"failed":0,"warnings":0,"fixable":0}})");

    auto live = litter.container("va-live"), gone = litter.container("va-gone");
    run_container(live);
    save(manifest("u-live", "web", live, "bridge", "2024-05-02T00:00:00Z"));
    save(manifest("u-gone", "db", gone, "bridge", "2024-05-01T00:00:00Z"));
    auto r = program({"verify", "--all", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = last_json_document(r.out)["data"];
    EXPECT_EQ(data["target"], "<all>");
    EXPECT_EQ(data["compliant"], false);
    EXPECT_EQ(data["checks"][0]["name"], live + ": Status");
    const auto& last = data["checks"].back();
    EXPECT_EQ(last["name"], gone + ": Status");
    EXPECT_EQ(last["actual"], "not found");
    EXPECT_EQ(last["status"], "fail");

    auto none = program({"verify"});
    EXPECT_NE(none.exit_code, 0);
}

// `verify <uid>` reads the manifest in the target's own instance directory
// first, alone: an older instance whose id the target is wins over a newer
// one whose container bears that name, and no other manifest is read (an
// unreadable one, a link, say nothing). A directory holding another
// instance's manifest, or a link in an instance's place, is no instance of
// that id: the target is then searched for among every manifest, which
// reports what it cannot read. On both back-ends.
TEST_F(InstanceInspection, VerifyOfAnInstanceIdReadsItsOwnManifestFirst) {
    const std::string own = litter.container("vo-own"), moved = litter.container("vo-moved");
    save(manifest("u-newer", "web", "u-own", "bridge", "2024-05-03T10:00:00Z"));
    save(manifest("u-own", "web", own, "bridge", "2024-05-01T10:00:00Z"));
    write_text(home() / "manifests/u-broken/manifest.yaml", "::: not yaml [");
    fs::create_directories(home() / "manifests/u-elsewhere");
    kl::manifest::write_manifest(home(), "u-elsewhere", manifest("u-moved", "api", moved));
    fs::create_directory_symlink(home() / "manifests/u-own", home() / "manifests/u-link");
    struct Case {
        std::string target;
        std::string container;  // the one checked; none when nothing is found
        bool searched;
    };
    const std::vector<Case> cases{{"u-own", own, false},
                                  {"u-elsewhere", "", true},
                                  {"u-link", "", true},
                                  {own, own, true}};
    for (const auto& [back_end, env] : back_ends()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(back_end + ", " + c.target);
            auto r = program({"verify", c.target, "-o", "json"}, env);
            if (c.container.empty()) {
                EXPECT_EQ(r.exit_code, 1);
                EXPECT_NE(r.err.find("No manifest found for '" + c.target + "'"), std::string::npos) << r.err;
            } else {
                ASSERT_EQ(r.exit_code, 0) << r.err;
                const auto data = last_json_document(r.out)["data"];
                EXPECT_EQ(data["target"], c.container);
                EXPECT_EQ(data["checks"][0]["actual"], "not found");
            }
            EXPECT_EQ(r.err.find("u-broken") != std::string::npos, c.searched) << r.err;
        }
    }
}

TEST_F(InstanceInspection, RecoveryListAndSnapshot) {
    auto empty = program({"recovery", "list"});
    EXPECT_EQ(empty.out, "  No saved manifests found.\n");
    auto empty_json = program({"recovery", "list", "-o", "json"});
    EXPECT_EQ(last_json_document(empty_json.out)["data"].dump(), R"({"instances":[]})");

    auto net = litter.network("rs-net"), live = litter.container("rs-live"), stopped = litter.container("rs-stop");
    run_container(live, {"--network", net, "--health-cmd", "true", "--health-interval", "30s"});
    run_container(stopped, {}, "exit 0");
    ASSERT_TRUE(wait_until([&] { return inspect(stopped, "{{.State.Status}}") == "exited"; }));
    // A stopped container keeps its networks until it is taken off them.
    ASSERT_TRUE(docker_cmd({"network", "disconnect", "bridge", stopped}).success());
    auto m = manifest("u-live", "web", live, net, "2024-05-02T00:00:00Z");
    m.container.healthcheck = kl::manifest::ManifestHealthcheck{{"CMD", "stale"}, {}, {}, {}, {}};
    save(m);
    save(manifest("u-stop", "job", stopped, "bridge", "2024-05-01T00:00:00Z"));
    save(manifest("u-v3", "api", live));
    write_text(home() / "manifests/u-v3/deploy.json", "{}");
    // Another instance's container under this manifest's name: its networks
    // are never recorded.
    auto foreign_net = litter.network("rs-fnet"), foreign = litter.container("rs-foreign");
    run_container(foreign, {"--network", foreign_net, "--label", "kl_uid=someone-else"});
    save(manifest("u-foreign", "web", foreign));

    auto listed = program({"recovery", "list", "-o", "json"});
    auto instances = last_json_document(listed.out)["data"]["instances"];
    ASSERT_EQ(instances.size(), 4u);
    EXPECT_EQ(instances[0]["id"], "u-live");
    std::vector<std::string> keys;
    for (const auto& [k, v] : instances[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"container", "id", "name", "recovery", "status", "template"}));

    const std::string before = kl::manifest::load_manifest(home(), "u-live").instance.updated_at;
    auto snap = program({"recovery", "snapshot", "--all", "-o", "json"});
    ASSERT_EQ(snap.exit_code, 0) << snap.err;
    auto data = last_json_document(snap.out)["data"];
    EXPECT_EQ(data["gravados"].dump(), R"([{"healthcheck":true,"instance":"u-live","redes":[")" + net + R"("]}])");
    std::map<std::string, std::string> skipped;
    for (const auto& s : data["pulados"]) skipped[s["instance"]] = s["motivo"];
    EXPECT_EQ(skipped["u-v3"], "instância v3 (deploy.json)");
    EXPECT_EQ(skipped["u-stop"], "container sem rede (parado?)");
    EXPECT_EQ(skipped["u-foreign"],
              "container '" + foreign + "' belongs to instance 'someone-else' (label kl_uid); snapshot refused");
    EXPECT_TRUE(kl::manifest::load_manifest(home(), "u-foreign").container.networks.empty());

    auto after = kl::manifest::load_manifest(home(), "u-live");
    EXPECT_EQ(after.container.networks, std::vector<std::string>{net});
    ASSERT_TRUE(after.container.healthcheck);
    EXPECT_EQ(after.container.healthcheck->test, (std::vector<std::string>{"CMD-SHELL", "true"}));
    EXPECT_EQ(after.container.healthcheck->interval_ns, 30'000'000'000);
    EXPECT_NE(after.instance.updated_at, before);
    EXPECT_EQ(file_mode(home() / "manifests/u-live/manifest.yaml"), 0600u);

    auto neither = program({"recovery", "snapshot"});
    EXPECT_EQ(neither.exit_code, 1);
    EXPECT_NE(neither.err.find("informe a instância ou --all"), std::string::npos);

    // Another run holds the instance: nothing is written, and every format
    // says so, the machine ones in their envelope.
    const std::string held_text = kl::read_file(home() / "manifests/u-live/manifest.yaml");
    {
        const auto held = kl::manifest::DeployLock::acquire(home(), "u-live");
        auto refused = program({"-o", "json", "recovery", "snapshot", "u-live"});
        EXPECT_EQ(refused.exit_code, 1);
        auto doc = last_json_document(refused.out);
        EXPECT_EQ(doc["success"], false);
        EXPECT_EQ(doc["command"], "recovery");
        EXPECT_EQ(doc["error"]["code"], "E9003");
        EXPECT_NE(doc["error"]["message"].get<std::string>().find(
                      "instância travada: outro deploy de `u-live` está em andamento"),
                  std::string::npos)
            << refused.out;
        EXPECT_NE(refused.err.find("instância travada"), std::string::npos) << refused.err;

        auto human = program({"recovery", "snapshot", "u-live"});
        EXPECT_EQ(human.exit_code, 1);
        EXPECT_EQ(human.out, "");
        EXPECT_NE(human.err.find("instância travada"), std::string::npos) << human.err;
    }
    EXPECT_EQ(kl::read_file(home() / "manifests/u-live/manifest.yaml"), held_text);
}

TEST_F(InstanceInspection, RestoreRefusesBeforeTouchingDocker) {
    auto r = program({"recovery", "restore", "nope", "-o", "json"});
    EXPECT_EQ(r.exit_code, 1);
    auto doc = last_json_document(r.out);
    EXPECT_EQ(doc["error"]["code"], "E4001");
    EXPECT_EQ(doc["error"]["message"], "Manifest 'nope' not found: Manifest not found: nope");
    EXPECT_NE(r.err.find("manifest not found: nope"), std::string::npos);

    // A manifest but no client configuration: nothing is created.
    auto name = litter.container("rr-noconf");
    save(manifest("u-noconf", "web", name));
    auto noconf = program({"recovery", "restore", "u-noconf"});
    EXPECT_EQ(noconf.exit_code, 1);
    EXPECT_NE(noconf.err.find("Failed to read config"), std::string::npos) << noconf.err;
    EXPECT_FALSE(docker_cmd({"inspect", name}).success());
}

class ContainerRestore : public InstanceInspection {
protected:
    std::unique_ptr<kl::docker::Runtime> docker = kl::docker::open_runtime();
    std::string lines;
    kl::cli::recovery::RestoreHost host() {
        return kl::cli::recovery::RestoreHost{home(), *docker, t / "assets",
                                              [this](std::string_view s) { lines += s; },
                                              std::chrono::milliseconds(0)};
    }
};

TEST_F(ContainerRestore, RecreatesARemovedContainerFromItsManifest) {
    auto net = litter.network("rc-net"), name = litter.container("rc-web");
    auto m = manifest("u-rc", "web", name, net);
    write_text(t / "bind/conf.txt", "conf");
    m.volumes = {volume("conf", (t / "bind").string(), "/conf", "", "ro")};
    m.inputs["APP_PASSWORD"] = kl::records::YamlValue("file:secrets/APP_PASSWORD");
    m.inputs["APP_MODE"] = kl::records::YamlValue("prod");
    m.inputs["EMPTY_ONE"] = kl::records::YamlValue("");
    m.container.healthcheck = kl::manifest::ManifestHealthcheck{{"CMD-SHELL", "true"}, 30'000'000'000, 1'500'000'000, {}, 3};
    save(m);
    write_text(home() / "manifests/u-rc/secrets/APP_PASSWORD", "s3cret");
    const fs::path keys = t / "assets" / name / "key-files";
    write_text(keys / "tls.pem", "pem");
    write_text(keys / "tls.pem.meta.json", R"({"container_path":"/etc/tls.pem"})");
    write_text(keys / "orphan.key", "no metadata");

    auto h = host();
    auto restored = kl::cli::recovery::restore_from_manifest(h, "u-rc");
    EXPECT_EQ(restored.name, name);
    // Started: the test image's own command ends at once, so the restart
    // policy may already be bringing it back when it is read.
    const auto status = inspect(name, "{{.State.Status}}");
    EXPECT_TRUE(status == "running" || status == "restarting") << status;
    auto mounts = inspect(name, "{{range .Mounts}}{{.Destination}}={{.RW}} {{end}}");
    EXPECT_NE(mounts.find("/conf=false"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find("/etc/tls.pem=false"), std::string::npos) << mounts;
    EXPECT_EQ(std::count(mounts.begin(), mounts.end(), '='), 2) << mounts;
    auto env = inspect(name, "{{range .Config.Env}}{{println .}}{{end}}");
    EXPECT_NE(env.find("APP_PASSWORD=s3cret"), std::string::npos);
    EXPECT_NE(env.find("APP_MODE=prod"), std::string::npos);
    EXPECT_EQ(env.find("EMPTY_ONE"), std::string::npos);
    EXPECT_EQ(inspect(name, "{{json .Config.Healthcheck}}"),
              R"({"Test":["CMD-SHELL","true"],"Interval":30000000000,"Timeout":2000000000,"Retries":3})");
    EXPECT_EQ(inspect(name, "{{index .Config.Labels \"kl_uid\"}} {{index .Config.Labels \"kl_species\"}} "
                            "{{index .Config.Labels \"kl_managed\"}} {{index .Config.Labels \"kl_template_id\"}} "
                            "{{index .Config.Labels \"kl_template_version\"}}"),
              "u-rc web true tpl_web 1.0");
    EXPECT_EQ(inspect(name, "{{.HostConfig.RestartPolicy.Name}}"), "unless-stopped");
    auto after = kl::manifest::load_manifest(home(), "u-rc");
    EXPECT_EQ(after.container.id, restored.id);
    EXPECT_EQ(after.state.status, "running");
    EXPECT_EQ(lines.find("s3cret"), std::string::npos);
    EXPECT_NE(lines.find("Deployment complete!"), std::string::npos);
}

// A symbolic link planted at the container's assets directory is refused,
// naming it, before anything is created: its files are never mounted.
TEST_F(ContainerRestore, ALinkPlantedOnTheWayToTheKeyFilesIsRefused) {
    auto name = litter.container("rc-link");
    save(manifest("u-link", "web", name));
    write_text(t / "elsewhere/key-files/stolen.pem", "secret");
    write_text(t / "elsewhere/key-files/stolen.pem.meta.json", R"({"container_path":"/etc/stolen.pem"})");
    fs::create_directories(t / "assets");
    fs::create_directory_symlink(t / "elsewhere", t / "assets" / name);
    auto h = host();
    EXPECT_THAT(error_message([&] { kl::cli::recovery::restore_from_manifest(h, "u-link"); }),
                testing::HasSubstr((t / "assets" / name).string() + " is a symbolic link"));
    EXPECT_FALSE(docker_cmd({"inspect", name}).success());
}

// A key file `tls.pem` holding `content`, mounted at /etc/tls.pem, in the
// key-files directory of the container directory `own` on the host's own
// assets root; the directory goes with the object.
struct KeyFilesOnHost {
    fs::path own;
    KeyFilesOnHost(fs::path dir, const std::string& content) : own(std::move(dir)) {
        write_text(own / "key-files" / "tls.pem", content);
        write_text(own / "key-files" / "tls.pem.meta.json", R"({"container_path":"/etc/tls.pem"})");
    }
    ~KeyFilesOnHost() {
        std::error_code ec;
        fs::remove_all(own, ec);
    }
};

// `recovery restore` through the program, with the host's assets root:
// the container's assets directory or its key-files directory owned by
// another local user is refused, naming it and its owner, before anything
// is created (that user could have put there what the container would
// mount). Given back to this user, the same file is mounted.
TEST_F(InstanceInspection, RestoreRefusesKeyFilesAnotherUserOwnsBeforeAnythingIsCreated) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    for (const bool foreign_keys : {false, true}) {
        SCOPED_TRACE(foreign_keys ? "key-files directory" : "container directory");
        auto name = litter.container("rr-foreign");
        save(manifest("u-foreign", "web", name));
        const fs::path own = fs::path("/data/assets") / name;
        const KeyFilesOnHost gone{own, "planted"};
        const fs::path foreign = foreign_keys ? own / "key-files" : own;
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        auto refused = program({"recovery", "restore", "u-foreign"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(foreign.string() + " is owned by "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("(uid 65534)"), std::string::npos) << refused.err;
        EXPECT_FALSE(docker_cmd({"inspect", name}).success());

        ASSERT_EQ(::chown(foreign.c_str(), ::geteuid(), ::getegid()), 0);
        auto restored = program({"recovery", "restore", "u-foreign"});
        EXPECT_EQ(restored.exit_code, 0) << restored.err;
        EXPECT_NE(inspect(name, "{{range .Mounts}}{{.Destination}} {{end}}").find("/etc/tls.pem"), std::string::npos);
        docker_cmd({"rm", "-f", name});
    }
}

// `recovery restore` mounts nothing from a key-files directory that others
// than its owner may write in (another group's member could have put there
// what the container would mount): refused, naming it, its owner and mode
// and what closes it, before anything is created. Closed, the same file is
// mounted. On both back-ends.
TEST_F(InstanceInspection, RestoreRefusesAKeyFilesDirectoryOthersMayWriteIn) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        TempDir bin;
        std::map<std::string, std::string> env;
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        auto name = litter.container("rr-open");
        save(manifest("u-open", "web", name));
        const fs::path own = fs::path("/data/assets") / name;
        const KeyFilesOnHost gone{own, "kept"};
        fs::permissions(own, fs::perms(0700));
        fs::permissions(own / "key-files", fs::perms(0770));
        auto refused = program({"recovery", "restore", "u-open"}, env);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find((own / "key-files").string() + " (owned by "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("mode 0770) may be written by other users"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("`chmod go-w '" + (own / "key-files").string() + "'`"), std::string::npos)
            << refused.err;
        EXPECT_FALSE(docker_cmd({"inspect", name}).success());

        fs::permissions(own / "key-files", fs::perms(0750));
        auto restored = program({"recovery", "restore", "u-open"}, env);
        EXPECT_EQ(restored.exit_code, 0) << restored.err;
        EXPECT_NE(inspect(name, "{{range .Mounts}}{{.Destination}} {{end}}").find("/etc/tls.pem"), std::string::npos);
        docker_cmd({"rm", "-f", name});
    }
}

TEST_F(ContainerRestore, ReplacesItsOwnOldContainerAndLeavesAnotherInstancesAlone) {
    auto name = litter.container("rc-own");
    litter.also_container(name + "__recovery_old");
    auto old_id = run_container(name, {"--label", "kl_uid=u-own"});
    save(manifest("u-own", "web", name));
    auto h = host();
    auto restored = kl::cli::recovery::restore_from_manifest(h, "u-own");
    EXPECT_NE(restored.id, old_id);
    EXPECT_EQ(inspect(name, "{{.Id}}"), restored.id);
    EXPECT_FALSE(docker_cmd({"inspect", name + "__recovery_old"}).success());

    auto foreign = litter.container("rc-foreign");
    auto foreign_id = run_container(foreign, {"--label", "kl_uid=someone-else"});
    save(manifest("u-mine", "web", foreign));
    auto h2 = host();
    EXPECT_EQ(error_message([&] { kl::cli::recovery::restore_from_manifest(h2, "u-mine"); }),
              "container '" + foreign + "' belongs to instance 'someone-else' (label kl_uid); restore refused");
    EXPECT_EQ(inspect(foreign, "{{.Id}}"), foreign_id);
    EXPECT_EQ(inspect(foreign, "{{.State.Status}}"), "running");
}

// An input that refers to the secrets directory of an instance that has
// none has no value: the container is recreated without it.
TEST_F(ContainerRestore, AReferenceToNoSecretFileLeavesItsInputOut) {
    auto name = litter.container("rc-emptyref");
    auto m = manifest("u-emptyref", "web", name);
    m.inputs["EMPTYREF"] = kl::records::YamlValue("file:secrets/");
    m.inputs["APP_MODE"] = kl::records::YamlValue("prod");
    save(m);
    auto h = host();
    auto restored = kl::cli::recovery::restore_from_manifest(h, "u-emptyref");
    EXPECT_EQ(inspect(name, "{{.Id}}"), restored.id);
    auto env = inspect(name, "{{range .Config.Env}}{{println .}}{{end}}");
    EXPECT_NE(env.find("APP_MODE=prod"), std::string::npos) << env;
    EXPECT_EQ(env.find("EMPTYREF"), std::string::npos) << env;
    EXPECT_EQ(kl::manifest::load_manifest(home(), "u-emptyref").container.id, restored.id);
}

TEST_F(ContainerRestore, PutsTheOldContainerBackWhenTheNewOneFails) {
    auto name = litter.container("rc-back");
    litter.also_container(name + "__recovery_old");
    auto old_id = run_container(name, {"--label", "kl_uid=u-back"});
    auto m = manifest("u-back", "web", name);
    m.container.image = "kl-test/no-such-image:404";
    save(m);
    auto h = host();
    // Docker's refusal of the create is named after the step, with Docker's own words.
    const std::string failure = error_message([&] { kl::cli::recovery::restore_from_manifest(h, "u-back"); });
    EXPECT_EQ(failure.rfind("Failed to create container: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("no-such-image"), std::string::npos) << failure;
    EXPECT_EQ(inspect(name, "{{.Id}}"), old_id);
    EXPECT_EQ(inspect(name, "{{.State.Status}}"), "running");
}

// The restore on each back-end, against the private engine.
class ContainerRestoreOn : public InstanceInspection, public ::testing::WithParamInterface<kl::docker::Backend> {
protected:
    BackendRuntime docker{GetParam()};
    std::string lines;
    kl::cli::recovery::RestoreHost host() {
        return kl::cli::recovery::RestoreHost{home(), *docker, t / "assets",
                                              [this](std::string_view s) { lines += s; },
                                              std::chrono::milliseconds(0)};
    }
    void write_secret(const std::string& uid, const std::string& name, const std::string& bytes) {
        write_text(home() / "manifests" / uid / "secrets" / name, bytes);
    }
    // The container's environment as the engine holds it, read whole.
    std::map<std::string, std::string> environment_of(const std::string& name) {
        std::map<std::string, std::string> env;
        for (const auto& entry : nlohmann::json::parse(inspect(name, "{{json .Config.Env}}"))) {
            const auto text = entry.get<std::string>();
            env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
        }
        return env;
    }
};

// A secret file keeps its trailing line break (written with `echo`), its
// inner ones and its length (100 KB): the container's environment holds each
// value byte for byte. So does a name the docker program reads itself.
TEST_P(ContainerRestoreOn, SecretValuesReachTheContainerWhole) {
    auto name = litter.container("rv-whole");
    auto m = manifest("u-whole", "web", name);
    std::string big;
    while (big.size() < 100'000) big += "0123456789abcdef-+/=";
    const std::map<std::string, std::string> secrets = {
        {"BIG", big},
        {"PEM", "-----BEGIN KEY-----\r\nMIIBOgIBAAJBAK==\nFOO=bar\n-----END KEY-----\n"},
        {"WORDS", "pässwörd ключ 'q' \"dq\" $HOME `id` \\"}};
    for (const auto& [input, value] : secrets) {
        write_secret("u-whole", input, value);
        m.inputs[input] = kl::records::YamlValue("file:secrets/" + input);
    }
    const fs::path line = home() / "manifests/u-whole/secrets/LINE";
    kl::ProcessSpec echo;
    echo.argv = {"sh", "-c", "echo s3cret-line > \"$0\"", line.string()};
    ASSERT_TRUE(kl::run_process(echo).success());
    m.inputs["LINE"] = kl::records::YamlValue("file:secrets/LINE");
    m.inputs["HTTP_PROXY"] = kl::records::YamlValue("http://proxy.local:3128");
    save(m);

    auto h = host();
    kl::cli::recovery::restore_from_manifest(h, "u-whole");
    const auto env = environment_of(name);
    for (const auto& [input, value] : secrets) {
        ASSERT_TRUE(env.count(input)) << input;
        EXPECT_TRUE(env.at(input) == value) << input;  // byte for byte, without printing 100 KB
    }
    EXPECT_EQ(env.at("LINE"), "s3cret-line\n");
    EXPECT_EQ(env.at("HTTP_PROXY"), "http://proxy.local:3128");
    EXPECT_FALSE(env.count("FOO"));
    EXPECT_EQ(lines.find("s3cret"), std::string::npos);
}

// A secret that is no UTF-8 text, or one holding NUL, is refused with one
// text on both back-ends, naming the file or the variable and never the
// value, before anything changes: the instance's container runs on under its
// name and the missing network is not created.
TEST_P(ContainerRestoreOn, WhatCannotBeHandedOverIsRefusedBeforeAnythingChanges) {
    auto name = litter.container("rv-refused");
    litter.also_container(name + "__recovery_old");
    const std::string network = litter.network_name("rv-net");
    const std::string old_id = run_container(name, {"--label", "kl_uid=u-refused"});
    const fs::path file = home() / "manifests/u-refused/secrets/PW";
    const std::pair<std::string, std::string> cases[] = {
        {std::string("hunter2\0tail\n", 13),
         "the value of environment variable `PW` holds a NUL byte, which no process environment can carry"},
        {"hunter2\xff\xfe\n", file.string() + ": stream did not contain valid UTF-8"},
    };
    for (const auto& [bytes, refusal] : cases) {
        SCOPED_TRACE(refusal);
        auto m = manifest("u-refused", "web", name, network);
        m.inputs["PW"] = kl::records::YamlValue("file:secrets/PW");
        save(m);
        write_secret("u-refused", "PW", bytes);
        auto h = host();
        EXPECT_EQ(error_message([&] { kl::cli::recovery::restore_from_manifest(h, "u-refused"); }), refusal);
        EXPECT_EQ(inspect(name, "{{.Id}} {{.State.Status}}"), old_id + " running");
        EXPECT_FALSE(docker_cmd({"inspect", name + "__recovery_old"}).success());
        EXPECT_FALSE(docker_cmd({"network", "inspect", network}).success());
        EXPECT_EQ(lines.find("hunter2"), std::string::npos);
    }
}

// The container already under the instance's name is replaced unless its
// `kl_uid` names another instance: the instance's own (an earlier restore
// labelled it so), one without the label, and one whose label names no
// instance at all (empty) are replaced; another instance's stays running as
// it was.
TEST_P(ContainerRestoreOn, OnlyAContainerOfAnotherInstanceStopsTheRestore) {
    struct Case {
        const char* what;
        std::vector<std::string> labels;
        bool replaced;
    };
    const Case cases[] = {
        {"its own", {"--label", "kl_uid=u-owner"}, true},
        {"unlabelled", {}, true},
        {"labelled with no instance", {"--label", "kl_uid="}, true},
        {"another instance's", {"--label", "kl_uid=u-other"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = litter.container("rv-owner");
        litter.also_container(name + "__recovery_old");
        // It ends at once when stopped, as a service does.
        const std::string old_id = run_container(name, c.labels);
        save(manifest("u-owner", "web", name));
        auto h = host();
        if (c.replaced) {
            const auto restored = kl::cli::recovery::restore_from_manifest(h, "u-owner");
            EXPECT_NE(restored.id, old_id);
            EXPECT_EQ(inspect(name, "{{.Id}} {{index .Config.Labels \"kl_uid\"}}"), restored.id + " u-owner");
            EXPECT_FALSE(docker_cmd({"inspect", old_id}).success());
        } else {
            EXPECT_EQ(error_message([&] { kl::cli::recovery::restore_from_manifest(h, "u-owner"); }),
                      "container '" + name + "' belongs to instance 'u-other' (label kl_uid); restore refused");
            EXPECT_EQ(inspect(name, "{{.Id}} {{.State.Status}}"), old_id + " running");
        }
        EXPECT_FALSE(docker_cmd({"inspect", name + "__recovery_old"}).success());
        docker_cmd({"rm", "-f", name});
    }
}

// The restored container publishes no port, whatever the manifest lists
// (an older build recorded host names where an address stands): it is
// reached through its network. What the create would still refuse, an image
// that reads as an option, is refused with one text on both back-ends before
// anything changes: the container runs on untouched, nothing is moved aside
// and the missing network is not made.
TEST_P(ContainerRestoreOn, NoPortIsPublishedAndARefusalComesBeforeAnythingChanges) {
    auto name = litter.container("rv-addr");
    litter.also_container(name + "__recovery_old");
    const std::string network = litter.network_name("rv-addr-net");
    run_container(name, {"--label", "kl_uid=u-addr"});
    const std::string before = inspect(name, "{{.Id}} {{.State.StartedAt}} {{.State.Status}}");
    const auto port = static_cast<std::uint16_t>(kl::test::free_port());
    auto m = manifest("u-addr", "web", name, network);
    m.container.ports = {{80, port, "myhost", "tcp"}, {53, port, "127.0.0.1", "udp"}, {8080, port, "", "tcp"}};
    m.container.image = "-" + test_image();
    save(m);
    auto h = host();
    EXPECT_EQ(kl::test::error_of([&] { kl::cli::recovery::restore_from_manifest(h, "u-addr"); }),
              "Failed to create container: invalid image `-" + test_image() + "`: it must not begin with \"-\"");
    EXPECT_EQ(inspect(name, "{{.Id}} {{.State.StartedAt}} {{.State.Status}}"), before);
    EXPECT_FALSE(docker_cmd({"inspect", name + "__recovery_old"}).success());
    EXPECT_FALSE(docker_cmd({"network", "inspect", network}).success());
    EXPECT_EQ(lines.find("Moving existing container aside"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Creating"), std::string::npos) << lines;

    m.container.image = test_image();
    save(m);
    const auto restored = kl::cli::recovery::restore_from_manifest(h, "u-addr");
    EXPECT_EQ(inspect(name, "{{.Id}}"), restored.id);
    EXPECT_EQ(inspect(name, "{{len .HostConfig.PortBindings}} {{len .Config.ExposedPorts}}"), "0 0");
}

// The restored container's environment is in the order of the manifest's
// names, PATH (which the docker program reads itself, and so takes from an
// env-file) among them.
TEST_P(ContainerRestoreOn, TheEnvironmentKeepsTheManifestsOrder) {
    auto name = litter.container("rv-order");
    auto m = manifest("u-order", "web", name);
    m.inputs["ZED"] = kl::records::YamlValue("1");
    m.inputs["PATH"] = kl::records::YamlValue("/opt/app/bin:/usr/bin:/bin");
    m.inputs["ALPHA"] = kl::records::YamlValue("2");
    m.inputs["MID"] = kl::records::YamlValue("x y");
    save(m);
    auto h = host();
    kl::cli::recovery::restore_from_manifest(h, "u-order");
    EXPECT_EQ(inspect(name, "{{json .Config.Env}}"),
              R"(["ALPHA=2","MID=x y","PATH=/opt/app/bin:/usr/bin:/bin","ZED=1"])");
}

// A start Docker refuses ends the restore with "docker start <name>: " and
// the docker program's own words, trimmed; the new container is removed and
// the old one is back under its name, running.
TEST_P(ContainerRestoreOn, ARefusedStartQuotesDocker) {
    auto name = litter.container("rv-start");
    litter.also_container(name + "__recovery_old");
    const std::string old_id = run_container(name, {"--label", "kl_uid=u-start"});
    // An image whose program is not there: Docker creates its container and
    // refuses to start it.
    const std::string seed = litter.container("rv-start-seed");
    ASSERT_TRUE(docker_cmd({"create", "--name", seed, test_image()}).success());
    const std::string image = litter.image("rv-nostart");
    ASSERT_TRUE(docker_cmd({"commit", "--change", R"(CMD ["/no/such/program"])", seed, image}).success());
    // What the docker program says when it is asked to start such a
    // container: its daemon's line, then the container it could not start.
    const std::string twin = litter.container("rv-start-twin");
    ASSERT_TRUE(docker_cmd({"create", "--name", twin, image}).success());
    const auto said = docker_cmd({"start", twin});
    ASSERT_EQ(said.exit_code, 1) << said.out;
    const std::string daemon_line = said.err.substr(0, said.err.find('\n'));
    ASSERT_EQ(said.err, daemon_line + "\nError: failed to start containers: " + twin + "\n");
    ASSERT_EQ(daemon_line.rfind("Error response from daemon: ", 0), 0u) << daemon_line;

    auto m = manifest("u-start", "web", name);
    m.container.image = image;
    save(m);
    auto h = host();
    const std::string failure = error_message([&] { kl::cli::recovery::restore_from_manifest(h, "u-start"); });
    // The container is started by its name, which docker's last line names.
    EXPECT_EQ(failure, "docker start " + name + ": " + daemon_line + "\nError: failed to start containers: " + name);
    EXPECT_EQ(inspect(name, "{{.Id}} {{.State.Status}}"), old_id + " running");
    EXPECT_FALSE(docker_cmd({"inspect", name + "__recovery_old"}).success());
}

INSTANTIATE_TEST_SUITE_P(BothBackends, ContainerRestoreOn,
                         ::testing::Values(kl::docker::Backend::engine_api, kl::docker::Backend::command_line),
                         [](const auto& info) {
                             return info.param == kl::docker::Backend::engine_api ? "engine_api" : "command_line";
                         });

// `recovery restore` through the program: a secret file that is no UTF-8
// text ends it with the file named, on either back-end, and nothing of its
// bytes reaches the terminal, neither as text nor as numbers.
TEST_F(InstanceInspection, RestoreOfASecretThatIsNoTextShowsNoneOfIt) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    auto name = litter.container("rr-bytes");
    auto m = manifest("u-bytes", "web", name);
    m.inputs["PW"] = kl::records::YamlValue("file:secrets/PW");
    save(m);
    const fs::path file = home() / "manifests/u-bytes/secrets/PW";
    write_text(file, "hunter2\xff\n");
    TempDir bin;
    const std::map<std::string, std::string> backends[] = {
        {}, {{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}}};
    for (const auto& backend : backends) {
        SCOPED_TRACE(backend.empty() ? "engine api" : "command line");
        auto r = program({"recovery", "restore", "u-bytes"}, backend);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Error: " + file.string() + ": stream did not contain valid UTF-8\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Creating container"), std::string::npos) << r.err;
        for (const char* shown : {"hunter2", "104 117 110"}) EXPECT_EQ(r.err.find(shown), std::string::npos) << r.err;
        EXPECT_FALSE(docker_cmd({"inspect", name}).success());
    }
}

// `recovery restore` through the program: a secret reference spelled with
// ".", "//", a ".." that comes back down or a link that stays inside reads
// its file, on either back-end; one that leaves the secrets directory (a ".."
// that climbs out, an absolute path, a link out) is refused before anything
// is created, and nothing of the file outside is shown.
TEST_F(InstanceInspection, RestoreReadsASecretReferenceThatStaysInside) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    const fs::path secrets = home() / "manifests/u-inside/secrets";
    write_text(secrets / "pw", "s3cret");
    write_text(secrets / "sub/key", "k3y");
    write_text(t / "outside.txt", "leaked");
    fs::create_symlink("sub", secrets / "linked-sub");
    fs::create_symlink(t / "outside.txt", secrets / "link-out");
    const std::map<std::string, std::pair<std::string, std::string>> inside = {
        {"DOT", {"file:secrets/./pw", "s3cret"}},
        {"BACK", {"file:secrets/sub/../pw", "s3cret"}},
        {"DOUBLE", {"file:secrets/sub//key", "k3y"}},
        {"LINKED", {"file:secrets/linked-sub/key", "k3y"}},
    };
    const std::pair<std::string, std::string> outside[] = {
        {"file:secrets/../../../outside.txt", "is not inside the secrets directory"},
        {"file:secrets/sub/../../outside.txt", "is not inside the secrets directory"},
        {"file:secrets/" + (t / "outside.txt").string(), "is not inside the secrets directory"},
        {"file:secrets/link-out", "leads out of the secrets directory"},
    };
    TempDir bin;
    const std::map<std::string, std::string> backends[] = {
        {}, {{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}}};
    for (const auto& backend : backends) {
        SCOPED_TRACE(backend.empty() ? "engine api" : "command line");
        auto name = litter.container("rr-inside");
        auto m = manifest("u-inside", "web", name);
        for (const auto& [input, ref] : inside) m.inputs[input] = kl::records::YamlValue(ref.first);
        save(m);
        auto r = program({"recovery", "restore", "u-inside"}, backend);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto env = nlohmann::json::parse(inspect(name, "{{json .Config.Env}}"));
        for (const auto& [input, ref] : inside)
            EXPECT_NE(std::find(env.begin(), env.end(), input + "=" + ref.second), env.end())
                << ref.first << " in " << env.dump();
        docker_cmd({"rm", "-f", name});
        for (const auto& [ref, refusal] : outside) {
            SCOPED_TRACE(ref);
            auto bad = manifest("u-inside", "web", name);
            bad.inputs["X"] = kl::records::YamlValue(ref);
            save(bad);
            r = program({"recovery", "restore", "u-inside"}, backend);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("secret reference `" + ref + "` of input `X` " + refusal), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("leaked"), std::string::npos) << r.err;
            EXPECT_FALSE(docker_cmd({"inspect", name}).success());
        }
    }
}

// `recovery restore` through the program: an input that is a sequence, a
// mapping or a tagged value reaches the new container's environment as its
// diagnostic text, every nested value in its own, on either back-end.
TEST_F(InstanceInspection, RestoreGivesStructuredInputsTheirDiagnosticText) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    using kl::records::YamlValue;
    auto list = YamlValue::sequence();
    list.push_back(YamlValue(1));
    list.push_back(YamlValue("a"));
    auto inner = YamlValue::sequence();
    for (YamlValue v : {YamlValue(nullptr), YamlValue(true), YamlValue(1.5), YamlValue(-3)}) inner.push_back(v);
    auto mapping = YamlValue::mapping();
    mapping.append_entry(YamlValue("a"), YamlValue(1));
    mapping.append_entry(YamlValue("b\"q"), inner);
    const std::vector<std::string> expected = {
        R"(L=Sequence [Number(1), String("a")])",
        R"(TG=TaggedValue { tag: !t, value: String("x") })",
        R"(M=Mapping {String("a"): Number(1), String("b\"q"): Sequence [Null, Bool(true), Number(1.5), Number(-3)]})",
        "E=Sequence []"};
    TempDir bin;
    const std::map<std::string, std::string> backends[] = {
        {}, {{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}}};
    for (const auto& backend : backends) {
        SCOPED_TRACE(backend.empty() ? "engine api" : "command line");
        auto name = litter.container("rr-shaped");
        auto m = manifest("u-shaped", "web", name);
        m.inputs["L"] = list;
        m.inputs["TG"] = YamlValue::tagged("!t", YamlValue("x"));
        m.inputs["M"] = mapping;
        m.inputs["E"] = YamlValue::sequence();
        save(m);
        auto r = program({"recovery", "restore", "u-shaped"}, backend);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto env = nlohmann::json::parse(inspect(name, "{{json .Config.Env}}"));
        for (const auto& variable : expected)
            EXPECT_NE(std::find(env.begin(), env.end(), variable), env.end()) << variable << " in " << env.dump();
        docker_cmd({"rm", "-f", name});
    }
}

// `recovery restore` over a container of the instance's name: the event of
// its removal names the container the removal was asked for (the old one,
// set aside), never the id Docker removed it by, on either back-end.
TEST_F(InstanceInspection, RestoreNamesTheContainerItRemoves) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    TempDir bin;
    const std::map<std::string, std::string> backends[] = {
        {}, {{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}}};
    for (const auto& backend : backends) {
        const std::string target = backend.empty() ? "kestrolane::docker::api" : "kestrolane::docker::cli";
        SCOPED_TRACE(target);
        auto name = litter.container("rr-named");
        litter.also_container(name + "__recovery_old");
        // It ends on the stop's signal: no grace period waited out.
        const std::string old_id = run_container(name, {}, "trap 'exit 0' TERM; sleep 3600 & wait");
        save(manifest("u-named", "web", name));
        auto r = program({"recovery", "restore", "u-named"}, backend);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(" INFO " + target + ": Container removed: " + name + "__recovery_old\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(old_id), std::string::npos) << r.err;
        EXPECT_FALSE(docker_cmd({"inspect", old_id}).success());
        docker_cmd({"rm", "-f", name});
    }
}

// `snapshot`, `list` and `verify <uid>` read the home's own containers and
// nothing of another tenant's beside them, on both back-ends: the Engine API
// requests counted through the relay, the docker runs through a stand-in
// that notes each. The home holds a container labelled kl_managed=true and
// three without the label, found by the ids their manifests hold in one
// listing of those ids (an id that names another container now is
// ContainerLooksApi's). The engine also holds another home's labelled
// container and the
// look-alikes of another tenant (a case twin, an `__old` copy, names that
// begin like the instance's).
TEST_F(InstanceInspection, ReadOnlyTheHomesOwnContainersBesideOtherTenants) {
    // The unlabelled container's name holds a dot, other containers' names
    // begin with it, and a case twin and an `__old` copy imitate it.
    const std::string labelled = litter.container("hr-lab"), unlabelled = litter.container("hr.unl"),
                      elsewhere = litter.container("hr-elsewhere"), by_id_a = litter.container("hr-ida"),
                      by_id_b = litter.container("hr-idb");
    run_container(labelled, {"--label", "kl_managed=true", "--label", "kl_kingdom=application"});
    const std::string unl_id = run_container(unlabelled);
    run_container(elsewhere, {"--label", "kl_managed=true"});
    const std::string id_a = run_container(by_id_a), id_b = run_container(by_id_b);
    const AnotherTenant tenant("", unlabelled);
    run_container(unlabelled + "x");
    litter.also_container(unlabelled + "x");
    const std::string lab_id = trimmed(docker_cmd({"inspect", "--format", "{{.Id}}", labelled}).out);
    save(manifest("u-lab", "web", labelled, "bridge", "2024-05-03T10:00:00Z"));
    // A manifest keeps the short id docker shows.
    const auto with_id = [](LocalManifest m, const std::string& id) {
        m.container.id = id.substr(0, 12);
        return m;
    };
    save(with_id(manifest("u-unl", "web", unlabelled, "bridge", "2024-05-02T10:00:00Z"), unl_id));
    save(with_id(manifest("u-ida", "web", by_id_a, "bridge", "2024-05-01T10:00:00Z"), id_a));
    save(with_id(manifest("u-idb", "web", by_id_b, "bridge", "2024-04-30T10:00:00Z"), id_b));
    const auto before = tenant.snapshot();
    // What no command of this home may name, list or read.
    std::vector<std::string> strangers = {elsewhere, unlabelled + "x"};
    for (const auto& o : tenant.objects())
        if (o.kind == "container") strangers.push_back(o.name), strangers.push_back(o.id);

    const fs::path runs = t / "runs.log";
    write_text(t / "bin/docker", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + runs.string() + "'\nDOCKER_HOST='" +
                                     docker_host() + "' exec docker \"$@\"\n");
    fs::permissions(t / "bin/docker", fs::perms::owner_all);
    EngineRelay relay;
    struct BackEnd {
        const char* name;
        std::map<std::string, std::string> env;
        bool api;
    };
    const std::vector<BackEnd> back_ends = {
        {"engine api", {{"DOCKER_HOST", relay.docker_host()}}, true},
        {"command line",
         {{"KESTROLANE_DOCKER_BIN", (t / "bin/docker").string()},
          {"DOCKER_HOST", "unix://" + (t / "no-engine.sock").string()}},
         false},
    };
    const std::string every_container = "GET /v1.47/containers/json?all=1";
    for (const auto& b : back_ends) {
        SCOPED_TRACE(b.name);
        // The requests (or docker runs) one command made.
        const auto run = [&](std::vector<std::string> args, std::vector<std::string>& asked) {
            fs::remove(runs);
            const auto from = relay.requests().size();
            auto env = b.env;
            env["KESTROLANE_HOME"] = home().string();
            auto r = run_kestrolane(args, env);
            if (b.api) {
                const auto all = relay.requests();
                asked.assign(all.begin() + static_cast<long>(from), all.end());
            } else {
                asked = kl::split_lines(kl::read_file_if_exists(runs).value_or(""));
            }
            return r;
        };
        const auto names_a_stranger = [&](const std::vector<std::string>& asked) {
            for (const auto& q : asked) {
                const auto words = kl::split_fields(q, ' ');
                for (const auto& s : strangers)
                    if (q.find("/containers/" + s + "/") != std::string::npos ||
                        (!b.api && std::find(words.begin(), words.end(), s) != words.end()))
                        return q;
            }
            return std::string();
        };
        const auto lists_everything = [&](const std::vector<std::string>& asked) {
            return std::count_if(asked.begin(), asked.end(), [&](const std::string& q) {
                return b.api ? q.starts_with(every_container) && q.find("filters=") == std::string::npos
                             : q.starts_with("ps ") && q.find("--filter") == std::string::npos;
            });
        };

        std::vector<std::string> asked;
        auto r = run({"snapshot", "-o", "json"}, asked);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto snap = last_json_document(r.out)["data"];
        ASSERT_EQ(snap["managed"].size(), 4u) << r.out;
        std::vector<std::string> shown;
        for (const auto& row : snap["managed"]) {
            shown.push_back(row["name"]);
            EXPECT_EQ(row["status"], "running") << row.dump();
        }
        EXPECT_EQ(shown, (std::vector<std::string>{labelled, unlabelled, by_id_a, by_id_b}));
        EXPECT_EQ(snap["managed"][0]["category"], "app");
        for (int i = 1; i < 4; ++i) EXPECT_EQ(snap["managed"][i]["category"], "asset");
        EXPECT_EQ(snap["summary"].dump(),
                  R"({"managed":4,"unmanaged":0,"running":4,"stopped":0,"missing":0,"unhealthy":0})");
        EXPECT_EQ(lists_everything(asked), 0) << testing::PrintToString(asked);
        EXPECT_EQ(names_a_stranger(asked), "");
        if (b.api) {
            EXPECT_LE(asked.size(), 3u) << testing::PrintToString(asked);
        }

        // With --all, the one listing of every container serves both lists.
        r = run({"snapshot", "--all", "-o", "json"}, asked);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto all = last_json_document(r.out)["data"];
        EXPECT_EQ(all["managed"], snap["managed"]);
        std::vector<std::string> custom;
        for (const auto& row : all["unmanaged"]) custom.push_back(row["name"]);
        EXPECT_NE(std::find(custom.begin(), custom.end(), unlabelled), custom.end());
        EXPECT_EQ(std::find(custom.begin(), custom.end(), elsewhere), custom.end());
        EXPECT_LE(lists_everything(asked), 1) << testing::PrintToString(asked);
        if (b.api) {
            EXPECT_LE(asked.size(), 2u) << testing::PrintToString(asked);
        }

        r = run({"list", "-o", "json"}, asked);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto rows = last_json_document(r.out)["data"]["deployments"];
        ASSERT_EQ(rows.size(), 4u) << r.out;
        std::vector<std::string> listed;
        for (const auto& row : rows) {
            listed.push_back(row["container"]);
            EXPECT_EQ(row["status"], "running") << row.dump();
        }
        EXPECT_EQ(listed, shown);
        EXPECT_EQ(lists_everything(asked), 0) << testing::PrintToString(asked);
        EXPECT_EQ(names_a_stranger(asked), "");
        if (b.api) {
            EXPECT_LE(asked.size(), 3u) << testing::PrintToString(asked);
        }

        // One instance's check reads its own container alone, by name or id.
        r = run({"verify", "u-lab", "-o", "json"}, asked);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(last_json_document(r.out)["data"]["checks"][0]["actual"], "running");
        for (const auto& q : asked) {
            EXPECT_EQ(q.find("containers/json"), std::string::npos) << q;
            EXPECT_FALSE(q.starts_with("ps ")) << q;
            if (b.api && q.find("/containers/") != std::string::npos) {
                EXPECT_TRUE(q.find("/containers/" + labelled + "/") != std::string::npos ||
                            q.find("/containers/" + lab_id + "/") != std::string::npos)
                    << q;
            }
        }
        EXPECT_EQ(names_a_stranger(asked), "");
        if (b.api) {
            EXPECT_LE(asked.size(), 3u) << testing::PrintToString(asked);
        }
    }
    EXPECT_EQ(snapshot_changes(before, tenant.snapshot()), "");
}

}  // namespace
}  // namespace kl::test

namespace kl::test {
namespace {

// A manifest's mount that the two back-ends would mount in two ways (a
// source that is neither an absolute host path nor a volume name, a host
// path holding ":") is refused by `recovery restore` before its running
// container is moved aside or stopped, naming the source, on both back-ends.
TEST_F(InstanceInspection, RestoreRefusesAMountTheBackEndsWouldReadInTwoWaysBeforeAnythingStops) {
    write_text(home() / "config.yaml", "api_url: http://127.0.0.1:9\napi_key: k\n");
    fs::create_directories(t / "a:b");
    const std::vector<kl::manifest::ManifestVolume> cases = {volume("relx", "./relx", "/data", ""),
                                                             volume("relx", "", "/data", "./relx"),
                                                             volume("colon", (t / "a:b").string(), "/colon", "")};
    for (const bool engine_api : {true, false}) {
        for (const auto& v : cases) {
            const std::string source = v.host_path.empty() ? v.docker_volume : v.host_path;
            SCOPED_TRACE(std::string(engine_api ? "Engine API, " : "command line, ") + source);
            std::map<std::string, std::string> env;
            if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = engine_docker(t / "bin").string();
            auto name = litter.container("rr-mount");
            litter.also_container(name + "__recovery_old");
            const std::string old_id = run_container(name, {"--label", "kl_uid=u-mount"});
            auto m = manifest("u-mount", "web", name);
            m.volumes = {v};
            save(m);
            const std::string started = inspect(name, "{{.State.StartedAt}}");
            auto refused = program({"recovery", "restore", "u-mount"}, env);
            EXPECT_EQ(refused.exit_code, 1) << refused.err;
            EXPECT_NE(refused.err.find(source), std::string::npos) << refused.err;
            EXPECT_EQ(inspect(name, "{{.Id}} {{.State.Running}} {{.State.StartedAt}}"),
                      old_id + " true " + started);
            EXPECT_FALSE(docker_cmd({"inspect", name + "__recovery_old"}).success());
            EXPECT_FALSE(fs::exists(fs::current_path() / "relx"));
            docker_cmd({"rm", "-f", name});
        }
    }
}

}  // namespace
}  // namespace kl::test
