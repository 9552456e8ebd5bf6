// `list versions` and `ask` through the built binary against the local test
// server (and, for `ask --source local`, a templates directory).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "records/record.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

using kl::test::run_kestrolane;
using kl::test::TempDir;
using kl::test::VornServer;
using kl::test::write_text;
using testing::HasSubstr;

// One command's world: a home directory, a local server and the environment that leads the binary
// to both. The members are built in this order before the constructor body runs, so the home path
// exists and the server's address is known when the config file is written. Each run is a new
// process that finds the config anew, so a test may replace a reply or rewrite config.yaml between
// runs.
struct Catalogue {
    TempDir home;
    VornServer server;
    std::map<std::string, std::string> env;
    // extra_config is appended as it stands after the api_key line, so it must be whole top-level
    // YAML lines with their own line end, such as "templates_dir: /x\n".
    explicit Catalogue(const std::string& extra_config = "") {
        write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: key-1\n" + extra_config);
        // The config is reached through this variable alone; without it the command would not read
        // the server address just written.
        env = {{"KESTROLANE_HOME", home.path().string()}};
    }
    kl::ProcessResult run(const std::vector<std::string>& args) { return run_kestrolane(args, env); }
    // The targets come in the order the server recorded them, query strings included and still
    // encoded, so a test can compare both the number of requests and their exact spelling. The
    // list grows over successive runs until clear_requests.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.target);
        return out;
    }
};

// Each entry leaves out more than the one before: the second has no changelog or is_stable, the
// third no released_at either, the fourth no test_status. Together they exercise a fallback for
// each of those members. The top-level "extra" is unknown to the command and must not come out
// again.
const std::string kVersions = R"({
  "species": "mysql", "current_version": "8.4", "count": 4, "extra": 1,
  "versions": [
    {"version": "8.4", "status": "published", "test_status": "stable", "released_at": "2026-03-01T12:00:00Z",
     "is_stable": true, "changelog": "new"},
    {"version": "8.0", "status": "archived", "test_status": "insecure", "released_at": "2025-01-02"},
    {"version": "7.0", "status": "revoked", "test_status": "pending"},
    {"version": "6.0", "status": "archived"}
  ]})";

// One registered history is read four times with different formats and statuses, and the requests
// are compared at the end as one list. Adding or moving a run here therefore means changing that
// list too.
TEST(ListVersionsCommand, TableEnvelopeAndRequests) {
    Catalogue c;
    // The route is registered without a query, yet it also answers the later requests that carry
    // ?status=. A reply registered with its query, as in the ask test for ?version=2.0, is used
    // for that target instead.
    c.server.on("GET", "/api/v1/templates/mysql/versions", VornServer::Reply{200, kVersions});
    auto r = c.run({"list", "versions", "mysql"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A release time is cut to its date: "2026-03-01T12:00:00Z" shows as 2026-03-01, while
    // "2025-01-02" is left alone. An absent time or test status shows as "-". The bullet stands on
    // 8.4, the current_version of the reply, and the other rows keep two blanks there so that the
    // columns line up.
    EXPECT_EQ(r.out,
              "\n"
              "Versões de mysql\n"
              "\n"
              "  VERSÃO       STATUS      E2E         LIBERADA EM\n"
              "● 8.4          published   stable      2026-03-01\n"
              "  8.0          archived    insecure    2025-01-02\n"
              "  7.0          revoked     pending     -\n"
              "  6.0          archived    -           -\n"
              "\n"
              "  ● servida hoje: 8.4\n"
              "  Implantar uma específica: kestrolane deploy --species mysql --version <v>\n"
              "\n");

    // With no --status option the first run sent no query at all; an explicit "all" is sent as
    // ?status=all rather than being treated as the default.
    r = c.run({"-o", "json", "list", "versions", "mysql", "--status", "all"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto envelope = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(envelope["command"], "list.versions");
    // The comparison is on dumped text, and ordered_json keeps the order read, so member order is
    // part of the check. test_status comes after changelog though the server sent it earlier.
    // Absent texts are written as null and an absent is_stable as false, so each entry has the
    // same seven members.
    EXPECT_EQ(envelope["data"].dump(),
              R"({"species":"mysql","current_version":"8.4","count":4,"versions":[)"
              R"({"version":"8.4","status":"published","released_at":"2026-03-01T12:00:00Z","changelog":"new",)"
              R"("test_status":"stable","is_stable":true},)"
              R"({"version":"8.0","status":"archived","released_at":"2025-01-02","changelog":null,)"
              R"("test_status":"insecure","is_stable":false},)"
              R"({"version":"7.0","status":"revoked","released_at":null,"changelog":null,"test_status":"pending",)"
              R"("is_stable":false},)"
              R"({"version":"6.0","status":"archived","released_at":null,"changelog":null,"test_status":null,)"
              R"("is_stable":false}]})");

    // The species and the status are encoded; an empty status is still sent.
    c.server.on("GET", "/api/v1/templates/my%20sql/versions", VornServer::Reply{200, kVersions});
    // The same blank is encoded in two ways: "my sql" becomes my%20sql in the path, while in the
    // query "a&b c" becomes a%26b+c. An unescaped "&" would end the status value and begin another
    // parameter.
    r = c.run({"-o", "yaml", "list", "versions", "my sql", "--status", "a&b c"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("command: list.versions\n"));
    r = c.run({"-o", "json", "list", "versions", "mysql", "--status", ""});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Four runs, four requests: the exact list also shows that a run makes no second request for
    // the same history.
    EXPECT_EQ(c.targets(), (std::vector<std::string>{"/api/v1/templates/mysql/versions",
                                                     "/api/v1/templates/mysql/versions?status=all",
                                                     "/api/v1/templates/my%20sql/versions?status=a%26b+c",
                                                     "/api/v1/templates/mysql/versions?status="}));
    EXPECT_EQ(c.server.requests()[0].header("X-API-Key"), std::optional<std::string>("key-1"));
}

// The reply may leave out versions, count and current_version. Without versions the history is
// empty, not an error, and count is passed on as sent: it stays 3 beside an empty list, so it is
// not worked out from the entries.
TEST(ListVersionsCommand, EmptyHistoryAndNoCurrentVersion) {
    Catalogue c;
    c.server.on("GET", "/api/v1/templates/redis/versions",
                VornServer::Reply{200, R"({"species": "redis", "count": 3})"});
    auto r = c.run({"list", "versions", "redis"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\nVersões de redis\n\n  Nenhuma versão no histórico.\n\n");
    r = c.run({"-o", "json", "list", "versions", "redis"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"].dump(),
              R"({"species":"redis","current_version":null,"count":3,"versions":[]})");

    // Registering the same route again replaces its reply, so the next run sees this history of
    // one version.
    c.server.on("GET", "/api/v1/templates/redis/versions",
                VornServer::Reply{200, R"({"species": "redis", "versions": [{"version": "7", "status": "archived"}]})"});
    r = c.run({"list", "versions", "redis"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With no current version the row has no bullet and the "servida hoje" line is left out, but
    // the deploy hint still follows the table.
    EXPECT_THAT(r.out, HasSubstr("\n  7            archived    -           -\n\n  Implantar"));
    EXPECT_EQ(r.out.find("servida hoje"), std::string::npos);
}

// Replies of several failing kinds go through one route in turn, each asked for in two formats;
// the last part tries an address where no server listens any more.
TEST(ListVersionsCommand, Failures) {
    Catalogue c;
    // Raw bytes let a reply contradict itself: the cases below announce 1000 bytes of body and
    // send only a few, which a status and body pair would not express.
    const auto raw_reply = [](std::string bytes) {
        VornServer::Reply reply;
        reply.raw = std::move(bytes);
        return reply;
    };
    struct Case {
        VornServer::Reply reply;
        std::string error;
    };
    // The error depends on the status first. A 404 is reported as an unknown species and its body
    // is dropped, while a 503 shows its body. {"versions": []} fails because species is required,
    // unlike the members left out in the test above. The long body is 16 * 1048576 + 1 = 16777217
    // bytes, one past the bound. When a 503 body is cut short, the part that came, "lat", is not
    // shown: the message ends after the colon.
    const std::vector<Case> cases = {
        {{404, "nope"}, "Error: Species 'mysql' not found in the published catalog\n"},
        {{503, "later"}, "Error: API error (503 Service Unavailable): later\n"},
        {{200, R"({"versions": []})"}, "Error: Failed to parse versions response\n\nCaused by:\n"},
        {{200, "<html>"}, "Error: Failed to parse versions response\n\nCaused by:\n"},
        // A body that cannot be read whole: past the bound, or cut short.
        {{200, std::string((std::size_t{16} << 20) + 1, ' ')},
         "Error: Failed to parse versions response\n\nCaused by:\n    the reply to GET "},
        {raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"species\""),
         "Error: Failed to parse versions response\n\nCaused by:\n    "},
        {raw_reply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\nlat"),
         "Error: API error (503 Service Unavailable): \n"},
    };
    // Both formats must fail alike here: the same text on the error stream and nothing on standard
    // output. The json form writes no failure envelope, which differs from `ask` further down.
    for (const Case& k : cases) {
        c.server.on("GET", "/api/v1/templates/mysql/versions", k.reply);
        for (const char* format : {"human", "json"}) {
            auto r = c.run({"-o", format, "list", "versions", "mysql"});
            EXPECT_EQ(r.exit_code, 1) << k.error;
            // Only the start of the message is compared, since the cause that follows comes from
            // the parser or the transport.
            EXPECT_THAT(r.err, HasSubstr(k.error)) << k.error;
            EXPECT_EQ(r.out, "") << k.error;
        }
    }
    // The address must outlive the server that gave it. The inner block ends the server's life
    // first, so the address is well formed but has nothing behind it.
    std::string url;
    {
        VornServer gone;
        url = gone.base_url();
    }
    // This replaces the config from the constructor, so the next run no longer goes to the
    // fixture's own server, which is still up.
    write_text(c.home / "config.yaml", "api_url: " + url + "\napi_key: k\n");
    auto r = c.run({"list", "versions", "mysql"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: Failed to fetch versions for species 'mysql'\n\nCaused by:\n"));
}

// --- ask -----------------------------------------------------------------------

// The member names of an object, in output order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    // This gives the output order only because the parameter is an ordered_json; a plain
    // nlohmann::json sorts its members by name, and the order checks would then say nothing.
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// A template with only a few of its sections. The tests use it to see what the command writes for
// the sections that were not sent.
const std::string kTemplate = R"({"version": "2.0", "kind": "asset",
  "metadata": {"name": "MySQL", "slug": "mysql", "type": "asset", "category": "database", "description": "db"},
  "image": "mysql:8.4",
  "inputs": {"required": [{"name": "root_password", "type": "password", "description": "Root password"}],
             "optional": [{"name": "charset", "type": "string", "default": "utf8mb4"}]}})";

// A 300 reply lists the versions on offer, and the command asks again with the first of them. Here
// the list is "2.0", "1.0", so the second request carries ?version=2.0, and that reply is the one
// reported.
TEST(AskCommand, RemoteChoosesTheFirstOfSeveralVersions) {
    Catalogue c;
    c.server.on("GET", "/api/v1/templates/mysql",
                VornServer::Reply{300, R"({"error": "multiple", "message": "pick one",
                                            "available_versions": ["2.0", "1.0"]})"});
    c.server.on("GET", "/api/v1/templates/mysql?version=2.0",
                VornServer::Reply{200, VornServer::envelope("template", kTemplate)});
    auto r = c.run({"ask", "--species", "mysql"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(c.targets(), (std::vector<std::string>{"/api/v1/templates/mysql", "/api/v1/templates/mysql?version=2.0"}));
    EXPECT_THAT(r.out, HasSubstr("  Image: mysql:8.4\n"));
    // Columns are padded even at the end of a line: the name fills 16 places and a blank, the type
    // fills 10, and a note follows after two more. "password" has 8 letters, so with no note two
    // blanks remain before the line end. Editors that strip trailing blanks would break this text.
    EXPECT_THAT(r.out, HasSubstr("\n  REQUIRED\n  ├ root_password    password  \n  │   Root password\n"));
    EXPECT_THAT(r.out, HasSubstr("\n  OPTIONAL\n  ├ charset          string      default: \"utf8mb4\"\n"));
    EXPECT_THAT(r.out, HasSubstr("    kestrolane deploy --species mysql --instance-uid <uid> --input charset=<value>\n"));

    c.server.clear_requests();
    r = c.run({"-o", "json", "ask", "--species", "mysql"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The json form is one line with one line end, so that a reader can take the answer line by
    // line.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto envelope = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(envelope["success"], true);
    EXPECT_EQ(envelope["command"], "ask");
    const auto& data = envelope["data"];
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"species", "version", "source", "template"}));
    EXPECT_EQ(data["version"], "2.0");
    EXPECT_EQ(data["source"], "remote");
    // Sections the server did not send are still listed, with identity as the exception: it is
    // absent here but appears after metadata in the test where the server sends it. served_version
    // and network_mode are written as null instead of being left out.
    EXPECT_EQ(keys_of(data["template"]),
              (std::vector<std::string>{"version", "kind", "metadata", "image", "dependencies", "rules", "profiles",
                                        "inputs", "key_files", "volumes", "storage", "config", "served_version",
                                        "ports", "healthcheck", "resources", "network", "network_mode",
                                        "docker_options", "config_files", "labels", "restart_policy", "pre_deploy",
                                        "post_deploy", "actions", "components", "is_singleton", "required_ports",
                                        "volume_names"}));
    EXPECT_TRUE(data["template"]["served_version"].is_null());
    EXPECT_TRUE(data["template"]["network_mode"].is_null());
    EXPECT_EQ(data["template"]["metadata"].dump(),
              R"({"name":"MySQL","slug":"mysql","type":"asset","category":"database","description":"db"})");
}

// The server's texts reach the terminal with their control characters
// escaped: a template cannot clear the screen or retitle the window.
TEST(AskCommand, ServerTextsInTheReportAreEscaped) {
    Catalogue c;
    c.server.on("GET", "/api/v1/templates/mysql",
                VornServer::Reply{200, VornServer::envelope("template", R"({"version": "2.0", "kind": "asset",
  "metadata": {"name": "MySQL", "slug": "mysql", "type": "asset", "category": "database", "description": "db"},
  "image": "mysql:8.4\u0007",
  "inputs": {"required": [{"name": "pw\u001b[2J", "type": "password", "description": "Root\npassword\u001b]0;x\u0007"}],
             "optional": [{"name": "charset", "type": "string", "default": "utf8\u001b[31m\r"}]}})")});
    auto r = c.run({"ask", "--species", "mysql"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // These three characters have no place anywhere in the report, so the whole output is
    // searched. A line feed cannot be tested this way because the report has its own; the
    // "Root\npassword" text below covers it.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_THAT(r.out, HasSubstr("  Image: mysql:8.4\\u{7}\n"));
    EXPECT_THAT(r.out, HasSubstr("  ├ pw\\u{1b}[2J"));
    EXPECT_THAT(r.out, HasSubstr("  │   Root\\npassword\\u{1b}]0;x\\u{7}\n"));
    EXPECT_THAT(r.out, HasSubstr("  ├ charset          string      default: \"utf8\\u{1b}[31m\\r\"\n"));
}

// Every section of the server's document, its members sent in name order, is
// written back in the order each record declares them; the expected text is
// written by hand from the documented member lists.
TEST(AskCommand, RemoteSectionsKeepTheirDeclaredMemberOrder) {
    // The sent text and the expected text hold the same sections in two different orders, so a
    // member that is merely copied through in the order received shows up as a difference.
    Catalogue c;
    const std::string sent = R"({
  "actions": [{"run": "x"}], "components": [{"name": "web"}],
  "config": {"required": {"b": 1, "a": {"y": 2, "x": 1}}},
  "config_files": [{"content": "c", "path": "/etc/c"}],
  "dependencies": {"applications": ["app"],
    "applications_full": [{"alternatives": [{"check": {"label": "L", "name": "N", "type": "T"}, "exports": [],
                                              "slug": "alt"}],
                           "check": null, "exports": [{"default": "d", "from": "f", "secret": true, "to": "t"}],
                           "optional": true, "slug": "s"}],
    "assets": ["pg"], "assets_full": []},
  "docker_options": {"labels": {"k": "v"}, "network_mode": "bridge", "restart_policy": "always", "volumes": ["a:/b"]},
  "healthcheck": {"interval": "5s", "mode": "http", "path": "/h", "port": 80, "retries": 3, "stable_seconds": 10,
                  "start_period": "1s", "tcp": 81, "test": ["CMD", "true"], "timeout": "2s"},
  "identity": {"archetype": "a", "family": "f", "name": "n", "slug": "s"},
  "image": "img:1",
  "inputs": {"advanced": [], "optional": [],
             "required": [{"default": "x", "depends_on": "o", "description": "d", "generate": true,
                           "generate_options": {"length": 8}, "name": "pw", "secret": true, "type": "password",
                           "validation": "v"}]},
  "is_singleton": true,
  "key_files": [{"container_path": "/k", "description": "kd", "examples": [{"content": "ec", "name": "en"}],
                 "mode": "rw", "name": "kn", "template": "kt"}],
  "kind": "App", "labels": {"l": "v"},
  "metadata": {"category": "c", "description": "d", "name": "n", "slug": "s", "type": "t"},
  "network": {"aliases": ["al"], "create_network": {"driver": "bridge", "name": "cn"}, "driver": "overlay",
              "join": ["j"], "mode": "m", "name": "net"},
  "network_mode": "host",
  "ports": [{"external": 8080, "internal": 80, "profiles": {"dev": {"x": 1}}, "protocol": "tcp"}],
  "post_deploy": [], "pre_deploy": [{"step": 1}], "profiles": {"dev": {"k": 1}}, "required_ports": [80],
  "resources": {"cpu": {"min": 1, "recommended": 2}, "memory": {"min": "256m", "recommended": "1g"}},
  "restart_policy": "no", "rules": [{"r": 1}], "served_version": "1.2",
  "storage": [{"backup": {"tag": "daily"}, "id": "data", "kind": "volume", "mount": "/data"}],
  "version": "1.2", "volume_names": ["vn"],
  "volumes": [{"backup": true, "name": "v", "path": "/v", "persistent": true}]})";
    c.server.on("GET", "/api/v1/templates/full", VornServer::Reply{200, VornServer::envelope("template", sent)});

    auto r = c.run({"-o", "json", "ask", "--species", "full"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Not everything is a reordering. "generate": true becomes {"length":16}, and the separate
    // generate_options keeps its own length of 8. Free-form content has no declared order and
    // comes out sorted by name: config was sent as b, then a with y before x, and is written as a
    // with x before y, then b.
    const std::string expected =
        R"("template":{"version":"1.2","kind":"App",)"
        R"("metadata":{"name":"n","slug":"s","type":"t","category":"c","description":"d"},)"
        R"("identity":{"name":"n","slug":"s","family":"f","archetype":"a"},"image":"img:1",)"
        R"("dependencies":{"assets":["pg"],"applications":["app"],"assets_full":[],"applications_full":[)"
        R"({"slug":"s","optional":true,"alternatives":[{"slug":"alt","check":{"type":"T","name":"N","label":"L"},)"
        R"("exports":[]}],"check":null,"exports":[{"from":"f","to":"t","secret":true,"default":"d"}]}]},)"
        R"("rules":[{"r":1}],"profiles":{"dev":{"k":1}},)"
        R"("inputs":{"required":[{"name":"pw","type":"password","description":"d","default":"x","secret":true,)"
        R"("validation":"v","generate":{"length":16},"generate_options":{"length":8},"depends_on":"o"}],)"
        R"("optional":[],"advanced":[]},)"
        R"("key_files":[{"name":"kn","description":"kd","container_path":"/k","mode":"rw","template":"kt",)"
        R"("examples":[{"name":"en","content":"ec"}]}],)"
        R"("volumes":[{"name":"v","path":"/v","persistent":true,"backup":true}],)"
        R"("storage":[{"id":"data","kind":"volume","mount":"/data","backup":{"tag":"daily"}}],)"
        R"("config":{"required":{"a":{"x":1,"y":2},"b":1}},"served_version":"1.2",)"
        R"("ports":[{"internal":80,"external":8080,"protocol":"tcp","profiles":{"dev":{"x":1}}}],)"
        R"("healthcheck":{"test":["CMD","true"],"interval":"5s","timeout":"2s","retries":3,"start_period":"1s",)"
        R"("mode":"http","path":"/h","port":80,"tcp":81,"stable_seconds":10},)"
        R"("resources":{"memory":{"min":"256m","recommended":"1g"},"cpu":{"min":1,"recommended":2}},)"
        R"("network":{"name":"net","driver":"overlay","aliases":["al"],"join":["j"],"mode":"m",)"
        R"("create_network":{"name":"cn","driver":"bridge"}},"network_mode":"host",)"
        R"("docker_options":{"network_mode":"bridge","restart_policy":"always","volumes":["a:/b"],)"
        R"("labels":{"k":"v"}},)"
        R"("config_files":[{"path":"/etc/c","content":"c"}],"labels":{"l":"v"},"restart_policy":"no",)"
        R"("pre_deploy":[{"step":1}],"post_deploy":[],"actions":[{"run":"x"}],"components":[{"name":"web"}],)"
        R"("is_singleton":true,"required_ports":[80],"volume_names":["vn"]}}})"
        "\n";
    // The first match is the template member of data; key_files has a member of the same name, but
    // further on. From there the comparison runs to the end of the output, so the text also fixes
    // that template is the last member: its closing brace is followed by those of data and of the
    // envelope, then the line end.
    auto at = r.out.find(R"("template":)");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at), expected);

    // The YAML form follows the same order.
    r = c.run({"-o", "yaml", "ask", "--species", "full"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A list's dashes stand in the same column as its key, not further in. The closing "volumes:"
    // line makes sure that nothing is written after the last example.
    EXPECT_THAT(r.out, HasSubstr("\n    key_files:\n"
                                 "    - name: kn\n"
                                 "      description: kd\n"
                                 "      container_path: /k\n"
                                 "      mode: rw\n"
                                 "      template: kt\n"
                                 "      examples:\n"
                                 "      - name: en\n"
                                 "        content: ec\n"
                                 "    volumes:\n"));
}

// The two formats word the same failure differently. The error stream has the bare message in
// both, while the json envelope on standard output puts "Failed to resolve template" and the
// species before it.
TEST(AskCommand, RemoteFailuresInBothFormats) {
    Catalogue c;
    struct Case {
        VornServer::Reply reply;
        std::string message;
    };
    // A 300 reply with an empty version list leaves nothing to ask for next, so it is a failure of
    // its own and not a success without a template.
    const std::vector<Case> cases = {
        {{300, R"({"error": "m", "message": "m", "available_versions": []})"}, "No versions available"},
        {{404, "not found"}, "API error (404 Not Found): not found"},
    };
    for (const Case& k : cases) {
        c.server.on("GET", "/api/v1/templates/nosuch", k.reply);
        auto r = c.run({"ask", "--species", "nosuch"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("Error: " + k.message + "\n"));

        r = c.run({"-o", "json", "ask", "--species", "nosuch"});
        EXPECT_EQ(r.exit_code, 1);
        auto envelope = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(envelope["success"], false);
        EXPECT_EQ(envelope["command"], "ask");
        // On failure the data member is left out altogether rather than written as null, so a
        // reader can tell the outcomes apart by its presence too.
        EXPECT_FALSE(envelope.contains("data"));
        // Nested pairs that each start with a string make an object, and ordered_json keeps them
        // as listed, so the comparison of dumps also fixes the order code, message, suggestion.
        EXPECT_EQ(envelope["error"].dump(),
                  nlohmann::ordered_json({{"code", "E4005"},
                                          {"message", "Failed to resolve template 'nosuch': " + k.message},
                                          {"suggestion", "Check the species name: `kestrolane list templates`"}})
                      .dump());
        EXPECT_THAT(r.err, HasSubstr("Error: " + k.message + "\n"));
    }
    // A second list of versions for the version the first list named.
    c.server.on("GET", "/api/v1/templates/pg",
                VornServer::Reply{300, R"({"error": "m", "message": "m", "available_versions": ["3"]})"});
    // Only the bare path is registered, so the follow-up request for version 3 gets the same 300
    // reply. The command follows one such list and then gives up, which keeps a server that
    // repeats itself from holding it in a loop.
    auto r = c.run({"ask", "--species", "pg"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: Unexpected response\n"));
}

// The glyphs used here take three bytes each in UTF-8, so the string constructor that repeats a
// single char cannot build the rule. A count of zero or less gives an empty string.
std::string repeat(const std::string& glyph, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += glyph;
    return out;
}

TEST(AskCommand, LocalReportByteForByte) {
    TempDir dir;
    Catalogue c("templates_dir: " + dir.path().string() + "\n");
    // Each input tries one rule of the report. generate: true hides the default x and stands for
    // 24 alphanumeric characters; a default of null shows nothing; the number 5 is shown in
    // quotes. The network default comes from the provisioning text, whose placeholder falls back
    // to 'proxy', and so wins over the input's "edge". The optional network input is not listed
    // again, though the required one is.
    write_text(dir / "mysql.yml", R"(template: {id: tpl_mysql_v1, version: '8.0'}
taxonomy: {kingdom: assets, family: database, species: mysql, specimen: latest}
defaults: {image: 'mysql:8'}
network_provisioning: {primary: {name: "{{ network | default:'proxy' }}"}}
inputs:
  required:
    - {name: root_password, type: password, description: Root password, generate: true, default: x}
    - {name: network, type: string}
  optional:
    - {name: network, type: string, default: edge}
    - {name: charset, type: select, default: null, options: [1, two, true]}
    - {name: a, type: string, depends_on: x}
    - {name: b, type: integer, default: 5}
    - {name: c, type: string, generate: {length: 12, charset: hex}}
)");
    auto r = c.run({"ask", "--species", "mysql", "--source", "local"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string heavy = repeat("═", 60), light = repeat("─", 60);
    // The second example line gives --input for charset and b only: a, which depends on another
    // input, and c, which is generated, are left out of it.
    EXPECT_EQ(r.out, "\n" + heavy + "\n"
                     "  mysql (database/latest)\n"
                     "  Image: mysql:8\n" +
                         heavy + "\n"
                         "\n  • network        default: \"proxy\"\n"
                         "\n  REQUIRED\n"
                         "  ├ root_password    password    [auto-generate: 24 chars, alphanumeric]\n"
                         "  │   Root password\n"
                         "  ├ network          string    \n"
                         "\n  OPTIONAL\n"
                         "  ├ charset          select      options: [1, two, true]\n"
                         "  ├ a                string      depends_on: x\n"
                         "  ├ b                integer     default: \"5\"\n"
                         "  ├ c                string      [auto-generate: 12 chars, hex]\n"
                         "\n" +
                         light + "\n"
                         "  Examples:\n"
                         "    kestrolane deploy --species mysql --instance-uid <uid>\n"
                         "    kestrolane deploy --species mysql --instance-uid <uid> --input charset=<value> --input "
                         "b=<value>\n" +
                         heavy + "\n\n");
    // The local source must work without the server, so a single recorded request, even one that
    // did no harm to the report, is a failure.
    EXPECT_TRUE(c.server.requests().empty());

    // The reported version is "latest", as asked for, and not the '8.0' that the template file
    // carries.
    r = c.run({"-o", "json", "ask", "--species", "mysql", "--source", "local", "--version", "latest"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto data = nlohmann::ordered_json::parse(r.out)["data"];
    EXPECT_EQ(keys_of(data), (std::vector<std::string>{"species", "version", "source", "local_template"}));
    EXPECT_EQ(data["source"], "local");
    EXPECT_EQ(data["version"], "latest");
    // Sections the file does not have, such as actions or storage, are still members, so this list
    // is longer than the file suggests.
    EXPECT_EQ(keys_of(data["local_template"]),
              (std::vector<std::string>{"actions", "command", "components", "constraints", "defaults",
                                        "dependencies", "docker", "environment", "inputs", "key_files",
                                        "manifest_output", "network_provisioning", "post_deploy", "pre_deploy",
                                        "rules", "storage", "taxonomy", "template", "traits"}));
    EXPECT_EQ(data["local_template"]["taxonomy"]["species"], "mysql");

    // Another species: the loader's error and no report.
    r = c.run({"ask", "--species", "redis", "--source", "local"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("No template found for species 'redis'"));
}

// The local template is its JSON value in both machine formats: every object
// lists its members in ascending byte order of name, nested ones included.
TEST(AskCommand, LocalTemplateMembersInByteOrderInJsonAndYaml) {
    TempDir dir;
    Catalogue c("templates_dir: " + dir.path().string() + "\n");
    // The file is kept sparse and uses short forms on purpose: most of the expected text below
    // consists of defaults and of expanded forms that the loader has to supply.
    write_text(dir / "redis.yaml", R"(template: {id: t1, version: '2.0'}
taxonomy: {kingdom: assets, family: cache, species: redis, specimen: latest}
traits:
  access: {external: true, type: http, port: 6379}
  deploy: {}
constraints: {required_host_ports: [6379]}
defaults:
  image: 'redis:7'
  ports: ['8080:80']
  healthcheck: {test: [CMD, ping]}
  resources: {cpu: {min: 1, recommended: 2.5}}
docker: {}
command: redis-server --save 60
dependencies: {db: 15}
components:
- {name: web}
inputs:
  required:
  - {name: pw, generate: {length: 16, charset: hex}}
rules:
- name: r
  when: {all: [a]}
  then:
    continue_after: false
    set: {k: v}
    options:
    - {label: L, input: {type: text}}
    pre_deploy:
    - {name: h, action: run, zz: 1, aa: 2}
)");
    // Short forms come out in full: '8080:80' becomes external 8080, internal 80, protocol tcp
    // with no bind, and the command line is split into words under base. The healthcheck gives
    // only its test and gains 10s, 5s and 3 retries. A cpu minimum of 1 is written 1.0 because the
    // field is a fraction. The hook's own members aa and zz are kept and sorted among the known
    // ones.
    const std::string want =
        R"({"actions":[],)"
        R"("command":{"args":[],"args_if_password":[],"args_if_persistent":[],"base":["redis-server","--save","60"]},)"
        R"("components":[{"cap_add":[],"command":null,"depends_on":[],"environment":{},"healthcheck":null,)"
        R"("host_ports":[],"labels":{},"lifecycle":"persistent","name":"web","network_mode":null,"networks":null,)"
        R"("ports":[],"primary":false,"replicas":1,"resources":null,"role":null}],)"
        R"("constraints":{"required_host_ports":[6379],"singleton":false},)"
        R"("defaults":{"container_name":null,)"
        R"("healthcheck":{"interval":"10s","mode":null,"path":null,"port":null,"retries":3,"stable_seconds":null,)"
        R"("start_period":null,"tcp":null,"test":["CMD","ping"],"timeout":"5s"},)"
        R"("image":"redis:7","ports":[{"bind":null,"external":8080,"internal":80,"protocol":"tcp"}],)"
        R"("resources":{"cpu":{"min":1.0,"recommended":2.5},"memory":null},"volumes":[],"volumes_if_persistent":[]},)"
        R"("dependencies":{"db":15},)"
        R"("docker":{"labels":{},"network_mode":null,"networks":[],"restart_policy":"unless-stopped","volumes":[]},)"
        R"("environment":null,)"
        R"("inputs":{"advanced":[],"optional":[],"required":[{"default":null,"depends_on":null,"description":"",)"
        R"("examples":[],"generate":{"charset":"hex","length":16},"name":"pw","options":[],"type":"string",)"
        R"("validation":null}]},)"
        R"("key_files":[],"manifest_output":null,"network_provisioning":null,"post_deploy":[],"pre_deploy":[],)"
        R"("rules":[{"name":"r","then":{"action":null,"continue_after":false,"input":null,"message":null,)"
        R"("options":[{"action":null,"input":{"type":"text","validation":null},"label":"L","set":null}],)"
        R"("pre_deploy":[{"aa":2,"action":"run","name":"h","zz":1}],"set":{"k":"v"},"set_profile":null},)"
        R"("when":{"all":["a"]}}],)"
        R"("storage":null,)"
        R"("taxonomy":{"family":"cache","kingdom":"assets","species":"redis","specimen":"latest"},)"
        R"("template":{"id":"t1","version":"2.0"},)"
        R"("traits":{"access":{"bind":null,"external":true,"port":6379,"protocols":[],"type":"http"},)"
        R"("dependencies":null,"deploy":{"backup_before":false,"downtime_acceptable":false,"priority":null,)"
        R"("singleton":false,"strategy":"recreate"},"state":null}})";

    auto r = c.run({"-o", "json", "ask", "--species", "redis", "--source", "local"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"]["local_template"].dump(), want);

    r = c.run({"-o", "yaml", "ask", "--species", "redis", "--source", "local"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The YAML answer is read back and turned into an ordered_json, which keeps the order of the
    // document. One expected text then serves both formats. Since it is compared as text, 1.0 must
    // also come back from YAML as a fraction and not as the whole number 1.
    const kl::records::YamlValue document = kl::records::parse_yaml(r.out);
    const kl::records::YamlValue* data = document.find("data");
    ASSERT_NE(data, nullptr) << r.out;
    const kl::records::YamlValue* local = data->find("local_template");
    ASSERT_NE(local, nullptr) << r.out;
    nlohmann::ordered_json as_read;
    kl::records::yaml_to_json(*local, as_read);
    EXPECT_EQ(as_read.dump(), want);

    // A value with no JSON form fails the answer in either format.
    write_text(dir / "redis.yaml", "template: {id: t1, version: '2.0'}\n"
                                   "taxonomy: {kingdom: assets, family: cache, species: redis, specimen: latest}\n"
                                   "defaults: {image: 'redis:7'}\n"
                                   "dependencies: {[a]: 1}\n");
    // The dependencies now have a list as a key, [a], which YAML allows but a JSON object, whose
    // names are strings, cannot hold. The yaml format fails as well because it is written from the
    // same JSON value.
    for (const char* format : {"json", "yaml"}) {
        r = c.run({"-o", format, "ask", "--species", "redis", "--source", "local"});
        EXPECT_EQ(r.exit_code, 1) << format;
        // The YAML reader serves for both formats, as the json envelope is also a valid YAML flow
        // mapping.
        const kl::records::YamlValue failed = kl::records::parse_yaml(r.out);
        // The nested test avoids looking inside an error member that is not there; the assertion
        // below then reports the whole output instead of the test crashing.
        const kl::records::YamlValue* message = failed.find("error") ? failed.find("error")->find("message") : nullptr;
        ASSERT_NE(message, nullptr) << r.out;
        EXPECT_EQ(message->as_string(), "Failed to resolve template 'redis': Failed to serialize local template");
    }
}

// The standard null tag over an optional value: every plain null form under
// it, the empty value included, is none; any other value under it, a quoted
// one included, is refused at that value.
TEST(AskCommand, AnOptionalValueUnderTheNullTagIsNoneOnlyInAPlainNullForm) {
    TempDir dir;
    Catalogue c("templates_dir: " + dir.path().string() + "\n");
    struct Case {
        std::string key;  // of the defaults: an optional text, an optional record
        std::string value;
        std::optional<std::string> error;  // else the member is null
    };
    // The column is that of the tag, where the value begins. "  container_name: " takes 2 + 14 + 2
    // = 18 places, so the value starts at 19; "  healthcheck: " takes 15, so it starts at 16.
    // Renaming a key or changing the indent shifts these numbers.
    const Case cases[] = {
        {"container_name", "!!null", std::nullopt},
        {"container_name", "!!null ~", std::nullopt},
        {"container_name", "!!null NULL", std::nullopt},
        {"container_name", "!!null null", std::nullopt},
        {"container_name", "!!null ''",
         "defaults.container_name: invalid value: string \"\", expected null at line 5 column 19"},
        {"container_name", "!!null \"~\"",
         "defaults.container_name: invalid value: string \"~\", expected null at line 5 column 19"},
        {"container_name", "!!null x",
         "defaults.container_name: invalid value: string \"x\", expected null at line 5 column 19"},
        {"healthcheck", "!!null", std::nullopt},
        {"healthcheck", "!!null \"\"", "defaults.healthcheck: invalid value: string \"\", expected null at line 5 column 16"},
        // A mapping or a sequence under the tag is no null either.
        {"healthcheck", "!!null {retries: 1}",
         "defaults.healthcheck: invalid value: map, expected null at line 5 column 16"},
        {"container_name", "!!null [a]",
         "defaults.container_name: invalid value: sequence, expected null at line 5 column 19"},
    };
    for (const Case& k : cases) {
        const std::string line = k.key + ": " + k.value;
        write_text(dir / "redis.yaml", "template: {id: t, version: '1'}\n"
                                       "taxonomy: {kingdom: assets, family: cache, species: redis, specimen: latest}\n"
                                       "defaults:\n"
                                       "  image: 'redis:7'\n"
                                       "  " + line + "\n");
        auto r = c.run({"-o", "json", "ask", "--species", "redis", "--source", "local"});
        if (k.error) {
            EXPECT_EQ(r.exit_code, 1) << line;
            // The cause stands on a line of its own, indented by four blanks. With the line ends
            // on both sides the whole line is matched, not just a part of a longer message.
            EXPECT_THAT(r.err, HasSubstr("\n    " + *k.error + "\n")) << line << "\n" << r.err;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.err;
        EXPECT_TRUE(nlohmann::json::parse(r.out)["data"]["local_template"]["defaults"][k.key].is_null())
            << line << "\n" << r.out;
    }
}

// A legacy template's unsigned field takes a plain whole number with at
// most a "+" ahead: a negative one, "-0" among them, and one past 64 bits
// are of the wrong kind; one past the field's width within 64 bits is out
// of its range.
TEST(AskCommand, ALegacyUnsignedFieldTakesOnlyAWholeNumberWithinSixtyFourBits) {
    TempDir dir;
    Catalogue c("templates_dir: " + dir.path().string() + "\n");
    struct Case {
        // Kept as text so that the spelling reaches the file unchanged: "+7", "0x10" and "-0"
        // would lose what is being tested if they were held as numbers.
        std::string retries;
        std::optional<std::string> error;  // else the value read
        std::uint64_t read = 0;
    };
    // 4294967295 is 2^32 - 1, the largest value accepted. One more still fits in 64 bits and is an
    // "invalid value"; 18446744073709551616 is 2^64 and becomes an "invalid type", the same
    // wording as for negatives. The message for "-0" shows the number as 0, without its sign. The
    // column is 26 because "  healthcheck: {retries: " takes 25 places.
    const Case cases[] = {
        {"4294967295", std::nullopt, 4294967295u},
        {"+7", std::nullopt, 7},
        {"0x10", std::nullopt, 16},
        {"4294967296", "defaults.healthcheck.retries: invalid value: integer `4294967296`, expected u32 at line 5 column 26"},
        {"18446744073709551616",
         "defaults.healthcheck.retries: invalid type: integer `18446744073709551616`, expected u32 at line 5 column 26"},
        {"-0", "defaults.healthcheck.retries: invalid type: integer `0`, expected u32 at line 5 column 26"},
        {"-1", "defaults.healthcheck.retries: invalid type: integer `-1`, expected u32 at line 5 column 26"},
    };
    for (const Case& k : cases) {
        write_text(dir / "redis.yaml", "template: {id: t, version: '1'}\n"
                                       "taxonomy: {kingdom: assets, family: cache, species: redis, specimen: latest}\n"
                                       "defaults:\n"
                                       "  image: 'redis:7'\n"
                                       "  healthcheck: {retries: " + k.retries + "}\n");
        auto r = c.run({"-o", "json", "ask", "--species", "redis", "--source", "local"});
        if (k.error) {
            EXPECT_EQ(r.exit_code, 1) << k.retries;
            EXPECT_THAT(r.err, HasSubstr("\n    " + *k.error + "\n")) << k.retries << "\n" << r.err;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << k.retries << "\n" << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["data"]["local_template"]["defaults"]["healthcheck"]["retries"], k.read)
            << k.retries << "\n" << r.out;
    }
}

// Each case adds one possible source of the default network to the same minimal template; the end
// of the test points the command at a templates directory that does not exist.
TEST(AskCommand, LocalNetworkDefaultsAndMissingDirectory) {
    TempDir dir;
    Catalogue c("templates_dir: " + dir.path().string() + "\n");
    const std::string head = "template: {id: t, version: '1'}\n"
                             "taxonomy: {kingdom: assets, family: cache, species: redis, specimen: latest}\n"
                             "defaults: {image: 'redis:7'}\n";
    // Where no source gives a usable name, the species itself is the default, as in the last case.
    // A first docker network that is a placeholder without a fallback, '{{ net }}', also leads to
    // "redis": the next entry, "other", is not tried. A plain first entry is taken as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"network_provisioning: {primary: {name: edge}}\n", "edge"},
        {"network_provisioning: {network_name: shared}\n", "shared"},
        {"docker: {networks: ['{{ net }}', other]}\n", "redis"},
        {"docker: {networks: [first, other]}\n", "first"},
        {"inputs: {optional: [{name: network, type: string, default: blog}]}\n", "blog"},
        // The first network input whose default is a text; one without, or
        // with a number, is passed over.
        {"inputs: {optional: [{name: network, type: string}, {name: network, type: string, default: 5},"
         " {name: network, type: string, default: blog}]}\n",
         "blog"},
        {"", "redis"},
    };
    for (const auto& [extra, want] : cases) {
        write_text(dir / "redis.yaml", head + extra);
        auto r = c.run({"ask", "--species", "redis", "--source", "local"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The case's YAML is printed on failure, since the wanted name alone does not tell the
        // cases apart: "redis" and "blog" are each expected twice.
        EXPECT_THAT(r.out, HasSubstr("\n  • network        default: \"" + want + "\"\n")) << extra;
        // No inputs listed (a network input is only the default): one example line.
        EXPECT_EQ(r.out.find("OPTIONAL"), std::string::npos) << extra;
        EXPECT_EQ(r.out.find("--input"), std::string::npos) << extra;
    }

    // A second fixture with its own home and server, because the templates directory is fixed when
    // the config is written. "gone" is a name inside the temporary directory that the test does
    // not create.
    Catalogue missing("templates_dir: " + (dir / "gone").string() + "\n");
    auto r = missing.run({"-o", "json", "ask", "--species", "redis", "--source", "local"});
    EXPECT_EQ(r.exit_code, 1);
    // The whole message is compared, path included, so the user is told which configured directory
    // was looked for and not just that the species could not be resolved.
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["error"]["message"],
              "Failed to resolve template 'redis': Templates directory not found: " + (dir / "gone").string());
}

}  // namespace
