// The operations commands through the built binary, on a private engine that
// also holds another tenant's objects (support/another_tenant.hpp). The
// instance's container is named by its uid, hex digits that begin the id of
// one of the tenant's containers: Docker reads a name it does not know as an
// id prefix. Each command runs first with the instance's container present,
// then with it gone; either way it answers for the instance alone ("missing"
// when it is gone) and every tenant object inspects as it did before. The
// same table runs on the Engine API and on the docker command line; the
// daemon's rows are frames its server sends, answered by the daemon of
// that back-end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "core/digest.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"
#include "support/another_tenant.hpp"
#include "support/background_run.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;

// Where a row runs: the home of the deploy record (v3), of the older
// family's manifest (legacy), a home whose record says the deploy failed
// (what gc collects), a home of its own for the purge, the home of `run`'s
// client configuration and local templates (actions), or the daemon (the
// row's one argument is the frame its server sends). The records of the
// failed and purge homes are written afresh before each run.
enum class Home { v3, legacy, failed, purge, actions, daemon };

struct Row {
    const char* label;
    Home home;
    std::vector<std::string> args;  // "{uid}" and "{m}" stand for the instance's uid and manifest id
    // The daemon's rows: 0 for "action_completed", 1 for "action_failed".
    int present_exit;
    std::string present_has;  // in the output (JSON compacted), "" for nothing
    int gone_exit;
    std::string gone_has;
    std::string never_has = "";  // in neither phase's output
};

// The operator commands run on the instance of a deploy record; the others
// on the older family's manifest, whose container has the same name.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"commands run stop", Home::v3, {"commands", "run", "--instance", "{uid}", "stop", "--confirm", "-o", "json"},
         0, R"("sucesso":true)", 1, "No such container: {uid}"},
        {"commands run start", Home::v3, {"commands", "run", "--instance", "{uid}", "start"}, 0, "✓ start\n", 1,
         "No such container: {uid}"},
        {"commands run restart", Home::v3, {"commands", "run", "--instance", "{uid}", "restart", "-o", "json"}, 0,
         R"("sucesso":true)", 1, "No such container: {uid}"},
        {"verify", Home::legacy, {"verify", "{m}", "-o", "json"}, 0,
         R"("name":"Status","category":"Container","status":"pass","expected":"running","actual":"running")", 0,
         R"("name":"Status","category":"Container","status":"fail","expected":"running","actual":"not found")"},
        {"verify --fix", Home::legacy, {"verify", "{m}", "--fix"}, 0, "Container '{uid}' compliance check", 0,
         "Container does not exist.", "Running: docker"},
        {"verify --all", Home::legacy, {"verify", "--all", "-o", "json"}, 0,
         R"("name":"{uid}: Status","category":"Container","status":"pass","expected":"running","actual":"running")", 0,
         R"("name":"{uid}: Status","category":"Container","status":"fail","expected":"running","actual":"not found")"},
        {"status", Home::legacy, {"status", "-o", "json"}, 0, R"("status":"running")", 0, R"("status":"missing")"},
        {"snapshot", Home::legacy, {"snapshot", "-o", "json"}, 0, R"("status":"running")", 0, R"("status":"missing")"},
        {"recovery snapshot", Home::legacy, {"recovery", "snapshot", "{m}", "-o", "json"}, 0,
         R"("gravados":[{"healthcheck":false,"instance":"{m}","redes":["bridge"]}])", 0,
         R"({"instance":"{m}","motivo":"container não existe"})"},
        {"upgrade", Home::legacy, {"upgrade", "{m}"}, 1, "Current deployment:", 1, "Container '{uid}' not found!"},
        {"update", Home::legacy, {"update", "{m}"}, 1, "Current configuration:", 1,
         "Container '{uid}' not found but manifest exists!"},
        {"env set", Home::v3, {"env", "set", "{uid}", "ROW_KEY", "v1"}, 0, "ok: `ROW_KEY` gravado para `{uid}`", 0,
         "ok: `ROW_KEY` gravado para `{uid}`"},
        {"env unset", Home::v3, {"env", "unset", "{uid}", "ROW_KEY"}, 0, "ok: `ROW_KEY` removido de `{uid}`", 0,
         "ok: `ROW_KEY` removido de `{uid}`"},
        {"run backup_volume", Home::actions, {"run", "copy-tenant", "--target", "{uid}", "--source", "local"}, 1,
         "backup_volume: container '{uid}' does not mount volume '{uid}-data'", 1,
         "Container '{uid}' not found. Provide a container name or species (kl_type label)."},
        {"daemon backup_volume", Home::daemon,
         {R"({"type":"action_request","execution_id":"t-backup","container_name":"{uid}","action":)"
          R"({"slug":"copy","type":"docker_op","operation":"backup_volume","volume":"{uid}-data"}})"},
         1, "backup_volume: container '{uid}' does not mount volume '{uid}-data'", 1, "container '{uid}' not found"},
        {"daemon scale-down", Home::daemon,
         {R"({"type":"scale_request","execution_id":"t-down","parent_uid":"{uid}","component":"app",)"
          R"("from_replicas":2,"to_replicas":1})"},
         1, "Scale failed: could not remove {uid}_app_1 (not replica 1 of `app` of instance `{uid}`)", 1,
         "Scale failed: could not remove {uid}_app_1 (not replica 1 of `app` of instance `{uid}`)"},
        {"daemon scale-up", Home::daemon,
         {R"({"type":"scale_request","execution_id":"t-up","parent_uid":"{uid}","component":"app",)"
          R"("from_replicas":1,"to_replicas":4294967295})"},
         1, "Scale failed: to_replicas 4294967295 is above the maximum of 100 replicas", 1,
         "Scale failed: to_replicas 4294967295 is above the maximum of 100 replicas"},
        // The removals come last: with the instance's container present the
        // purge removes it too.
        {"gc --include-volumes", Home::failed,
         {"gc", "--instance-uid", "{uid}", "--apply", "--include-volumes", "-o", "json"}, 0,
         R"("kind":"dangling_volume","id":"{uid}-data","action":"keep","reason":"not owned")", 0,
         R"("kind":"dangling_volume","id":"{uid}-data","action":"keep","reason":"not owned")", "{uid}_data"},
        {"undeploy --purge-data", Home::purge,
         {"undeploy", "--instance-uid", "{uid}", "--apply", "--purge-data", "--yes", "--force", "-o", "json"}, 0,
         R"x("skipped":["volume {uid}-data (kept: not owned)"])x", 0,
         R"x("skipped":["volume {uid}-data (kept: not owned)"])x", "{uid}_data"},
    };
    return table;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// What a command printed, with its JSON document (the whole output, else
// its last line) compacted after it so that a row can name a member.
std::string answer_text(const kl::ProcessResult& r) {
    std::string text = r.out + "\n" + r.err;
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    if (doc.is_discarded()) {
        std::string last = r.out;
        while (!last.empty() && last.back() == '\n') last.pop_back();
        doc = nlohmann::ordered_json::parse(last.substr(last.rfind('\n') + 1), nullptr, false);
    }
    if (!doc.is_discarded()) text += "\n" + doc.dump();
    return text;
}

class TenantIsolation : public ::testing::TestWithParam<kl::docker::Backend> {
protected:
    void SetUp() override {
        docker_host();
        if (GetParam() == kl::docker::Backend::command_line) {
            backend_env["KESTROLANE_DOCKER_BIN"] = engine_docker(t / "bin").string();
            backend_env["DOCKER_HOST"] = "unix://" + (t / "no-engine.sock").string();
        }
    }

    static const char* home_dir(Home home) {
        switch (home) {
            case Home::v3: return "v3";
            case Home::legacy: return "legacy";
            case Home::failed: return "failed";
            case Home::purge: return "purge";
            case Home::actions: return "actions";
            case Home::daemon: return "daemon";
        }
        return "";
    }

    kl::ProcessResult kestrolane(Home home, const std::vector<std::string>& args) {
        auto env = backend_env;
        const fs::path root = t / home_dir(home);
        env["KESTROLANE_HOME"] = (root / "home").string();
        env["KESTROLANE_SECRETS_ROOT"] = (root / "secrets").string();
        env["KESTROLANE_ADOPTED_ROOT"] = (root / "adopted").string();
        env["KESTROLANE_DATA_ROOT"] = (root / "data").string();
        env["KESTROLANE_CACHE_ROOT"] = (root / "cache").string();
        return run_kestrolane(args, env);
    }

    // The deploy record of the instance in `home`, whose template snapshot
    // declares nothing but the platform commands.
    void save_record(Home home, const std::string& uid) {
        const std::string text =
            "spec: '3'\n"
            "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
            "image: kl-test/busybox:1\n";
        auto record = kl::manifest::DeployRecord::create(uid, "web");
        if (home == Home::failed) record.state = kl::manifest::DeployState::FAILED;
        record.template_ref = kl::manifest::TemplateRef{"sha256:" + kl::sha256_hex(text), "local", "verified"};
        const fs::path at = t / home_dir(home) / "home";
        kl::manifest::DeployRecordStore(at).save(record);
        write_text(at / "manifests" / uid / "template.yaml", text);
    }

    // The instance: its deploy record, an older-family manifest of the same
    // container, and `run`'s client configuration with a local template
    // (the species `run` falls back to is the target's name) whose action
    // copies the tenant's volume.
    void save_instance(const std::string& uid, const std::string& manifest_id) {
        save_record(Home::v3, uid);
        const fs::path actions = t / "actions/home";
        write_text(actions / "config.yaml", "api_url: http://127.0.0.1:1\napi_key: k-row\ntemplates_dir: " +
                                                (actions / "tpl").string() + "\n");
        write_text(actions / "tpl" / (uid + ".yml"),
                   "template: {id: tpl_row, version: '1'}\n"
                   "taxonomy: {kingdom: app, family: web, species: " + uid + ", specimen: x}\n"
                   "defaults: {image: busybox}\n"
                   "actions:\n"
                   "  - {slug: copy-tenant, type: docker_op, operation: backup_volume, volume: " + uid + "-data}\n");

        kl::manifest::LocalManifest m;
        m.instance = {manifest_id, "web", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"};
        m.template_ = {"tpl_web", "1.0"};
        m.connection.network = "bridge";
        m.container.name = uid;
        m.container.image = test_image();
        m.state.status = "running";
        fs::create_directories(t / "legacy/home/manifests" / manifest_id);
        kl::manifest::write_manifest(t / "legacy/home", manifest_id, m);
    }

    // The instance's own container, under the uid as its name; its full id
    // is kept: once the name is gone, Docker would read it as a prefix of the
    // tenant's id twin.
    void start_instance_container(const std::string& uid) {
        auto r = docker_cmd({"run", "-d", "--stop-timeout", "1", "--name", uid, "--label", "qvr.labels/uid=" + uid,
                             test_image(), "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
        ASSERT_TRUE(r.success()) << r.err;
        instance_id = r.out.substr(0, r.out.find('\n'));
        litter.also_container(instance_id);
    }

    // The daemon of this back-end, started at its first row and connected to
    // a server of the test's own.
    kl::ProcessResult daemon_request(const std::string& frame) {
        if (!daemon) {
            server = std::make_unique<VornServer>();
            server->on_ws_text([](const std::string& text) {
                if (text.find(R"("type":"auth")") == std::string::npos) return std::vector<std::string>{};
                return std::vector<std::string>{R"({"type":"auth_ok"})"};
            });
            const fs::path home = t / "daemon/home";
            write_text(home / "config.yaml", "api_url: " + server->base_url() + "\napi_key: k-daemon\n");
            auto env = backend_env;
            env["KESTROLANE_HOME"] = home.string();
            env["KESTROLANE_ADOPTED_ROOT"] = (t / "daemon/adopted").string();
            daemon = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon"}, env);
            EXPECT_TRUE(daemon->wait_for("WS Authenticated successfully.", std::chrono::seconds(30)))
                << daemon->out() << daemon->err();
        }
        const std::size_t before = server->ws_texts().size();
        server->ws_send_text(frame);
        kl::ProcessResult r;
        if (!wait_until([&] { return server->ws_texts().size() >= before + 2; }, std::chrono::seconds(120))) {
            r.err = "no answer from the daemon\n" + daemon->out() + daemon->err();
            return r;
        }
        // The answer after "action_started".
        r.out = server->ws_texts().at(before + 1);
        const auto answer = nlohmann::json::parse(r.out, nullptr, false);
        r.exit_code = answer.is_object() && answer.value("type", "") == "action_completed" ? 0 : 1;
        return r;
    }

    void run_table(const AnotherTenant& tenant, const std::string& manifest_id, bool present) {
        const auto before = tenant.snapshot();
        for (const Row& row : rows()) {
            SCOPED_TRACE(std::string(row.label) + (present ? " (present)" : " (gone)"));
            std::vector<std::string> args;
            for (const auto& a : row.args) args.push_back(replaced(replaced(a, "{uid}", tenant.uid()), "{m}", manifest_id));
            const auto expect = [&](const std::string& s) {
                return replaced(replaced(s, "{uid}", tenant.uid()), "{m}", manifest_id);
            };
            // The removals may take their record: each run starts from one.
            if (row.home == Home::failed || row.home == Home::purge) save_record(row.home, tenant.uid());
            const auto r = row.home == Home::daemon ? daemon_request(args.at(0)) : kestrolane(row.home, args);
            const std::string answer = answer_text(r);
            EXPECT_EQ(r.exit_code, present ? row.present_exit : row.gone_exit) << answer;
            const std::string has = expect(present ? row.present_has : row.gone_has);
            EXPECT_NE(answer.find(has), std::string::npos) << has << "\n" << answer;
            if (!row.never_has.empty()) {
                EXPECT_EQ(answer.find(expect(row.never_has)), std::string::npos) << answer;
            }
            EXPECT_EQ(snapshot_changes(before, tenant.snapshot()), "");
        }
    }

    TempDir t;
    EngineLitter litter;
    std::map<std::string, std::string> backend_env;
    std::string instance_id;
    std::unique_ptr<VornServer> server;
    std::unique_ptr<BackgroundRun> daemon;
};

TEST_P(TenantIsolation, OperationsCommandsAnswerForTheInstanceAloneWithItsContainerPresentThenGone) {
    AnotherTenant tenant;
    const std::string manifest_id = "m-" + tenant.uid();
    save_instance(tenant.uid(), manifest_id);
    start_instance_container(tenant.uid());
    run_table(tenant, manifest_id, true);

    // By its full id: the purge of the first round has removed it already.
    ASSERT_TRUE(docker_cmd({"rm", "-f", instance_id}).success());
    const std::string manifest_before = read_text(t / "legacy/home/manifests" / manifest_id / "manifest.yaml");
    run_table(tenant, manifest_id, false);
    // Nothing of the tenant's found its way into the instance's manifest.
    EXPECT_EQ(read_text(t / "legacy/home/manifests" / manifest_id / "manifest.yaml"), manifest_before);
}

// gc lists full ids and removes by them: a tenant container named like a
// candidate's short id stays, and the report says removed only of the
// candidate that went.
TEST_P(TenantIsolation, GcRemovesItsCandidateByFullIdNeverAContainerNamedLikeItsShortId) {
    AnotherTenant tenant;
    const std::string uid = litter.instance("gc-short");
    const std::string orphan = litter.container("gc-orphan");
    auto made = docker_cmd({"run", "--name", orphan, "--label", "qvr.labels/uid=" + uid, "--label",
                            "qvr.labels/spec=v3", test_image(), "true"});
    ASSERT_TRUE(made.success()) << made.err;
    std::string id = docker_inspect(orphan, "{{.Id}}");
    tenant.add_container("short_id_twin", id.substr(0, 12));
    fs::create_directories(t / "v3/home/manifests");
    const auto before = tenant.snapshot();

    auto r = kestrolane(Home::v3, {"gc", "--instance-uid", uid, "--apply", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto report = nlohmann::json::parse(r.out);
    ASSERT_EQ(report["candidates"].size(), 1u) << r.out;
    EXPECT_EQ(report["candidates"][0]["id"], orphan);
    EXPECT_EQ(report["candidates"][0]["removed"], true);
    EXPECT_FALSE(docker_cmd({"inspect", id}).success());
    EXPECT_EQ(snapshot_changes(before, tenant.snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(BothBackends, TenantIsolation,
                         ::testing::Values(kl::docker::Backend::engine_api, kl::docker::Backend::command_line),
                         [](const auto& info) {
                             return info.param == kl::docker::Backend::engine_api ? std::string("EngineApi")
                                                                                  : std::string("CommandLine");
                         });

}  // namespace
}  // namespace kl::test
