// `undeploy` and `gc` through the built binary against the private engine:
// an instance made of labelled containers, a network its failed deploy
// created, a data tree, secrets and a legacy volume under temporary roots.
// Every object carries the test's own instance uid, so `gc` runs are
// scoped to it (other tests share the engine) and the litter removes
// whatever a failing test leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/text_lines.hpp"

#include "manifest/deploy_record.hpp"
#include "support/docker_engine_support.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace kl::test {
namespace {

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;
using kl::manifest::DeployState;
using kl::manifest::SideEffect;
using kl::manifest::SideEffectKind;

bool exists_in_engine(const std::vector<std::string>& inspect) { return docker_cmd(inspect).success(); }


class RemovalEngine : public ::testing::Test {
protected:
    TempDir t;
    EngineLitter litter;
    std::string uid, net;
    fs::path base;

    void SetUp() override {
        docker_host();
        uid = litter.instance("undep");
        base = t / "data/apps" / uid;
    }

    // The program on the docker command line instead of the Engine API.
    bool command_line = false;

    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> e{{"KESTROLANE_HOME", (t / "home").string()},
                                             {"KESTROLANE_DATA_ROOT", (t / "data").string()},
                                             {"KESTROLANE_SECRETS_ROOT", (t / "secrets").string()},
                                             {"KESTROLANE_ADOPTED_ROOT", (t / "adopted").string()},
                                             {"KESTROLANE_CACHE_ROOT", (t / "cache").string()}};
        if (command_line) e["KESTROLANE_DOCKER_BIN"] = docker_on_path();
        return e;
    }
    static std::string docker_on_path() {
        std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty() && ::access((fs::path(dir) / "docker").c_str(), X_OK) == 0) return (fs::path(dir) / "docker").string();
        return "docker";
    }
    kl::ProcessResult kestrolane(const std::vector<std::string>& args) { return run_kestrolane(args, env()); }

    // A labelled busybox container of the instance (running unless
    // `command` ends), with optional further `docker run` arguments.
    void container(const std::string& name, const std::string& component, std::vector<std::string> extra = {},
                   const std::string& command = "sleep 3600") {
        std::vector<std::string> args = {"run", "-d", "--name", name, "--label", "qvr.labels/uid=" + uid,
                                         "--label", "qvr.labels/spec=v3", "--label", "qvr.labels/species=probe",
                                         "--label", "qvr.labels/component=" + component};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {test_image(), "sh", "-c", command});
        auto r = docker_cmd(args);
        ASSERT_TRUE(r.success()) << r.err;
    }

    // The instance as a failed deploy left it: two containers (the main one
    // mounting the data tree's `data`), the network the deploy created, the
    // record, the data tree, the secrets and a legacy volume.
    void instance(DeployState state = DeployState::FAILED) {
        net = litter.network("undep-net");
        write_text(base / "data/keep.txt", "kept");
        write_text(base / "config/app.yml", "x: 1");
        write_text(base / "cache.txt", "c");
        write_text(t / "secrets" / uid / "secrets/DB_PASSWORD", "s3cret");
        container(uid, "app", {"--network", net, "-v", (base / "data").string() + ":/srv/data"});
        container(uid + "-worker", "worker");
        ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + "-legacy"}).success());

        DeployRecord r = DeployRecord::create(uid, "probe");
        r.state = state;
        r.archetype = "application";
        r.storage_base = base.string();
        r.side_effects = {SideEffect{SideEffectKind::network, net, true},
                          SideEffect{SideEffectKind::network, "public", true}};
        kl::manifest::DeployRecordStore(t / "home").save(r);
    }

    // The instance's container names in the engine's listing order.
    std::vector<std::string> listed() {
        std::istringstream names(
            docker_cmd({"ps", "-a", "--filter", "label=qvr.labels/uid=" + uid, "--format", "{{.Names}}"}).out);
        std::vector<std::string> out;
        for (std::string n; names >> n;) out.push_back(n);
        return out;
    }

    // The template of the instance's species, with what its uninstall keeps
    // and runs.
    std::string templates() {
        write_text(t / "templates/probe.yaml",
                   "spec: '3'\n"
                   "identity: {slug: probe, name: probe, archetype: application, app_version: '1', family: test, "
                   "links: {repo: https://example.com/probe}}\n"
                   "image: kl-test/busybox:1\n"
                   "lifecycle:\n"
                   "  on_uninstall:\n"
                   "    preserve: [data]\n"
                   "    cleanup:\n"
                   "      - id: farewell\n"
                   "        action: docker_exec\n"
                   "        command: [sh, -c, 'echo bye > /srv/data/hook-ran']\n");
        return (t / "templates").string();
    }

    bool record_dir() const { return fs::exists(t / "home/manifests" / uid); }
    bool containers_left() { return exists_in_engine({"inspect", uid}) || exists_in_engine({"inspect", uid + "-worker"}); }
};

TEST_F(RemovalEngine, DryRunPlansAndChangesNothing) {
    instance();
    auto r = kestrolane({"undeploy", "--instance-uid", uid});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto row = [](const std::string& type, const std::string& id, const std::string& action) {
        return fmt::format("{:<10} {:<44} {}\n", type, id, action);
    };
    const auto names = listed();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(r.out, "PLANO (dry-run) — nada foi removido; rode com --apply\n" + row("TIPO", "ID", "AÇÃO") +
                         row("container", names[0], "remover") + row("container", names[1], "remover") +
                         row("network", net, "remover") + "registro: removed\n3 removidos, 0 preservados, 0 pulados\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists_in_engine({"inspect", uid}));
    EXPECT_TRUE(exists_in_engine({"network", "inspect", net}));
    EXPECT_TRUE(record_dir());
}

TEST_F(RemovalEngine, ApplyRemovesContainersNetworkAndRecordButKeepsData) {
    instance();
    const auto names = listed();
    ASSERT_EQ(names.size(), 2u);
    auto r = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto data = last_json_document(r.out)["data"];
    EXPECT_EQ(data["dry_run"], false);
    EXPECT_EQ(data["removed_containers"], nlohmann::ordered_json(names));
    EXPECT_EQ(data["removed_networks"], nlohmann::ordered_json({net}));
    EXPECT_EQ(data["record"], "removed");
    EXPECT_EQ(data["errors"], nlohmann::ordered_json::array());
    EXPECT_FALSE(containers_left());
    EXPECT_FALSE(exists_in_engine({"network", "inspect", net}));
    EXPECT_FALSE(record_dir());
    EXPECT_TRUE(fs::exists(base / "cache.txt"));
    EXPECT_TRUE(fs::exists(t / "secrets" / uid / "secrets/DB_PASSWORD"));
    EXPECT_TRUE(exists_in_engine({"volume", "inspect", uid + "-legacy"}));
}

TEST_F(RemovalEngine, PurgeRunsTheCleanupHookAndKeepsOnlyWhatTheTemplatePreserves) {
    instance();
    auto r = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "--purge-data", "--yes", "--templates-dir",
                         templates(), "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto data = last_json_document(r.out)["data"];
    EXPECT_EQ(data["purged"], true);
    EXPECT_EQ(data["preserved"], nlohmann::ordered_json({"data"}));
    EXPECT_EQ(data["removed_volumes"], nlohmann::ordered_json({uid + "-legacy"}));
    EXPECT_EQ(data["removed_paths"],
              nlohmann::ordered_json({base.string(), (t / "secrets" / uid / "secrets").string()}));
    EXPECT_EQ(data["warnings"], nlohmann::ordered_json::array());
    EXPECT_EQ(data["record"], "removed");

    EXPECT_EQ(kl::read_file(base / "data/hook-ran"), "bye\n");  // the hook ran while the container did
    EXPECT_TRUE(fs::exists(base / "data/keep.txt"));
    EXPECT_FALSE(fs::exists(base / "config"));
    EXPECT_FALSE(fs::exists(base / "cache.txt"));
    EXPECT_FALSE(fs::exists(t / "secrets" / uid / "secrets"));
    EXPECT_FALSE(exists_in_engine({"volume", "inspect", uid + "-legacy"}));
    EXPECT_FALSE(containers_left());
    EXPECT_FALSE(record_dir());
}

TEST_F(RemovalEngine, RefusalsRemoveNothing) {
    instance();
    const std::string dir = templates();
    // A machine format never prompts.
    auto r = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "--purge-data", "--templates-dir", dir, "-o",
                         "json"});
    EXPECT_EQ(r.exit_code, 1);
    const auto envelope = last_json_document(r.out);
    EXPECT_EQ(envelope["success"], false);
    EXPECT_EQ(envelope["error"]["code"], "E9001");
    EXPECT_EQ(envelope["error"]["message"], "--purge-data em formato máquina exige --yes (nunca prompta)");
    // Without a terminal, human output refuses too.
    r = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "--purge-data", "--templates-dir", dir});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("recusando --purge-data sem --yes em modo não-interativo"), std::string::npos) << r.err;
    EXPECT_TRUE(exists_in_engine({"inspect", uid}));
    EXPECT_TRUE(fs::exists(base / "cache.txt"));
    EXPECT_TRUE(record_dir());

    // A legacy instance: a manifest.yaml without deploy.json and no container.
    write_text(t / "home/manifests/legacy-1/manifest.yaml", "instance: {}\n");
    r = kestrolane({"undeploy", "--instance-uid", "legacy-1", "--apply"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("`legacy-1` é instância legada v2 (manifest.yaml sem deploy.json) — use `kestrolane "
                         "manifests delete legacy-1` e remova containers `kl_uid` manualmente"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(t / "home/manifests/legacy-1/manifest.yaml"));
}

// The provisioned dependencies a plan warns about name their database and
// user in the debugging form of an optional text: None, or Some with the
// value quoted, a quote, a backslash or a line break in it escaped, so a
// value never breaks the warning's line. On both back-ends.
TEST_F(RemovalEngine, ResidualDependencyWarningsShowTheirValuesInTheDebuggingForm) {
    struct Case {
        const char* name;
        std::optional<std::string> db, user;
        std::optional<std::string> on_decommission;
        std::string shown;  // "db …, user …" as the warning writes them
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, std::nullopt, "db None, user None"},
        {"plain", "blog", "app", "drop_db", "db Some(\"blog\"), user Some(\"app\")"},
        {"a line break", "a\nb", "x\r\ty", std::nullopt, "db Some(\"a\\nb\"), user Some(\"x\\r\\ty\")"},
        {"a quote and a backslash", "say \"hi\"", "do\\main", "drop_db",
         "db Some(\"say \\\"hi\\\"\"), user Some(\"do\\\\main\")"},
    };
    for (const bool cli : {false, true}) {
        command_line = cli;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(cli ? "command line: " : "Engine API: ") + c.name);
            DeployRecord r = DeployRecord::create(uid, "probe");
            r.state = DeployState::COMMITTED;
            kl::manifest::DepRecord dep;
            dep.need = "database";
            dep.asset_uid = "pg-1";
            dep.owner = uid;
            dep.db = c.db;
            dep.user = c.user;
            dep.db_mutated = true;
            dep.on_decommission = c.on_decommission;
            r.deps = {dep};
            kl::manifest::DeployRecordStore(t / "home").save(r);
            auto out = kestrolane({"undeploy", "--instance-uid", uid, "-o", "json"});
            ASSERT_EQ(out.exit_code, 0) << out.err;
            const std::string tail = c.on_decommission ? " — preservados sem --purge-data"
                                                       : " — sem on_decommission; assets NUNCA são derrubados pelo "
                                                         "undeploy";
            EXPECT_EQ(last_json_document(out.out)["data"]["warnings"],
                      nlohmann::ordered_json({"dados residuais no asset `pg-1` (need `database`, " + c.shown + ")" +
                                              tail}));
        }
    }
}

// Standard input alone decides whether the purge is asked for: with
// standard error sent to a log (`2>>log`) the question lands there and the
// operator still types the uid at the terminal; with standard input not a
// terminal the purge is refused, even when standard error is one.
TEST_F(RemovalEngine, PurgeAtATerminalNeedsTheUidTyped) {
    instance();
    auto e = env();
    e["NO_COLOR"] = "1";
    const std::string binary = kestrolane_binary();
    const std::vector<std::string> argv = {binary,         "undeploy", "--instance-uid", uid, "--apply", "--purge-data",
                                           "--templates-dir", templates()};
    const std::string question = "PURGE IRREVERSÍVEL de `" + uid +
                                 "` (árvore /data + volumes legados + secrets). Digite o instance_uid pra confirmar: ";
    const auto nothing_removed = [&] {
        EXPECT_TRUE(exists_in_engine({"inspect", uid}));
        EXPECT_TRUE(fs::exists(base / "cache.txt"));
        EXPECT_TRUE(fs::exists(t / "secrets" / uid / "secrets/DB_PASSWORD"));
        EXPECT_TRUE(record_dir());
    };

    {
        SCOPED_TRACE("every stream a terminal, a typo typed");
        auto run = PtySession::exec(binary, argv, e);
        ASSERT_TRUE(run.wait_for(question, std::chrono::seconds(60))) << run.screen();
        run.type(uid + "-typo\r");
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1) << run.screen();
        EXPECT_NE(run.screen().find("purge abortado: confirmação não confere com o instance_uid"), std::string::npos)
            << run.screen();
        nothing_removed();
    }
    {
        SCOPED_TRACE("standard input not a terminal, standard error one");
        std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        auto run = PtySession::exec("/bin/sh", shell, e);
        EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1) << run.screen();
        EXPECT_NE(run.screen().find("recusando --purge-data sem --yes em modo não-interativo"), std::string::npos)
            << run.screen();
        EXPECT_EQ(run.screen().find("Digite o instance_uid"), std::string::npos) << run.screen();
        nothing_removed();
    }
    {
        SCOPED_TRACE("standard error sent to a log, the uid typed");
        const fs::path log = t / "stderr.log";
        auto run = PtySession::exec(binary, argv, e, log.string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (kl::test::stderr_log_text(log).find(question) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(kl::test::stderr_log_text(log), question) << run.screen();
        run.type(uid + "\r");
        EXPECT_EQ(run.finish(std::chrono::seconds(120)), 0) << run.screen() << kl::read_file(log);
        EXPECT_EQ(run.screen().find("Digite o instance_uid"), std::string::npos) << run.screen();
        EXPECT_FALSE(exists_in_engine({"inspect", uid}));
        EXPECT_FALSE(fs::exists(base / "cache.txt"));
        EXPECT_FALSE(fs::exists(t / "secrets" / uid / "secrets"));
        EXPECT_FALSE(record_dir());
    }
}

TEST_F(RemovalEngine, GcClassifiesAndRemovesOneInstancesLeftovers) {
    net = litter.network("gc-net");
    container(uid, "app", {}, "exit 0");
    container(uid + "__old", "app", {}, "exit 0");
    ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + "-data"}).success());
    DeployRecord r = DeployRecord::create(uid, "probe");
    r.state = DeployState::FAILED;
    r.side_effects = {SideEffect{SideEffectKind::network, net, true}};
    kl::manifest::DeployRecordStore(t / "home").save(r);

    auto plan = kestrolane({"gc", "--instance-uid", uid, "-o", "json"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    std::vector<std::string> seen;
    const auto report = nlohmann::ordered_json::parse(plan.out);
    for (const auto& c : report["candidates"])
        seen.push_back(c["kind"].get<std::string>() + " " + c["id"].get<std::string>() + " " +
                       c["action"].get<std::string>());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"dangling_volume " + uid + "-data report",
                                              "failed_instance_container " + uid + " report",
                                              "orphan_network " + net + " remove",
                                              "stash_container " + uid + "__old keep"}))
        << plan.out << plan.err;

    auto apply = kestrolane({"gc", "--instance-uid", uid, "--apply", "--include-failed", "--include-volumes"});
    ASSERT_EQ(apply.exit_code, 0) << apply.err << apply.out;
    EXPECT_NE(apply.out.find("4 candidato(s): 3 a remover, 1 mantido(s)/reportado(s), 3 removido(s)"),
              std::string::npos)
        << apply.out;
    EXPECT_FALSE(exists_in_engine({"inspect", uid}));
    EXPECT_TRUE(exists_in_engine({"inspect", uid + "__old"}));  // the recovery copy of a failed deploy stays
    EXPECT_FALSE(exists_in_engine({"network", "inspect", net}));
    EXPECT_FALSE(exists_in_engine({"volume", "inspect", uid + "-data"}));
}

// gc reads each label of a container whole, with white space trimmed
// around its key and value as Unicode counts it, on both back-ends alike:
// a stash copy whose uid label is the instance's uid between a no-break and
// an em space is that instance's, removed by rule A1 once the instance is
// committed; a label whose value holds a line break does not cut the row,
// so the uid label after it still counts.
TEST_F(RemovalEngine, GcReadsEachLabelWholeAndTrimmed) {
    struct Case {
        const char* name;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {"a uid padded with Unicode white space", {"qvr.labels/uid=\u00a0" + uid + "\u2003"}},
        {"a label holding a line break beside the uid", {"a.note=first\nsecond", "qvr.labels/uid=" + uid}},
    };
    DeployRecord r = DeployRecord::create(uid, "probe");
    r.state = DeployState::COMMITTED;
    kl::manifest::DeployRecordStore(t / "home").save(r);
    litter.also_container(uid + "__old");  // a padded label is not the one the litter looks for
    for (const Case& c : cases) {
        std::vector<std::string> args = {"create", "--name", uid + "__old"};
        for (const std::string& l : c.labels) args.insert(args.end(), {"--label", l});
        args.insert(args.end(), {test_image(), "true"});
        ASSERT_TRUE(docker_cmd(args).success());
        for (const bool cli : {false, true}) {
            SCOPED_TRACE(std::string(cli ? "command line: " : "Engine API: ") + c.name);
            command_line = cli;
            auto plan = kestrolane({"gc", "--instance-uid", uid, "-o", "json"});
            ASSERT_EQ(plan.exit_code, 0) << plan.err;
            const auto report = nlohmann::ordered_json::parse(plan.out);
            ASSERT_EQ(report["candidates"].size(), 1u) << plan.out;
            const auto& found = report["candidates"][0];
            EXPECT_EQ(found["kind"], "stash_container");
            EXPECT_EQ(found["id"], uid + "__old");
            EXPECT_EQ(found["owner_uid"], uid);
            EXPECT_EQ(found["action"], "remove");
            EXPECT_EQ(found["reason"], "stash de `" + uid + "` de um deploy já COMMITTED — âncora de rollback superada");
        }
        ASSERT_TRUE(docker_cmd({"rm", "-f", uid + "__old"}).success());
    }
}

// Names the record or the host hold reach the human plans escaped, ordinary
// text as it is: a network the record says the deploy created, a file in
// the template cache.
TEST_F(RemovalEngine, PlansShowOutsideNamesEscaped) {
    // A file name holds neither a NUL nor a slash.
    for (auto c : ordinary_and_hostile_texts(false)) {
        SCOPED_TRACE(c.name);
        std::replace(c.text.begin(), c.text.end(), '/', '_');
        std::replace(c.shown.begin(), c.shown.end(), '/', '_');
        DeployRecord r = DeployRecord::create(uid, "probe");
        r.state = DeployState::FAILED;
        r.side_effects = {SideEffect{SideEffectKind::network, "net-" + c.text, true}};
        kl::manifest::DeployRecordStore(t / "home").save(r);
        auto undeploy = kestrolane({"undeploy", "--instance-uid", uid});
        EXPECT_EQ(undeploy.exit_code, 0) << undeploy.err;
        EXPECT_EQ(raw_terminal_control(undeploy.out + undeploy.err), std::nullopt) << undeploy.out << undeploy.err;
        EXPECT_NE(undeploy.out.find("\nnetwork    net-" + c.shown + " "), std::string::npos) << undeploy.out;

        write_text(t / "cache" / (c.text + ".yaml"), "x");
        auto gc = kestrolane({"gc"});
        EXPECT_EQ(gc.exit_code, 0) << gc.err;
        EXPECT_EQ(raw_terminal_control(gc.out + gc.err), std::nullopt) << gc.out << gc.err;
        EXPECT_NE(gc.out.find("stale_cache                " + c.shown), std::string::npos) << gc.out;
        fs::remove(t / "cache" / (c.text + ".yaml"));
    }
}

// A record may hold a side-effect kind this build does not record (a newer
// build wrote it): drift, gc and undeploy read the record all the same, and
// nothing that removes things acts on that entry, though it names a network
// that exists and has no container.
TEST_F(RemovalEngine, SideEffectKindsThisBuildDoesNotRecordAreReadAndLeftAlone) {
    instance();
    const std::string bystander = litter.network("undep-kind");
    kl::manifest::DeployRecordStore store(t / "home");
    DeployRecord r = *store.load(uid);
    r.side_effects.insert(r.side_effects.begin(),
                          SideEffect{kl::manifest::SideEffectKindText("network_snapshot"), bystander, true});
    store.save(r);
    // drift --all reads every record and checks the committed one.
    DeployRecord committed = DeployRecord::create(uid + "-c", "probe");
    committed.state = DeployState::COMMITTED;
    committed.side_effects = {SideEffect{kl::manifest::SideEffectKindText("network_snapshot"), bystander, true}};
    store.save(committed);

    auto drift = kestrolane({"drift", "--all", "--no-catalog", "-o", "json"});
    EXPECT_EQ(drift.exit_code, 3) << drift.err << drift.out;
    const auto report = nlohmann::ordered_json::parse(drift.out);
    ASSERT_EQ(report["instances"].size(), 1u) << drift.out;
    EXPECT_EQ(report["instances"][0]["instance_uid"], uid + "-c");
    EXPECT_EQ(report["instances"][0]["summary"], "drifted");  // its container is missing

    auto plan = kestrolane({"undeploy", "--instance-uid", uid, "-o", "json"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err << plan.out;
    auto data = last_json_document(plan.out)["data"];
    EXPECT_EQ(data["record"], "removed");
    EXPECT_EQ(data["removed_networks"], nlohmann::ordered_json({net}));

    // gc removes the network the failed deploy created once it is free, and
    // never the one under the unknown kind.
    docker_cmd({"rm", "-f", uid, uid + "-worker"});
    auto gc = kestrolane({"gc", "--instance-uid", uid, "--apply", "--include-failed", "-o", "json"});
    ASSERT_EQ(gc.exit_code, 0) << gc.err << gc.out;
    EXPECT_EQ(gc.out.find(bystander), std::string::npos) << gc.out;
    EXPECT_FALSE(exists_in_engine({"network", "inspect", net}));
    EXPECT_TRUE(exists_in_engine({"network", "inspect", bystander}));

    auto apply = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "-o", "json"});
    ASSERT_EQ(apply.exit_code, 0) << apply.err << apply.out;
    data = last_json_document(apply.out)["data"];
    EXPECT_EQ(data["record"], "removed");
    EXPECT_FALSE(record_dir());
    EXPECT_TRUE(exists_in_engine({"network", "inspect", bystander}));
}

// The volume rules on both back-ends: the Engine API, and the docker
// command line KESTROLANE_DOCKER_BIN names.
class RemovalEngineBackends : public RemovalEngine, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        RemovalEngine::SetUp();
        command_line = GetParam();
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, RemovalEngineBackends, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "CommandLine" : "EngineApi"); });

TEST_P(RemovalEngineBackends, PurgeRemovesOnlyVolumesTheInstanceOwns) {
    instance();  // `<uid>-legacy` carries the uid label
    // Owned: listed by the record, or mounted by a container of the
    // instance. Not owned: another tenant's unlabelled `<uid>-data`; and
    // `<uid>_data` has not even the prefix.
    const std::string listed_volume = uid + "-listed", mounted = uid + "-mounted", tenant = uid + "-data",
                      underscore = uid + "_data";
    for (const auto& v : {listed_volume, mounted, tenant, underscore})
        ASSERT_TRUE(docker_cmd({"volume", "create", v}).success());
    litter.also_container(uid + "-side");
    container(uid + "-side", "side", {"-v", mounted + ":/m"});
    kl::manifest::DeployRecordStore store(t / "home");
    DeployRecord r = *store.load(uid);
    r.data_volumes = {listed_volume};
    store.save(r);
    const std::string tenant_before = docker_cmd({"volume", "inspect", tenant}).out;

    auto plan = kestrolane({"undeploy", "--instance-uid", uid, "--purge-data", "-o", "json"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err << plan.out;
    auto data = last_json_document(plan.out)["data"];
    EXPECT_EQ(data["removed_volumes"], nlohmann::ordered_json({uid + "-legacy", listed_volume, mounted}));
    EXPECT_EQ(data["skipped"], nlohmann::ordered_json({"volume " + tenant + " (kept: not owned)"}));

    auto r2 = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "--purge-data", "--yes", "--templates-dir",
                          templates(), "-o", "json"});
    ASSERT_EQ(r2.exit_code, 0) << r2.err << r2.out;
    data = last_json_document(r2.out)["data"];
    EXPECT_EQ(data["removed_volumes"], nlohmann::ordered_json({uid + "-legacy", listed_volume, mounted}));
    EXPECT_EQ(data["skipped"], nlohmann::ordered_json({"volume " + tenant + " (kept: not owned)"}));
    for (const auto& v : {uid + "-legacy", listed_volume, mounted})
        EXPECT_FALSE(exists_in_engine({"volume", "inspect", v})) << v;
    EXPECT_EQ(docker_cmd({"volume", "inspect", tenant}).out, tenant_before);
    EXPECT_TRUE(exists_in_engine({"volume", "inspect", underscore}));

    // A home with no record of the uid: the tenant's volume is only reported.
    auto again = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "--purge-data", "--yes", "--force"});
    EXPECT_EQ(again.exit_code, 0) << again.err << again.out;
    EXPECT_NE(again.out.find("volume " + tenant + " (kept: not owned)"), std::string::npos) << again.out;
    EXPECT_EQ(docker_cmd({"volume", "inspect", tenant}).out, tenant_before);
    for (const auto& v : {tenant, underscore}) docker_cmd({"volume", "rm", v});
}

// undeploy reads a label as `docker ps` prints it, untrimmed: a species
// label "db " names no tree under assets/db, so the purge finds none.
TEST_P(RemovalEngineBackends, UndeployReadsALabelUntrimmed) {
    write_text(t / "data/assets/db" / uid / "data/keep.txt", "kept");
    litter.also_container(uid);
    ASSERT_TRUE(docker_cmd({"create", "--name", uid, "--label", "qvr.labels/uid=" + uid, "--label",
                            "qvr.labels/species=db ", "--label", "qvr.labels/archetype=asset", test_image(), "true"})
                    .success());
    auto plan = kestrolane({"undeploy", "--instance-uid", uid, "--purge-data", "-o", "json"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err << plan.out;
    const auto data = last_json_document(plan.out)["data"];
    EXPECT_EQ(data["removed_containers"], nlohmann::ordered_json({uid}));
    EXPECT_EQ(data["removed_paths"], nlohmann::ordered_json::array());
    EXPECT_NE(std::find(data["warnings"].begin(), data["warnings"].end(),
                        "árvore /data não localizada (record sem storage_base, sem container, probe vazio) — nada a "
                        "purgar"),
              data["warnings"].end())
        << plan.out;
}

TEST_F(RemovalEngine, PurgeNeverFollowsALinkInTheSecretsRoot) {
    instance();
    // The instance's directory under the secrets root points somewhere else.
    fs::remove_all(t / "secrets" / uid);
    write_text(t / "elsewhere/secrets/KEEP", "theirs");
    fs::create_directories(t / "secrets");
    fs::create_directory_symlink(t / "elsewhere", t / "secrets" / uid);
    auto r = kestrolane({"undeploy", "--instance-uid", uid, "--apply", "--purge-data", "--yes", "--templates-dir",
                         templates()});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("recusando purge: " + (t / "secrets" / uid).string() +
                         " is a symbolic link: refusing to follow it out of the secrets root"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(kl::read_file(t / "elsewhere/secrets/KEEP"), "theirs");
    EXPECT_TRUE(exists_in_engine({"inspect", uid}));
    EXPECT_TRUE(fs::exists(base / "cache.txt"));
    EXPECT_TRUE(record_dir());
}

TEST_P(RemovalEngineBackends, GcKeepsAPrefixedVolumeItDoesNotOwn) {
    container(uid, "app", {}, "exit 0");
    ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + "-labelled"}).success());
    for (const auto& v : {uid + "-listed", uid + "-data"}) ASSERT_TRUE(docker_cmd({"volume", "create", v}).success());
    DeployRecord r = DeployRecord::create(uid, "probe");
    r.state = DeployState::FAILED;
    r.data_volumes = {uid + "-listed"};
    kl::manifest::DeployRecordStore(t / "home").save(r);
    const std::string tenant_before = docker_cmd({"volume", "inspect", uid + "-data"}).out;

    auto apply = kestrolane({"gc", "--instance-uid", uid, "--apply", "--include-volumes", "-o", "json"});
    ASSERT_EQ(apply.exit_code, 0) << apply.err << apply.out;
    std::vector<std::string> seen;
    const auto report = nlohmann::ordered_json::parse(apply.out);
    for (const auto& c : report["candidates"])
        if (c["kind"].get<std::string>() == "dangling_volume")
            seen.push_back(c["id"].get<std::string>() + " " + c["action"].get<std::string>() + " " +
                           c["reason"].get<std::string>());
    std::sort(seen.begin(), seen.end());
    const std::string removed_reason = "dangling, de `" + uid + "` (record Failed) — dado; só com --include-volumes";
    EXPECT_EQ(seen, (std::vector<std::string>{uid + "-data keep not owned", uid + "-labelled remove " + removed_reason,
                                              uid + "-listed remove " + removed_reason}))
        << apply.out;
    EXPECT_FALSE(exists_in_engine({"volume", "inspect", uid + "-labelled"}));
    EXPECT_FALSE(exists_in_engine({"volume", "inspect", uid + "-listed"}));
    EXPECT_EQ(docker_cmd({"volume", "inspect", uid + "-data"}).out, tenant_before);
    docker_cmd({"volume", "rm", uid + "-data"});
}

// gc lists dangling volumes "in the order of `docker volume ls -f
// dangling=true`", as that listing sorts them (v1 v2 v3 v9 v10), where the
// engine answers in an order of its own, another on every call.
TEST_P(RemovalEngineBackends, GcListsDanglingVolumesInDockersOrder) {
    for (const std::string v : {"-v10", "-v1", "-v2", "-v3", "-v9"})
        ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "qvr.labels/uid=" + uid, uid + v}).success());
    DeployRecord r = DeployRecord::create(uid, "probe");
    r.state = DeployState::FAILED;
    kl::manifest::DeployRecordStore(t / "home").save(r);
    std::vector<std::string> docker_order;
    for (const auto& name : kl::split_lines(docker_cmd({"volume", "ls", "-f", "dangling=true", "--format", "{{.Name}}"}).out))
        if (name.rfind(uid + "-", 0) == 0) docker_order.push_back(name);
    ASSERT_EQ(docker_order, (std::vector<std::string>{uid + "-v1", uid + "-v2", uid + "-v3", uid + "-v9", uid + "-v10"}));

    for (int run = 0; run < 2; ++run) {
        auto plan = kestrolane({"gc", "--instance-uid", uid, "-o", "json"});
        ASSERT_EQ(plan.exit_code, 0) << plan.err << plan.out;
        std::vector<std::string> listed;
        const auto report = nlohmann::ordered_json::parse(plan.out);
        for (const auto& c : report["candidates"])
            if (c["kind"] == "dangling_volume") listed.push_back(c["id"]);
        EXPECT_EQ(listed, docker_order) << plan.out;
    }
}

TEST_P(RemovalEngineBackends, TwoGcAppliesAtOnceBothSucceed) {
    // Several candidates, so that the two runs overlap: whichever removes
    // one first, the other finds it gone and counts it removed.
    for (int i = 0; i < 6; ++i) container(fmt::format("{}-c{}", uid, i), "app", {}, "exit 0");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "qvr.labels/uid=" + uid, fmt::format("{}-v{}", uid, i)})
                        .success());
    DeployRecord r = DeployRecord::create(uid, "probe");
    r.state = DeployState::FAILED;
    kl::manifest::DeployRecordStore(t / "home").save(r);

    const std::vector<std::string> args = {"gc", "--instance-uid", uid, "--apply", "--include-failed",
                                           "--include-volumes", "-o", "json"};
    kl::ProcessResult first, second;
    std::thread other([&] { second = kestrolane(args); });
    first = kestrolane(args);
    other.join();
    for (const auto* run : {&first, &second}) {
        EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
        const auto report = nlohmann::ordered_json::parse(run->out);
        EXPECT_EQ(report["removed"], report["to_remove"]) << run->out;
        for (const auto& c : report["candidates"]) EXPECT_FALSE(c.contains("error")) << c.dump();
    }
    EXPECT_TRUE(listed().empty());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(exists_in_engine({"volume", "inspect", fmt::format("{}-v{}", uid, i)}));
}

}  // namespace
}  // namespace kl::test
