// `init` and `config status` through the built executable, against the local
// vorn test server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/hostile_text.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "core/version.hpp"

namespace {

using kl::test::run_kestrolane;
using kl::test::VornServer;
using testing::HasSubstr;

TEST(InitConfigEndToEnd, InitWritesTheFileAndConfigStatusProbesTheKey) {
    kl::test::TempDir dir;
    std::map<std::string, std::string> env{{"KESTROLANE_HOME", (dir / "home").string()}};
    VornServer server;

    auto init = run_kestrolane({"-o", "json", "init", "--api-url", server.base_url() + "/", "--api-key", "sk-e2e"}, env);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    auto envelope = nlohmann::json::parse(init.out);
    EXPECT_EQ(envelope["data"]["api_url"], server.base_url());
    auto config = dir / "home" / "config.yaml";
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(kl::read_file(config), HasSubstr("api_key: sk-e2e\n"));

    const std::pair<int, nlohmann::json> verdicts[] = {{200, true}, {401, false}, {500, nullptr}};
    for (const auto& [status, key_valid] : verdicts) {
        server.on("GET", "/api/v1/templates", VornServer::Reply{status, "{}", {}});
        server.clear_requests();
        auto r = run_kestrolane({"config", "status", "-o", "json"}, env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto data = nlohmann::json::parse(r.out)["data"];
        EXPECT_EQ(data["key_valid"], key_valid) << status;
        EXPECT_EQ(data["initialized"], true);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].target, "/api/v1/templates?limit=1");
        EXPECT_EQ(reqs[0].header("X-API-Key"), "sk-e2e");
        EXPECT_EQ(reqs[0].header("X-Kestrolane-Client"), std::string(kl::kVersion));
    }
}

// The configuration file's texts are shown escaped, ordinary text as it is.
TEST(InitConfigEndToEnd, ConfigStatusShowsTheFilesTextsEscaped) {
    for (const auto& c : kl::test::ordinary_and_hostile_texts()) {
        SCOPED_TRACE(c.name);
        kl::test::TempDir dir;
        kl::test::write_text(dir / "home" / "config.yaml",
                             "api_url: " + kl::test::yaml_double_quoted("vorn-" + c.text) +
                                 "\napi_key: k\ntemplates_dir: " + kl::test::yaml_double_quoted("tpl-" + c.text) + "\n");
        auto r = run_kestrolane({"config", "status"}, {{"KESTROLANE_HOME", (dir / "home").string()}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(kl::test::raw_terminal_control(r.out), std::nullopt) << r.out;
        EXPECT_THAT(r.out, HasSubstr("  API URL:     vorn-" + c.shown + "\n"));
        EXPECT_THAT(r.out, HasSubstr("  Templates:   tpl-" + c.shown + "\n"));
        // `check` shows the same address, without an engine to find.
        r = run_kestrolane({"check"}, {{"KESTROLANE_HOME", (dir / "home").string()},
                                       {"DOCKER_HOST", "unix://" + (dir / "no-engine.sock").string()},
                                       {"PATH", (dir / "empty-path").string()}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(kl::test::raw_terminal_control(r.out), std::nullopt) << r.out;
        EXPECT_THAT(r.out, HasSubstr("\n  API URL: vorn-" + c.shown + "\n"));
    }
}

// What `init` was given, and the home it wrote to, are shown escaped; the
// envelope and the file keep them as they were typed.
TEST(InitConfigEndToEnd, InitShowsWhatItWasGivenEscaped) {
    // An argument or an environment value cannot hold a NUL.
    for (const auto& c : kl::test::ordinary_and_hostile_texts(false)) {
        SCOPED_TRACE(c.name);
        kl::test::TempDir dir;
        const std::map<std::string, std::string> env{{"KESTROLANE_HOME", (dir / ("home-" + c.text)).string()}};
        const std::vector<std::string> args{"init", "--api-url", "http://vorn-" + c.text, "--api-key", "k",
                                            "--templates-dir", "tpl-" + c.text};
        auto r = run_kestrolane(args, env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(kl::test::raw_terminal_control(r.out), std::nullopt) << r.out;
        EXPECT_THAT(r.out, HasSubstr(" Configuration saved to " + (dir / ("home-" + c.shown)).string() +
                                     "/config.yaml\n  API URL: http://vorn-" + c.shown + "\n  Templates: tpl-" +
                                     c.shown + "\n"));

        std::vector<std::string> json{"-o", "json"};
        json.insert(json.end(), args.begin(), args.end());
        r = run_kestrolane(json, env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto data = nlohmann::json::parse(r.out)["data"];
        EXPECT_EQ(data["api_url"], "http://vorn-" + c.text);
        EXPECT_EQ(data["templates_dir"], "tpl-" + c.text);
    }
}

TEST(InitConfigEndToEnd, BadAddressesFailWithStatusOneAndNoFile) {
    kl::test::TempDir dir;
    std::map<std::string, std::string> env{{"KESTROLANE_HOME", (dir / "home").string()}};
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://host", "Error: api_url com esquema inválido (ftp://host) — use http:// ou https://"},
        {"  /  ", "Error: api_url vazia — informe a URL da API (ex: https://vorn.example.com)"},
    };
    for (const auto& [url, message] : cases) {
        auto r = run_kestrolane({"init", "--api-url", url, "--api-key", "k", "-o", "json"}, env);
        EXPECT_EQ(r.exit_code, 1) << url;
        EXPECT_THAT(r.err, HasSubstr(message));
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "home" / "config.yaml"));
    }
}

// A configuration that cannot be put in place: the step's own context over
// the system's text alone, the path named once and no temporary file named.
TEST(InitConfigEndToEnd, AFileThatCannotBeWrittenFailsWithTheSystemsTextAsItsCause) {
    kl::test::TempDir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home / "config.yaml");
    auto r = run_kestrolane({"init", "--api-url", "h", "--api-key", "k"}, {{"KESTROLANE_HOME", home.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Failed to write config to " + (home / "config.yaml").string() +
                         "\n\nCaused by:\n    Is a directory\n");
    EXPECT_EQ(r.out, "Initializing Kestrolane configuration...\n");
}

}  // namespace
