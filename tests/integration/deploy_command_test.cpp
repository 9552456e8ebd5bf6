// `deploy` through the built binary on the private engine: the phase frames
// and the terminal envelope in each output format, the deploy record and
// template snapshot of an applying run that goes to its end (and nothing of
// a plan), the instance lock, validation failures, and the instance uid and
// template slug refused before they become paths.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fmt/core.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/text_lines.hpp"
#include "manifest/deploy_record.hpp"
#include "support/docker_engine_support.hpp"
#include "support/background_run.hpp"
#include "support/command_line_runtime.hpp"
#include "support/json_output.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::json_lines;
using kl::test::run_kestrolane;
using kl::test::TempDir;
using nlohmann::ordered_json;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// A worker that idles on the test image, on a network of its own, so an
// applying run goes to its end on the private engine.
std::string notes_template(const std::string& network) {
    return "spec: \"3\"\n"
           "identity: {slug: notes, name: Notes, archetype: worker, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/notes'}}\n" +
           kl::test::idle_worker_template_body(network) +
           "config:\n"
           "  required:\n"
           "    domain: {type: hostname, help: Public name}\n"
           "  optional:\n"
           "    admin_pass: {type: password}\n"
           "secrets:\n"
           "  DB_PASS: {kind: password, length: 24, providers: [random]}\n"
           "storage:\n"
           "  - {id: data, kind: volume, mount: /data}\n"
           "profiles:\n"
           "  small: {description: Small, overrides: {runtime.env.SIZE: small}}\n";
}

// One host: every root in a temporary directory, templates in a directory
// of their own outside the client's home; what its deploys create in the
// engine is removed with it.
struct Host {
    kl::test::EngineLitter litter;
    TempDir dir;
    fs::path home = dir / "home";
    fs::path templates = dir / "templates";
    fs::path data = dir / "data";
    std::string text = notes_template(litter.network_name("kl-notes"));
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", home.string()},
        {"KESTROLANE_DATA_ROOT", data.string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()},
        {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()},
        {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };

    Host() {
        kl::test::docker_host();
        kl::test::write_text(templates / "notes.yaml", text);
    }

    // A uid whose containers go with the host.
    std::string uid(const std::string& stem) { return litter.instance(stem); }

    fs::path instance(const std::string& uid) const { return home / "manifests" / uid; }

    // The name of the container the instance's deploy made.
    static std::string container_of(const std::string& uid) {
        return kl::trimmed_output(
            kl::test::docker_cmd({"ps", "-a", "--filter", "label=qvr.labels/uid=" + uid, "--format", "{{.Names}}"}).out);
    }

    kl::ProcessResult deploy(const std::string& uid, std::vector<std::string> more = {},
                             const std::string& species = "notes") {
        std::vector<std::string> args{"deploy", "--species", species, "--instance-uid", uid,
                                      "--templates-dir", templates.string(), "--offline"};
        args.insert(args.end(), more.begin(), more.end());
        return run_kestrolane(args, env);
    }

    ordered_json record(const std::string& uid) const {
        return ordered_json::parse(kl::read_file(instance(uid) / "deploy.json"));
    }

    std::string template_hash() const { return "sha256:" + kl::sha256_hex(text); }

    // The idempotency key laid out by hand: template hash, the sorted
    // inputs, the sorted secret names, each after a unit separator.
    std::string expected_idem_key(const std::string& inputs) const {
        return "sha256:" + kl::sha256_hex("tpl:" + template_hash() + inputs + "\x1fsec:DB_PASS");
    }
};

TEST(DeployCommand, ApplyStreamsFramesAndWritesTheFirstRecordAndSnapshot) {
    Host host;
    const std::string uid = host.uid("notes");
    auto r = host.deploy(uid, {"--apply", "--output-format", "jsonl", "--input", "domain=n.example"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 23u) << r.out;
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"load_template", "started"},
        {"load_template", "completed"},
        {"validate", "started"},
        {"validate", "completed"},
        {"apply_archetype_defaults", "started"},
        {"apply_archetype_defaults", "completed"},
        {"build_context", "started"},
        {"build_context", "completed"},
        {"build_image", "started"},
        {"build_image", "completed"},
        {"preflight", "started"},
        {"preflight", "completed"},
        {"provision_needs", "started"},
        {"provision_needs", "completed"},
        {"render_compose", "started"},
        {"render_compose", "completed"},
        {"apply_adoption_overrides", "started"},
        {"apply_adoption_overrides", "completed"},
        {"create_container", "started"},
        {"create_container", "completed"},
        {"readiness", "started"},
        {"readiness", "completed"},
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        EXPECT_EQ(lines[i]["command"], "deploy.phase");
        EXPECT_EQ(lines[i]["success"], true);
        const auto& data = lines[i]["data"];
        EXPECT_EQ(data["event_type"], "deploy_phase");
        EXPECT_EQ(data["app"], uid);
        EXPECT_EQ(data["phase"], frames[i].first);
        EXPECT_EQ(data["status"], frames[i].second);
        EXPECT_EQ(data.contains("duration_ms"), frames[i].second == "completed");
        EXPECT_FALSE(data.contains("error"));
    }
    // The skipped phases have no frame; the terminal envelope lists them.
    const auto& last = lines.back();
    EXPECT_EQ(last["command"], "deploy");
    EXPECT_EQ(last["success"], true);
    EXPECT_FALSE(last.contains("error"));
    EXPECT_EQ(last["data"]["applied"], true);
    std::vector<std::string> skipped;
    for (const auto& phase : last["data"]["phases"])
        if (phase["status"] == "skipped") skipped.push_back(phase["phase"]);
    EXPECT_EQ(skipped, (std::vector<std::string>{"apply_profile", "pre_deploy", "post_deploy"}));
    EXPECT_EQ(last["data"]["readiness_summary"], "ready");

    const auto record = host.record(uid);
    EXPECT_EQ(record["instance_uid"], uid);
    EXPECT_EQ(record["species"], "notes");
    EXPECT_EQ(record["state"], "COMMITTED");
    EXPECT_EQ(record["budgets"], ordered_json::parse(R"({"rollover":5,"auto_correct":1,"redo":2,"rollback":1})"));
    EXPECT_EQ(record["checkpoints"],
              ordered_json::parse(R"({"apply_adoption_overrides":"ok","apply_archetype_defaults":"ok",
                                      "apply_profile":"skipped","build_context":"ok","build_image":"ok",
                                      "create_container":"ok","load_template":"ok","post_deploy":"skipped",
                                      "pre_deploy":"skipped","preflight":"ok","provision_needs":"ok",
                                      "readiness":"ok","readiness.L1":"ok","readiness.L2":"skipped",
                                      "render_compose":"ok","validate":"ok"})"));
    EXPECT_THAT(record["rendered_spec_hash"].get<std::string>(), testing::MatchesRegex("sha256:[0-9a-f]{64}"));
    EXPECT_EQ(record["deps"], ordered_json::array());
    EXPECT_EQ(record["idem_key"], host.expected_idem_key("\x1fin:domain=n.example"));
    EXPECT_EQ(record["template"]["hash"], host.template_hash());
    EXPECT_EQ(record["template"]["source"], "local");
    EXPECT_EQ(record["template"]["freshness"], "local-authoritative");
    EXPECT_EQ(record["archetype"], "worker");
    EXPECT_EQ(record["storage_base"], (host.data / "assets" / "notes" / uid).string());
    // The record names the container the engine runs, the one the envelope
    // reports by its short id.
    auto running = kl::test::docker_cmd({"inspect", "-f", "{{.Id}} {{.State.Running}}", uid});
    EXPECT_EQ(running.out, record["container_id"].get<std::string>() + " true\n");
    EXPECT_EQ(last["data"]["container_id"], record["container_id"].get<std::string>().substr(0, 12));

    const fs::path snapshot = host.instance(uid) / "template.yaml";
    EXPECT_EQ(kl::read_file(snapshot), host.text);
    EXPECT_EQ(kl::test::file_mode(snapshot), 0600u);
    EXPECT_EQ(kl::test::file_mode(host.instance(uid) / "deploy.json"), 0600u);
}

TEST(DeployCommand, APlanTakesNoLockAndWritesNothing) {
    Host host;
    auto r = host.deploy("notes-1", {"-o", "json", "--input", "domain=n.example"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["success"], true);
    EXPECT_EQ(lines[0]["data"]["applied"], false);
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_FALSE(fs::exists(host.home / "manifests"));
}

// A template snapshot the file system refuses (here: a file-size limit the
// record fits under and the template does not) ends the run unreported,
// with the record left PLANNING, and names the temporary file it was
// writing, not the snapshot it would have become.
TEST(DeployCommand, ASnapshotThatCannotBeWrittenNamesTheTemporaryFileItWrote) {
    Host host;
    kl::test::write_text(host.templates / "padded.yaml", host.text + "# " + std::string(8000, 'x') + "\n");
    const std::string uid = host.uid("padded");
    kl::ProcessSpec spec;
    // Past the limit a write fails with EFBIG instead of killing the writer.
    spec.argv = {"/bin/bash", "-c", "ulimit -f 4; trap '' XFSZ; exec \"$@\"", "bash", kl::test::kestrolane_binary(),
                 "deploy", "--species", "padded", "--instance-uid", uid, "--templates-dir", host.templates.string(),
                 "--offline", "--apply", "--input", "domain=n.example"};
    for (const std::vector<std::string>& format : {std::vector<std::string>{}, {"--output-format", "jsonl"}}) {
        SCOPED_TRACE(format.empty() ? "human" : "jsonl");
        spec.argv.insert(spec.argv.end(), format.begin(), format.end());
        spec.env = host.env;
        spec.env["NO_COLOR"] = "1";
        spec.timeout = std::chrono::seconds(120);
        const auto r = kl::run_process(spec);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        const std::string temporary = (host.instance(uid) / ".template.yaml.").string();
        EXPECT_THAT(r.err, HasSubstr("Error: gravando o snapshot do template\n\nCaused by:\n    0: gravando " + temporary));
        EXPECT_THAT(r.err, testing::ContainsRegex("\n    1: File too large\n$"));
        EXPECT_EQ(host.record(uid)["state"], "PLANNING");
        EXPECT_FALSE(fs::exists(host.instance(uid) / "template.yaml"));
        if (!format.empty()) {
            // Only load_template was reported: the snapshot is no phase.
            const auto lines = json_lines(r.out);
            ASSERT_EQ(lines.size(), 3u) << r.out;
            EXPECT_EQ(lines[1]["data"]["status"], "completed");
            EXPECT_EQ(lines[2]["data"]["phases"].size(), 1u);
        }
    }
}

TEST(DeployCommand, TheEffectiveFormatComesFromTheDeployOptionUnlessItIsHuman) {
    struct Case {
        std::vector<std::string> flags;
        std::size_t json_lines;  // 0: YAML, or nothing on stdout
        bool yaml;
    };
    const std::vector<Case> cases = {
        {{"-o", "json"}, 1, false},
        {{"--output-format", "json"}, 1, false},
        {{"-o", "json", "--output-format", "jsonl"}, 9, false},
        {{"-o", "yaml", "--output-format", "human"}, 0, true},
        {{"--output-format", "yaml"}, 0, true},
        {{"-o", "json", "--output-format", "yaml"}, 0, true},
        {{}, 0, false},
    };
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flags));
        auto flags = c.flags;
        flags.push_back("--apply");
        auto r = host.deploy("notes-1", flags);
        EXPECT_EQ(r.exit_code, 1);
        if (c.yaml) {
            EXPECT_THAT(r.out, testing::StartsWith("success: false\n"));
            EXPECT_THAT(r.out, HasSubstr("\ncommand: deploy\n"));
            EXPECT_THAT(r.out, EndsWith("\n---\n"));
        } else if (c.json_lines) {
            const auto lines = json_lines(r.out);
            EXPECT_EQ(lines.size(), c.json_lines);
            EXPECT_EQ(lines.back()["command"], "deploy");
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err, HasSubstr("hint: failure_class=Unknown kind=code — fail-fast"));
        }
        // Only human output names the failure's class on stderr.
        EXPECT_EQ(r.err.find("failure_class=") != std::string::npos, c.flags.empty());
    }
}

// A post_deploy hook that fails: the failure line is human output only,
// the advice to remove the new container follows in every format.
TEST(DeployCommand, AFailedPostDeployHookAdvisesTheRemovalInEveryFormat) {
    Host host;
    std::string text = host.text;
    text.replace(text.find("slug: notes"), 11, "slug: hooked");
    kl::test::write_text(host.templates / "hooked.yaml",
                         text + "lifecycle:\n  post_deploy:\n"
                                "    - {id: seed, action: docker_exec, command: [sh, -c, 'exit 3']}\n");
    for (const std::vector<std::string>& format :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "json"}, std::vector<std::string>{"-o", "yaml"}}) {
        SCOPED_TRACE(testing::PrintToString(format));
        const std::string uid = host.uid("hooked");
        auto args = format;
        args.insert(args.end(), {"--apply", "--input", "domain=h.example"});
        auto r = host.deploy(uid, args, "hooked");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_THAT(r.err, HasSubstr("Consider: docker rm -f " + uid + "\n")) << r.err;
        EXPECT_EQ(r.err.find("post_deploy hook failed:") != std::string::npos, format.empty()) << r.err;
    }
}

TEST(DeployCommand, ValidationErrorsFailTheValidatePhase) {
    Host host;
    // An application, since a worker serves no routes.
    std::string text = host.text;
    text.replace(text.find("archetype: worker"), 17, "archetype: application");
    text.insert(text.find("storage:"),
                "routes:\n  - {id: api.v1, kind: http, port: 81}\n  - {id: api-v1, kind: http, port: 82}\n");
    kl::test::write_text(host.templates / "bad.yaml", text);

    auto r = host.deploy("bad-1", {"--apply"}, "bad");
    ASSERT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::StartsWith("ERROR validate found 1 error(s) — aborting deploy\n  ["));
    EXPECT_THAT(r.err, testing::ContainsRegex("\n  \\[semantic.route_id_collision\\] routes.1.id at line 20, col 6 :: "
                                              "[^\n]+\n"));
    EXPECT_THAT(r.err, EndsWith("kind=code — fail-fast: defeito de engine/template — não repetir sem mudar algo\n"
                                "Error: validation failed for species `bad`\n"));
    const auto record = host.record("bad-1");
    EXPECT_EQ(record["state"], "FAILED");
    EXPECT_EQ(record["checkpoints"]["validate"], "failed");
    EXPECT_FALSE(record["checkpoints"].contains("apply_archetype_defaults"));

    r = host.deploy("bad-1", {"-o", "json"}, "bad");
    ASSERT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: validation failed for species `bad`\n");
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["success"], false);
    EXPECT_EQ(lines[0]["error"]["code"], "E9001");
    EXPECT_EQ(lines[0]["error"]["message"], "validation failed for species `bad`");
    const auto& phases = lines[0]["data"]["phases"];
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[1]["phase"], "validate");
    EXPECT_EQ(phases[1]["status"], "failed");
    EXPECT_EQ(phases[1]["error"], "validation failed for species `bad`");

    r = host.deploy("bad-1", {"-o", "yaml"}, "bad");
    EXPECT_THAT(r.out, HasSubstr("code: E9001\n"));
    EXPECT_THAT(r.out, EndsWith("---\n"));
}

TEST(DeployCommand, ALockedInstanceFailsAtOnceAndOthersGoOn) {
    Host host;
    fs::create_directories(host.instance("busy"));
    auto held = kl::FileLock::try_acquire(host.instance("busy") / ".lock");
    ASSERT_TRUE(held);

    const auto start = std::chrono::steady_clock::now();
    auto r = host.deploy("busy", {"--apply"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "hint: failure_class=InstanceLocked kind=transient — outro deploy desta instância está em andamento: "
              "aguardar que termine e repetir\nError: acquiring deploy lock for instance `busy`\n\nCaused by:\n    instância travada: outro deploy "
              "de `busy` está em andamento\n");
    EXPECT_FALSE(fs::exists(host.instance("busy") / "deploy.json"));

    r = host.deploy("busy", {"--apply", "-o", "json"});
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"]["message"],
              "acquiring deploy lock for instance `busy`: instância travada: outro deploy de `busy` está em andamento");
    EXPECT_EQ(lines[0]["data"]["phases"], ordered_json::array());

    // Another instance is not held up, and a plan of this one takes no lock.
    const std::string other = host.uid("other");
    r = host.deploy(other, {"--apply", "--input", "domain=o.example"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(host.record(other)["state"], "COMMITTED");
    r = host.deploy("busy", {"--input", "domain=b.example"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// `update` of a deployment's container (no manifest: the deploy record and
// the container's labels name its instance) and a deploy of that instance
// run one at a time: whichever comes second is refused at once, naming the
// one that holds the instance, and changes nothing. The update still works
// on the deployment by itself.
TEST(DeployCommand, AnUpdateOfTheDeployedContainerAndItsRedeployRunOneAtATime) {
    Host host;
    const std::string uid = host.uid("notes");
    auto first = host.deploy(uid, {"--apply", "--input", "domain=n.example"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string container = host.container_of(uid);
    ASSERT_FALSE(container.empty());
    const std::string id = kl::test::docker_inspect(container, "{{.Id}}");
    const std::string binary = kl::test::kestrolane_binary();
    auto terminal_env = host.env;
    terminal_env["NO_COLOR"] = "1";

    // The update stands at its menu: the redeploy is refused.
    {
        auto update = kl::test::PtySession::exec(binary, {binary, "update", container}, terminal_env);
        ASSERT_TRUE(update.wait_for("Select [1-6]")) << update.screen();
        const std::string record = kl::read_file(host.instance(uid) / "deploy.json");
        auto redeploy = host.deploy(uid, {"--apply", "--input", "domain=n.example"});
        EXPECT_EQ(redeploy.exit_code, 1);
        EXPECT_THAT(redeploy.err, HasSubstr(fmt::format("em uso por `update` (pid {})", update.pid())));
        EXPECT_EQ(kl::read_file(host.instance(uid) / "deploy.json"), record);
        EXPECT_EQ(kl::test::docker_inspect(container, "{{.Id}}"), id);
        update.type("6\r");  // Cancel
        EXPECT_EQ(update.finish(), 0) << update.screen();
    }

    // The redeploy holds the instance (its template is slow to come): the
    // update is refused before it shows anything to change.
    kl::test::VornServer server;
    server.on("GET", "/api/v1/templates/notes/raw",
              kl::test::VornServer::Reply{200, host.text, {}, std::chrono::milliseconds(4000)});
    kl::test::write_text(host.home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
    kl::test::BackgroundRun redeploy({"deploy", "--species", "notes", "--instance-uid", uid, "--source", "remote",
                                      "--apply", "--input", "domain=n.example"},
                                     host.env);
    ASSERT_TRUE(kl::test::wait_until([&] { return !server.requests().empty(); })) << redeploy.err();
    {
        auto update = kl::test::PtySession::exec(binary, {binary, "update", container}, terminal_env);
        EXPECT_EQ(update.finish(), 1);
        EXPECT_THAT(update.screen(), HasSubstr(fmt::format("em uso por `deploy` (pid {})", redeploy.pid())));
        EXPECT_THAT(update.screen(), Not(HasSubstr("What would you like to change?")));
    }
    ASSERT_EQ(redeploy.wait_exit(std::chrono::seconds(180)), 0) << redeploy.out() << redeploy.err();
    EXPECT_EQ(host.record(uid)["state"], "COMMITTED");

    // Alone, the update holds the instance and reaches its menu.
    auto update = kl::test::PtySession::exec(binary, {binary, "update", container}, terminal_env);
    ASSERT_TRUE(update.wait_for("Select [1-6]")) << update.screen();
    EXPECT_FALSE(kl::FileLock::try_acquire(host.instance(uid) / ".lock"));
    update.type("6\r");
    EXPECT_EQ(update.finish(), 0) << update.screen();
    EXPECT_TRUE(kl::FileLock::try_acquire(host.instance(uid) / ".lock"));
}

// `update` of a deployed instance's container (its published port here)
// replaces the container, and the deploy record follows it: `drift` finds
// the instance as the program left it, not the program's own change as
// drift. On both back-ends.
TEST(DeployCommand, AfterAnUpdateOfTheDeployedContainerDriftFindsTheInstanceClean) {
    for (const bool engine_api : {false, true}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        Host host;
        TempDir bin;
        if (!engine_api) host.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        // A recreation passes no command on: the image idles by its own.
        const std::string image = host.litter.image("notesidle");
        kl::test::make_idle_image(host.litter, image);
        const std::string from = "image: " + kl::test::test_image() + "\n";
        host.text.replace(host.text.find(from), from.size(), "image: " + image + "\n");
        kl::test::write_text(host.templates / "notes.yaml", host.text);
        const std::string uid = host.uid("notes");
        auto deployed = host.deploy(uid, {"--apply", "--input", "domain=n.example"});
        ASSERT_EQ(deployed.exit_code, 0) << deployed.err;
        const std::string container = host.container_of(uid);
        const std::string id = kl::test::docker_inspect(container, "{{.Id}}");
        const auto drift = [&] {
            return run_kestrolane({"drift", "--instance-uid", uid, "--no-catalog", "-o", "json"}, host.env);
        };
        auto before = drift();
        ASSERT_EQ(before.exit_code, 0) << before.out << before.err;

        const std::string binary = kl::test::kestrolane_binary();
        auto terminal_env = host.env;
        terminal_env["NO_COLOR"] = "1";
        auto update = kl::test::PtySession::exec(binary, {binary, "update", container}, terminal_env);
        for (const auto& [question, answer] : std::vector<std::pair<std::string, std::string>>{
                 {"Select [1-6]", "1"}, {"Select [1-5]", "2"}, {"Internal port (container)", "80"},
                 {"External port", std::to_string(kl::test::free_port())}, {"Proceed?", "y"}}) {
            ASSERT_TRUE(update.wait_for(question)) << update.screen();
            update.type(answer + "\r");
        }
        ASSERT_EQ(update.finish(), 0) << update.screen();
        const std::string now = kl::test::docker_inspect(container, "{{.Id}}");
        ASSERT_NE(now, id);

        EXPECT_EQ(host.record(uid)["container_id"], now);
        auto after = drift();
        EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
        const auto report = ordered_json::parse(after.out);
        EXPECT_EQ(report["drifted"], 0) << after.out;
        for (const auto& d : report["instances"][0]["dimensions"])
            if (d["dimension"] == "container" || d["dimension"] == "image") {
                EXPECT_EQ(d["status"], "ok") << d.dump();
            }
    }
}

TEST(DeployCommand, AKilledDeployLeavesAReadableRecordAndAFreeLock) {
    Host host;
    kl::test::VornServer server;
    // The catalogue answers late: the deploy holds its lock meanwhile.
    server.on("GET", "/api/v1/templates/notes/raw",
              kl::test::VornServer::Reply{200, host.text, {}, std::chrono::milliseconds(3000)});
    kl::test::write_text(host.home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [k, v] : host.env) env_text.push_back(k + "=" + v);
    env_text.push_back("NO_COLOR=1");
    const std::string uid = host.uid("notes");
    std::vector<std::string> argv_text{kl::test::kestrolane_binary(), "deploy", "--species", "notes", "--instance-uid", uid,
                                       "--source", "remote", "--apply"};
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const fs::path record = host.instance(uid) / "deploy.json";
    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(server.requests().empty()) << "the deploy never asked for its template";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto stored = kl::manifest::deploy_record_from_json(kl::read_file(record));
    EXPECT_EQ(stored.state, kl::manifest::DeployState::PLANNING);
    EXPECT_TRUE(kl::FileLock::try_acquire(host.instance(uid) / ".lock"));
    // The next deploy takes the record over and goes to the end.
    auto r = host.deploy(uid, {"--apply", "--input", "domain=n.example"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(host.record(uid)["state"], "COMMITTED");
}

TEST(DeployCommand, ARedeployReusesStoredInputsAndNotesANewIdemKey) {
    Host host;
    const std::string uid = host.uid("notes");
    auto stored = kl::manifest::DeployRecord::create(uid, "notes");
    stored.idem_key = "sha256:earlier";
    stored.inputs = {{"admin_pass", "hunter22"}, {"domain", "old.example"}, {"retired", "x"}};
    // A checkpoint no phase of a worker's run writes.
    stored.checkpoints = {{"readiness.L3", "ok"}};
    stored.write_to(host.instance(uid) / "deploy.json");

    auto r = host.deploy(uid, {"--apply"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "info: reaproveitando input(s) do último deploy de `" + uid + "`: domain\n"
                     "info: instance `" + uid + "` idem_key diverged from prior deploy — treating as upgrade\n");
    auto record = host.record(uid);
    EXPECT_EQ(record["idem_key"], host.expected_idem_key("\x1fin:domain=old.example"));
    EXPECT_EQ(record["checkpoints"]["readiness.L3"], "ok");  // earlier runs' checkpoints stay
    EXPECT_EQ(record["state"], "COMMITTED");

    // An explicit input wins over the stored one, and a profile joins the key
    // and reaches the container.
    r = host.deploy(uid, {"--apply", "--input", "domain=new.example", "--profile", "small"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("reaproveitando")));
    record = host.record(uid);
    EXPECT_EQ(record["idem_key"], host.expected_idem_key("\x1fin:__profile__=small\x1fin:domain=new.example"));
    EXPECT_EQ(record["checkpoints"]["apply_profile"], "ok");
    EXPECT_THAT(kl::test::docker_cmd({"inspect", "-f", "{{json .Config.Env}}", uid}).out, HasSubstr("\"SIZE=small\""));

    // Machine formats print neither note.
    r = host.deploy(uid, {"--apply", "-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(DeployCommand, AnUnverifiedLocalCopyIsWarnedInEveryFormat) {
    Host host;
    kl::test::write_text(host.home / "templates" / "notes.yaml", host.text);
    for (const std::vector<std::string>& format : {std::vector<std::string>{}, {"-o", "json"}}) {
        std::vector<std::string> args{"deploy", "--species", "notes", "--instance-uid", "notes-1", "--offline", "--apply"};
        args.insert(args.end(), format.begin(), format.end());
        auto r = run_kestrolane(args, host.env);
        EXPECT_THAT(r.err, testing::StartsWith("warn: catálogo indisponível ("));
        EXPECT_THAT(r.err, HasSubstr("); template `notes` carregado de " +
                                     (host.home / "templates" / "notes.yaml").string() +
                                     " — freshness=unverified-offline\n"));
    }
    EXPECT_EQ(host.record("notes-1")["template"]["freshness"], "unverified-offline");
}

TEST(DeployCommand, UnsafeUidsAndSlugsNeverBecomePaths) {
    Host host;
    for (const std::string uid : {"../escape", "-rf", "a/b", ".hidden"}) {
        SCOPED_TRACE(uid);
        for (const char* mode : {"--apply", "--dry-run"}) {
            auto r = run_kestrolane({"deploy", "--species", "notes", "--instance-uid=" + uid, "--templates-dir",
                                     host.templates.string(), mode, "-o", "json"},
                                    host.env);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_THAT(r.err, testing::StartsWith("Error: uid "));
            EXPECT_EQ(json_lines(r.out).at(0)["data"]["phases"], ordered_json::array());
        }
    }
    EXPECT_FALSE(fs::exists(host.home / "manifests"));
    EXPECT_FALSE(fs::exists(host.dir / "escape"));

    std::string text = host.text;
    text.replace(text.find("slug: notes"), 11, "slug: ..");
    kl::test::write_text(host.templates / "dots.yaml", text);
    auto r = host.deploy("dots-1", {"--apply"}, "dots");
    EXPECT_THAT(r.err, EndsWith("Error: invalid template slug `..`: must be a single path component (not empty, no "
                                "'/', not starting with '.' or '-')\n"));
    EXPECT_FALSE(host.record("dots-1").contains("storage_base"));
    EXPECT_FALSE(fs::exists(host.instance("dots-1") / "template.yaml"));
}

}  // namespace

namespace {

// A redeploy whose environment the command line cannot hand to docker (a
// variable docker reads itself, holding a line break) is refused while the
// deployed container still runs: in the refusal's own words, never as a
// docker that could not be started. The Engine API carries the same value.
// Capabilities reach the container in docker's own form on both back-ends,
// as `docker run --cap-add` hands them over: every later look at the
// container sees one form.
TEST(DeployCommand, CapabilitiesAreAddedInDockersOwnFormOnBothBackEnds) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        Host host;
        TempDir bin;
        if (!engine_api) host.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        host.text += "  caps: {description: Caps, overrides: {runtime.cap_add+: [NET_ADMIN, cap_sys_time]}}\n";
        kl::test::write_text(host.templates / "notes.yaml", host.text);
        const std::string uid = host.uid("notescap");
        auto r = host.deploy(uid, {"--apply", "--input", "domain=n.example", "--profile", "caps"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(kl::test::docker_inspect(host.container_of(uid), "{{json .HostConfig.CapAdd}}"),
                  R"(["CAP_NET_ADMIN","CAP_SYS_TIME"])");
    }
}

TEST(DeployCommand, AnEnvironmentTheBackEndCannotCarryIsRefusedBeforeTheRunningContainerIsTouched) {
    for (const bool engine_api : {false, true}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        Host host;
        TempDir bin;
        if (!engine_api) host.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        host.text += "  multi: {description: Multi, overrides: {runtime.env.DOCKER_CONFIG: \"one\\ntwo\"}}\n";
        kl::test::write_text(host.templates / "notes.yaml", host.text);
        const std::string uid = host.uid("notesenv");
        auto first = host.deploy(uid, {"--apply", "--input", "domain=n.example"});
        ASSERT_EQ(first.exit_code, 0) << first.err;
        const std::string container = host.container_of(uid);
        const std::string id = kl::test::docker_inspect(container, "{{.Id}}");

        auto again = host.deploy(uid, {"--apply", "--input", "domain=n.example", "--profile", "multi"});
        if (engine_api) {
            ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
            EXPECT_THAT(kl::test::docker_inspect(host.container_of(uid), "{{json .Config.Env}}"),
                        HasSubstr(R"("DOCKER_CONFIG=one\ntwo")"));
            continue;
        }
        EXPECT_NE(again.exit_code, 0) << again.out;
        EXPECT_THAT(again.out + again.err,
                    HasSubstr("the value of environment variable `DOCKER_CONFIG` holds a line break or NUL, which "
                              "the docker command line cannot pass"));
        EXPECT_THAT(again.out + again.err, Not(HasSubstr("failed to spawn")));
        EXPECT_EQ(host.container_of(uid), container);
        EXPECT_EQ(kl::test::docker_inspect(container, "{{.Id}} {{.State.Status}}"), id + " running");
    }
}

}  // namespace

namespace {

// The docker program adds the proxies of its client configuration to every
// container it creates: a deploy on either back-end gives its container
// none of them, leaves the configuration as it was, and leaves no copy of
// it behind. A configuration docker cannot read (cut short), which docker
// warns of and reads past, is read past too.
TEST(DeployCommand, TheClientConfigurationsProxiesReachNoDeployedContainer) {
    const std::string readable =
        R"({"auths":{"registry.invalid":{"auth":"b3A6UkVHUEFTUw=="}},)"
        R"("proxies":{"default":{"httpProxy":"http://op:PROXYPASS@proxy.internal:3128","noProxy":"localhost"}}})";
    for (const auto& [config, engine_api] :
         {std::pair{readable, false}, std::pair{readable, true},
          std::pair{readable.substr(0, readable.size() - 1), false}, std::pair{readable.substr(0, readable.size() - 1), true}}) {
        SCOPED_TRACE(std::string(engine_api ? "Engine API" : "command line") + ", " + config);
        Host host;
        TempDir bin, client, temp;
        kl::test::write_text(client / "config.json", config);
        host.env["DOCKER_CONFIG"] = client.path().string();
        host.env["TMPDIR"] = temp.path().string();
        if (!engine_api) host.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        const std::string uid = host.uid("notesproxy");
        auto deployed = host.deploy(uid, {"--apply", "--input", "domain=n.example"});
        ASSERT_EQ(deployed.exit_code, 0) << deployed.err;
        const std::string env = kl::test::docker_inspect(host.container_of(uid), "{{json .Config.Env}}");
        for (const char* proxy : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
            EXPECT_THAT(env, Not(HasSubstr(std::string("\"") + proxy + "="))) << env;
        EXPECT_THAT(env, Not(HasSubstr("PROXYPASS")));
        EXPECT_EQ(kl::read_file(client / "config.json"), config);
        EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 0);
    }
}

}  // namespace
