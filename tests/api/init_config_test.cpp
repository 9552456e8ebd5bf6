/*
 * Runs the init and config commands and the config readers against a throwaway home directory, and
 * checks the file written, the text printed and the settings read back. Command tests go through
 * run_command and compare captured output, while reader tests write config.yaml by hand and call
 * the loading functions directly. Key probes go to a local server that records what it receives.
 * Anything taken from the environment is set through scoped objects that must be alive when the
 * code under test runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/config.hpp"
#include "api/config_file.hpp"
#include "api_test_util.hpp"
#include "cli/commands/config.hpp"
#include "cli/commands/init.hpp"
#include "core/files.hpp"
#include "security/release_verifier.hpp"
#include "support/command_context.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "core/version.hpp"

namespace {

namespace fs = std::filesystem;
using kl::output::OutputFormat;
using kl::test::error_of;
using kl::test::ScopedEnv;
using kl::test::VornServer;
using testing::HasSubstr;

// Masks off the file type bits so that the result compares directly with an octal literal such as
// 0600, while setuid, setgid and sticky bits would still show. A failed stat is recorded as a test
// failure but does not stop the caller.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// home is derived from dir, so dir has to be declared first. It lies two levels below the
// temporary directory and nothing in this struct creates it. NO_COLOR stays set for the life of
// the object because the human output is compared character by character.
struct Home {
    kl::test::TempDir dir;
    fs::path home = dir / "nested" / "home";
    ScopedEnv no_colour{"NO_COLOR", "1"};
    fs::path config() const { return home / "config.yaml"; }
    kl::roots::Roots roots() const { return kl::test::roots_under(home); }
};

// What the command prints, run as the dispatcher runs it.
std::string run_command(const Home& h, kl::cli::Commands command, OutputFormat format) {
    // A new CommandRun per call means the returned text holds the output of this one command, even
    // when a test runs several against the same home.
    kl::test::CommandRun run(h.roots(), format);
    run.run(std::move(command));
    return run.output();
}

TEST(Init, WritesTheConfigInKeyOrderWithMode0600) {
    Home h;
    std::string out = run_command(h, kl::cli::Init{" 10.0.0.5:8443/ ", "sk-1", std::nullopt}, OutputFormat::human);
    // Comparing the whole file pins the key order and shows that unset options are written as an
    // explicit null, not left out.
    EXPECT_EQ(kl::read_file(h.config()),
              "api_url: https://10.0.0.5:8443\n"
              "api_key: sk-1\n"
              "default_role: production\n"
              "default_group: default\n"
              "cert_pin: null\n"
              "vault: null\n"
              "templates_dir: null\n");
    // The file holds the API key, so only its owner may read or write it.
    EXPECT_EQ(mode_of(h.config()), 0600u);
    EXPECT_EQ(out, "Initializing Kestrolane configuration...\n"
                   "✓ Configuration saved to " + h.config().string() + "\n"
                   "  API URL: https://10.0.0.5:8443\n"
                   "Run 'kestrolane check' to verify Docker installation.\n");

    // Reading the file back shows that writer and loader agree. data_root is not among the written
    // keys and loads as absent; the /data default is applied later, by resolve_data_root.
    auto loaded = kl::api::load_config(h.roots());
    EXPECT_EQ(loaded.api_url, "https://10.0.0.5:8443");
    EXPECT_EQ(loaded.api_key, "sk-1");
    EXPECT_FALSE(loaded.data_root);
}

// An address that carries credentials is saved whole and shown masked, in
// every format.
TEST(Init, ShowsTheAddressWithItsCredentialsMasked) {
    Home h;
    // The address carries secrets in two places, the user part and the token parameter, and each
    // is masked on its own.
    const std::string human =
        run_command(h, kl::cli::Init{"http://us:pw@127.0.0.1:9/?token=t0k", "sk-1", std::nullopt}, OutputFormat::human);
    EXPECT_THAT(human, HasSubstr("  API URL: http://***@127.0.0.1:9/?token=***\n"));
    EXPECT_THAT(kl::read_file(h.config()), HasSubstr("api_url: http://us:pw@127.0.0.1:9/?token=t0k\n"));
    const std::string json =
        run_command(h, kl::cli::Init{"http://us:pw@127.0.0.1:9/?token=t0k", "sk-1", std::nullopt}, OutputFormat::json);
    EXPECT_THAT(json, HasSubstr(R"("api_url":"http://***@127.0.0.1:9/?token=***")"));
    // Searching the whole output for the bare secrets also catches a leak outside the address
    // field.
    for (const std::string& out : {human, json}) {
        EXPECT_EQ(out.find("pw"), std::string::npos) << out;
        EXPECT_EQ(out.find("t0k"), std::string::npos) << out;
    }
}

TEST(Init, ReplacesTheWholeFileAndTightensItsMode) {
    Home h;
    // The old file has a data_root, a filled vault and, after the chmod, a wider mode. An init
    // that merged into it or kept its mode would fail one of the checks below.
    kl::test::write_text(h.config(), "api_url: http://old\napi_key: k\ndata_root: /srv\nvault:\n  url: u\n  token: t\n");
    ::chmod(h.config().c_str(), 0644);
    run_command(h, kl::cli::Init{"http://h///", "new key", std::string("/srv/templates")}, OutputFormat::human);
    std::string text = kl::read_file(h.config());
    EXPECT_THAT(text, HasSubstr("api_url: http://h\n"));
    EXPECT_THAT(text, HasSubstr("templates_dir: /srv/templates\n"));
    EXPECT_THAT(text, HasSubstr("vault: null\n"));
    // A data_root set by hand does not survive another init, because init does not write that key.
    EXPECT_THAT(text, testing::Not(HasSubstr("data_root")));
    EXPECT_EQ(mode_of(h.config()), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.home), fs::directory_iterator()), 1);
}

TEST(Init, RefusesEmptyAddressesAndOtherSchemesWithoutWriting) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "api_url vazia — informe a URL da API (ex: https://vorn.example.com)"},
        {"", "api_url vazia — informe a URL da API (ex: https://vorn.example.com)"},
        {"   ", "api_url vazia — informe a URL da API (ex: https://vorn.example.com)"},
        {" ftp://files/ ", "api_url com esquema inválido (ftp://files) — use http:// ou https://"},
        {"HTTPS://vorn", "api_url com esquema inválido (HTTPS://vorn) — use http:// ou https://"},
    };
    for (const auto& [url, message] : cases) {
        Home h;
        std::string err;
        err = error_of([&] { run_command(h, kl::cli::Init{url, "k", std::nullopt}, OutputFormat::json); });
        EXPECT_EQ(err, message) << url;
        // The address must be rejected before anything is written, or a failed init would leave a
        // config behind.
        EXPECT_FALSE(fs::exists(h.config())) << url;
    }
}

TEST(Init, AddressNormalisation) {
    const std::pair<std::string, std::string> cases[] = {
        {" 10.0.0.5:8443/ ", "https://10.0.0.5:8443"},
        {"http://vorn.local///", "http://vorn.local"},
        {"https://vorn.local/api/", "https://vorn.local/api"},
        {"\u00a0\u3000vorn.local\u2003\n", "https://vorn.local"},
        {"vorn.local:80/path", "https://vorn.local:80/path"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kl::cli::init::normalise_api_url(in), out) << in;
}

TEST(Init, MachineOutputIsOneEnvelope) {
    Home h;
    std::string out = run_command(h, kl::cli::Init{"vorn.local", "k", std::nullopt}, OutputFormat::json);
    // A stray line of human text would add a second newline, and the test stops here before trying
    // to parse it.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // ordered_json keeps the keys as they were printed, so the dump() comparisons below also check
    // their order.
    auto env = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(env["success"], true);
    EXPECT_EQ(env["schema_version"], "2.0");
    EXPECT_EQ(env["command"], "init");
    EXPECT_EQ(env["client"].dump(), R"({"name":"kestrolane","version":")" + std::string(kl::kVersion) + R"("})");
    // templates_dir is left out of the data when init was not given one; the YAML run below passes
    // "t" and expects the key.
    EXPECT_EQ(env["data"].dump(), R"({"initialized":true,"api_url":"https://vorn.local","config_path":")" +
                                      h.config().string() + R"("})");

    // The schema version is quoted in YAML so that a reader gets the string "2.0" and not a
    // number.
    std::string yaml = run_command(h, kl::cli::Init{"vorn.local", "k", std::string("t")}, OutputFormat::yaml);
    EXPECT_THAT(yaml, HasSubstr("schema_version: '2.0'\n"));
    EXPECT_THAT(yaml, HasSubstr("command: init\ndata:\n  initialized: true\n  api_url: https://vorn.local\n"));
    EXPECT_THAT(yaml, HasSubstr("  templates_dir: t\n"));
}

// Returns the collected data instead of printed text, so a test can tell the three states of
// key_valid apart: true, false and no verdict.
kl::cli::config::ConfigStatusData status_with(const std::string& config_yaml, Home& h) {
    kl::test::write_text(h.config(), config_yaml);
    kl::test::CommandRun run(h.roots());
    return kl::cli::config::collect_status(run.ctx);
}

TEST(ConfigStatus, KeyProbeVerdictsAgainstTheServer) {
    // A 2xx status accepts the key, and 401 or 403 rejects it. A server error or a redirect says
    // nothing about the key, so the verdict stays empty.
    const std::pair<int, std::optional<bool>> cases[] = {
        {200, true}, {204, true}, {401, false}, {403, false}, {500, std::nullopt}, {302, std::nullopt},
    };
    for (const auto& [status, verdict] : cases) {
        Home h;
        VornServer server;
        // The Location header goes out with every status but has a meaning only for the 302 row.
        server.on("GET", "/api/v1/templates", VornServer::Reply{status, "{}", {{"Location", "http://127.0.0.1:1/"}}});
        auto data = status_with("api_url: " + server.base_url() + "/\napi_key: sk-9\n", h);
        EXPECT_TRUE(data.initialized);
        EXPECT_EQ(data.key_valid, verdict) << status;
        EXPECT_EQ(data.api_url, server.base_url() + "/");  // as stored
        auto reqs = server.requests();
        // One request per status shows that the probe is not repeated, and the assertion guards
        // the reqs[0] accesses below.
        ASSERT_EQ(reqs.size(), 1u) << status;
        EXPECT_EQ(reqs[0].method, "GET");
        // The stored address ends in a slash, so joining it to the path unchanged would have given
        // "//api/v1/templates".
        EXPECT_EQ(reqs[0].target, "/api/v1/templates?limit=1");
        EXPECT_EQ(reqs[0].header("X-API-Key"), "sk-9");
        EXPECT_EQ(reqs[0].header("X-Kestrolane-Client"), std::string(kl::kVersion));
    }
    Home h;
    // EXPECT_FALSE on an optional tests whether it is empty, so this demands no verdict when the
    // server can't be reached; a stored false would fail here.
    EXPECT_FALSE(status_with("api_url: http://127.0.0.1:1\napi_key: k\n", h).key_valid);
}

TEST(ConfigStatus, JsonDataForEachState) {
    VornServer server;
    server.on("GET", "/api/v1/templates", VornServer::Reply{401, "{}", {}});
    struct Case {
        std::optional<std::string> config;  // nullopt: no config.yaml
        std::string data;                   // with CONFIG_PATH standing for the path
        std::size_t probes = 0;             // requests the server saw
    };
    // A blank api_url counts as not initialised, though templates_dir is still reported, and a
    // config that can't be read as one gives the same state as a missing file. An address without
    // a scheme is initialised but gets key_valid false with no request sent, hence its probe count
    // of 0.
    const Case cases[] = {
        {std::nullopt, R"({"initialized":false,"key_valid":null,"config_path":"CONFIG_PATH"})"},
        {"api_url: '  '\napi_key: k\ntemplates_dir: /t\n",
         R"({"initialized":false,"key_valid":null,"templates_dir":"/t","config_path":"CONFIG_PATH"})"},
        {"api_url: vorn.example.com\napi_key: k\n",
         R"({"initialized":true,"api_url":"vorn.example.com","key_valid":false,"config_path":"CONFIG_PATH"})"},
        {"api_url: " + server.base_url() + "\napi_key: k\n",
         R"({"initialized":true,"api_url":")" + server.base_url() + R"(","key_valid":false,"config_path":"CONFIG_PATH"})",
         1},
        {"api_url: [not, text]\napi_key: k\n", R"({"initialized":false,"key_valid":null,"config_path":"CONFIG_PATH"})"},
    };
    for (const auto& c : cases) {
        Home h;
        if (c.config) kl::test::write_text(h.config(), *c.config);
        // The rows share one server, so its log is cleared for each row to make the count below
        // belong to that row alone.
        server.clear_requests();
        std::string out = run_command(h, kl::cli::ConfigArgs{}, OutputFormat::json);
        auto env = nlohmann::ordered_json::parse(out);
        EXPECT_EQ(env["command"], "config.status");
        std::string expected = c.data;
        // 11 is the length of "CONFIG_PATH". Each row must contain that marker, since replace
        // throws when find returns npos.
        expected.replace(expected.find("CONFIG_PATH"), 11, h.config().string());
        EXPECT_EQ(env["data"].dump(), expected);
        EXPECT_EQ(server.requests().size(), c.probes) << c.data;
    }
}

TEST(ConfigStatus, HumanText) {
    {
        // The inner scope ends this home before the next one is made, so the second half starts
        // from an empty directory.
        Home h;
        std::string out = run_command(h, kl::cli::ConfigArgs{}, OutputFormat::human);
        EXPECT_EQ(out, "Kestrolane Configuration\n"
                       "  Config path: " + h.config().string() + "\n"
                       "  Status:      not initialized (run `kestrolane init` to configure)\n");
    }
    Home h;
    // The address is well formed but unreachable, so the status is initialised while the key is
    // reported as unknown, not as invalid.
    kl::test::write_text(h.config(), "api_url: http://127.0.0.1:1/\napi_key: k\ntemplates_dir: tpl\n");
    std::string out = run_command(h, kl::cli::ConfigArgs{}, OutputFormat::human);
    EXPECT_EQ(out, "Kestrolane Configuration\n"
                   "  Config path: " + h.config().string() + "\n"
                   "  Status:      initialized\n"
                   "  API URL:     http://127.0.0.1:1/\n"
                   "  API key:     unknown (probe failed)\n"
                   "  Templates:   tpl\n");
}

TEST(ConfigFile, LoadErrorsAndDerivedDirectories) {
    Home h;
    // No config.yaml exists yet. A file that can't be read is reported with its path and under a
    // different outer message than one that can't be parsed.
    EXPECT_THAT(error_of([&] { kl::api::load_config(h.roots()); }), HasSubstr("Failed to read config from " + h.config().string() + " | "));

    // Empty text and a bare "---" are treated as a mapping without keys, so the error names a
    // missing field. A repeated key is refused instead of letting the last one win. vault may be
    // absent, but once present it needs its token.
    const std::pair<std::string, std::string> failing[] = {
        {"", "missing field `api_url`"},
        {"---\n", "missing field `api_url`"},
        {"api_url: a\napi_url: b\napi_key: k\n", "duplicate field `api_url`"},
        {"api_url: a\napi_key: k\n---\napi_url: a\napi_key: k\n", "more than one document"},
        {"api_url: a\napi_key: k\nvault:\n  url: u\n", "missing field `token`"},
        {"- a\n", "struct Config"},
    };
    for (const auto& [text, cause] : failing) {
        kl::test::write_text(h.config(), text);
        std::string err = error_of([&] { kl::api::load_config(h.roots()); });
        EXPECT_THAT(err, HasSubstr("Failed to parse config file")) << text;
        EXPECT_THAT(err, HasSubstr(cause)) << text;
    }
    // The byte \xff is not valid UTF-8, and that is reported as a read failure before any YAML
    // parsing.
    kl::test::write_text(h.config(), std::string("api_url: a\napi_key: \xff\n"));
    EXPECT_THAT(error_of([&] { kl::api::load_config(h.roots()); }), HasSubstr("Failed to read config from"));

    // Unknown keys are ignored whatever their shape, so this file loads and default_role takes its
    // default.
    kl::test::write_text(h.config(), "api_url: a\napi_key: k\nextra: [1, {x: 2}]\n");
    auto config = kl::api::load_config(h.roots());
    EXPECT_EQ(config.default_role, "production");
    // Without templates_dir the directory is "templates" under the home; a configured relative
    // path is returned as it stands and not joined to the home.
    EXPECT_EQ(kl::api::config_templates_dir(h.roots(), config), h.home / "templates");
    config.templates_dir = "rel/tpl";
    EXPECT_EQ(kl::api::config_templates_dir(h.roots(), config), fs::path("rel/tpl"));
}

TEST(ConfigFile, DataRootResolution) {
    // These are ordinary strings and not compile-time constants, so the calls below need
    // fmt::runtime to use them as format strings.
    const std::string env_warning =
        "warning: KESTROLANE_DATA_ROOT=`{}` is not an absolute path (docker would treat it as a named volume); "
        "falling back to /data\n";
    const std::string config_warning = "warning: data_root=`{}` no config.yaml não é um path absoluto; usando /data\n";
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> config;  // data_root line, nullopt: no config.yaml
        std::string root;
        std::string warning;  // what stderr receives
    };
    const Case cases[] = {
        {"/mnt/data", "data_root: /srv", "/mnt/data", ""},
        {"/mnt/data/", std::nullopt, "/mnt/data/", ""},  // no normalisation
        // A relative variable falls back to /data without consulting config.yaml.
        {"relative", "data_root: /srv", "/data", fmt::format(fmt::runtime(env_warning), "relative")},
        // Empty counts as unset, as for the other roots; so does a value that is not UTF-8.
        {"", "data_root: /srv", "/srv", ""},
        {"/mnt/\xff", "data_root: /srv", "/srv", ""},
        {std::nullopt, "data_root: /srv", "/srv", ""},
        {std::nullopt, "data_root: ./data", "/data", fmt::format(fmt::runtime(config_warning), "./data")},
        {std::nullopt, "data_root: null", "/data", ""},
        {std::nullopt, std::nullopt, "/data", ""},
    };
    for (const auto& c : cases) {
        Home h;
        // A nullopt row needs the variable to be absent, since a value inherited from the shell
        // would take precedence over the config being tested.
        ScopedEnv env("KESTROLANE_DATA_ROOT", c.env);
        // api_url and api_key are required fields, so they are added to every row; without them
        // the file would not load and its data_root would not be seen.
        if (c.config) kl::test::write_text(h.config(), "api_url: a\napi_key: k\n" + *c.config + "\n");
        // Only one stderr capture can be active at a time, so each pass must end its own with
        // GetCapturedStderr before the next begins.
        testing::internal::CaptureStderr();
        std::string root = kl::api::resolve_data_root(h.roots());
        std::string warned = testing::internal::GetCapturedStderr();
        EXPECT_EQ(root, c.root) << c.env.value_or("<unset>") << " / " << c.config.value_or("<none>");
        EXPECT_EQ(warned, c.warning) << c.env.value_or("<unset>");
    }
    // A rejected value is echoed to a terminal: its control characters and
    // line breaks are escaped, so the warning stays one line of plain text.
    const std::pair<std::optional<std::string>, std::optional<std::string>> hostile[] = {
        {"rel\x1b[31m\x07", std::nullopt},
        {std::nullopt, "data_root: \"./a\\nb\\e]0;t\""},
    };
    // Both values are relative, so they are rejected and echoed. The first arrives with raw
    // control bytes; the second is a double-quoted YAML string, in which \n and \e decode to a
    // real line break and escape character.
    for (const auto& [env_value, config_line] : hostile) {
        Home h;
        ScopedEnv env("KESTROLANE_DATA_ROOT", env_value);
        if (config_line) kl::test::write_text(h.config(), "api_url: a\napi_key: k\n" + *config_line + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(kl::api::resolve_data_root(h.roots()), "/data");
        const std::string warned = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(warned.starts_with("warning: ")) << warned;
        // The single newline is the one that ends the warning; a raw one from the value would make
        // two.
        EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
        EXPECT_EQ(warned.find('\x1b'), std::string::npos) << warned;
        EXPECT_EQ(warned.find('\x07'), std::string::npos) << warned;
    }
}

}  // namespace

namespace {

// Covers the order in which the release key is found: a key in config.yaml first, then the
// built-in one, with a broken config.yaml treated as an error.
TEST(ReleaseKeySetting, ComesFromConfigElseTheBuiltInKey) {
    Home h;
    // No config.yaml at all: the built-in key, which must read as a key.
    EXPECT_EQ(kl::api::configured_release_public_key(h.roots()), kl::api::kReleasePublicKey);
    EXPECT_EQ(kl::api::kReleasePublicKey.size(), 113u);
    EXPECT_NO_THROW(kl::security::decode_public_key(kl::api::kReleasePublicKey));

    kl::test::write_text(h.config(), "api_url: https://h\napi_key: k\n");
    // A config that loads but does not name a key also falls back to the built-in one.
    EXPECT_EQ(kl::api::configured_release_public_key(h.roots()), kl::api::kReleasePublicKey);

    // The "|" block keeps the line break between the comment line and the key line as well as the
    // final one, so the expected value ends in a newline.
    kl::test::write_text(h.config(), "api_url: https://h\napi_key: k\nrelease_public_key: |\n"
                                     "  untrusted comment: minisign public key 0123456789ABCDEF\n"
                                     "  RWQBI0VniavN7w==\n");
    EXPECT_EQ(kl::api::configured_release_public_key(h.roots()),
              "untrusted comment: minisign public key 0123456789ABCDEF\nRWQBI0VniavN7w==\n");
    // The value spans lines, so it has to be written back as a block too.
    EXPECT_THAT(kl::api::load_config(h.roots()).to_yaml(), HasSubstr("release_public_key: |"));

    // Falling back to the built-in key here would silently ignore a key the user may have
    // configured, so the parse error must reach the caller.
    kl::test::write_text(h.config(), "api_url: [\n");
    auto chain = kl::test::error_chain([&] { kl::api::configured_release_public_key(h.roots()); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "Failed to parse config file");
}

}  // namespace
