// The operations commands through the built binary, on a private engine that
// also holds another tenant's objects (support/another_tenant.hpp). The
// instance's container is named by its uid, hex digits that begin the id of
// one of the tenant's containers: Docker reads a name it does not know as an
// id prefix. Each command runs first with the instance's container present,
// then with it gone; either way it answers for the instance alone ("missing"
// when it is gone) and every tenant object inspects as it did before. The
// same table runs on the Engine API and on the docker command line.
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
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;

enum class Home { v3, legacy };

struct Row {
    const char* label;
    Home home;
    std::vector<std::string> args;  // "{uid}" and "{m}" stand for the instance's uid and manifest id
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

    kl::ProcessResult kestrolane(Home home, const std::vector<std::string>& args) {
        auto env = backend_env;
        const fs::path root = t / (home == Home::v3 ? "v3" : "legacy");
        env["KESTROLANE_HOME"] = (root / "home").string();
        env["KESTROLANE_SECRETS_ROOT"] = (root / "secrets").string();
        env["KESTROLANE_ADOPTED_ROOT"] = (root / "adopted").string();
        env["KESTROLANE_DATA_ROOT"] = (root / "data").string();
        env["KESTROLANE_CACHE_ROOT"] = (root / "cache").string();
        return run_kestrolane(args, env);
    }

    // The instance: a deploy record whose template snapshot declares nothing
    // but the platform commands, and an older-family manifest of the same
    // container.
    void save_instance(const std::string& uid, const std::string& manifest_id) {
        const std::string text =
            "spec: '3'\n"
            "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
            "image: kl-test/busybox:1\n";
        auto record = kl::manifest::DeployRecord::create(uid, "web");
        record.template_ref = kl::manifest::TemplateRef{"sha256:" + kl::sha256_hex(text), "local", "verified"};
        kl::manifest::DeployRecordStore(t / "v3/home").save(record);
        write_text(t / "v3/home/manifests" / uid / "template.yaml", text);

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

    // The instance's own container, under the uid as its name.
    void start_instance_container(const std::string& uid) {
        litter.also_container(uid);
        auto r = docker_cmd({"run", "-d", "--stop-timeout", "1", "--name", uid, "--label", "qvr.labels/uid=" + uid,
                             test_image(), "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 1; done"});
        ASSERT_TRUE(r.success()) << r.err;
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
            const auto r = kestrolane(row.home, args);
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
};

TEST_P(TenantIsolation, OperationsCommandsAnswerForTheInstanceAloneWithItsContainerPresentThenGone) {
    AnotherTenant tenant;
    const std::string manifest_id = "m-" + tenant.uid();
    save_instance(tenant.uid(), manifest_id);
    start_instance_container(tenant.uid());
    run_table(tenant, manifest_id, true);

    ASSERT_TRUE(docker_cmd({"rm", "-f", tenant.uid()}).success());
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
