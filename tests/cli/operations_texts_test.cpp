// The operations commands through the built binary: what they echo of
// outside text, the secrets they must not show, and the texts and statuses
// they end with. Docker is a scripted stand-in here: nothing reaches an
// engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "support/hostile_text.hpp"
#include "support/manifest_fixture.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::run_kestrolane;
using kl::test::ScriptedDocker;
using kl::test::TempDir;
using kl::test::write_text;
using testing::HasSubstr;
using testing::Not;

// Docker that answers `version`, lists nothing and knows no object:
// available and empty.
const std::string kEmptyEngine = R"(case "$1" in
  version) echo 27.0.0 ;;
  inspect) echo 'Error: No such object' >&2; exit 1 ;;
esac)";

struct Home {
    TempDir home;
    TempDir state;
    TempDir adopted;
    std::map<std::string, std::string> env() const {
        return {{"KESTROLANE_HOME", home.path().string()},
                {"KESTROLANE_STATE_ROOT", state.path().string()},
                {"KESTROLANE_ADOPTED_ROOT", adopted.path().string()},
                {"KESTROLANE_SECRETS_ROOT", (home.path() / "secrets").string()},
                {"KESTROLANE_DATA_ROOT", (home.path() / "data").string()},
                {"KESTROLANE_CATALOG_URL", "http://127.0.0.1:1"}};
    }
    kl::ProcessResult run(const std::vector<std::string>& args) const { return run_kestrolane(args, env()); }
    void config(const std::string& api_url) const {
        write_text(home / "config.yaml", "api_url: " + api_url + "\napi_key: key-1\n");
    }
};

TEST(ApiUrlPassword, MaskedInConfigStatusInEveryFormatAndInCheck) {
    ScriptedDocker docker(kEmptyEngine);
    // The second address is not one the URL parser takes: masked all the
    // same. A token in the query goes as the password does, the rest of the
    // address readable.
    const std::pair<std::string, std::string> addresses[] = {
        {"http://op:s3cr3t-pw@127.0.0.1:1", "http://***@127.0.0.1:1"},
        {"http://op:s3cr3t-pw@bad host/x", "http://***@bad host/x"},
        {"http://127.0.0.1:1/api?region=eu&token=s3cr3t-pw&v=2", "http://127.0.0.1:1/api?region=eu&token=***&v=2"},
    };
    for (const auto& [url, shown] : addresses) {
        Home h;
        h.config("'" + url + "'");
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"config", "status"}, {"-o", "json", "config", "status"}, {"-o", "yaml", "config", "status"},
                 {"check"}}) {
            auto r = h.run(args);
            SCOPED_TRACE(url + " " + args.back());
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t-pw")));
            EXPECT_THAT(r.out, HasSubstr(shown));
        }
    }
}

TEST(ApiUrlPassword, MaskedInTheErrorsOfAnAddressTheClientCannotUse) {
    ScriptedDocker docker(kEmptyEngine);
    // Addresses the URL parser refuses (a port out of range, a blank, an
    // unclosed "["), then one whose token sits in the query: every command
    // that would send a request names the address masked, in every format.
    const std::pair<std::string, std::string> addresses[] = {
        {"http://op:s3cr3t-pw@127.0.0.1:99999", "http://***@127.0.0.1:99999/api/v1/"},
        {"http://op:s3cr3t-pw@bad host", "http://***@bad host/api/v1/"},
        {"http://op:s3cr3t-pw@[::1", "http://***@[::1/api/v1/"},
        {"http://127.0.0.1:99999/x?token=s3cr3t-pw", "http://127.0.0.1:99999/x?token=***"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list", "templates"},
        {"list", "versions", "web"},
        {"ask", "--species", "web", "--source", "remote"},
        {"deploy", "--species", "web", "--instance-uid", "web-1", "--source", "remote"},
        {"apply"},
    };
    for (const auto& [url, shown] : addresses) {
        Home h;
        h.config("'" + url + "'");
        for (const auto& command : commands) {
            for (const char* format : {"human", "json"}) {
                std::vector<std::string> args{"-o", format};
                args.insert(args.end(), command.begin(), command.end());
                SCOPED_TRACE(url + " " + command[0] + " " + command[1 % command.size()] + " " + format);
                auto r = h.run(args);
                EXPECT_NE(r.exit_code, 0) << r.out << r.err;
                EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cr3t-pw")));
                EXPECT_THAT(r.out + r.err, HasSubstr("invalid URL `" + shown)) << r.out << r.err;
            }
        }
    }
}

TEST(OutsideText, IdsWithTerminalEscapesAreEchoedEscaped) {
    ScriptedDocker docker(kEmptyEngine);
    Home h;
    h.config("http://127.0.0.1:1");
    // A colour change and a window-title sequence.
    const std::string id = "x\x1b[31mred\x1b]0;pwned\x07";
    const std::string shown = "x\\u{1b}[31mred\\u{1b}]0;pwned\\u{7}";
    const std::vector<std::vector<std::string>> commands = {
        {"apikey", "show", id},
        {"apikey", "revoke", id},
        {"commands", "list", "--instance", id},
        {"commands", "run", "--instance", id, "restart"},
        {"recovery", "restore", id},
        {"verify", id},
        {"upgrade", id},
        {"run", "backup", "--target", id, "--source", "local"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto r = h.run(args);
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find('\x07'), std::string::npos) << r.out << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(shown));
    }
}

TEST(OutsideText, UpgradeShowsRecordUidsAndTheirParseErrorsEscaped) {
    ScriptedDocker docker(kEmptyEngine);
    for (const auto& hostile : kl::test::ordinary_and_hostile_texts(false)) {
        // Each names a directory: no "/".
        if (hostile.text.find('/') != std::string::npos) continue;
        SCOPED_TRACE(hostile.name);
        Home h;
        h.config("http://127.0.0.1:1");
        // A record never deployed, and one whose bytes do not parse.
        kl::manifest::DeployRecordStore(h.home.path()).save(kl::manifest::DeployRecord::create(hostile.text, "web"));
        write_text(h.home / "manifests" / ("broken" + hostile.text) / "deploy.json", "{\"uid\": " + hostile.text);
        auto r = h.run({"upgrade", hostile.text});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(kl::test::raw_terminal_control(r.out + r.err), std::nullopt) << r.out << r.err;
        EXPECT_THAT(r.out + r.err,
                    HasSubstr("`" + hostile.shown + "` não tem versão corrente: nenhum deploy bem-sucedido registrado"));
        EXPECT_THAT(r.out + r.err, HasSubstr("⚠  deploy-record ilegível em 'broken" + hostile.shown + "': "));
    }
}

TEST(VerifyCommand, WithoutTargetOrAllAsksForOneWithStatusOne) {
    ScriptedDocker docker(kEmptyEngine);
    Home h;
    auto r = h.run({"verify"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Please specify a target or use --all"));
    EXPECT_THAT(r.err, Not(HasSubstr("Usage:")));
}

TEST(EmptyRoots, StateSecretsAdoptedAndCacheRootsAreTheWorkingDirectory) {
    TempDir cwd;
    Home h;
    auto env = h.env();
    env["KESTROLANE_STATE_ROOT"] = "";
    env["KESTROLANE_SECRETS_ROOT"] = "";
    env["KESTROLANE_ADOPTED_ROOT"] = "";
    env["KESTROLANE_CACHE_ROOT"] = "";
    env["KESTROLANE_CATALOG_URL"] = "";
    env["HOME"] = h.home.path().string();  // where the cache would go if the empty value were passed over
    env["XDG_CACHE_HOME"] = "";
    // `apikey create` run in `cwd` stores its key under cwd/state.
    kl::ProcessSpec create;
    create.argv = {kl::test::kestrolane_binary(), "apikey", "create", "--scope", "ci", "--json"};
    create.env = env;
    create.env["NO_COLOR"] = "1";
    create.cwd = cwd.path().string();
    auto r = kl::run_process(create);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(cwd / "state/apikeys.json"));
    EXPECT_FALSE(fs::exists(h.state / "state"));

    // `env set` stores the secret at <uid>/secrets/<KEY> below the working
    // directory, and `env show` reads it back from there.
    kl::ProcessSpec set = create;
    set.argv = {kl::test::kestrolane_binary(), "env", "set", "app-1", "TOKEN", "t0k"};
    r = kl::run_process(set);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kl::read_file_if_exists(cwd / "app-1/secrets/TOKEN"), "t0k");
    EXPECT_THAT(r.out, HasSubstr("(app-1/secrets/TOKEN, 0600)")) << r.out;
    kl::ProcessSpec show = create;
    show.argv = {kl::test::kestrolane_binary(), "env", "show", "app-1", "--reveal"};
    r = kl::run_process(show);
    EXPECT_THAT(r.out, HasSubstr("t0k")) << r.out << r.err;

    // An adoption record in the working directory names the instance.
    write_text(cwd / "ad-1.json", R"({"uid": "ad-1", "container": "ad-1-c", "class": "app", "species": "nosuch",
        "version": "1", "network": "net", "adopted_at": "2024-01-01T00:00:00Z",
        "overrides": {"volumes": [], "env": [], "networks": [], "image_repo": null, "image_tag": null}})");
    kl::ProcessSpec list = create;
    list.argv = {kl::test::kestrolane_binary(), "commands", "list", "--instance", "ad-1", "--templates-dir",
                 (cwd / "templates").string()};
    r = kl::run_process(list);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, Not(HasSubstr("não encontrada"))) << r.err;
    EXPECT_THAT(r.err, HasSubstr("nosuch")) << r.err;

    // The template cache is the working directory as well, and the empty
    // catalogue address is used as it is: the fetch of the provider fails
    // without asking any host, and the cached copy in the working directory
    // serves the needs check.
    write_text(cwd / "pg.yaml", "spec: '3'\nidentity: {slug: pg, name: PG, archetype: asset, app_version: '16', "
                                "family: db, links: {repo: r}}\nimage: pg:16\n"
                                "provides: {functions: {create_db: {command: {kind: docker_exec, target: pg}}}}\n");
    write_text(cwd / "own" / "app.yaml",
               "spec: '3'\nidentity: {slug: app, name: App, archetype: application, app_version: '1', family: tools, "
               "links: {repo: 'https://example.com/app'}}\nimage: app:1\n"
               "needs:\n  db:\n    class: relational\n    options: [pg]\n    per_instance: {on_provision: create_db}\n");
    kl::ProcessSpec validate = create;
    validate.argv = {kl::test::kestrolane_binary(), "validate", "--species", "app", "--templates-dir",
                     (cwd / "own").string()};
    r = kl::run_process(validate);
    EXPECT_THAT(r.err, HasSubstr("warn: template fetch failed (network request failed: ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("), serving cached copy\n")) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("needs."))) << r.out;
    EXPECT_FALSE(fs::exists(h.home / ".cache")) << "the cache went under the home";
}

TEST(ApikeyTtlUnit, IsOneCharacterHoweverManyBytesItTakes) {
    Home h;
    const std::pair<std::string, std::string> cases[] = {
        {"5\xc3\xa9", "unknown TTL unit `\xc3\xa9` (expected s, m, h, or d)"},
        {"5\xc3\x89", "unknown TTL unit `\xc3\xa9` (expected s, m, h, or d)"},  // lower-cased beyond ASCII
        {"12\xe2\x82\xac", "unknown TTL unit `\xe2\x82\xac` (expected s, m, h, or d)"},
        {"x\xc3\xa9", "invalid TTL number in `x\xc3\xa9`"},
        {"5\x1b", "unknown TTL unit `\\u{1b}` (expected s, m, h, or d)"},
    };
    for (const auto& [ttl, message] : cases) {
        auto r = h.run({"apikey", "create", "--scope", "ci", "--ttl", ttl});
        EXPECT_EQ(r.exit_code, 1) << ttl;
        EXPECT_THAT(r.err, HasSubstr(message)) << r.err;
    }
    EXPECT_FALSE(fs::exists(h.state / "state/apikeys.json"));
}

TEST(UndeployOwnerCheck, KeepsDockersOwnMessageWhenTheInspectFails) {
    ScriptedDocker docker(R"(case "$1" in
  version) echo 27.0.0 ;;
  ps) echo '{"ID":"c0ffee","Names":"app-1","State":"running","Labels":"qvr.labels/uid=app-1"}' ;;
  inspect) echo 'Error response from daemon: permission denied while reading app-1' >&2; exit 1 ;;
esac)");
    Home h;
    kl::manifest::DeployRecordStore(h.home.path()).save(kl::manifest::DeployRecord::create("app-1", "web"));
    auto r = h.run({"undeploy", "--instance-uid", "app-1", "--apply"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("inspect de `app-1` falhou: "));
    EXPECT_THAT(r.err, HasSubstr("permission denied while reading app-1"));
    // Nothing was removed on a guess.
    EXPECT_TRUE(docker.calls_starting({"rm"}).empty());
    EXPECT_TRUE(fs::exists(h.home / "manifests/app-1/deploy.json"));
}

// The listing of the instance's containers: a docker that ran and refused
// is quoted after "docker ps falhou: ", one that could not start is named
// under "falha ao invocar docker ps"; either way nothing is planned.
TEST(UndeployListing, ARefusalIsQuotedAndAStartFailureNamed) {
    ScriptedDocker docker(R"(case "$1" in
  version) echo 27.0.0 ;;
  ps) echo '  Cannot connect to the Docker daemon  ' >&2; exit 1 ;;
esac)");
    Home h;
    auto r = h.run({"undeploy", "--instance-uid", "app-1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: docker ps falhou: Cannot connect to the Docker daemon\n");
    auto env = h.env();
    env["KESTROLANE_DOCKER_BIN"] = (h.home / "no-such-docker").string();
    r = run_kestrolane({"undeploy", "--instance-uid", "app-1", "-o", "json"}, env);
    EXPECT_EQ(r.exit_code, 1);
    const auto envelope = nlohmann::json::parse(r.out);
    EXPECT_EQ(envelope["error"]["code"], "E9001");
    EXPECT_THAT(envelope["error"]["message"].get<std::string>(), testing::StartsWith("falha ao invocar docker ps: "));
}

// An inspect document that is not JSON: adopt names the parser's reason and
// never echoes the document, which holds the container's environment.
TEST(AdoptInspect, UnreadableJsonIsNamedByTheParserNeverEchoed) {
    ScriptedDocker docker(R"(case "$1" in
  version) echo 27.0.0 ;;
  inspect) printf '[{"Config":{"Env":["DB_PASSWORD=hunter2' ;;
esac)",
                          ScriptedDocker::Resolution::every_name_exists);
    Home h;
    auto r = h.run({"adopt", "db", "--class", "relational", "--species", "postgresql", "-o", "json"});
    EXPECT_EQ(r.exit_code, 12) << r.err;
    const auto doc = nlohmann::json::parse(r.out);
    const std::string message = doc["error"]["message"];
    EXPECT_THAT(message, testing::StartsWith("docker inacessível: docker inspect devolveu JSON inválido: ")) << message;
    EXPECT_THAT(message, HasSubstr("parse error")) << message;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
}

TEST(DeployRecordHint, InspectionCommandsNameTheInstancesOnlyDriftExamines) {
    ScriptedDocker docker(kEmptyEngine);
    Home h;
    const std::vector<std::vector<std::string>> human = {
        {"list"}, {"status"}, {"verify", "--all"}, {"recovery", "list"}};
    const std::string line = "→ 2 instance(s) with a deploy record: examine them with kestrolane drift --all\n";
    // No records yet: the advice to deploy stays, and no hint.
    for (const auto& args : human) {
        auto r = h.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("deploy record"))) << args[0];
    }
    EXPECT_THAT(h.run({"list"}).out, HasSubstr("kestrolane deploy --species mysql"));

    kl::manifest::DeployRecordStore store(h.home.path());
    store.save(kl::manifest::DeployRecord::create("web-1", "web"));
    store.save(kl::manifest::DeployRecord::create("web-2", "web"));
    fs::create_directories(h.home / "manifests/no-record");  // a lock directory alone counts nothing
    for (const auto& args : human) {
        SCOPED_TRACE(args[0]);
        auto r = h.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(line));
        EXPECT_THAT(r.out, Not(HasSubstr("kestrolane deploy --species")));
    }
    // status without a saved manifest: the line stands in for the advice to
    // deploy.
    auto status = h.run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "\nNo managed assets found.\n\n" + line);
    // With an older-family instance listed, the line follows its rows.
    kl::test::ManifestFixture old;
    old.uid = old.container = "old-1";
    old.species = "redis";
    old.image = "redis:7";
    kl::test::write_manifest_fixture(h.home.path(), old);
    auto list = h.run({"list"});
    EXPECT_THAT(list.out, HasSubstr("old-1"));
    EXPECT_TRUE(list.out.ends_with(line)) << list.out;
    status = h.run({"status"});
    EXPECT_THAT(status.out, HasSubstr("Assets Managed: 1\n"));
    // In status it follows the report's last line at once; the empty line
    // that closes the report stays last.
    EXPECT_TRUE(status.out.ends_with("  → kestrolane update old-1  # Container missing\n" + line + "\n")) << status.out;

    // Machine output keeps its rows; snapshot's JSON line stays alone on stdout.
    for (const char* command : {"list", "status"})
        EXPECT_THAT(h.run({"-o", "json", command}).out, Not(HasSubstr("deploy record"))) << command;
    auto snapshot = h.run({"snapshot"});
    EXPECT_EQ(snapshot.exit_code, 0) << snapshot.err;
    EXPECT_EQ(nlohmann::json::parse(snapshot.out)["command"], "snapshot") << snapshot.out;
    EXPECT_EQ(snapshot.err, line);
    EXPECT_EQ(h.run({"-o", "json", "snapshot"}).err, "");
}

// A deploy record in a home of its own, for links from the home under test.
struct RecordElsewhere {
    TempDir dir;
    RecordElsewhere() {
        kl::manifest::DeployRecordStore(dir.path()).save(kl::manifest::DeployRecord::create("far", "web"));
    }
    fs::path file() const { return kl::manifest::DeployRecordStore(dir.path()).record_path("far"); }
};

// Whether an instance has a deploy record is looked for as the store reads
// one, never through a link: a deploy.json that is a link, or an instance
// directory that is one, holds no record the hint counts, while the home
// itself reached through a link keeps its records.
TEST(DeployRecordHint, ARecordReachedThroughALinkIsNotCounted) {
    ScriptedDocker docker(kEmptyEngine);
    Home h;
    const RecordElsewhere foreign;
    fs::create_directories(h.home / "manifests/linked-file");
    fs::create_symlink(foreign.file(), h.home / "manifests/linked-file/deploy.json");
    fs::create_symlink(foreign.file().parent_path(), h.home / "manifests/linked-dir");
    auto r = h.run({"list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("deploy record"))) << r.out;

    kl::manifest::DeployRecordStore(h.home.path()).save(kl::manifest::DeployRecord::create("own", "web"));
    TempDir link_to_home;
    fs::create_symlink(h.home.path(), link_to_home / "home");
    auto env = h.env();
    env["KESTROLANE_HOME"] = (link_to_home / "home").string();
    r = run_kestrolane({"list"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("→ 1 instance(s) with a deploy record: examine them with kestrolane drift --all\n"));
}

// The recovery snapshot tells an instance of the newer family by its deploy
// record, looked for as the store reads one: a deploy.json that is a link is
// refused in the store's words, never taken for a record by where it leads;
// one that leads nowhere is no record, as before.
TEST(RecoverySnapshot, ADeployRecordThatIsALinkIsRefusedNotFollowed) {
    ScriptedDocker docker(kEmptyEngine);
    Home h;
    const RecordElsewhere foreign;
    for (const char* uid : {"own-record", "linked", "dangling"}) {
        kl::test::ManifestFixture m;
        m.uid = m.container = uid;
        m.species = "redis";
        m.image = "redis:7";
        kl::test::write_manifest_fixture(h.home.path(), m);
    }
    kl::manifest::DeployRecordStore(h.home.path()).save(kl::manifest::DeployRecord::create("own-record", "web"));
    const fs::path linked = h.home / "manifests/linked/deploy.json";
    fs::create_symlink(foreign.file(), linked);
    fs::create_symlink(foreign.dir / "gone", h.home / "manifests/dangling/deploy.json");

    const std::map<std::string, std::string> expected = {
        {"own-record", "instância v3 (deploy.json)"},
        {"linked", linked.string() + " is a symbolic link"},
        {"dangling", "container não existe"},
    };
    for (const auto& [uid, why] : expected) {
        SCOPED_TRACE(uid);
        auto r = h.run({"-o", "json", "recovery", "snapshot", uid});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto data = nlohmann::json::parse(r.out)["data"];
        EXPECT_TRUE(data["gravados"].empty()) << r.out;
        ASSERT_EQ(data["pulados"].size(), 1u) << r.out;
        EXPECT_EQ(data["pulados"][0]["motivo"], why);
    }
}

}  // namespace
