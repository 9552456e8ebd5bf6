// An applying deploy of the echo worker through the built binary on the
// private engine, from the first commit to the instance abandoned: the
// record, labels and frames of a good run; a redeploy that discards the old
// copy; a crashing script rolled back once, then refused with the previous
// container preserved, then no further deploy over that copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/json_output.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using nlohmann::json;
using testing::HasSubstr;

// Every root of one host in a temporary directory, the echo fixture put on
// a network of the host's own; the instance's containers and that network
// removed afterwards.
struct CompletionHost {
    kl::test::EngineLitter litter;
    kl::test::TempDir dir;
    fs::path templates = dir / "templates";
    std::string uid = litter.instance("e2e");
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},
        {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()},
        {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()},
        {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };

    CompletionHost() {
        kl::test::write_text(templates / "echo.yaml",
                             kl::test::on_network(kl::read_file(kl::test::fixtures_dir() / "templates" / "deploy" / "echo.yaml"),
                                                  litter.network_name("kl-echo")));
    }

    kl::ProcessResult deploy(std::vector<std::string> more = {}, const std::map<std::string, std::string>& docker = {}) {
        std::vector<std::string> args{"deploy",          "--species", "echo", "--instance-uid", uid, "--templates-dir",
                                      templates.string(), "--offline", "--apply"};
        args.insert(args.end(), more.begin(), more.end());
        auto with_docker = env;
        for (const auto& [key, value] : docker) with_docker[key] = value;
        return kl::test::run_kestrolane(args, with_docker);
    }
    json record() const { return json::parse(kl::read_file(dir / "home" / "manifests" / uid / "deploy.json")); }
    std::string secret() const { return kl::read_file(dir / "secrets" / uid / "secrets" / "ECHO_TOKEN"); }
    std::string inspect(const std::string& name, const std::string& format) const {
        auto r = docker_cmd({"inspect", "-f", format, name});
        return r.success() ? std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1)) : "<absent>";
    }
};

TEST(DeployCompletion, CommitsRedeploysRollsBackOnceThenAbandonsAndRefuses) {
    kl::test::docker_host();
    CompletionHost host;

    // First apply: committed, ready, the labels on the container.
    auto r = host.deploy({"--output-format", "jsonl"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto end = kl::test::last_json_document(r.out);
    EXPECT_EQ(end.at("command"), "deploy");
    EXPECT_EQ(end.at("data").at("readiness_summary"), "ready");
    const std::string short_id = end.at("data").at("container_id");
    EXPECT_EQ(short_id.size(), 12u);
    json rec = host.record();
    EXPECT_EQ(rec.at("state"), "COMMITTED");
    EXPECT_EQ(rec.at("checkpoints").at("readiness.L1"), "ok");
    EXPECT_EQ(rec.at("checkpoints").at("readiness.L2"), "skipped");
    const std::string first_id = rec.at("container_id");
    EXPECT_EQ(first_id.substr(0, 12), short_id);
    EXPECT_EQ(rec.at("last_good").at("container_id"), first_id);
    EXPECT_TRUE(kl::test::has_side_effect(rec, "container", host.uid));
    EXPECT_EQ(host.inspect(host.uid, "{{index .Config.Labels \"qvr.labels/uid\"}}"), host.uid);
    const std::string secret = host.secret();

    // Redeploy: a new container, the old copy discarded, the same secret.
    r = host.deploy();
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    rec = host.record();
    const std::string second_id = rec.at("container_id");
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(kl::test::has_side_effect(rec, "rename", host.uid + "__old"));
    EXPECT_TRUE(kl::test::has_side_effect(rec, "discard_old", host.uid + "__old"));
    EXPECT_EQ(host.inspect(host.uid + "__old", "{{.Id}}"), "<absent>");
    EXPECT_EQ(host.secret(), secret);
    const std::string second_hash = rec.at("rendered_spec_hash");

    // A crashing script: rolled back to the running redeploy.
    r = host.deploy({"--input", "script=exit 3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, testing::AnyOf(HasSubstr("readiness gate container_running failed: expected "
                                                "`State.Running == true`, got `stopped (exit 3)`"),
                                      HasSubstr("got `exited between samples`")));
    EXPECT_THAT(r.err, HasSubstr(" — ROLLED BACK to last_good; previous container(s) restored (" + host.uid +
                                 ") and serving"));
    EXPECT_THAT(r.err, HasSubstr("hint: failure_class=ContainerCrashLoop kind=code — fail-fast: defeito de "
                                 "engine/template — não repetir sem mudar algo"));
    rec = host.record();
    EXPECT_EQ(rec.at("state"), "FAILED");
    EXPECT_EQ(rec.at("budgets").at("rollback"), 0);
    // The record describes the container that serves again.
    EXPECT_EQ(rec.at("container_id"), second_id);
    EXPECT_EQ(rec.at("rendered_spec_hash"), second_hash);
    EXPECT_EQ(host.inspect(host.uid, "{{.Id}} {{.State.Running}}"), second_id + " true");

    // Again: no budget left, the previous container preserved.
    r = host.deploy({"--input", "script=exit 3", "-o", "json"});
    EXPECT_EQ(r.exit_code, 1);
    const auto failed = kl::test::last_json_document(r.out);
    EXPECT_EQ(failed.at("success"), false);
    EXPECT_EQ(failed.at("data").at("failure_class"), "ContainerCrashLoop");
    EXPECT_EQ(failed.at("data").at("failure_kind"), "code");
    const std::string message = failed.at("error").at("message");
    EXPECT_THAT(message, HasSubstr(" — rollback budget exhausted"));
    EXPECT_THAT(message, HasSubstr("preserved (stopped) as " + host.uid + "__old"));
    EXPECT_EQ(host.record().at("state"), "ABANDONED");
    EXPECT_EQ(host.inspect(host.uid + "__old", "{{.Id}} {{.State.Running}}"), second_id + " false");

    // A further deploy would destroy the preserved copy: refused, with a
    // class that says what to do, and the instance still waits for an
    // operator.
    r = host.deploy();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(host.inspect(host.uid + "__old", "{{.Id}}"), second_id);
    EXPECT_THAT(r.err, HasSubstr("preserved copy `" + host.uid + "__old` (id " + second_id.substr(0, 12) + ")"));
    EXPECT_THAT(r.err, HasSubstr("hint: failure_class=InterruptedReplacement kind=state — recuperar a cópia"));
    EXPECT_EQ(host.record().at("state"), "ABANDONED");
}

// A rollback whose restart of the restored container Docker refuses ends
// quarantined: the new container is gone and the previous one holds the
// instance's name again, stopped. The record names that one, on both
// back-ends: the Engine API's start request sent for another id (Docker
// answers there is no such container), the docker program refusing it.
TEST(DeployCompletion, ARollbackWhoseRestartIsRefusedRecordsTheContainerThere) {
    kl::test::docker_host();
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "engine api" : "command line");
        CompletionHost host;
        auto r = host.deploy();
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        const std::string first_id = host.record().at("container_id");

        kl::test::EngineRelay relay;
        std::map<std::string, std::string> refusing;
        if (engine_api) {
            relay.replace("/containers/" + first_id + "/start", "/containers/" + std::string(64, 'f') + "/start");
            refusing["DOCKER_HOST"] = relay.docker_host();
        } else {
            kl::test::write_executable(host.dir / "bin" / "docker",
                                       "#!/bin/sh\nfor a; do [ \"$a\" = start ] && for b; do [ \"$b\" = " + first_id +
                                           " ] && { echo 'Error response from daemon: start refused' >&2; exit 1; }; "
                                           "done; done\nexec docker \"$@\"\n");
            refusing["KESTROLANE_DOCKER_BIN"] = (host.dir / "bin" / "docker").string();
        }
        r = host.deploy({"--input", "script=exit 3"}, refusing);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, HasSubstr("ROLLBACK ALSO FAILED: rollback: restored `" + host.uid +
                                     "` but `docker start` failed: "));
        EXPECT_THAT(r.err, HasSubstr(" — instance QUARANTINED, manual intervention required"));
        const json rec = host.record();
        EXPECT_EQ(rec.at("state"), "ABANDONED");
        EXPECT_EQ(host.inspect(host.uid, "{{.Id}} {{.State.Running}}"), first_id + " false");
        EXPECT_EQ(rec.at("container_id"), first_id) << rec.dump();
        EXPECT_FALSE(rec.contains("prior_container_id") && !rec.at("prior_container_id").is_null()) << rec.dump();
    }
}

}  // namespace
