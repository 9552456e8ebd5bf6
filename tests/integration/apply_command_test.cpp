// `apply` through the built binary: the server manifest and playbooks from
// the local test server, the assets deployed on the private engine, the
// reports the server receives, the questions without a terminal, and the
// implant call with Docker out of reach.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "core/files.hpp"
#include "docker/runtime.hpp"
#include "playbook/render_context.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/hostile_text.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using kl::test::run_kestrolane;
using kl::test::TempDir;
using kl::test::VornServer;
using kl::test::write_text;
using testing::HasSubstr;
using nlohmann::ordered_json;

std::string manifest(const std::vector<std::pair<std::string, std::string>>& assets, const std::string& group,
                     const std::string& name = "edge-01", const std::string& server_id = "srv-1",
                     const std::string& environment = "staging") {
    ordered_json list = ordered_json::array();
    for (const auto& [type, role] : assets) list.push_back({{"type", type}, {"role", role}, {"group", group}});
    return VornServer::envelope(
        "manifest", ordered_json({{"server_id", server_id}, {"name", name}, {"environment", environment},
                                  {"assets", list}})
                        .dump());
}

// A playbook of the test image idling; `extra` members are merged in.
std::string playbook(const std::string& slug, ordered_json extra = ordered_json::object()) {
    ordered_json pb = {{"version", "1"},
                       {"kind", "asset"},
                       {"metadata", {{"name", "Asset " + slug}, {"slug", slug}, {"type", "cache"}, {"category", "c"}}},
                       {"image", kl::test::test_image()},
                       {"environment", ordered_json::object()},
                       {"command", {"sleep", "300"}},
                       {"restart_policy", "no"}};
    pb.update(extra);
    return VornServer::envelope("playbook", pb.dump());
}

// One apply run: home with config.yaml, the test server, and every
// container and volume named after the run's group removed at the end.
struct ApplyRun {
    TempDir home;
    VornServer server;
    std::string group = kl::test::unique_name("klapply");
    std::map<std::string, std::string> env;
    bool engine;
    // Without `engine` the run never reaches the private engine.
    explicit ApplyRun(bool engine = true) : engine(engine) {
        write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: key-1\n");
        env = {{"KESTROLANE_HOME", home.path().string()}};
        if (engine) env["DOCKER_HOST"] = kl::test::docker_host();
        server.on("POST", "/api/v1/deploy/report", VornServer::Reply{200, R"({"success": true})"});
    }
    ~ApplyRun() {
        if (!engine) return;
        auto names = docker_cmd({"ps", "-aq", "--filter", "label=kl_group=" + group});
        std::istringstream ids(names.out);
        for (std::string id; std::getline(ids, id);)
            if (!id.empty()) docker_cmd({"rm", "-f", id});
        auto volumes = docker_cmd({"volume", "ls", "-q", "--filter", "name=" + group});
        std::istringstream vols(volumes.out);
        for (std::string v; std::getline(vols, v);)
            if (!v.empty()) docker_cmd({"volume", "rm", "-f", v});
    }
    std::string container(const std::string& slug, const std::string& role) const {
        return group + "_" + slug + "_" + role + "_1";
    }
    kl::ProcessResult run(const std::optional<std::string>& stdin_bytes = std::nullopt,
                          std::vector<std::string> args = {"apply"}) {
        return run_kestrolane(args, env, stdin_bytes);
    }
    std::vector<ordered_json> reports() const {
        std::vector<ordered_json> out;
        for (const auto& r : server.requests())
            if (r.method == "POST") out.push_back(ordered_json::parse(r.body));
        return out;
    }
    std::vector<std::string> gets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.method == "GET") out.push_back(r.target);
        return out;
    }
};

TEST(ApplyCommand, EmptyManifestPrintsTheSummaryAndSucceeds) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({}, a.group)});
    for (const char* format : {"human", "json"}) {
        auto r = a.run(std::nullopt, {"-o", format, "apply"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out,
                  "Applying server manifest...\n"
                  "Server: edge-01 (srv-1)\n"
                  "Environment: staging\n"
                  "Assets to deploy: 0\n"
                  "No assets configured in manifest.\n");
    }
    EXPECT_EQ(a.gets(), (std::vector<std::string>{"/api/v1/manifest", "/api/v1/manifest"}));
    EXPECT_EQ(a.server.requests()[0].header("X-API-Key"), std::optional<std::string>("key-1"));
}

TEST(ApplyCommand, ManifestFailures) {
    ApplyRun a;
    struct Case {
        VornServer::Reply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{500, "boom"}, "Error: API error (500): boom\n"},
        // The server's words in the report: ordinary text as it is, controls
        // escaped, its own line breaks kept.
        {{500, "falha na instância\nsegunda linha"}, "Error: API error (500): falha na instância\nsegunda linha\n"},
        {{500, "boom\x1b[2J\nsecond \xe2\x80\xae" "line"},
         "Error: API error (500): boom\\u{1b}[2J\nsecond \\u{202e}line\n"},
        {{200, R"({"manifest": {"server_id": "s", "name": "n", "environment": "e", "assets": []}})"},
         "Error: Failed to parse manifest response\n\nCaused by:\n"},
        {{200, R"({"success": false, "message": "server not registered",
                  "manifest": {"server_id": "s", "name": "n", "environment": "e", "assets": []}})"},
         "Error: API error (200): server not registered\n"},
    };
    for (const Case& c : cases) {
        a.server.on("GET", "/api/v1/manifest", c.reply);
        auto r = a.run();
        EXPECT_EQ(r.exit_code, 1) << c.reply.body;
        EXPECT_EQ(r.out, "Applying server manifest...\n") << c.reply.body;
        EXPECT_THAT(r.err, HasSubstr(c.error)) << c.reply.body;
    }
}

TEST(ApplyCommand, ThreeAssetsWhereTheSecondTurnsUnhealthy) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest",
                VornServer::Reply{200, manifest({{"cache-a", "main"}, {"cache-b", "main"}, {"cache-c", "edge"}},
                                                a.group)});
    // Healthy after its first check; the second logs its failure and never
    // passes; the third has no check at all.
    a.server.on("GET", "/api/v1/playbooks/cache-a",
                VornServer::Reply{200, playbook("a", {{"healthcheck", {{"test", {"CMD", "true"}},
                                                                       {"interval", "1s"},
                                                                       {"timeout", "2s"},
                                                                       {"retries", 1}}},
                                                      {"volumes", {{{"name", "data"}, {"path", "/data"}}}},
                                                      {"labels", {{"team", "core"}, {"kl_owner", "x"}}}})});
    std::string noisy = "echo '[ERROR] disk full'; echo '[ERROR] disk full';";
    for (int i = 1; i <= 25; ++i) noisy += " echo line" + std::to_string(i) + ";";
    noisy += " exec sleep 300";
    a.server.on("GET", "/api/v1/playbooks/cache-b",
                VornServer::Reply{200, playbook("b", {{"command", {"sh", "-c", noisy}},
                                                      {"healthcheck", {{"test", {"CMD", "false"}},
                                                                       {"interval", "1s"},
                                                                       {"timeout", "2s"},
                                                                       {"retries", 1}}}})});
    a.server.on("GET", "/api/v1/playbooks/cache-c", VornServer::Reply{200, playbook("c")});

    auto r = a.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: 1 of 3 assets failed\n"));
    const std::string ca = a.container("a", "main"), cb = a.container("b", "main"), cc = a.container("c", "edge");
    const auto tick = r.out.find("✓ cache-a deployed as " + ca + "\n");
    const auto cross = r.out.find("✗ Failed to deploy cache-b: Container " + cb + " health check failed (unhealthy).");
    const auto tick2 = r.out.find("✓ cache-c deployed as " + cc + "\n");
    ASSERT_NE(tick, std::string::npos) << r.out;
    ASSERT_NE(cross, std::string::npos) << r.out;
    ASSERT_NE(tick2, std::string::npos) << r.out;
    EXPECT_LT(tick, cross);
    EXPECT_LT(cross, tick2);
    EXPECT_THAT(r.out, HasSubstr("\n→ Deploying cache-a...\n\nConfiguration for:\n  Asset a (" +
                                 kl::test::test_image() + ")\n\n"));
    EXPECT_EQ(r.out.find("Manifest applied successfully."), std::string::npos);
    EXPECT_EQ(r.out.find("variables"), std::string::npos);  // no variables, no questions

    const auto reports = a.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].dump(),
              ordered_json({{"asset_type", "cache-a"}, {"status", "completed"}, {"container_name", ca}}).dump());
    EXPECT_EQ(reports[2].dump(),
              ordered_json({{"asset_type", "cache-c"}, {"status", "completed"}, {"container_name", cc}}).dump());
    ASSERT_EQ(reports[1]["status"], "failed");
    EXPECT_FALSE(reports[1].contains("container_name"));
    // 27 lines: the marker once, the tail only the last 20.
    std::string tail = "line6";
    for (int i = 7; i <= 25; ++i) tail += "\nline" + std::to_string(i);
    EXPECT_EQ(reports[1]["error_message"],
              "Container " + cb + " health check failed (unhealthy).\n\n"
              "=== Errors / warnings detected in logs ===\n[ERROR] disk full\n\n"
              "=== Last 20 log lines ===\n" + tail + "\n\nFor the full output: docker logs " + cb);

    // What the executor gave the first container.
    auto inspect = docker_cmd({"inspect", "--format",
                               "{{json .Config.Labels}}|{{range .Mounts}}{{.Name}}:{{.Destination}}{{end}}|"
                               "{{.State.Health.Status}}",
                               ca});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    const auto bar = inspect.out.find('|');
    const auto labels = ordered_json::parse(inspect.out.substr(0, bar));
    EXPECT_EQ(labels["kl_type"], "a");
    EXPECT_EQ(labels["kl_group"], a.group);
    EXPECT_EQ(labels["kl_role"], "main");
    EXPECT_EQ(labels["kl_layer"], "asset");
    EXPECT_EQ(labels["kl_class"], "cache");
    EXPECT_EQ(labels["kl_managed"], "true");
    EXPECT_EQ(labels["kl_version"], "1");
    EXPECT_EQ(labels["team"], "core");
    EXPECT_FALSE(labels.contains("kl_owner"));
    EXPECT_EQ(inspect.out.substr(bar + 1), ca + "_data:/data|healthy\n");
}

// A port whose protocol is written in capitals, or left empty, is
// published as docker reads it, tcp, on both back-ends: one host, one form.
TEST(ApplyCommand, APortsProtocolIsPublishedInDockersFormOnBothBackEnds) {
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "docker command line");
        ApplyRun a;
        if (!engine_api) a.env["KESTROLANE_DOCKER_BIN"] = "docker";
        a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-p", "main"}}, a.group)});
        const int capitals = kl::test::free_port(), empty = kl::test::free_port();
        a.server.on("GET", "/api/v1/playbooks/cache-p",
                    VornServer::Reply{200, playbook("p", {{"ports", {{{"internal", 80}, {"external", capitals}, {"protocol", "TCP"}},
                                                                     {{"internal", 81}, {"external", empty}, {"protocol", ""}}}}})});
        auto r = a.run();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(kl::test::docker_inspect(a.container("p", "main"),
                                           "{{range $p, $b := .HostConfig.PortBindings}}{{$p}}={{(index $b 0).HostPort}} {{end}}"),
                  fmt::format("80/tcp={} 81/tcp={}", capitals, empty));
    }
}

// What the server names, describes and logs reaches the terminal escaped, in
// every line apply prints and inside the multi-line failure report, whose
// own lines stay lines; the server's reports keep the texts as they are, and
// ordinary texts print as before.
TEST(ApplyCommand, ServerTextsReachTheTerminalEscaped) {
    const auto& hostile = kl::test::hostile_terminal_texts();
    ApplyRun a;
    std::vector<std::pair<std::string, std::string>> assets;
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        const std::string type = "cache " + hostile[i].text;
        assets.push_back({type, "main"});
        // Logs the text, then never passes its check.
        const std::string slug = "h" + std::to_string(i);
        const std::string logs = "printf '" + kl::test::printf_octal(hostile[i].text) + "\\nafter\\n'; exec sleep 300";
        a.server.on("GET", "/api/v1/playbooks/" + kl::api::percent_encode(type),
                    VornServer::Reply{
                        200, playbook(slug, {{"metadata", {{"name", hostile[i].text},
                                                           {"slug", slug},
                                                           {"type", "cache"},
                                                           {"category", "c"},
                                                           {"description", "about " + hostile[i].text}}},
                                             {"command", {"sh", "-c", logs}},
                                             {"healthcheck", {{"test", {"CMD", "false"}},
                                                              {"interval", "1s"},
                                                              {"timeout", "2s"},
                                                              {"retries", 1}}}})});
    }
    assets.push_back({"cache-ok", "main"});
    a.server.on("GET", "/api/v1/playbooks/cache-ok",
                VornServer::Reply{200, playbook("ok", {{"metadata", {{"name", "Cache da instância"},
                                                                     {"slug", "ok"},
                                                                     {"type", "cache"},
                                                                     {"category", "c"},
                                                                     {"description", "Armazém ✓"}}}})});
    a.server.on("GET", "/api/v1/manifest",
                VornServer::Reply{200, manifest(assets, a.group, hostile[0].text, hostile[1].text, hostile[2].text)});

    auto r = a.run();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(kl::test::raw_terminal_control(r.out), std::nullopt) << r.out;
    EXPECT_EQ(kl::test::raw_terminal_control(r.err), std::nullopt) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Server: " + hostile[0].shown + " (" + hostile[1].shown + ")\n"
                                 "Environment: " + hostile[2].shown + "\n"));
    const auto reports = a.reports();
    ASSERT_EQ(reports.size(), hostile.size() + 1);
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].name);
        const std::string type = "cache " + hostile[i].shown;
        const std::string name = a.container("h" + std::to_string(i), "main");
        EXPECT_THAT(r.out, HasSubstr("\n→ Deploying " + type + "...\n\nConfiguration for:\n  " + hostile[i].shown +
                                     " (" + kl::test::test_image() + ")\n  about " + hostile[i].shown + "\n\n"));
        EXPECT_THAT(r.out, HasSubstr("✗ Failed to deploy " + type + ": Container " + name +
                                     " health check failed (unhealthy).\nLast 20 log lines:\n" + hostile[i].shown +
                                     "\nafter\n"));
        EXPECT_EQ(reports[i]["asset_type"], "cache " + hostile[i].text);
        EXPECT_THAT(reports[i]["error_message"].get<std::string>(), HasSubstr("\n" + hostile[i].text + "\nafter"));
    }
    EXPECT_THAT(r.out, HasSubstr("\n→ Deploying cache-ok...\n\nConfiguration for:\n  Cache da instância (" +
                                 kl::test::test_image() + ")\n  Armazém ✓\n\n✓ cache-ok deployed as " +
                                 a.container("ok", "main") + "\n"));
    EXPECT_THAT(r.err, HasSubstr(fmt::format("Error: {} of {} assets failed\n", hostile.size(), hostile.size() + 1)));
}

TEST(ApplyCommand, PlaybookNotFoundEndsTheRunBeforeTheThirdAsset) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest",
                VornServer::Reply{200, manifest({{"cache-a", "main"}, {"gone x", "main"}, {"cache-c", "main"}},
                                                a.group)});
    a.server.on("GET", "/api/v1/playbooks/cache-a", VornServer::Reply{200, playbook("a")});
    auto r = a.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: API error (404): "));
    EXPECT_THAT(r.out, HasSubstr("✓ cache-a deployed as " + a.container("a", "main") + "\n\n→ Deploying gone x...\n"));
    EXPECT_EQ(a.gets(), (std::vector<std::string>{"/api/v1/manifest", "/api/v1/playbooks/cache-a",
                                                  "/api/v1/playbooks/gone%20x"}));
    ASSERT_EQ(a.reports().size(), 1u);
    EXPECT_EQ(a.reports()[0]["status"], "completed");
}

TEST(ApplyCommand, QuestionsWithoutATerminal) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-a", "main"}}, a.group)});
    // A secret without default reads the stdin line; its value reaches the
    // container. Its pattern wants a digit somewhere.
    a.server.on("GET", "/api/v1/playbooks/cache-a",
                VornServer::Reply{200, playbook("a", {{"environment",
                                                       {{"required", {{"DB_PASSWORD", {{"description", ""},
                                                                                       {"secret", true},
                                                                                       {"validation", "[0-9]"}}}}}}}})});
    auto r = a.run(std::string("s3cret\r\n"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The question is on stdout among the rest; nothing is echoed.
    EXPECT_THAT(r.out, HasSubstr("\nRequired variables:\n  DB_PASSWORD ()\n    Value: \n✓ cache-a deployed as "));
    EXPECT_EQ(r.err.find("Value"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos);
    auto env = docker_cmd({"inspect", "--format", "{{json .Config.Env}}", a.container("a", "main")});
    EXPECT_THAT(env.out, HasSubstr("\"DB_PASSWORD=s3cret\""));
    docker_cmd({"rm", "-f", a.container("a", "main")});

    // No digit: a warning, and the answer still stands.
    a.server.clear_requests();
    r = a.run(std::string("secret\n"));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("  DB_PASSWORD ()\n    Value:     Warning: Value doesn't match expected pattern: [0-9]\n"));
    docker_cmd({"rm", "-f", a.container("a", "main")});

    // Standard input already at its end reads as an empty line: the empty
    // answer, never validated, reaches the container.
    a.server.clear_requests();
    r = a.run(std::string());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("  DB_PASSWORD ()\n    Value: \n✓ cache-a deployed as "));
    env = docker_cmd({"inspect", "--format", "{{json .Config.Env}}", a.container("a", "main")});
    EXPECT_THAT(env.out, HasSubstr("\"DB_PASSWORD=\""));
    docker_cmd({"rm", "-f", a.container("a", "main")});

    // Standard input that cannot be read (a directory) is no empty answer:
    // the read's own error ends the run and nothing is deployed.
    a.server.clear_requests();
    kl::ProcessSpec unreadable;
    unreadable.argv = {"/bin/sh", "-c", "exec \"$0\" apply < /", kl::test::kestrolane_binary()};
    unreadable.env = a.env;
    unreadable.env["NO_COLOR"] = "1";
    unreadable.timeout = std::chrono::seconds(120);
    r = kl::run_process(unreadable);
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Is a directory (os error 21)"));
    EXPECT_NE(docker_cmd({"inspect", a.container("a", "main")}).exit_code, 0);
    docker_cmd({"rm", "-f", a.container("a", "main")});

    // A plain question needs a terminal: nothing is deployed or reported.
    a.server.on("GET", "/api/v1/playbooks/cache-a",
                VornServer::Reply{200, playbook("a", {{"environment",
                                                       {{"required", {{"PORT", {{"description", "port"}}}}}}}})});
    a.server.clear_requests();
    r = a.run(std::string("8080\n"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("not a terminal"));
    EXPECT_TRUE(a.reports().empty());
    EXPECT_NE(docker_cmd({"inspect", a.container("a", "main")}).exit_code, 0);
}

// Without a terminal the first plain or yes/no question ends the run with
// the prompt's own words, whatever the question would have shown; nothing
// is deployed or reported, on either back-end.
TEST(ApplyCommand, TheFirstQuestionWithoutATerminalEndsTheRun) {
    struct Case {
        std::string name;
        ordered_json environment;
    };
    const Case cases[] = {
        {"plain question", {{"required", {{"PORT", {{"description", "port"}, {"default", "80"}}}}}}},
        {"change from default",
         {{"required", {{"DB_PASSWORD", {{"description", ""}, {"secret", true}, {"default", "s3cret"}}}}}}},
        {"optional variables", {{"optional", {{"DEBUG", {{"description", "debug"}}}}}}},
    };
    kl::test::TempDir bin;
    for (const bool engine_api : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(engine_api ? "Engine API: " : "command line: ") + c.name);
            ApplyRun a;
            if (!engine_api) a.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
            a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-a", "main"}}, a.group)});
            a.server.on("GET", "/api/v1/playbooks/cache-a",
                        VornServer::Reply{200, playbook("a", {{"environment", c.environment}})});
            auto r = a.run(std::string("y\n8080\n"));
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_THAT(r.err, testing::EndsWith("Error: not a terminal\n"));
            EXPECT_EQ(r.err.find("Error: not a terminal"), r.err.rfind("Error: ")) << r.err;
            EXPECT_TRUE(a.reports().empty());
            EXPECT_NE(docker_cmd({"inspect", a.container("a", "main")}).exit_code, 0);
        }
    }
}

// A client configuration docker cannot read (cut short here), which docker
// warns of and reads past, taking none of its proxies, is read past: the
// asset is deployed on the command line as on the Engine API, without them.
TEST(ApplyCommand, AClientConfigurationDockerReadsPastDoesNotStopTheDeploy) {
    kl::test::TempDir bin, client;
    write_text(client / "config.json", R"({"proxies":{"default":{"httpProxy":"http://op:PROXYPASS@proxy.internal:3128"}})");
    for (const bool engine_api : {false, true}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        ApplyRun a;
        a.env["DOCKER_CONFIG"] = client.path().string();
        if (!engine_api) a.env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(bin.path()).string();
        a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-a", "main"}}, a.group)});
        a.server.on("GET", "/api/v1/playbooks/cache-a", VornServer::Reply{200, playbook("a")});
        auto r = a.run();
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_THAT(kl::test::docker_inspect(a.container("a", "main"), "{{json .Config.Env}}"),
                    testing::Not(HasSubstr("PROXYPASS")));
    }
}

TEST(ApplyCommand, AnswersTypedAtATerminal) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-a", "main"}}, a.group)});
    const ordered_json environment = {
        {"required",
         {{"API_TOKEN", {{"description", "token"}, {"default", "tok-default"}, {"secret", true}}},
          {"DB_PASSWORD", {{"description", "pw"}, {"secret", true}, {"validation", "[0-9]"}}},
          {"DB_USER", {{"description", "user"}, {"default", "app"}}}}},
        {"optional", {{"LOCALE", {{"description", ""}}}, {"TZ", {{"description", "zone"}, {"default", "UTC"}}}}}};
    a.server.on("GET", "/api/v1/playbooks/cache-a",
                VornServer::Reply{200, playbook("a", {{"environment", environment}})});
    auto env = a.env;
    env["NO_COLOR"] = "1";
    const std::string binary = kl::test::kestrolane_binary();
    {
        auto session = kl::test::PtySession::exec(binary, {binary, "apply"}, env);
        session.wait_for("Required variables:\r\n  API_TOKEN (token)\r\n    Change from default? [y/N] ");
        session.type("\r");
        session.wait_for("  DB_PASSWORD (pw)\r\n    Value: ");
        session.type("ab1c\x7f" "d\r");
        session.wait_for("****\x1b[1D\x1b[0K*\r\n  DB_USER (user)\r\n    Value [app]: ");
        session.type("\r");
        session.wait_for("Configure optional variables? [y/N] ");
        session.type("y\r");
        session.wait_for("Optional variables:\r\n  LOCALE ()\r\n    Value []: ");
        session.type("\r");
        session.wait_for("  TZ (zone)\r\n    Value [UTC]: ");
        session.type("Europe/Lisbon\r");
        session.wait_for("✓ cache-a deployed as " + a.container("a", "main"));
        EXPECT_EQ(session.finish(), 0) << session.screen();
        EXPECT_EQ(session.screen().find("Warning"), std::string::npos);
    }
    auto inspect = docker_cmd({"inspect", "--format", "{{json .Config.Env}}", a.container("a", "main")});
    const auto vars = ordered_json::parse(inspect.out);
    for (const char* want : {"API_TOKEN=tok-default", "DB_PASSWORD=ab1d", "DB_USER=app", "TZ=Europe/Lisbon"})
        EXPECT_NE(std::find(vars.begin(), vars.end(), want), vars.end()) << want << inspect.out;
    EXPECT_EQ(inspect.out.find("LOCALE"), std::string::npos);
    docker_cmd({"rm", "-f", a.container("a", "main")});

    // Escape in the hidden answer ends the run: nothing deployed or reported.
    a.server.clear_requests();
    auto session = kl::test::PtySession::exec(binary, {binary, "apply"}, env);
    session.wait_for("Change from default? [y/N] ");
    session.type("y\r");
    session.wait_for("    New value: ");
    session.type("ab\x1b");
    EXPECT_EQ(session.finish(), 1);
    EXPECT_THAT(session.screen(), HasSubstr("    New value: **\r\nError: input cancelled"));
    EXPECT_TRUE(a.reports().empty());
    EXPECT_NE(docker_cmd({"inspect", a.container("a", "main")}).exit_code, 0);
}

// The hidden answer at a terminal whose stderr goes to a log: its question,
// stars and erasures are on stdout with the rest of the run, and the cursor
// and editing keys typed among its characters change nothing.
TEST(ApplyCommand, TheHiddenAnswerIsAskedOnStdoutAndIgnoresCursorKeys) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-a", "main"}}, a.group)});
    a.server.on("GET", "/api/v1/playbooks/cache-a",
                VornServer::Reply{200, playbook("a", {{"environment",
                                                       {{"required", {{"DB_PASSWORD", {{"description", "pw"},
                                                                                       {"secret", true}}}}}}}})});
    auto env = a.env;
    env["NO_COLOR"] = "1";
    const std::string binary = kl::test::kestrolane_binary();
    const fs::path log = a.home / "stderr.log";
    auto session = kl::test::PtySession::exec(binary, {binary, "apply"}, env, log.string());
    ASSERT_TRUE(session.wait_for("Required variables:\r\n  DB_PASSWORD (pw)\r\n    Value: ")) << session.screen();
    session.type("s3");
    for (const char* key : {"\x1b[D", "\x1b[H", "\x1b[3~", "\x1bOH"}) session.press(key);
    session.type("cx\x7f" "r\r");
    session.wait_for("✓ cache-a deployed as " + a.container("a", "main"));
    EXPECT_EQ(session.finish(), 0) << session.screen();
    EXPECT_THAT(session.screen(), HasSubstr("    Value: ****\x1b[1D\x1b[0K*\r\n"));
    EXPECT_EQ(kl::read_file(log).find("Value"), std::string::npos);
    auto inspect = docker_cmd({"inspect", "--format", "{{json .Config.Env}}", a.container("a", "main")});
    EXPECT_THAT(inspect.out, HasSubstr("\"DB_PASSWORD=s3cr\""));
    ASSERT_EQ(a.reports().size(), 1u);
    EXPECT_EQ(a.reports()[0]["status"], "completed");
}

// A question about a variable shows the server's description and default
// escaped; taking the default gives the container the value as it is.
TEST(ApplyCommand, QuestionsShowServerTextsEscaped) {
    ApplyRun a;
    a.server.on("GET", "/api/v1/manifest", VornServer::Reply{200, manifest({{"cache-a", "main"}}, a.group)});
    // An environment value cannot hold a NUL.
    const auto texts = kl::test::ordinary_and_hostile_texts(false);
    ordered_json required = ordered_json::object();
    for (std::size_t i = 0; i < texts.size(); ++i)
        required["V" + std::to_string(i)] = {{"description", texts[i].text}, {"default", texts[i].text}};
    a.server.on("GET", "/api/v1/playbooks/cache-a",
                VornServer::Reply{200, playbook("a", {{"environment", {{"required", required}}}})});
    auto env = a.env;
    env["NO_COLOR"] = "1";
    const std::string binary = kl::test::kestrolane_binary();
    auto session = kl::test::PtySession::exec(binary, {binary, "apply"}, env);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].name);
        EXPECT_TRUE(session.wait_for("  V" + std::to_string(i) + " (" + texts[i].shown + ")\r\n    Value [" +
                                     texts[i].shown + "]: "))
            << session.screen();
        session.type("\r");
    }
    session.wait_for("✓ cache-a deployed as " + a.container("a", "main"));
    EXPECT_EQ(session.finish(), 0) << session.screen();
    EXPECT_EQ(kl::test::raw_terminal_control(session.screen()), std::nullopt) << session.screen();
    auto inspect = docker_cmd({"inspect", "--format", "{{json .Config.Env}}", a.container("a", "main")});
    const auto vars = ordered_json::parse(inspect.out);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string want = "V" + std::to_string(i) + "=" + texts[i].text;
        EXPECT_NE(std::find(vars.begin(), vars.end(), want), vars.end()) << texts[i].name << inspect.out;
    }
}

// The log behind a failure report: both streams as docker prints them.
TEST(ApplyCommand, ContainerLogTextKeepsBothStreamsAsPrinted) {
    kl::test::EngineLitter litter;
    const std::string name = litter.container("kllogs");
    ASSERT_EQ(docker_cmd({"run", "--name", name, kl::test::test_image(), "sh", "-c",
                          "echo out1; echo out2; echo err1 >&2; printf last"})
                  .exit_code,
              0);
    const kl::test::ScopedEnv host("DOCKER_HOST", kl::test::docker_host());
    const auto runtime = kl::docker::open_runtime();
    // Standard output first, standard error straight after it.
    EXPECT_EQ(runtime->container_log_text(name, 200), "out1\nout2\nlasterr1\n");
}

// --- the implant, with Docker out of reach -------------------------------------

struct ImplantRun : ApplyRun {
    TempDir bin;  // the whole PATH: a sudo that runs its arguments, no docker
    std::string implant;
    ImplantRun() : ApplyRun(false) {
        write_text(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
        fs::permissions(bin / "sudo", fs::perms(0755));
        env["PATH"] = bin.path().string();
        env["DOCKER_HOST"] = "unix://" + (home / "no-engine.sock").string();
        arch = kl::playbook::host_arch();  // checked against uname in the renderer's tests
        implant = (home / "bin" / ("kestrolane-implant-linux-" + arch)).string();
    }
    std::string arch;
};

TEST(ApplyImplant, LocalImplantRunsThroughSudo) {
    ImplantRun a;
    const std::string head = "Applying server manifest...\n"
                             "Docker not available. Checking implant...\n"
                             "Docker not found. Attempting to install...\n"
                             "Running implant to install Docker...\n"
                             "This may require sudo password.\n";
    struct Case {
        std::string script;
        std::string error;
        std::string out;  // after the head
    };
    const Case cases[] = {
        {"#!/bin/sh\necho \"args: $*\"\nexit 3\n", "Error: Implant execution failed with code: Some(3)\n",
         "args: install docker\n"},
        {"#!/bin/sh\nexit 0\n",
         "Error: Docker installation completed but Docker is still not available. You may need to log out and back "
         "in, or restart your system.\n",
         ""},
        {"#!/bin/sh\nkill -9 $$\n", "Error: Implant execution failed with code: None\n", ""},
    };
    for (const Case& c : cases) {
        write_text(a.implant, c.script);
        fs::permissions(a.implant, fs::perms(0644));
        auto r = a.run();
        EXPECT_EQ(r.exit_code, 1) << c.script;
        EXPECT_THAT(r.err, HasSubstr(c.error)) << c.script;
        EXPECT_EQ(r.out, head + c.out) << c.script;
        EXPECT_EQ(kl::test::file_mode(a.implant), 0755u) << c.script;
    }
    EXPECT_TRUE(a.server.requests().empty());

    // A directory others can write to: refused, nothing run.
    write_text(a.implant, "#!/bin/sh\necho ran\n");
    fs::permissions(a.home / "bin", fs::perms(0777));
    auto r = a.run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Refusing to run implant " + a.implant + ": the directory " +
                                 (a.home / "bin").string() + " must be owned by root"));
    EXPECT_EQ(r.out.find("ran"), std::string::npos);
    fs::permissions(a.home / "bin", fs::perms(0755));
    fs::permissions(a.implant, fs::perms(0666));
    r = a.run();
    EXPECT_THAT(r.err, HasSubstr("Refusing to run implant " + a.implant + ": the implant"));
}

TEST(ApplyImplant, WithoutTheFileTheServerIsAsked) {
    ImplantRun a;
    const std::string path = "/api/v1/implant/linux/" + a.arch;
    const std::string head = "Applying server manifest...\n"
                             "Docker not available. Checking implant...\n"
                             "Docker not found. Attempting to install...\n"
                             "Checking implant availability for linux/" + a.arch + "...\n";
    struct Case {
        VornServer::Reply reply;
        std::string error;
        std::string out;
    };
    const std::string implant = R"({"os": "linux", "arch": "x", "filename": "impl-1", "checksum": "c", "size": 1,
                                   "available": )";
    const std::vector<Case> cases = {
        {{404, "not found"}, "Error: API error (404): not found\n", ""},
        {{200, R"({"success": false, "implant": )" + implant + "true}}"},
         "Error: Implant download not implemented in MVP. Please install Docker manually:\n\nFor Ubuntu/Debian:\n"
         "curl -fsSL https://get.docker.com | sudo sh\nsudo usermod -aG docker $USER\n\nThen log out and back in.\n",
         "Downloading implant: impl-1\n"},
        {{200, R"({"success": true, "implant": )" + implant + "false}}"},
         "Error: Implant not available for linux/" + a.arch + ". Please install Docker manually.\n", ""},
        {{200, R"({"success": true})"}, "Error: Failed to parse implant response\n\nCaused by:\n    missing field `implant`",
         ""},
    };
    for (const Case& c : cases) {
        a.server.on("GET", path, c.reply);
        a.server.clear_requests();
        auto r = a.run();
        EXPECT_EQ(r.exit_code, 1) << c.reply.body;
        EXPECT_THAT(r.err, HasSubstr(c.error)) << c.reply.body;
        EXPECT_EQ(r.out, head + c.out) << c.reply.body;
        EXPECT_EQ(a.gets(), std::vector<std::string>{path});
    }
}

}  // namespace
