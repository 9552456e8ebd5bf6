// `replace` on the private engine: a customer's busybox container swapped
// for a deployment of a template by this program's own deploy (the child),
// retained, given back, or let go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "core/waits.hpp"
#include "docker/runtime.hpp"
#include "support/another_tenant.hpp"
#include "support/background_run.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/json_output.hpp"
#include "support/kill_moments.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string idle_template(const std::string& network, const std::string& extra = "") {
    return "spec: '3'\nidentity: {slug: web, name: Web, archetype: worker, app_version: '1', family: tools, links: "
           "{repo: 'https://github.com/me/web'}}\n" + kl::test::idle_worker_template_body(network) + extra;
}

struct Inspected {
    std::string id;
    std::string policy;
    bool running = false;
};

std::optional<Inspected> inspect(const std::string& name) {
    auto r = kl::test::docker_cmd(
        {"inspect", "--format", "{{.Id}}|{{.HostConfig.RestartPolicy.Name}}:{{.HostConfig.RestartPolicy.MaximumRetryCount}}|{{.State.Running}}", name});
    if (!r.success()) return std::nullopt;
    std::string out = r.out.substr(0, r.out.find('\n'));
    const auto a = out.find('|'), b = out.rfind('|');
    return Inspected{out.substr(0, a), out.substr(a + 1, b - a - 1), out.substr(b + 1) == "true"};
}

// The docker program on the search path, by its full path; empty when none.
std::string docker_on_path() {
    for (const std::string& dir : kl::split_fields(std::getenv("PATH"), ':'))
        if (::access((fs::path(dir) / "docker").c_str(), X_OK) == 0) return (fs::path(dir) / "docker").string();
    return "";
}

// A docker program in `bin` that runs `steps` (shell lines that may refuse a
// call) before the real one, `real`, against the test engine.
void write_docker_wrapper(const fs::path& bin, const std::string& real, const std::string& steps) {
    kl::test::write_text(bin / "docker", "#!/bin/sh\nreal='" + real + "'\nexport DOCKER_HOST='" +
                                             kl::test::docker_host() + "'\n" + steps + "exec \"$real\" \"$@\"\n");
    fs::permissions(bin / "docker", fs::perms::owner_all);
}

class ReplaceEngine : public testing::Test {
protected:
    void SetUp() override {
        kl::test::docker_host();
        // Every container a test runs sits on this network of its own, not
        // on the engine's default bridge: a rename there while another
        // test's container on it stopped once left the engine waiting on
        // its own locks, and every request of the run behind them.
        network_ = litter_.network("replace-net");
        kl::test::write_text(templates_ / "web.yaml", idle_template(network_));
        kl::test::write_text(templates_ / "broken.yaml",
                             idle_template(network_, "config:\n  required:\n    domain: {type: hostname, help: x}\n"));
        kl::test::write_text(templates_ / "checked.yaml",
                             idle_template(network_, "healthcheck: {mode: docker, interval: 30s, timeout: 5s, "
                                                     "retries: 4, start_period: 1m}\n"));
    }

    std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> e = {{"KESTROLANE_HOME", home_.string()},
                                                {"KESTROLANE_DATA_ROOT", (dir_ / "data").string()},
                                                {"KESTROLANE_ADOPTED_ROOT", (dir_ / "adopted").string()},
                                                {"KESTROLANE_SECRETS_ROOT", (dir_ / "secrets").string()},
                                                {"KESTROLANE_STATE_ROOT", (dir_ / "state").string()},
                                                {"KESTROLANE_CACHE_ROOT", (dir_ / "cache").string()}};
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }

    // The customer's container: named as the instance the deploy creates,
    // restarting unless stopped, with two named volumes and a bind mount.
    std::string customer(const std::string& stem, const std::string& policy = "unless-stopped") {
        const std::string uid = litter_.instance(stem);
        run_customer(uid, policy);
        return uid;
    }

    // A customer's container `name` as above.
    void run_customer(const std::string& name, const std::string& policy) {
        litter_.also_container(name);
        litter_.also_container(name + "__qvr_antes");
        vol_a_ = litter_.volume("replace-a");
        vol_b_ = litter_.volume("replace-b");
        fs::create_directories(dir_ / "bind");
        auto r = kl::test::docker_cmd({"run", "-d", "--name", name, "--network", network_, "--restart", policy, "-v",
                                       vol_a_ + ":/a", "-v", vol_b_ + ":/b", "-v", (dir_ / "bind").string() + ":/c",
                                       kl::test::test_image(), "sh", "-c", "trap 'exit 0' TERM; sleep 3600 & wait"});
        EXPECT_TRUE(r.success()) << r.err;
    }

    kl::ProcessResult replace(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
        args.insert(args.begin(), {"-o", "json", "replace"});
        return kl::test::run_kestrolane(args, env(extra));
    }

    kl::ProcessResult cut(const std::string& uid, const std::string& id, const std::string& species,
                          const std::string& janela, const std::map<std::string, std::string>& extra = {}) {
        return cut_of(uid, uid, id, species, janela, extra);
    }

    // A cut of the customer's container `antigo` for the instance `uid`.
    kl::ProcessResult cut_of(const std::string& uid, const std::string& antigo, const std::string& id,
                             const std::string& species, const std::string& janela,
                             const std::map<std::string, std::string>& extra = {}) {
        return replace({"cut", "--species", species, "--instance-uid", uid, "--antigo", antigo, "--antigo-id", id,
                        "--janela", janela, "--volume", "parar_e_adotar", "--templates-dir", templates_.string(),
                        "--apply"},
                       extra);
    }

    fs::path retido_path(const std::string& uid) const { return home_ / "manifests" / uid / "retido.json"; }

    std::vector<std::string> cut_args(const std::string& uid, const std::string& id) const {
        return {"-o", "json", "replace", "cut", "--species", "web",
                "--instance-uid", uid, "--antigo", uid, "--antigo-id", id, "--janela", "120", "--volume",
                "parar_e_adotar", "--templates-dir", templates_.string(), "--apply"};
    }

    // After a cut was killed: nothing sits under the retained name without
    // its record, and when a record is there `replace revert` puts the old
    // container back. Whether there was a record.
    bool revert_after_kill(const std::string& uid, const std::string& id, const std::string& policy) {
        // The deploy child a killed cut started goes on until it ends.
        EXPECT_TRUE(kl::test::wait_for_processes_with_env("KESTROLANE_HOME", home_.string()));
        const bool recorded = fs::exists(retido_path(uid));
        if (inspect(uid + "__qvr_antes")) {
            EXPECT_TRUE(recorded) << "retained without a record";
        }
        if (recorded) {
            auto r = replace({"revert", "--instance-uid", uid, "--apply"});
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_EQ(kl::test::last_json_document(r.out)["data"]["desfecho"], "revertido") << r.out;
        }
        expect_given_back(uid, id, policy);
        return recorded;
    }

    // The old container is back: its name, running, its policy; no record.
    void expect_given_back(const std::string& uid, const std::string& id, const std::string& policy) {
        auto back = inspect(uid);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id, id);
        EXPECT_TRUE(back->running);
        EXPECT_EQ(back->policy, policy);
        EXPECT_FALSE(inspect(uid + "__qvr_antes"));
        EXPECT_FALSE(fs::exists(retido_path(uid)));
    }

    kl::test::EngineLitter litter_;
    kl::test::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    fs::path home_ = dir_ / "home";
    fs::path templates_ = dir_ / "templates";
    std::string network_, vol_a_, vol_b_;
};

TEST_F(ReplaceEngine, PlanFigures) {
    const std::string uid = customer("replace-plan");
    auto plain = replace({"plan", "--species", "web", "--antigo", uid, "--templates-dir", templates_.string()});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const auto doc = kl::test::last_json_document(plain.out);
    EXPECT_EQ(doc["command"], "replace plan");
    EXPECT_EQ(doc["data"]["janela"].dump(),
              R"({"pull_s":0,"stop_s":10,"start_period_s":0,"health_budget_s":45,"total_s":55})");
    EXPECT_EQ(doc["data"]["imagem"], kl::test::test_image());
    EXPECT_EQ(doc["data"]["imagem_local"], true);
    EXPECT_EQ(doc["data"]["antigo"]["nome"], uid);
    EXPECT_EQ(doc["data"]["antigo"]["restart_policy"], "unless-stopped");
    EXPECT_EQ(doc["data"]["antigo"]["running"], true);
    ASSERT_EQ(doc["data"]["avisos"].size(), 1u);
    EXPECT_THAT(doc["data"]["avisos"][0].get<std::string>(), testing::HasSubstr("não declara healthcheck"));

    auto checked = replace({"plan", "--species", "checked", "--antigo", uid, "--templates-dir", templates_.string()});
    ASSERT_EQ(checked.exit_code, 0) << checked.err;
    const auto c = kl::test::last_json_document(checked.out);
    EXPECT_EQ(c["data"]["janela"].dump(),
              R"({"pull_s":0,"stop_s":10,"start_period_s":60,"health_budget_s":140,"total_s":210})");
    EXPECT_FALSE(c["data"].contains("avisos"));

    auto missing = replace({"plan", "--species", "web", "--antigo", uid + "-none", "--templates-dir", templates_.string()});
    EXPECT_EQ(missing.exit_code, 1);
    const auto m = kl::test::last_json_document(missing.out);
    EXPECT_EQ(m["error"]["code"], "E7001");
    EXPECT_EQ(m["error"]["details"]["codigo"], "container_nao_encontrado");
}

// The command has no human text of its own: in the human format it prints
// what the envelope printer prints there, its warning on stderr and nothing
// on stdout; a coded failure still ends with exit status 1 and says why. On
// both back-ends.
TEST_F(ReplaceEngine, TheHumanFormatShowsOnlyThePrintersWarning) {
    const std::string uid = customer("replace-human");
    const std::string warning = "Warning: print_result called with Human format. Use command-specific formatting.\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    const std::vector<Case> cases{
        {"plan", {"plan", "--species", "web", "--antigo", uid, "--templates-dir", templates_.string()}, 0, warning},
        {"plan of a container that is not there",
         {"plan", "--species", "web", "--antigo", uid + "-none", "--templates-dir", templates_.string()}, 1,
         warning + "Error: `" + uid + "-none` não existe neste host\n"},
        {"revert without a retention", {"revert", "--instance-uid", uid}, 1,
         warning + "Error: nenhuma retenção registrada para `" + uid + "`\n"},
    };
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "replace");
            const auto r = kl::test::run_kestrolane(args, env(extra));
            EXPECT_EQ(r.exit_code, c.exit_code);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        }
    }
    // Nothing was changed.
    EXPECT_TRUE(inspect(uid)->running);
    EXPECT_FALSE(inspect(uid + "__qvr_antes"));
}

TEST_F(ReplaceEngine, CutChecksBeforeTouchingAnything) {
    const std::string uid = customer("replace-check");
    const std::string id = inspect(uid)->id;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string desfecho_or_code;
    };
    const std::vector<Case> cases = {
        {{"--antigo-id", id, "--volume", "parar_e_adotar"}, 0, "plano"},
        {{"--antigo-id", id, "--volume", "parar_e_adotar "}, 1, "volume_modo_invalido"},
        {{"--antigo-id", id, "--volume", "PARAR_E_ADOTAR"}, 1, "volume_modo_invalido"},
        {{"--antigo-id", id.substr(0, 12), "--volume", "sem_volume"}, 1, "container_mudou"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"cut", "--species", "web", "--instance-uid", uid, "--antigo", uid,
                                         "--janela", "30", "--templates-dir", templates_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = replace(args);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        const auto doc = kl::test::last_json_document(r.out);
        if (c.status == 0) {
            EXPECT_EQ(doc["data"].dump(), R"({"desfecho":"plano"})");
        } else {
            EXPECT_EQ(doc["error"]["details"]["codigo"], c.desfecho_or_code);
        }
    }
    auto changed = replace({"cut", "--species", "web", "--instance-uid", uid, "--antigo", uid, "--antigo-id", "abc",
                            "--janela", "30", "--volume", "sem_volume"});
    EXPECT_EQ(kl::test::last_json_document(changed.out)["error"]["details"].dump(),
              R"({"codigo":"container_mudou","encontrado":")" + id + R"(","esperado":"abc"})");
    auto bad_uid = replace({"cut", "--species", "web", "--instance-uid", "../x", "--antigo", uid, "--antigo-id", id,
                            "--janela", "30", "--volume", "sem_volume", "--apply"});
    EXPECT_EQ(bad_uid.exit_code, 1);
    EXPECT_THAT(bad_uid.err, testing::HasSubstr("uid inválido: uid não pode começar com '.'"));
    expect_given_back(uid, id, "unless-stopped:0");
    EXPECT_FALSE(fs::exists(home_ / "x"));
}

TEST_F(ReplaceEngine, CutThatSucceedsThenFinalize) {
    const std::string uid = customer("replace-ok", "on-failure:3");
    const std::string id = inspect(uid)->id;
    auto r = cut(uid, id, "web", "120");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto doc = kl::test::last_json_document(r.out);
    EXPECT_EQ(doc["success"], true);
    EXPECT_EQ(doc["data"]["desfecho"], "ok");
    EXPECT_THAT(doc["data"]["motivo"].get<std::string>(), testing::MatchesRegex("saudavel_em_[0-9]+s"));
    EXPECT_EQ(doc["data"]["retido"]["restart_policy_original"], "on-failure:3");
    // The outcome's `retido` holds the record's five keys in their order;
    // retido.json also keeps whether the container ran, which only the
    // reversal reads.
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc["data"]["retido"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"nome_original", "nome_retido", "id", "restart_policy_original",
                                              "retido_em"}));
    EXPECT_EQ(json::parse(kl::read_file(retido_path(uid)))["running_original"], true);

    auto retained = inspect(uid + "__qvr_antes");
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->id, id);
    EXPECT_FALSE(retained->running);
    EXPECT_EQ(retained->policy, "no:0");
    auto successor = inspect(uid);
    ASSERT_TRUE(successor);
    EXPECT_NE(successor->id, id);
    EXPECT_EQ(kl::test::file_mode(retido_path(uid)), 0600u);

    // Finalize plans without both flags, then removes the retained
    // container only; its named volumes stay.
    auto planned = replace({"finalize", "--instance-uid", uid, "--apply"});
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    const auto p = kl::test::last_json_document(planned.out);
    EXPECT_EQ(p["data"]["desfecho"], "plano");
    // Named volumes only, in whatever order Docker lists them: the bind
    // mount is not one.
    EXPECT_THAT(p["data"]["volumes_preservados"].get<std::vector<std::string>>(),
                testing::UnorderedElementsAre(vol_a_, vol_b_));
    EXPECT_TRUE(inspect(uid + "__qvr_antes"));

    auto done = replace({"finalize", "--instance-uid", uid, "--apply", "--yes"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(kl::test::last_json_document(done.out)["data"]["desfecho"], "ok");
    EXPECT_FALSE(inspect(uid + "__qvr_antes"));
    EXPECT_TRUE(inspect(uid));
    EXPECT_FALSE(fs::exists(retido_path(uid)));
    for (const auto& v : {vol_a_, vol_b_}) EXPECT_TRUE(kl::test::docker_cmd({"volume", "inspect", v}).success()) << v;

    auto again = replace({"finalize", "--instance-uid", uid, "--apply", "--yes"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(kl::test::last_json_document(again.out)["error"]["details"]["codigo"], "sem_retido");
}

// A retention record that names what no cut of this instance would have
// retained (a retained name other than the original's with the suffix, an
// id that is not a full one, or another tenant's container, even one with a
// real retained twin and its real id) is refused by `revert` and
// `finalize`, naming the field, and another tenant's containers stay as
// they were.
TEST_F(ReplaceEngine, AForgedRetentionRecordIsRefusedNamingItsFieldAndTouchesNoTenant) {
    kl::test::AnotherTenant tenant;
    const std::string uid = litter_.instance("replace-forged");
    const auto& stopped = tenant.stopped();
    const auto& running = tenant.running();
    // The tenant's own retention, as a cut of its own leaves it: the
    // original name held again, and a retained copy whose original name is
    // free.
    const auto& retained = tenant.add_container("retained", running.name + "__qvr_antes");
    const auto& lone = tenant.add_container("lone_retained", stopped.name + "-gone__qvr_antes");
    struct Case {
        std::string field;
        std::string nome_original, nome_retido, id;
    };
    const std::vector<Case> cases = {
        {"nome_retido", uid, stopped.name, stopped.id},
        {"nome_retido", running.name, stopped.name, stopped.id},
        {"id", running.name, running.name + "__qvr_antes", running.id.substr(0, 12)},
        {"nome_original", "../" + running.name, "../" + running.name + "__qvr_antes", running.id},
        {"nome_original", running.name, retained.name, retained.id},
        {"nome_original", stopped.name + "-gone", lone.name, lone.id},
        // Never renamed, as a cut killed before its rename leaves it.
        {"nome_original", running.name, running.name + "__qvr_antes", running.id},
    };
    const auto before = tenant.snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + " " + c.nome_retido);
        const std::string record = json{{"nome_original", c.nome_original},
                                        {"nome_retido", c.nome_retido},
                                        {"id", c.id},
                                        {"restart_policy_original", "always"},
                                        {"retido_em", "2026-01-01T00:00:00+00:00"},
                                        {"running_original", true}}
                                       .dump();
        kl::test::write_text(retido_path(uid), record);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"revert", "--instance-uid", uid, "--apply"}, {"finalize", "--instance-uid", uid, "--apply", "--yes"}}) {
            auto r = replace(args);
            EXPECT_EQ(r.exit_code, 1) << args[0];
            const auto error = kl::test::last_json_document(r.out)["error"];
            EXPECT_EQ(error["details"]["codigo"], "retido_invalido") << r.out;
            EXPECT_EQ(error["details"]["campo"], c.field) << r.out;
        }
        EXPECT_EQ(kl::test::snapshot_changes(before, tenant.snapshot()), "");
        EXPECT_EQ(kl::read_file(retido_path(uid)), record);
    }
}

// Finalize after the retained container was removed by hand: nothing holds
// the retained name, so the retention ends with its record, and a later cut
// of the instance is no longer refused by it; `revert` still refuses, as
// there is nothing to give back. A container of another id under the
// retained name is still refused and left alone, the record kept. On both
// back-ends.
TEST_F(ReplaceEngine, FinalizeEndsARetentionWhoseContainerWasRemovedByHand) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        const std::string uid = customer("replace-gone");
        const std::string retained = uid + "__qvr_antes";
        auto r = cut(uid, inspect(uid)->id, "web", "120", extra);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string record = kl::read_file(retido_path(uid));
        ASSERT_TRUE(kl::test::docker_cmd({"rm", "-f", retained}).success());

        auto reverted = replace({"revert", "--instance-uid", uid, "--apply"}, extra);
        EXPECT_EQ(reverted.exit_code, 1);
        EXPECT_EQ(kl::test::last_json_document(reverted.out)["error"]["message"],
                  "`" + retained + "` não está mais no host");

        // A stranger under the retained name is not the recorded container.
        auto stranger_run = kl::test::docker_cmd({"run", "-d", "--name", retained, "--network", network_,
                                                      kl::test::test_image(), "sleep", "600"});
        ASSERT_TRUE(stranger_run.success()) << stranger_run.err;
        const std::string stranger = kl::trimmed_output(stranger_run.out);
        auto refused = replace({"finalize", "--instance-uid", uid, "--apply", "--yes"}, extra);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(kl::test::last_json_document(refused.out)["error"]["details"]["codigo"], "container_mudou")
            << refused.out;
        EXPECT_EQ(inspect(retained)->id, stranger);
        EXPECT_EQ(kl::read_file(retido_path(uid)), record);
        ASSERT_TRUE(kl::test::docker_cmd({"rm", "-f", retained}).success());

        auto done = replace({"finalize", "--instance-uid", uid, "--apply", "--yes"}, extra);
        ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
        const auto d = kl::test::last_json_document(done.out);
        EXPECT_EQ(d["data"]["desfecho"], "ok") << done.out;
        EXPECT_EQ(d["data"]["retido"]["nome_retido"], retained);
        EXPECT_FALSE(fs::exists(retido_path(uid)));
        EXPECT_TRUE(inspect(uid)->running);

        // The record no longer refuses a cut of the instance.
        auto again = cut(uid, inspect(uid)->id, "web", "120", extra);
        EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(kl::test::last_json_document(again.out)["data"]["desfecho"], "ok") << again.out;
    }
}

// A cut whose customer container is not named after the instance (a name
// only `--antigo` can give) leaves a record that `revert` and `finalize`
// take, planned and applied, while a record naming another tenant's
// container in its place is still refused and changes nothing. On both
// back-ends.
TEST_F(ReplaceEngine, ACutOfAContainerOfAnotherNameIsRevertedAndFinalizedFromItsRecord) {
    kl::test::AnotherTenant tenant;
    const auto& twin = tenant.add_container("twin_retained", tenant.running().name + "__qvr_antes");
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        const std::string uid = litter_.instance("replace-other");
        litter_.also_container(uid);
        const std::string name = uid + "-Web.1";
        run_customer(name, "on-failure:2");
        const std::string id = inspect(name)->id;

        auto r = cut_of(uid, name, id, "web", "120", extra);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(inspect(name + "__qvr_antes")->id, id);
        const std::string record = kl::read_file(retido_path(uid));
        EXPECT_EQ(json::parse(record)["nome_original"], name);

        // A forged record in its place: the tenant's retained twin, its real
        // name and id.
        const auto before = tenant.snapshot();
        json forged = json::parse(record);
        forged["nome_original"] = tenant.running().name;
        forged["nome_retido"] = twin.name;
        forged["id"] = twin.id;
        kl::test::write_text(retido_path(uid), forged.dump());
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"revert", "--instance-uid", uid}, {"revert", "--instance-uid", uid, "--apply"},
                 {"finalize", "--instance-uid", uid}, {"finalize", "--instance-uid", uid, "--apply", "--yes"}}) {
            SCOPED_TRACE("forged: " + args[0] + (args.size() > 3 ? " " + args[3] : ""));
            auto refused = replace(args, extra);
            EXPECT_EQ(refused.exit_code, 1);
            const auto error = kl::test::last_json_document(refused.out)["error"];
            EXPECT_EQ(error["details"]["codigo"], "retido_invalido") << refused.out;
            EXPECT_EQ(error["details"]["campo"], "nome_original") << refused.out;
        }
        EXPECT_EQ(kl::test::snapshot_changes(before, tenant.snapshot()), "");
        kl::test::write_text(retido_path(uid), record);

        for (const auto& args : std::vector<std::vector<std::string>>{{"revert", "--instance-uid", uid},
                                                                      {"finalize", "--instance-uid", uid}}) {
            auto planned = replace(args, extra);
            ASSERT_EQ(planned.exit_code, 0) << planned.out << planned.err;
            const auto p = kl::test::last_json_document(planned.out);
            EXPECT_EQ(p["data"]["desfecho"], "plano") << planned.out;
            EXPECT_EQ(p["data"]["retido"]["nome_original"], name);
        }
        auto reverted = replace({"revert", "--instance-uid", uid, "--apply"}, extra);
        ASSERT_EQ(reverted.exit_code, 0) << reverted.out << reverted.err;
        EXPECT_EQ(kl::test::last_json_document(reverted.out)["data"]["desfecho"], "revertido");
        auto back = inspect(name);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id, id);
        EXPECT_TRUE(back->running);
        EXPECT_EQ(back->policy, "on-failure:2");
        EXPECT_FALSE(inspect(name + "__qvr_antes"));
        EXPECT_FALSE(fs::exists(retido_path(uid)));

        // Cut again, then let the old container go.
        r = cut_of(uid, name, id, "web", "120", extra);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        auto finalized = replace({"finalize", "--instance-uid", uid, "--apply", "--yes"}, extra);
        ASSERT_EQ(finalized.exit_code, 0) << finalized.out << finalized.err;
        EXPECT_EQ(kl::test::last_json_document(finalized.out)["data"]["desfecho"], "ok");
        EXPECT_FALSE(inspect(name + "__qvr_antes"));
        EXPECT_FALSE(fs::exists(retido_path(uid)));
        EXPECT_EQ(kl::test::snapshot_changes(before, tenant.snapshot()), "");
    }
}

// A cut of a container of another name killed at its changes: `replace
// revert` takes the record it left and gives the container back.
// The customer's container named as docker itself spells a name, "/" before
// it (docker inspect's `.Name`, taken for the name by every docker command):
// planned and cut as that container, and the record the cut writes taken by
// `revert` and `finalize`. Two slashes name nothing docker knows. On both
// back-ends.
TEST_F(ReplaceEngine, ACutOfAContainerNamedWithDockersSlashIsRevertedAndFinalizedFromItsRecord) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        const std::string uid = litter_.instance("replace-slash");
        litter_.also_container(uid);
        const std::string name = uid + "-Web.1";
        run_customer(name, "on-failure:2");
        const std::string id = inspect(name)->id;

        auto unknown = replace({"plan", "--species", "web", "--antigo", "//" + name, "--templates-dir",
                                templates_.string()},
                               extra);
        EXPECT_EQ(unknown.exit_code, 1);
        EXPECT_EQ(kl::test::last_json_document(unknown.out)["error"]["details"]["codigo"], "container_nao_encontrado")
            << unknown.out;
        auto planned = replace({"plan", "--species", "web", "--antigo", "/" + name, "--templates-dir",
                                templates_.string()},
                               extra);
        ASSERT_EQ(planned.exit_code, 0) << planned.out << planned.err;
        EXPECT_EQ(kl::test::last_json_document(planned.out)["data"]["antigo"]["id"], id) << planned.out;

        auto r = cut_of(uid, "/" + name, id, "web", "120", extra);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(inspect(name + "__qvr_antes")->id, id);
        auto reverted = replace({"revert", "--instance-uid", uid, "--apply"}, extra);
        ASSERT_EQ(reverted.exit_code, 0) << reverted.out << reverted.err;
        EXPECT_EQ(kl::test::last_json_document(reverted.out)["data"]["desfecho"], "revertido") << reverted.out;
        auto back = inspect(name);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id, id);
        EXPECT_TRUE(back->running);
        EXPECT_EQ(back->policy, "on-failure:2");
        EXPECT_FALSE(fs::exists(retido_path(uid)));

        r = cut_of(uid, "/" + name, id, "web", "120", extra);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        auto finalized = replace({"finalize", "--instance-uid", uid, "--apply", "--yes"}, extra);
        ASSERT_EQ(finalized.exit_code, 0) << finalized.out << finalized.err;
        EXPECT_EQ(kl::test::last_json_document(finalized.out)["data"]["desfecho"], "ok") << finalized.out;
        EXPECT_FALSE(inspect(name + "__qvr_antes"));
        EXPECT_FALSE(fs::exists(retido_path(uid)));
    }
}

TEST_F(ReplaceEngine, ACutOfAContainerOfAnotherNameKilledAtEachStepIsRevertedFromItsRecord) {
    const fs::path wrapper = dir_ / "docker-dies";
    for (const char* step : {"update", "rename", "stop"}) {
        SCOPED_TRACE(std::string("after ") + step);
        const std::string uid = litter_.instance("replace-other-killed");
        litter_.also_container(uid);
        const std::string name = uid + "-Web.1";
        run_customer(name, "always");
        const std::string id = inspect(name)->id;
        kl::test::write_text(wrapper, fmt::format("#!/bin/sh\nif [ \"$1\" = {} ]; then\n  docker \"$@\" >/dev/null\n"
                                                  "  kill -9 $PPID; exit 1\nfi\nexec docker \"$@\"\n",
                                                  step));
        fs::permissions(wrapper, fs::perms::owner_all);
        auto killed = cut_of(uid, name, id, "web", "120", {{"KESTROLANE_DOCKER_BIN", wrapper.string()}});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        ASSERT_TRUE(fs::exists(retido_path(uid)));
        auto reverted = replace({"revert", "--instance-uid", uid, "--apply"});
        EXPECT_EQ(reverted.exit_code, 0) << reverted.out << reverted.err;
        EXPECT_EQ(kl::test::last_json_document(reverted.out)["data"]["desfecho"], "revertido") << reverted.out;
        auto back = inspect(name);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->id, id);
        EXPECT_TRUE(back->running);
        EXPECT_EQ(back->policy, "always:0");
        EXPECT_FALSE(fs::exists(retido_path(uid)));
    }
}

// A revert that fails half-way ends with exit status 1 and, in the human
// format, tells its outcome and the manual steps before the error; the
// steps are only those still to be done: the successor it removed and the
// rename it carried out are not handed to the operator again. On both
// back-ends.
TEST_F(ReplaceEngine, AFailedRevertTellsOnlyTheStepsLeft) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        const std::string uid = litter_.instance("replace-revfail");
        litter_.also_container(uid);
        litter_.also_container(uid + "__qvr_antes");
        // The successor a cut deployed, and a retained container that
        // cannot start again.
        auto successor = kl::test::docker_cmd({"run", "-d", "--name", uid, "--network", network_, "--label",
                                               "qvr.labels/uid=" + uid, kl::test::test_image(), "sleep", "300"});
        ASSERT_TRUE(successor.success()) << successor.err;
        auto retained = kl::test::docker_cmd(
            {"create", "--name", uid + "__qvr_antes", "--network", network_, kl::test::test_image(), "/no-such-program"});
        ASSERT_TRUE(retained.success()) << retained.err;
        const std::string successor_id = kl::trimmed_output(successor.out);
        const std::string retained_id = kl::trimmed_output(retained.out);
        kl::test::write_text(retido_path(uid), json{{"nome_original", uid},
                                                    {"nome_retido", uid + "__qvr_antes"},
                                                    {"id", retained_id},
                                                    {"restart_policy_original", "always"},
                                                    {"retido_em", "2026-01-01T00:00:00+00:00"},
                                                    {"running_original", true}}
                                                   .dump());
        const auto r = kl::test::run_kestrolane({"replace", "revert", "--instance-uid", uid, "--apply"}, env(extra));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        const std::string outcome = "desfecho: reversao_falhou\nmotivo: erro_no_passo\nremoveria_sucessor: " +
                                    successor_id + "\npassos_manuais:\n  docker update --restart=always " + uid +
                                    "\n  docker start " + uid + "\nError: docker start falhou: ";
        EXPECT_NE(r.err.find(outcome), std::string::npos) << r.err;
        // The successor is gone, the old container has its name back, and
        // the record stays for the operator.
        EXPECT_FALSE(inspect(successor_id));
        EXPECT_EQ(inspect(uid)->id, retained_id);
        EXPECT_TRUE(fs::exists(retido_path(uid)));
    }
}

TEST_F(ReplaceEngine, CutThatSucceedsThenRevert) {
    const std::string uid = customer("replace-rev");
    const std::string id = inspect(uid)->id;
    auto r = cut(uid, id, "web", "120");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string successor = inspect(uid)->id;

    // A container this cut did not create under the old name is never
    // removed: the successor moved aside, a stranger in its place.
    ASSERT_TRUE(kl::test::docker_cmd({"rename", uid, uid + "-aside"}).success());
    litter_.also_container(uid + "-aside");
    ASSERT_TRUE(kl::test::docker_cmd({"run", "-d", "--name", uid, "--network", network_, kl::test::test_image(), "sleep", "600"}).success());
    const std::string stranger = inspect(uid)->id;
    auto refused = replace({"revert", "--instance-uid", uid, "--apply"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(kl::test::last_json_document(refused.out)["error"]["details"].dump(),
              R"({"codigo":"nome_ocupado_por_estranho","ocupante_id":")" + stranger + R"("})");
    EXPECT_EQ(inspect(uid)->id, stranger);
    EXPECT_TRUE(inspect(uid + "__qvr_antes"));
    ASSERT_TRUE(kl::test::docker_cmd({"rm", "-f", uid}).success());
    ASSERT_TRUE(kl::test::docker_cmd({"rename", uid + "-aside", uid}).success());

    auto planned = replace({"revert", "--instance-uid", uid});
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    const auto p = kl::test::last_json_document(planned.out);
    EXPECT_EQ(p["data"]["desfecho"], "plano");
    EXPECT_EQ(p["data"]["removeria_sucessor"], successor);
    EXPECT_EQ(p["data"]["passos_manuais"][0], "docker rm -f " + successor);
    EXPECT_EQ(inspect(uid)->id, successor);

    auto done = replace({"revert", "--instance-uid", uid, "--apply"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    const auto d = kl::test::last_json_document(done.out);
    EXPECT_EQ(d["data"]["desfecho"], "revertido");
    EXPECT_EQ(d["data"]["motivo"], "pedido_do_operador");
    expect_given_back(uid, id, "unless-stopped:0");

    auto none = replace({"revert", "--instance-uid", uid});
    EXPECT_EQ(kl::test::last_json_document(none.out)["error"]["details"]["codigo"], "sem_retido");
}

TEST_F(ReplaceEngine, FailedOrLateChildIsReverted) {
    struct Case {
        const char* what;
        std::string species;
        std::string janela;
        std::string motivo;
        bool falha;
    };
    // The reversal is the cut's outcome, a success envelope telling what
    // was undone; the replacement did not happen, so the cut ends with exit
    // status 1 after it, on both back-ends. In the human format, whose
    // printer shows no envelope, the failure says why.
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        for (const Case& c : {Case{"the deploy fails", "broken", "120", "health_falhou", true},
                              Case{"the window runs out", "web", "0", "janela_estourada", false}}) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.what);
            const std::string uid = customer("replace-back", "always");
            const std::string id = inspect(uid)->id;
            auto r = cut(uid, id, c.species, c.janela, extra);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            const auto doc = kl::test::last_json_document(r.out);
            EXPECT_EQ(doc["success"], true);
            EXPECT_EQ(doc["data"]["desfecho"], "revertido");
            EXPECT_EQ(doc["data"]["motivo"], c.motivo);
            EXPECT_EQ(doc["data"].contains("falha"), c.falha);
            EXPECT_FALSE(doc["data"].contains("retido"));
            expect_given_back(uid, id, "always:0");
        }
        SCOPED_TRACE(std::string(engine_api ? "Engine API" : "command line") + ": the human format");
        const std::string uid = customer("replace-back", "always");
        const std::string id = inspect(uid)->id;
        auto r = kl::test::run_kestrolane(
            {"replace", "cut", "--species", "web", "--instance-uid", uid, "--antigo", uid, "--antigo-id", id,
             "--janela", "0", "--volume", "parar_e_adotar", "--templates-dir", templates_.string(), "--apply"},
            env(extra));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Warning: print_result called with Human format. Use command-specific formatting.\n"
                         "Error: o novo não ficou saudável em 0s\n");
        expect_given_back(uid, id, "always:0");
    }
}

// A second cut while the first one's retention is kept: the host is asked
// first, and the retained container still there refuses it in the
// retention's own words; a record whose retained container is gone still
// refuses it, in the record's. Nothing changes. On both back-ends.
TEST_F(ReplaceEngine, ASecondCutWhileTheRetentionIsKeptIsRefusedByTheHostFirst) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir bin;
        std::map<std::string, std::string> extra;
        if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        const std::string uid = customer("replace-twice");
        auto first = cut(uid, inspect(uid)->id, "web", "120", extra);
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        const std::string successor = inspect(uid)->id;
        const std::string record = kl::read_file(retido_path(uid));
        struct Case {
            const char* name;
            std::vector<std::string> before;  // docker's arguments, run first
            std::string message;
        };
        const std::vector<Case> cases = {
            {"the retained container on the host", {},
             "retido_ja_existe: `" + uid + "__qvr_antes` já está no host — finalize ou reverta a retenção anterior "
             "antes"},
            {"its record alone, the retained container gone", {"rm", "-f", uid + "__qvr_antes"},
             "retido_ja_existe: `" + uid + "` tem retenção registrada de `" + uid + "__qvr_antes` — finalize ou "
             "reverta a retenção anterior antes"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (!c.before.empty()) {
                ASSERT_TRUE(kl::test::docker_cmd(c.before).success());
            }
            auto again = cut(uid, successor, "web", "120", extra);
            EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
            const auto doc = kl::test::last_json_document(again.out);
            EXPECT_EQ(doc["error"]["details"]["codigo"], "retido_ja_existe") << again.out;
            EXPECT_EQ(doc["error"]["message"], c.message);
            auto holder = inspect(uid);
            ASSERT_TRUE(holder);
            EXPECT_EQ(holder->id, successor);
            EXPECT_TRUE(holder->running);
            EXPECT_EQ(kl::read_file(retido_path(uid)), record);
        }
    }
}

// A retention record that cannot be written ends the cut before anything
// on the host changes, named by the step that failed, the temporary file
// under its unpredictable name where the step names it; nothing is left
// behind. On both back-ends.
TEST_F(ReplaceEngine, ARecordThatCannotBeWrittenIsNamedByTheStepThatFailed) {
    const std::string uid = customer("replace-unwritten");
    const std::string id = inspect(uid)->id;
    // A home so deep that the record's path is the longest the system
    // takes: the temporary file beside it, with a longer name, cannot be
    // opened.
    fs::path deep = dir_ / "deep";
    const std::string tail = "/manifests/" + uid;
    while (deep.string().size() + tail.size() < 4083) {
        const std::size_t left = 4083 - deep.string().size() - tail.size();
        std::size_t n = std::min<std::size_t>(200, left - 1);
        if (left - 1 - n == 1) --n;  // never a last step of one "/" alone
        deep /= std::string(n, 'd');
    }
    ASSERT_EQ((deep / "manifests" / uid).string().size(), 4083u);
    fs::create_directories(deep);
    struct Case {
        const char* name;
        fs::path home;
        std::vector<std::string> limited;  // the program run through these
        std::string starts;                // "@" stands for the record's directory
        std::string ends;
    };
    const std::vector<Case> cases = {
        {"a temporary file the system cannot open", deep, {},
         "Error: abrindo tmp @/.retido.json.tmp-", "\n\nCaused by:\n    File name too long\n"},
        {"a write past the size a file may have", home_,
         {"prlimit", "--fsize=100", "--", "sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh"},
         "Error: escrevendo registro de retenção\n\nCaused by:\n    Failed to write @/.retido.json.tmp-",
         ": File too large\n"},
    };
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.name);
            std::map<std::string, std::string> extra = {{"KESTROLANE_HOME", c.home.string()}};
            if (!engine_api) extra["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
            kl::ProcessSpec spec;
            spec.argv = c.limited;
            spec.argv.push_back(kl::test::kestrolane_binary());
            for (const std::string& a : cut_args(uid, id)) spec.argv.push_back(a);
            spec.env = env(extra);
            spec.env["NO_COLOR"] = "1";
            spec.timeout = std::chrono::seconds(120);
            const kl::ProcessResult r = kl::run_process(spec);
            const std::string err = kl::test::without_test_waits_warning(r.err);
            const fs::path dir = c.home / "manifests" / uid;
            std::string starts = c.starts;
            starts.replace(starts.find('@'), 1, dir.string());
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(err, testing::StartsWith(starts));
            EXPECT_THAT(err, testing::EndsWith(c.ends));
            // The temporary's name: the record's, the process id and a
            // random part.
            EXPECT_THAT(err, testing::ContainsRegex("/\\.retido\\.json\\.tmp-[0-9]+-[0-9a-f]{16}"));
            // Nothing left: no record, no temporary, the container as it was.
            for (const auto& entry : fs::directory_iterator(dir))
                EXPECT_EQ(entry.path().filename().string().find("retido"), std::string::npos) << entry.path();
            auto held = inspect(uid);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->id, id);
            EXPECT_TRUE(held->running);
            EXPECT_EQ(held->policy, "unless-stopped:0");
            EXPECT_FALSE(inspect(uid + "__qvr_antes"));
        }
    }
}

TEST_F(ReplaceEngine, FailingStopUndoesTheRetention) {
    const std::string uid = customer("replace-stop", "unless-stopped");
    const std::string id = inspect(uid)->id;
    const fs::path wrapper = dir_ / "docker-no-stop";
    kl::test::write_text(wrapper, "#!/bin/sh\n[ \"$1\" = stop ] && { echo 'stop refused' >&2; exit 1; }\nexec docker \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    auto r = cut(uid, id, "web", "120", {{"KESTROLANE_DOCKER_BIN", wrapper.string()}});
    EXPECT_EQ(r.exit_code, 1);
    const auto doc = kl::test::last_json_document(r.out);
    EXPECT_EQ(doc["error"]["details"]["codigo"], "retencao_falhou");
    EXPECT_EQ(doc["error"]["message"], "stop falhou; retenção desfeita: docker stop falhou: stop refused");
    expect_given_back(uid, id, "unless-stopped:0");

    // The same with the rename refused: the policy is restored too.
    kl::test::write_text(wrapper, "#!/bin/sh\n[ \"$1\" = rename ] && { echo 'rename refused' >&2; exit 1; }\nexec docker \"$@\"\n");
    r = cut(uid, id, "web", "120", {{"KESTROLANE_DOCKER_BIN", wrapper.string()}});
    EXPECT_EQ(kl::test::last_json_document(r.out)["error"]["message"], "docker rename falhou: rename refused");
    expect_given_back(uid, id, "unless-stopped:0");
}

// A customer container that ignores the stop signal, so that `docker stop`
// lasts its whole stop time-out before Docker kills it: the program waits
// for that time-out plus a margin (shortened here), never a fixed time. A
// stop that outlasts even that wait, or an undo Docker refuses, is never
// reported as undone: the record stays, the message says how the container
// stands and the command that puts it back, and that command does. On both
// back-ends (the steps go through the docker program on either).
TEST_F(ReplaceEngine, ASlowStopIsWaitedForItsOwnTimeOutAndAnUndoThatDidNotHappenIsNotReported) {
    const char* suite = std::getenv(kl::kTestWaitsVariable);
    const std::string waits = std::string(suite ? suite : "") + (suite && *suite ? "," : "") + "stop_margin=5000ms";
    // The docker program the tests use, by its full path: the one in front
    // of it takes its name.
    const std::string real_docker = docker_on_path();
    ASSERT_NE(real_docker, "");
    struct Case {
        const char* name;
        std::string stop_timeout;
        std::string wrapper;  // the docker program's steps, before the real one runs
        bool docker_stops_it;  // Docker goes on with the stop the program gave up waiting for
        std::string message;   // how the failure's message starts, the uid standing for "@"; none for success
    };
    const std::vector<Case> cases = {
        {"a stop that lasts its 6 s time-out, longer than the margin", "6", "", false, ""},
        {"a stop Docker answers only after the wait, stopping it meanwhile", "1",
         "if [ \"$1\" = stop ]; then setsid \"$real\" \"$@\" >/dev/null 2>&1 & sleep 60; exit 0; fi\n", true,
         "stop falhou; retenção não desfeita: o docker stop não respondeu em 6.0 s, e o Docker pode ainda fazê-lo"},
        {"a refused stop whose undo is refused too", "1",
         "if [ \"$1\" = stop ]; then echo 'stop refused' >&2; exit 1; fi\n"
         "if [ \"$1\" = rename ]; then case \"$3\" in *__qvr_antes) ;; *) echo 'rename refused' >&2; exit 1;; "
         "esac; fi\n",
         false, "stop falhou; retenção não desfeita: segue como `@__qvr_antes` (política `always`, rodando)"},
    };
    for (const bool engine_api : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.name);
            const std::string uid = litter_.instance("replace-slow");
            litter_.also_container(uid);
            litter_.also_container(uid + "__qvr_antes");
            auto run = kl::test::docker_cmd({"run", "-d", "--name", uid, "--network", network_, "--restart", "always",
                                             "--stop-timeout", c.stop_timeout, kl::test::test_image(), "sh", "-c",
                                             "trap '' TERM; while :; do sleep 1; done"});
            ASSERT_TRUE(run.success()) << run.err;
            const std::string id = inspect(uid)->id;

            // The docker program: the real one behind the case's steps, as
            // KESTROLANE_DOCKER_BIN on the command line, or as `docker` on
            // the search path beside the Engine API.
            kl::test::TempDir bin;
            write_docker_wrapper(bin.path(), real_docker, c.wrapper);
            std::map<std::string, std::string> extra = {{kl::kTestWaitsVariable, waits}};
            if (engine_api)
                extra["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
            else
                extra["KESTROLANE_DOCKER_BIN"] = (bin / "docker").string();

            // A window of 0 s: once the stop is done, the deploy is given no
            // time and the cut reverts, which keeps the success short.
            const auto started = std::chrono::steady_clock::now();
            auto r = cut(uid, id, "web", c.message.empty() ? "0" : "120", extra);
            const auto took = std::chrono::steady_clock::now() - started;
            const auto doc = kl::test::last_json_document(r.out);
            if (c.message.empty()) {
                // The stop was done (Docker took its time-out, and the
                // program waited for it); then the window ran out.
                EXPECT_EQ(doc["data"]["desfecho"], "revertido") << r.out << r.err;
                EXPECT_EQ(doc["data"]["motivo"], "janela_estourada") << r.out;
                EXPECT_GE(took, std::chrono::seconds(6));
                expect_given_back(uid, id, "always:0");
                ASSERT_TRUE(kl::test::docker_cmd({"rm", "-f", uid}).success());
                continue;
            }
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_EQ(doc["error"]["details"]["codigo"], "retencao_falhou") << r.out;
            std::string expected = c.message;
            for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, uid);
            const std::string message = doc["error"]["message"];
            EXPECT_THAT(message, testing::StartsWith(expected));
            EXPECT_THAT(message, testing::HasSubstr("— para repor: kestrolane replace revert --instance-uid " + uid +
                                                    " --apply"));
            EXPECT_THAT(message, testing::Not(testing::HasSubstr("retenção desfeita")));
            // The wait ended with the container's time-out and its margin,
            // not a fixed minute.
            EXPECT_LT(took, std::chrono::seconds(30));
            ASSERT_TRUE(fs::exists(retido_path(uid)));
            // Docker finishes the stop it was asked for; the command named
            // then gives the container back.
            if (c.docker_stops_it) {
                EXPECT_TRUE(kl::test::wait_until(
                    [&] {
                        auto retained = inspect(uid + "__qvr_antes");
                        return retained && !retained->running;
                    },
                    std::chrono::seconds(30)));
            }
            auto back = replace({"revert", "--instance-uid", uid, "--apply"});
            EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
            EXPECT_EQ(kl::test::last_json_document(back.out)["data"]["desfecho"], "revertido") << back.out;
            expect_given_back(uid, id, "always:0");
            ASSERT_TRUE(kl::test::docker_cmd({"rm", "-f", uid}).success());
        }
    }
}

// A customer's container named otherwise than the instance, whose retention
// could not be undone, at each step where it may stop (a refused rename, a
// refused stop with a refused undo, a stop Docker carried out and then
// refused, a refused stop after which Docker answers no look): the record
// stays, the message ends with the one command that puts it back, and that
// `replace revert` gives the container back from where it stands. On both
// back-ends (the refusals go through the docker program on either).
TEST_F(ReplaceEngine, AnUndoneRetentionOfAnotherNameIsPutBackByReplaceRevert) {
    const std::string real_docker = docker_on_path();
    ASSERT_NE(real_docker, "");
    struct Case {
        const char* name;
        std::string wrapper;  // the docker program's refusals, before the real one runs
    };
    const std::vector<Case> cases = {
        {"a refused rename whose policy's restore is refused too",
         "if [ \"$1\" = rename ]; then echo 'rename refused' >&2; exit 1; fi\n"
         "if [ \"$1\" = update ] && [ \"$2\" != --restart=no ]; then echo 'update refused' >&2; exit 1; fi\n"},
        {"a refused stop whose rename's undo is refused too (its policy is back)",
         "if [ \"$1\" = stop ]; then echo 'stop refused' >&2; exit 1; fi\n"
         "if [ \"$1\" = rename ]; then case \"$3\" in *__qvr_antes) ;; *) echo 'rename refused' >&2; exit 1;; "
         "esac; fi\n"},
        {"a stop Docker carried out and then refused, whose start's undo is refused too",
         "if [ \"$1\" = stop ]; then \"$real\" \"$@\" >/dev/null; echo 'stop refused' >&2; exit 1; fi\n"
         "if [ \"$1\" = start ]; then echo 'start refused' >&2; exit 1; fi\n"},
        {"a refused stop after which Docker answers no look",
         "if [ \"$1\" = stop ]; then touch \"$(dirname \"$0\")/stopped\"; echo 'stop refused' >&2; exit 1; fi\n"
         "if [ \"$1\" = inspect ] && [ -e \"$(dirname \"$0\")/stopped\" ]; then echo 'inspect broke' >&2; "
         "exit 1; fi\n"},
    };
    for (const bool engine_api : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.name);
            const std::string uid = litter_.instance("replace-other");
            const std::string name = uid + "-db";
            litter_.also_container(uid);
            litter_.also_container(name);
            litter_.also_container(name + "__qvr_antes");
            auto run = kl::test::docker_cmd({"run", "-d", "--name", name, "--network", network_, "--restart", "always",
                                             kl::test::test_image(), "sh", "-c",
                                             "trap 'exit 0' TERM; sleep 3600 & wait"});
            ASSERT_TRUE(run.success()) << run.err;
            const std::string id = inspect(name)->id;

            kl::test::TempDir bin;
            write_docker_wrapper(bin.path(), real_docker, c.wrapper);
            std::map<std::string, std::string> extra;
            if (engine_api)
                extra["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
            else
                extra["KESTROLANE_DOCKER_BIN"] = (bin / "docker").string();

            auto r = cut_of(uid, name, id, "web", "120", extra);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            const auto doc = kl::test::last_json_document(r.out);
            EXPECT_EQ(doc["error"]["details"]["codigo"], "retencao_falhou") << r.out;
            const std::string message = doc["error"]["message"];
            EXPECT_THAT(message,
                        testing::EndsWith(" — para repor: kestrolane replace revert --instance-uid " + uid + " --apply"))
                << message;
            EXPECT_TRUE(fs::exists(retido_path(uid)));

            // Run as given, with Docker answering again, it gives the
            // container back.
            kl::test::TempDir plain_bin;
            std::map<std::string, std::string> plain;
            if (!engine_api) plain["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(plain_bin.path()).string();
            auto reverted = replace({"revert", "--instance-uid", uid, "--apply"}, plain);
            EXPECT_EQ(reverted.exit_code, 0) << reverted.out << reverted.err;
            auto back = inspect(name);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->id, id);
            EXPECT_TRUE(back->running);
            EXPECT_EQ(back->policy, "always:0");
            EXPECT_FALSE(inspect(name + "__qvr_antes"));
            EXPECT_FALSE(fs::exists(retido_path(uid)));
        }
    }
}

// A cut killed at each of its changes (the docker program kills it before
// or after running the step): the record is there from before the first
// change, and `replace revert` gives the container back with its policy.
TEST_F(ReplaceEngine, CutKilledAtEachStepIsRevertedFromItsRecord) {
    struct Case {
        const char* step;
        bool after;
    };
    const fs::path wrapper = dir_ / "docker-dies";
    for (const Case& c : {Case{"update", false}, Case{"update", true}, Case{"rename", true}, Case{"stop", true}}) {
        SCOPED_TRACE(std::string(c.after ? "after " : "before ") + c.step);
        const std::string uid = customer("replace-killed", "always");
        const std::string id = inspect(uid)->id;
        kl::test::write_text(wrapper, fmt::format("#!/bin/sh\nif [ \"$1\" = {} ]; then\n{}  kill -9 $PPID; exit 1\nfi\n"
                                                  "exec docker \"$@\"\n",
                                                  c.step, c.after ? "  docker \"$@\" >/dev/null\n" : ""));
        fs::permissions(wrapper, fs::perms::owner_all);
        auto killed = cut(uid, id, "web", "120", {{"KESTROLANE_DOCKER_BIN", wrapper.string()}});
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
        ASSERT_TRUE(fs::exists(retido_path(uid)));
        if (c.after && std::string(c.step) == "update") {
            // The next cut leaves the record alone: it holds the policy that
            // the container no longer shows.
            auto again = cut(uid, id, "web", "120");
            EXPECT_EQ(again.exit_code, 1);
            EXPECT_EQ(kl::test::last_json_document(again.out)["error"]["details"]["codigo"], "retido_ja_existe");
            EXPECT_EQ(inspect(uid)->policy, "no:0");
        }
        EXPECT_TRUE(revert_after_kill(uid, id, "always:0"));
        ASSERT_TRUE(kl::test::docker_cmd({"rm", "-f", uid}).success());
    }
}

// SIGKILL at random moments of a whole cut (its child's deploy included):
// after each, at most one `replace revert` brings the customer's container
// back, and nothing of the instance stays under the retained name.
TEST_F(ReplaceEngine, CutKilledAtRandomMomentsIsBroughtBackByOneRevert) {
    const std::string uid = customer("replace-rounds", "unless-stopped");
    const std::string id = inspect(uid)->id;
    const auto started = std::chrono::steady_clock::now();
    auto whole = cut(uid, id, "web", "120");
    ASSERT_EQ(whole.exit_code, 0) << whole.out << whole.err;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(revert_after_kill(uid, id, "unless-stopped:0"));

    // Kills first at the cut's own moments where killed cuts went wrong
    // before (the retention record, the customer's container retained, the
    // successor beside it), then at moments spread over the whole span.
    const auto moments =
        kl::test::replacement_kill_moments(retido_path(uid), uid, uid + "__qvr_antes", span, 6);
    int recorded = 0;
    for (std::size_t round = 0; round < moments.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ": killed " + moments[round].describe());
        {
            kl::test::BackgroundRun run(cut_args(uid, id), env());
            EXPECT_TRUE(moments[round].await(run.pid()));
        }  // SIGKILL when still running
        if (revert_after_kill(uid, id, "unless-stopped:0")) ++recorded;
        if (HasFailure()) break;
    }
    // Some kills landed while the container was retained.
    EXPECT_GT(recorded, 0);
}

// A cut holds the instance from before its first change to its end: a
// deploy or a revert of the instance started while the customer's container
// is being stopped is refused at once, naming the cut, and changes nothing;
// the cut's own deploy, handed the same lock, then completes it.
TEST_F(ReplaceEngine, ADeployOrRevertBesideACutIsRefusedNamingTheCut) {
    const std::string uid = customer("replace-beside");
    const std::string id = inspect(uid)->id;
    const fs::path hold = dir_ / "hold";
    kl::test::write_text(hold, "");
    const fs::path wrapper = dir_ / "docker-held";
    kl::test::write_text(wrapper, "#!/bin/sh\nif [ \"$1\" = stop ]; then\n  while [ -e '" + hold.string() +
                                      "' ]; do sleep 0.1; done\nfi\nexec docker \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    kl::test::BackgroundRun cutting(cut_args(uid, id), env({{"KESTROLANE_DOCKER_BIN", wrapper.string()}}));
    ASSERT_TRUE(kl::test::wait_until([&] { return inspect(uid + "__qvr_antes").has_value(); })) << cutting.err();
    const std::string holder = fmt::format("em uso por `replace cut` (pid {})", cutting.pid());

    auto deploy = kl::test::run_kestrolane({"-o", "json", "deploy", "--species", "web", "--instance-uid", uid, "--apply",
                                            "--templates-dir", templates_.string()},
                                           env());
    EXPECT_EQ(deploy.exit_code, 1);
    EXPECT_THAT(kl::test::last_json_document(deploy.out)["error"]["message"].get<std::string>(),
                testing::AllOf(testing::HasSubstr("instância travada: outro deploy de `" + uid + "`"),
                               testing::EndsWith(holder)));
    auto revert = replace({"revert", "--instance-uid", uid, "--apply"});
    EXPECT_EQ(revert.exit_code, 1);
    const auto refused = kl::test::last_json_document(revert.out);
    EXPECT_EQ(refused["error"]["details"]["codigo"], "instancia_travada");
    EXPECT_THAT(refused["error"]["message"].get<std::string>(), testing::EndsWith(holder));
    EXPECT_FALSE(inspect(uid));
    EXPECT_EQ(inspect(uid + "__qvr_antes")->id, id);

    fs::remove(hold);
    ASSERT_EQ(cutting.wait_exit(std::chrono::seconds(240)), 0) << cutting.out() << cutting.err();
    EXPECT_EQ(kl::test::last_json_document(cutting.out())["data"]["desfecho"], "ok");
    auto successor = inspect(uid);
    ASSERT_TRUE(successor);
    EXPECT_NE(successor->id, id);
    EXPECT_TRUE(successor->running);
    EXPECT_EQ(inspect(uid + "__qvr_antes")->id, id);
    EXPECT_TRUE(fs::exists(retido_path(uid)));
}

}  // namespace
