// `deploy` through the built binary around the template's own steps: the
// pre_deploy hooks of an applying run (their progress on stdout for a
// person, on stderr beside machine output, secrets masked; a failing hook
// failing the phase), none in a plan, and an adoption record's overrides in
// the specs a plan prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "manifest/adoption_record.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;
using nlohmann::json;

// A worker idling on the test image: an applying run goes to its end.
std::string hooked_template(const std::string& hooks, const std::string& network) {
    return "spec: \"3\"\n"
           "identity: {slug: hooked, name: Hooked, archetype: worker, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/hooked'}}\n" +
           kl::test::idle_worker_template_body(network, "  env: {MODE: plain}\n") +
           "config:\n"
           "  required:\n"
           "    domain: {type: hostname, help: Public name}\n"
           "secrets:\n"
           "  DB_PASS: {kind: password, length: 24, providers: [random]}\n"
           "storage:\n"
           "  - {id: data, kind: volume, mount: /data}\n"
           "lifecycle:\n"
           "  pre_deploy:\n" +
           hooks;
}

class DeployHooksCommand : public ::testing::Test {
protected:
    void SetUp() override { kl::test::docker_host(); }

    void write_template(const std::string& hooks) {
        kl::test::write_text(dir / "templates/hooked.yaml", hooked_template(hooks, network));
    }

    kl::ProcessResult deploy(const std::string& uid, std::vector<std::string> more) {
        std::vector<std::string> args{"deploy",          "--species", "hooked", "--instance-uid", uid, "--templates-dir",
                                      (dir / "templates").string(), "--offline", "--input", "domain=h.example"};
        args.insert(args.end(), more.begin(), more.end());
        return kl::test::run_kestrolane(args, env);
    }

    json record(const std::string& uid) const {
        return json::parse(kl::read_file(dir / "home/manifests" / uid / "deploy.json"));
    }

    kl::test::EngineLitter litter;
    std::string network = litter.network_name("kl-hooked");
    TempDir dir;
    fs::path marker = dir / "marker";
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},       {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()},  {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
        {"NO_COLOR", "1"},
    };
};

TEST_F(DeployHooksCommand, PreDeployHooksRunWithTheirLinesBesideTheOutputFormat) {
    // The hook writes the run's password to the marker: the command gets the
    // value, the operator's line only a mask.
    write_template("    - {id: mark, action: shell, command: [sh, -c, 'echo \"$1\" > \"$0\"', '" + marker.string() +
                   "', '${secrets.DB_PASS}']}\n"
                   "    - {id: never, action: shell, command: [touch, '" + (dir / "never").string() +
                   "'], condition: 'no'}\n");
    const std::string line = "→ [pre_deploy] shell sh -c echo \"$1\" > \"$0\" " + marker.string() + " *** (mark)\n";

    const std::string in_json = litter.instance("hk-json");
    auto machine = deploy(in_json, {"--apply", "-o", "json"});
    ASSERT_EQ(machine.exit_code, 0) << machine.err;
    EXPECT_EQ(machine.err, line);
    ASSERT_EQ(std::count(machine.out.begin(), machine.out.end(), '\n'), 1) << machine.out;
    EXPECT_EQ(json::parse(machine.out)["success"], true);
    const std::string password = kl::read_file(marker);
    EXPECT_EQ(password.size(), 25u) << password;  // 24 characters and echo's line feed
    EXPECT_EQ(machine.err.find(password.substr(0, 24)), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_EQ(record(in_json)["checkpoints"]["pre_deploy"], "ok");
    EXPECT_EQ(record(in_json)["state"], "COMMITTED");

    fs::remove(marker);
    auto human = deploy(litter.instance("hk-human"), {"--apply"});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_NE(human.out.find(line), std::string::npos) << human.out;
    EXPECT_EQ(human.err.find("[pre_deploy]"), std::string::npos) << human.err;
    EXPECT_TRUE(fs::exists(marker));

    // A plan changes nothing on the host: no hook runs.
    fs::remove(marker);
    auto plan = deploy("hk-plan", {});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(plan.out.find("[pre_deploy]"), std::string::npos);
}

TEST_F(DeployHooksCommand, AFailingHookFailsThePhaseAndTheHooksAfterItDoNotRun) {
    write_template("    - {id: check, action: shell, command: [sh, -c, 'echo \" disk full \" >&2; exit 3']}\n"
                   "    - {id: mark, action: shell, command: [touch, '" + marker.string() + "']}\n");
    auto r = deploy("hk-fail", {"--apply", "-o", "json"});
    ASSERT_EQ(r.exit_code, 1) << r.err;
    const std::string message = "[pre_deploy] hook `check` (shell) failed (exit Some(3)): disk full";
    EXPECT_EQ(json::parse(r.out)["error"]["message"], message);
    EXPECT_FALSE(fs::exists(marker));
    const json rec = record("hk-fail");
    EXPECT_EQ(rec["state"], "FAILED");
    EXPECT_EQ(rec["checkpoints"]["pre_deploy"], "failed");
}

// A shell hook whose program cannot be started fails the phase over the
// system's own words, on both back-ends: a file that exists but cannot be
// executed (or a directory) "Permission denied", a path or a name that is
// nowhere "No such file or directory". An executable beside them runs.
TEST_F(DeployHooksCommand, AHookThatCannotBeStartedFailsInTheSystemsOwnWords) {
    const fs::path runnable = dir / "bin/runnable";
    kl::test::write_text(runnable, "#!/bin/sh\ntouch \"$1\"\n");
    fs::permissions(runnable, fs::perms::owner_all);
    const fs::path plain = dir / "bin/plain";
    kl::test::write_text(plain, "#!/bin/sh\nexit 0\n");
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string program;
        std::string cause;  // empty: it runs
    };
    const std::vector<Case> cases = {
        {runnable.string(), ""},
        {plain.string(), "Permission denied"},
        {(dir / "bin").string(), "Permission denied"},
        {(dir / "bin/missing").string(), "No such file or directory"},
        {"kl-no-such-program", "No such file or directory"},
    };
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        for (const Case& c : cases) {
            SCOPED_TRACE((engine_api ? "Engine API, " : "command line, ") + c.program);
            fs::remove(marker);
            write_template("    - {id: run, action: shell, command: ['" + c.program + "', '" + marker.string() + "']}\n");
            const std::string uid = litter.instance("hk-start");
            auto r = deploy(uid, {"--apply"});
            if (c.cause.empty()) {
                EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
                EXPECT_TRUE(fs::exists(marker));
                continue;
            }
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("[pre_deploy] hook `run` shell spawn failed\n\nCaused by:\n    " + c.cause + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
            EXPECT_EQ(record(uid)["checkpoints"]["pre_deploy"], "failed");
        }
        env.erase("KESTROLANE_DOCKER_BIN");
    }
}

// A network name the program refuses before Docker is asked (empty once
// rendered, or one docker would read as an option) fails the hook as a
// refusal, in the same words on both back-ends: an empty name as docker
// words it, the other in the program's own words. Nothing reached Docker,
// so nothing could have failed to start.
TEST_F(DeployHooksCommand, ANetworkNameTheProgramRefusesFailsTheHookAsARefusal) {
    struct Case {
        std::string operation;
        std::string name;
        std::string refusal;
    };
    const std::string dashed = "-" + litter.network_name("kl-dash");
    const std::vector<Case> cases = {
        {"create", "${input.missing}", "invalid network name or ID: value is empty"},
        {"remove", "${input.missing}", "invalid network name or ID: value is empty"},
        {"create", dashed, "invalid network name `" + dashed + "`: it must not begin with \"-\""},
        {"remove", dashed, "invalid network name `" + dashed + "`: it must not begin with \"-\""},
    };
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        for (const Case& c : cases) {
            SCOPED_TRACE((engine_api ? "Engine API, " : "command line, ") + c.operation + " `" + c.name + "`");
            write_template("    - {id: net, action: docker_network, network: {operation: " + c.operation +
                           ", name: '" + c.name + "'}}\n"
                           "    - {id: mark, action: shell, command: [touch, '" + marker.string() + "']}\n");
            const std::string uid = litter.instance("hk-refused");
            auto r = deploy(uid, {"--apply", "-o", "json", "--input", "missing="});
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            const json envelope = json::parse(r.out, nullptr, false);
            ASSERT_TRUE(envelope.is_object()) << r.out << r.err;
            EXPECT_EQ(envelope["error"]["message"],
                      "[pre_deploy] hook `net` (docker_network " + c.operation + ") failed: " + c.refusal);
            EXPECT_EQ((r.out + r.err).find("spawn"), std::string::npos) << r.out << r.err;
            EXPECT_FALSE(fs::exists(marker));
            EXPECT_EQ(record(uid)["checkpoints"]["pre_deploy"], "failed");
        }
        // Docker never got the name: no network of it exists.
        EXPECT_FALSE(kl::test::docker_cmd({"network", "inspect", "--", dashed}).success());
        env.erase("KESTROLANE_DOCKER_BIN");
    }
}

// A hook's id and words come from the template and the operator's inputs:
// its progress lines on the terminal carry their control characters
// escaped, never a raw escape sequence or bell, on both back-ends.
TEST_F(DeployHooksCommand, ProgressLinesEscapeControlCharactersOfIdsWordsAndTargets) {
    write_template("    - {id: \"a\\e[31mred\", action: shell, command: [\"true\", '${input.note}']}\n"
                   "    - {id: \"w\\e[2J\", action: wait_healthy, target: '${input.note}', timeout: 0s}\n");
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        const std::string uid = litter.instance("hk-escape");
        auto r = deploy(uid, {"--apply", "--input", "note=t\x1b]0;title\x07x"});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("[pre_deploy] shell true t"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[pre_deploy] wait_healthy `w"), std::string::npos) << r.out;
        for (const char raw : {'\x1b', '\x07'}) {
            EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
        }
        env.erase("KESTROLANE_DOCKER_BIN");
    }
}

// An override's secret that cannot be read (a directory in its place) is
// warned about with the reader's error as it stands, and the template's
// value is kept, on both back-ends; a stored one beside it is used.
TEST_F(DeployHooksCommand, AnOverrideSecretThatIsADirectoryIsWarnedAboutInTheReadersWords) {
    write_template("    []\n");
    kl::manifest::AdoptionRecord adopted;
    adopted.uid = "hk-unreadable";
    adopted.container = "hk-unreadable";
    adopted.species = "hooked";
    adopted.overrides.env = {{"MODE", std::nullopt}, {"TOKEN", std::nullopt}};
    kl::test::write_text(dir / "adopted/hk-unreadable.json", kl::manifest::adoption_record_to_json(adopted));
    kl::test::write_text(dir / "secrets/hk-unreadable/secrets/TOKEN", "t0ken");
    fs::create_directories(dir / "secrets/hk-unreadable/secrets/MODE");
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir bin;
        if (!engine_api) env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        auto r = deploy("hk-unreadable", {});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("warn: falha ao ler secret de override `MODE` para `hk-unreadable`: Is a directory — "
                             "mantendo o valor do template\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("\"MODE\": \"plain\""), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("t0ken"), std::string::npos) << r.out;
        env.erase("KESTROLANE_DOCKER_BIN");
    }
}

TEST_F(DeployHooksCommand, APlanShowsTheSpecWithTheAdoptionOverrides) {
    write_template("    []\n");
    kl::manifest::AdoptionRecord adopted;
    adopted.uid = "hk-adopted";
    adopted.container = "hk-adopted";
    adopted.species = "hooked";
    adopted.overrides.env = {{"MODE", "tuned"}, {"TOKEN", std::nullopt}};
    adopted.overrides.image_tag = "0.9";
    adopted.overrides.networks = {"legacy"};
    kl::test::write_text(dir / "adopted/hk-adopted.json", kl::manifest::adoption_record_to_json(adopted));

    auto r = deploy("hk-adopted", {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string image = kl::test::test_image();
    EXPECT_NE(r.out.find("\"image\": \"" + image.substr(0, image.rfind(':')) + ":0.9\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"MODE\": \"tuned\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"legacy\""), std::string::npos) << r.out;
    // The secret was never stored: the warning says so, on stderr.
    EXPECT_NE(r.err.find("warn: override de env `TOKEN` para `hk-adopted` não pôde ser restaurado"), std::string::npos)
        << r.err;
}

// The preflight applies the adoption record's overrides as the phase after
// it does, warnings included: a value that cannot be restored is warned of
// by both in a plan that passes, and by the preflight alone when it blocks
// the plan, in human as in JSON mode, on both back-ends.
TEST_F(DeployHooksCommand, AnOverrideThatCannotBeRestoredIsWarnedOfByThePreflightToo) {
    write_template("    []\n");
    const std::string uid = litter.instance("hk-warned");
    const auto adopt = [&](const std::optional<std::string>& image_tag) {
        kl::manifest::AdoptionRecord adopted;
        adopted.uid = uid;
        adopted.container = uid;
        adopted.species = "hooked";
        adopted.overrides.env = {{"TOKEN", std::nullopt}};
        adopted.overrides.image_tag = image_tag;
        kl::test::write_text(dir / "adopted" / (uid + ".json"), kl::manifest::adoption_record_to_json(adopted));
    };
    const std::string warning = "warn: override de env `TOKEN` para `" + uid +
                                "` não pôde ser restaurado (secret não persistido em /opt/kestrolane/" + uid +
                                "/secrets/TOKEN) — mantendo o valor do template\n";
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
        return n;
    };
    // Without --offline: the preflight asks for the override's image, which
    // no one holds.
    const auto plan = [&](std::map<std::string, std::string> run_env, std::vector<std::string> more) {
        std::vector<std::string> args{"deploy", "--species", "hooked", "--instance-uid", uid, "--templates-dir",
                                      (dir / "templates").string(), "--input", "domain=h.example"};
        args.insert(args.end(), more.begin(), more.end());
        return kl::test::run_kestrolane(args, run_env);
    };
    TempDir bin;
    for (const bool engine_api : {true, false}) {
        auto run_env = env;
        if (!engine_api) run_env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        for (const bool in_json : {false, true}) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API" : "command line") + (in_json ? ", JSON" : ", human"));
            const std::vector<std::string> format =
                in_json ? std::vector<std::string>{"-o", "json"} : std::vector<std::string>{};

            adopt(std::nullopt);
            auto passes = plan(run_env, format);
            ASSERT_EQ(passes.exit_code, 0) << passes.out << passes.err;
            EXPECT_EQ(count(passes.err), 2u) << passes.err;
            EXPECT_EQ(count(passes.out), 0u) << passes.out;

            adopt("kl-absent-tag");
            auto blocked = plan(run_env, format);
            EXPECT_EQ(blocked.exit_code, 1) << blocked.out << blocked.err;
            EXPECT_NE((blocked.out + blocked.err).find("image_unavailable"), std::string::npos)
                << blocked.out << blocked.err;
            EXPECT_EQ(count(blocked.err), 1u) << blocked.err;
            EXPECT_EQ(count(blocked.out), 0u) << blocked.out;
        }
    }
}

}  // namespace
