// `run` through the program on the private engine, with the test server
// taking the reports.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <vector>

#include "core/files.hpp"
#include "core/waits.hpp"

#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/hostile_text.hpp"
#include "support/json_output.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::test {
namespace {

// Each ordinary and hostile text on a line of its own, after `prefix`, then
// a line with tabs: what an action writes, and how `run` must show it.
std::string noisy_lines(const std::string& prefix, bool shown) {
    std::string out;
    for (const auto& t : ordinary_and_hostile_texts()) out += prefix + (shown ? t.shown : t.text) + "\n";
    return out + "a\tb\tc\n";
}

struct RunSetup {
    VornServer server;
    TempDir home;
    EngineLitter litter;
    // Letters and digits only: species detection must not cut the name.
    std::string species = "rs" + std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
    std::string container = species + "_c1";
    // Volumes the container does not mount: another tenant's, and a name no
    // volume has.
    std::string tenant_volume = litter.volume("rstenant");
    std::string unknown_volume = litter.volume("rsnone");

    RunSetup() {
        server.on("PUT", "/api/v1/actions/cli-local", VornServer::Reply{200, "{}"});
        write_text(home.path() / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k-run\n"
                                                "templates_dir: " + (home.path() / "tpl").string() + "\n");
        write_text(home.path() / "tpl" / (species + ".yml"),
                   "template: {id: tpl_rs, version: '1'}\n"
                   "taxonomy: {kingdom: app, family: web, species: " + species + ", specimen: x}\n"
                   "defaults: {image: busybox}\n"
                   "actions:\n"
                   "  - {slug: hello, type: exec, command: [printf, '[%s]\\n', '{{params.who}}', '{{x}}']}\n"
                   "  - {slug: fail, type: exec, command: [sh, -c, 'echo bad >&2; exit 2']}\n"
                   "  - {slug: slow, type: exec, timeout: 1s, command: [sleep, '30']}\n"
                   "  - {slug: where, type: exec, component: worker, command: [hostname]}\n"
                   "  - {slug: wipe, type: exec, dangerous: true, description: Wipes it, command: [echo, wiped]}\n"
                   "  - {slug: copy-tenant, type: docker_op, operation: backup_volume, volume: " + tenant_volume + "}\n"
                   "  - {slug: copy-none, type: docker_op, operation: backup_volume, volume: " + unknown_volume + "}\n"
                   "  - {slug: noisy, type: exec, command: [sh, -c, 'printf \"" + printf_octal(noisy_lines("out:", false)) +
                       "\"; printf \"" + printf_octal(noisy_lines("err:", false)) + "\" >&2']}\n");
        litter.also_container(container);
        litter.also_container(species + "_worker");
        EXPECT_TRUE(docker_cmd({"run", "-d", "--name", container, "--hostname", "main", "--label", "kl_type=" + species,
                                test_image(), "sleep", "600"})
                        .success());
    }
    std::map<std::string, std::string> env() const {
        return {{"KESTROLANE_HOME", home.path().string()}, {"DOCKER_HOST", docker_host()}};
    }
    kl::ProcessResult run(std::vector<std::string> args) {
        std::vector<std::string> all{"run"};
        all.insert(all.end(), args.begin(), args.end());
        all.insert(all.end(), {"--target", species, "--source", "local"});
        return run_kestrolane(all, env());
    }
    std::vector<VornServer::Request> reports() const { return server.requests(); }
};

TEST(RunCommand, ExecReportsAndFailures) {
    RunSetup s;
    auto r = s.run({"hello", "--set", "who=a b;$(id)", "--set", "x=1", "--set", "x=2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Running action hello on " + s.container +
                         "\n\nSUCCESS Action completed (exit code: 0)\n\nOutput:\n[a b;$(id)]\n[2]\n\n");
    ASSERT_EQ(s.reports().size(), 1u);
    VornServer::Request put = s.reports()[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/api/v1/actions/cli-local");
    EXPECT_EQ(put.header("X-API-Key"), "k-run");
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    EXPECT_EQ(put.body, R"({"error_output":"","exit_code":0,"output":"[a b;$(id)]\n[2]\n","status":"completed"})");

    // A failing action: shown, reported as failed, and the command fails.
    s.server.clear_requests();
    r = s.run({"fail"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("FAILED Action failed (exit code: 2)\n\nErrors:\nbad\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: Action 'fail' failed with exit code 2"), std::string::npos) << r.err;
    ASSERT_EQ(s.reports().size(), 1u);
    EXPECT_EQ(s.reports()[0].body, R"({"error_output":"bad\n","exit_code":2,"output":"","status":"failed"})");

    // Machine output: the envelope, then the failure; the error text stands in for output.
    r = s.run({"fail", "-o", "json"});
    EXPECT_EQ(r.exit_code, 1);
    nlohmann::json env = nlohmann::json::parse(r.out);
    EXPECT_EQ(env["command"], "run");
    EXPECT_EQ(env["data"]["target"], s.container);
    EXPECT_EQ(env["data"]["result"], "failed");
    EXPECT_EQ(env["data"]["exit_code"], 2);
    EXPECT_EQ(env["data"]["output"], "bad\n");
    EXPECT_FALSE(env["data"].contains("artifacts"));
    EXPECT_FALSE(env["data"].contains("message"));

    // The time limit ends the run; nothing is reported.
    s.server.clear_requests();
    r = s.run({"slow"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: Action 'slow' timed out after 1s"), std::string::npos) << r.err;
    EXPECT_TRUE(s.reports().empty());

    // A server that refuses the report changes nothing.
    s.server.on("PUT", "/api/v1/actions/cli-local", VornServer::Reply{500, "down"});
    r = s.run({"hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(s.reports().size(), 1u);

    // Argument and lookup errors.
    r = s.run({"hello", "--set", "who"});
    EXPECT_NE(r.err.find("Error: Invalid parameter format 'who'. Use KEY=VALUE."), std::string::npos) << r.err;
    r = s.run({"nope"});
    EXPECT_NE(r.err.find("Error: Action 'nope' not found for species '" + s.species + "'"), std::string::npos);
}

// The order of a run's steps as one terminal shows them: in the human
// format the result is shown before it is reported, so the report's debug
// line (the server closes the connection unanswered) comes after the
// result; in the machine formats the report comes before the envelope. On
// both back-ends.
TEST(RunCommand, TheResultIsShownBeforeTheReportInHumanModeAndAfterItInMachineModes) {
    RunSetup s;
    s.server.on("PUT", "/api/v1/actions/cli-local", VornServer::Reply{.raw = std::string()});
    const std::string reported = "Could not report action result to API: Failed to report action result to API";
    struct Case {
        const char* name;
        std::vector<std::string> format;
        std::string shown;  // what the result shows itself by
        bool shown_first;
    };
    const std::vector<Case> cases = {
        {"human", {}, "\nSUCCESS Action completed (exit code: 0)\n\nOutput:\n[x]\n[]\n", true},
        {"json", {"-o", "json"}, "{\"success\":true", false},
        {"yaml", {"-o", "yaml"}, "success: true", false},
    };
    for (const bool command_line : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command_line ? "command line: " : "Engine API: ") + c.name);
            kl::ProcessSpec spec;
            // One stream for both outputs, as a terminal shows them.
            spec.argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", kestrolane_binary(), "-v"};
            spec.argv.insert(spec.argv.end(), c.format.begin(), c.format.end());
            spec.argv.insert(spec.argv.end(),
                             {"run", "hello", "--set", "who=x", "--set", "x=", "--target", s.species, "--source", "local"});
            spec.env = s.env();
            spec.env["NO_COLOR"] = "1";
            if (command_line) spec.env["KESTROLANE_DOCKER_BIN"] = "docker";
            spec.timeout = std::chrono::seconds(120);
            const kl::ProcessResult r = kl::run_process(spec);
            EXPECT_EQ(r.exit_code, 0) << r.out;
            const std::size_t result = r.out.find(c.shown), report = r.out.find(reported);
            ASSERT_NE(result, std::string::npos) << r.out;
            ASSERT_NE(report, std::string::npos) << r.out;
            EXPECT_EQ(result < report, c.shown_first) << r.out;
        }
    }
}

// White space around a species label and around a time limit is
// Unicode's, not only ASCII's: a label written with no-break and em spaces
// names the species all the same, and a limit of "1s" with them is one
// second. On both back-ends.
TEST(RunCommand, UnicodeWhiteSpaceAroundALabelAndATimeLimitIsTrimmed) {
    RunSetup s;
    std::string tpl = kl::read_file(s.home.path() / "tpl" / (s.species + ".yml"));
    tpl += "  - {slug: late, type: exec, timeout: \"\\u00a01s\\u2003\", command: [sleep, '20']}\n";
    write_text(s.home.path() / "tpl" / (s.species + ".yml"), tpl);
    const std::string spaced = s.species + "spaced";
    s.litter.also_container(spaced);
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", spaced, "--label", "kl_type=\u2003" + s.species + "\u00a0",
                            test_image(), "sleep", "600"})
                    .success());
    for (const bool command_line : {false, true}) {
        SCOPED_TRACE(command_line ? "command line" : "Engine API");
        auto env = s.env();
        if (command_line) env["KESTROLANE_DOCKER_BIN"] = "docker";
        // The labelled container's species is the template's.
        auto r = run_kestrolane({"run", "hello", "--set", "who=w", "--set", "x=y", "--target", spaced, "--source",
                                 "local"},
                                env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Running action hello on " + spaced +
                             "\n\nSUCCESS Action completed (exit code: 0)\n\nOutput:\n[w]\n[y]\n\n");
        // The limit is one second, not the default of sixty.
        const auto start = std::chrono::steady_clock::now();
        r = run_kestrolane({"run", "late", "--target", s.species, "--source", "local"}, env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("Error: Action 'late' timed out after 1s"), std::string::npos) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
}

// What an action writes reaches the terminal with its controls escaped and
// its lines and tabs as they are; the envelope keeps the text as written.
TEST(RunCommand, ActionOutputIsShownEscaped) {
    RunSetup s;
    auto r = s.run({"noisy"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Running action noisy on " + s.container + "\n\nSUCCESS Action completed (exit code: 0)\n\nOutput:\n" +
                         noisy_lines("out:", true) + "\n\nErrors:\n" + noisy_lines("err:", true) + "\n");
    EXPECT_EQ(raw_terminal_control(r.out), std::nullopt);

    r = s.run({"noisy", "-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["data"]["output"], noisy_lines("out:", false));
}

// An action may print more than any answer Docker gives the program (a
// dump written to its standard output): the terminal gets all of it, the
// envelope its last 4096 characters and the report its first 50000 bytes,
// never a failure. On both back-ends.
TEST(RunCommand, AnOutputLargerThanADockerAnswerIsShownWhole) {
    RunSetup s;
    constexpr std::size_t size = (std::size_t{64} << 20) + 1;
    std::string tpl = kl::read_file(s.home.path() / "tpl" / (s.species + ".yml"));
    tpl += "  - {slug: dump, type: exec, command: [sh, -c, 'yes abcdefg | head -c " + std::to_string(size) + "']}\n";
    write_text(s.home.path() / "tpl" / (s.species + ".yml"), tpl);
    std::string printed;
    while (printed.size() < size) printed += "abcdefg\n";
    printed.resize(size);
    for (const bool command_line : {false, true}) {
        SCOPED_TRACE(command_line ? "command line" : "Engine API");
        auto env = s.env();
        if (command_line) env["KESTROLANE_DOCKER_BIN"] = "docker";
        s.server.clear_requests();
        auto r = run_kestrolane({"run", "dump", "--target", s.species, "--source", "local"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string head = "Running action dump on " + s.container +
                                 "\n\nSUCCESS Action completed (exit code: 0)\n\nOutput:\n";
        EXPECT_TRUE(r.out == head + printed + "\n") << r.out.size() << " bytes: " << r.out.substr(0, 200);
        ASSERT_EQ(s.reports().size(), 1u);
        const nlohmann::json report = nlohmann::json::parse(s.reports()[0].body);
        EXPECT_EQ(report["status"], "completed");
        EXPECT_EQ(report["output"], printed.substr(0, 50000) + "...\n[truncated, " + std::to_string(size) + " bytes total]");

        r = run_kestrolane({"-o", "json", "run", "dump", "--target", s.species, "--source", "local"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const nlohmann::json envelope = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(envelope.is_discarded()) << r.out.substr(0, 200);
        EXPECT_EQ(envelope["data"]["result"], "completed");
        EXPECT_EQ(envelope["data"]["output"], "...[truncated]...\n" + printed.substr(size - 4096));
    }
}

TEST(RunCommand, ComponentContainerAndDangerousActions) {
    RunSetup s;
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", s.species + "_worker", "--hostname", "worker", test_image(),
                            "sleep", "600"})
                    .success());
    auto r = s.run({"where", "-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    nlohmann::json env = nlohmann::json::parse(r.out);
    EXPECT_EQ(env["data"]["target"], s.species + "_worker");
    EXPECT_EQ(env["data"]["output"], "worker\n");

    s.server.clear_requests();
    r = s.run({"wipe", "-o", "json"});
    EXPECT_EQ(r.exit_code, 0);
    env = nlohmann::json::parse(r.out);
    EXPECT_EQ(env["data"], nlohmann::json::parse(R"({"target":")" + s.container + R"(","action":"wipe",)"
                                                 R"("result":"skipped","duration_ms":0,"output":"","exit_code":0,)"
                                                 R"("message":"dangerous action requires --force in non-interactive mode"})"));

    auto pty_env = s.env();
    pty_env["NO_COLOR"] = "1";
    const std::string binary = kestrolane_binary();
    auto no = PtySession::exec(binary, {binary, "run", "wipe", "--target", s.species, "--source", "local"}, pty_env);
    no.wait_for("Do you want to proceed? [y/n] ");
    no.type("maybe\n");
    no.wait_for("Do you want to proceed? [y/n] ");
    no.type("n\n");
    EXPECT_EQ(no.finish(std::chrono::seconds(60)), 0) << no.screen();
    EXPECT_NE(no.screen().find("WARNING: This action is marked as dangerous.\r\n  Wipes it\r\n"), std::string::npos)
        << no.screen();
    EXPECT_NE(no.screen().find("Cancelled."), std::string::npos) << no.screen();
    EXPECT_EQ(no.screen().find("wiped"), std::string::npos);
    EXPECT_TRUE(s.reports().empty());

    r = s.run({"wipe", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("wiped"), std::string::npos);
    EXPECT_EQ(s.reports().size(), 1u);
}

TEST(RunCommand, BackupCopiesOnlyAVolumeTheContainerMounts) {
    RunSetup s;
    ASSERT_TRUE(docker_cmd({"volume", "create", "--label", "tenant=other", s.tenant_volume}).success());
    const std::string before = docker_cmd({"volume", "inspect", s.tenant_volume}).out;
    for (const auto& [slug, volume] : {std::pair{"copy-tenant", s.tenant_volume}, std::pair{"copy-none", s.unknown_volume}}) {
        SCOPED_TRACE(slug);
        auto r = s.run({slug});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.err.find("backup_volume: container '" + s.container + "' does not mount volume '" + volume + "'"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(s.reports().empty());
    }
    // Another tenant's volume untouched; no volume made for the unknown name.
    EXPECT_EQ(docker_cmd({"volume", "inspect", s.tenant_volume}).out, before);
    EXPECT_FALSE(docker_cmd({"volume", "inspect", s.unknown_volume}).success());
    const std::string containers = docker_cmd({"ps", "-a", "--filter", "volume=" + s.tenant_volume, "-q"}).out;
    EXPECT_EQ(containers, "");
}

// The container an action runs in is searched for on Docker's word: a
// Docker that does not answer (the engine down, or one that answers its
// ping and then nothing) ends the search with its own error, on both
// back-ends, never the advice that no container is there; a species that
// really has no running container still reads "not found".
TEST(RunCommand, AContainerIsMissingOnlyOnDockersWord) {
    RunSetup s;
    const std::string none = s.species + "n";
    write_text(s.home.path() / "tpl" / (none + ".yml"),
               "template: {id: tpl_rsn, version: '1'}\n"
               "taxonomy: {kingdom: app, family: web, species: " + none + ", specimen: x}\n"
               "defaults: {image: busybox}\n"
               "actions:\n"
               "  - {slug: hello, type: exec, command: [echo, hi]}\n");
    EngineRelay silent;
    silent.answer_only_pings();
    const std::string down = "unix://" + (s.home.path() / "no-engine.sock").string();
    const std::string cannot_connect = "Cannot connect to the Docker daemon at " + down;
    const std::string not_found =
        "Container '" + none + "' not found. Provide a container name or species (kl_type label).";
    struct Case {
        const char* what;
        std::string target;
        std::map<std::string, std::string> env;
        std::string said;  // a piece of what stderr must hold; empty for any error
        bool missing;      // whether the run may say the container is not there
    };
    const Case cases[] = {
        {"engine down, Engine API", s.species, {{"DOCKER_HOST", down}}, cannot_connect, false},
        {"engine down, command line", s.species, {{"DOCKER_HOST", down}, {"KESTROLANE_DOCKER_BIN", "docker"}},
         cannot_connect, false},
        {"silent engine, Engine API", s.species, {{"DOCKER_HOST", silent.docker_host()}}, "", false},
        {"silent engine, command line", s.species,
         {{"DOCKER_HOST", silent.docker_host()}, {"KESTROLANE_DOCKER_BIN", "docker"}}, "", false},
        {"no container, Engine API", none, {}, not_found, true},
        {"no container, command line", none, {{"KESTROLANE_DOCKER_BIN", "docker"}}, not_found, true},
    };
    // Each run waits out time limits of its own: side by side.
    std::vector<std::future<kl::ProcessResult>> runs;
    for (const Case& c : cases) {
        auto env = s.env();
        for (const auto& [key, value] : c.env) env.insert_or_assign(key, value);
        // The engine's answer awaited two seconds rather than two minutes.
        env[kl::kTestWaitsVariable] = waits_with_docker_answer(std::chrono::seconds(2));
        runs.push_back(std::async(std::launch::async, [env, target = c.target] {
            return run_kestrolane({"run", "hello", "--target", target, "--source", "local"}, env);
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const kl::ProcessResult r = runs[i].get();
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("Running action"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
        if (!c.said.empty()) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        if (!c.missing) {
            EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
        }
    }
    // Nothing ran, so nothing was reported.
    EXPECT_TRUE(s.reports().empty());
}

}  // namespace
}  // namespace kl::test
