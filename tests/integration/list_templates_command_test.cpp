// `list templates` through the built binary: a page of the catalogue from
// the local test server, or the files of the templates directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::run_kestrolane;
using kl::test::TempDir;
using kl::test::VornServer;
using kl::test::write_text;
using testing::HasSubstr;

// Sample page whose fields compete, so the expected output shows which one wins: `latest_version`
// 8.4 is listed over `version` 8.0, `per_page` 50 stands in for a `limit` of 0, and a filled
// `items` leaves `templates` unread. The second item lacks what the first has, which tests the
// null and empty defaults.
const std::string kPage = R"({
  "pagination": {"page": 2, "limit": 0, "per_page": 50, "total": 77, "has_next": true},
  "filters": {"search": "sql", "kingdom": null},
  "items": [
    {"id": "1", "name": "MySQL", "species": "mysql", "version": "8.0", "latest_version": "8.4", "image": "mysql:8.4",
     "family": {"id": "f1", "name": "database"}, "kingdom": {"id": "k1", "name": "assets"}, "sector": "data",
     "description": "Relational"},
    {"id": "2", "name": "Wordpress", "species": "wordpress-multisite", "version": "6", "image": "wordpress",
     "family": null}
  ],
  "templates": [{"id": "3", "name": "ignored", "species": "ignored", "version": "1", "image": "x"}]
})";

// One isolated run: a home directory of its own, a local server, and the environment that points
// the binary at both. A test registers replies on `server`, calls the object with the arguments
// that follow `list templates`, then reads back the requests the server recorded.
struct ListRun {
    TempDir home;
    VornServer server;
    std::map<std::string, std::string> env;
    explicit ListRun(const std::string& extra_config = "") {
        // The home and the server are declared first, so both exist when the config naming them is
        // written. The slash added after the base URL must not be doubled in requests: the tests
        // expect targets that start with a single one. `extra_config` is appended as whole YAML
        // lines.
        write_text(home / "config.yaml", "api_url: " + server.base_url() + "/\napi_key: key-1\n" + extra_config);
        env = {{"KESTROLANE_HOME", home.path().string()}};
    }
    kl::ProcessResult operator()(std::vector<std::string> args) {
        // `args` is taken by value because the subcommand is inserted in front of it. Options that
        // belong before the subcommand, such as `-o json`, cannot pass through here, so those
        // tests call `run_kestrolane` with `run.env` themselves.
        args.insert(args.begin(), {"list", "templates"});
        return run_kestrolane(args, env);
    }
};

TEST(ListTemplatesCommand, RemotePageAsTextAndEnvelope) {
    ListRun run;
    run.server.on("GET", "/api/v1/templates", VornServer::Reply{200, kPage});
    auto r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole text is compared, padding included. Columns are padded to at least 12, 10, 15 and
    // 25 characters and never cut: `wordpress-multisite` has 19, so it pushes the rest of its row
    // to the right. A missing family prints as a dash.
    EXPECT_EQ(r.out,
              "Fetching available templates from API...\n"
              "\n"
              "Available templates: (source: remote)\n"
              "SPECIES      VERSION    FAMILY          IMAGE                    \n"
              "─────────────────────────────────────────────────────────────────\n"
              "mysql        8.4        database        mysql:8.4                \n"
              "wordpress-multisite 6          -               wordpress                \n"
              "\n"
              "Usage:\n"
              "  kestrolane deploy --species mysql\n"
              "  kestrolane deploy --species redis --network blog\n"
              "  kestrolane deploy --species mysql --source local  # use local templates\n");
    // Read before the loop below runs the binary again, so the count of one belongs to the text
    // run alone. Page 1 and limit 20 are the values sent when no option is given.
    auto requests = run.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/templates?page=1&limit=20");
    EXPECT_EQ(requests[0].header("X-API-Key"), std::optional<std::string>("key-1"));
    EXPECT_TRUE(requests[0].header("X-Kestrolane-Client"));

    // In both machine formats stderr must stay empty, so the progress line of the text format
    // appears nowhere. YAML is checked by two fragments only; JSON is parsed and compared in full.
    for (const char* format : {"json", "yaml"}) {
        r = run_kestrolane({"-o", format, "list", "templates"}, run.env);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (std::string(format) == "yaml") {
            EXPECT_THAT(r.out, HasSubstr("command: list.templates\n"));
            EXPECT_THAT(r.out, HasSubstr("is_singleton: false"));
            continue;
        }
        EXPECT_EQ(r.out.back(), '\n');
        auto envelope = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(envelope["command"], "list.templates");
        // `ordered_json` keeps the keys as they were printed, so this comparison fixes their order
        // too. The filters are those of the server's reply, since the run passed none: `search` is
        // `sql`, and `family`, absent from the reply, becomes null. Kingdom and family shrink from
        // objects to their names.
        EXPECT_EQ(envelope["data"].dump(),
                  R"({"pagination":{"page":2,"limit":50,"total":77,"has_next":true},)"
                  R"("filters":{"search":"sql","kingdom":null,"family":null},"items":[)"
                  R"({"species":"mysql","version":"8.4","kingdom":"assets","family":"database","sector":"data",)"
                  R"("image":"mysql:8.4","description":"Relational","is_singleton":false,"featured":false},)"
                  R"({"species":"wordpress-multisite","version":"6","kingdom":null,"family":null,"sector":null,)"
                  R"("image":"wordpress","description":"","is_singleton":false,"featured":false}]})");
    }
}

// The catalogue's texts reach the terminal with their control characters
// escaped, in both listings.
TEST(ListTemplatesCommand, ServerTextsAreEscapedInBothListings) {
    ListRun run;
    run.server.on("GET", "/api/v1/templates", VornServer::Reply{200, R"({"pagination": {"page": 1},
      "items": [{"id": "1", "name": "x", "species": "my\u001b[2Jsql", "version": "8\u0007", "image": "img\r:1",
                 "family": {"id": "f", "name": "db\u001b]0;t\u0007"}}]})"});
    auto r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    // The single space shows that padding counts the escaped text. The raw species has 9
    // characters and would be padded to 12; escaped it has 14, which overruns the column and
    // leaves only the separator. The family on the next line goes the same way, from 8 characters
    // to 17 in a column of 15.
    EXPECT_THAT(r.out, HasSubstr("my\\u{1b}[2Jsql 8\\u{7}"));
    EXPECT_THAT(r.out, HasSubstr(" db\\u{1b}]0;t\\u{7} img\\r:1"));

    run.server.on("GET", "/api/v1/templates/mysql/versions",
                  VornServer::Reply{200, R"({"species": "my\u001b[31msql", "current_version": "1\u0007",
      "versions": [{"version": "1\u0007", "status": "pub\u001b[0m", "test_status": "e\u001b[1m",
                    "released_at": "2026\u001b[5m-01-01T00:00:00Z"}]})"});
    // Called directly because `ListRun` would put `list templates` in front of the arguments.
    r = run_kestrolane({"list", "versions", "mysql"}, run.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Versões de my\\u{1b}[31msql\n"));
    EXPECT_THAT(r.out, HasSubstr("● 1\\u{7}"));
    EXPECT_THAT(r.out, HasSubstr("pub\\u{1b}[0m"));
    EXPECT_THAT(r.out, HasSubstr("e\\u{1b}[1m"));
    // The date is what stands before the `T`, not a fixed ten characters: with the escape sequence
    // inside it, a cut at ten would have lost the end of the day.
    EXPECT_THAT(r.out, HasSubstr("2026\\u{1b}[5m-01-01\n"));
    EXPECT_THAT(r.out, HasSubstr("servida hoje: 1\\u{7}\n"));
}

TEST(ListTemplatesCommand, EveryPaginationKeyMayBeAbsent) {
    ListRun run;
    // Each pair is a pagination object and the one the envelope shows for it. Missing numbers
    // become 0 and a missing `has_next` false, while `per_page` 5 alone is shown as `limit` 5.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"page": 3, "has_next": true})", R"({"page":3,"limit":0,"total":0,"has_next":true})"},
        {R"({"total": 9, "per_page": 5})", R"({"page":0,"limit":5,"total":9,"has_next":false})"},
        {"{}", R"({"page":0,"limit":0,"total":0,"has_next":false})"},
    };
    for (const auto& [pagination, shown] : cases) {
        // Registering the same path again must replace the earlier reply, as each round expects
        // different numbers. The reply has neither `items` nor `templates`, and that is still a
        // success; only `pagination` itself is required, as RemoteFailures checks.
        run.server.on("GET", "/api/v1/templates", VornServer::Reply{200, R"({"pagination": )" + pagination + "}"});
        auto r = run_kestrolane({"-o", "json", "list", "templates"}, run.env);
        ASSERT_EQ(r.exit_code, 0) << pagination << r.err;
        EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"]["pagination"].dump(), shown) << pagination;
    }
}

TEST(ListTemplatesCommand, QueryPairs) {
    ListRun run;
    run.server.on("GET", "/api/v1/templates",
                  VornServer::Reply{200, R"({"pagination": {"page": 1, "total": 0, "has_next": false}})"});
    // Page and limit go out as given, with no clamping: 0 and 1000 reach the server. Empty filters
    // are left out of the query. The others follow in the fixed order search, kingdom, family,
    // whatever order the arguments had, form-encoded: a space becomes `+`, and `é` its two UTF-8
    // bytes, `%C3%A9`.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--page", "0", "--limit", "1000"}, "/api/v1/templates?page=0&limit=1000"},
        {{"--search", "", "--kingdom", "", "--family", ""}, "/api/v1/templates?page=1&limit=20"},
        {{"--family", "CMS", "--search", "a b&c=d/é", "--kingdom", "apps"},
         "/api/v1/templates?page=1&limit=20&search=a+b%26c%3Dd%2F%C3%A9&kingdom=apps&family=CMS"},
    };
    for (const auto& [args, target] : cases) {
        // Without this the requests of earlier rounds would still be counted and the size check
        // below would fail from the second round on.
        run.server.clear_requests();
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // An empty page: the templates of the reply's `templates` list, none.
        EXPECT_EQ(r.out, "Fetching available templates from API...\nNo templates available.\n");
        auto requests = run.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, target);
    }
}

TEST(ListTemplatesCommand, RemoteFailures) {
    ListRun run;
    // Sends bytes exactly as written, so a reply can announce a Content-Length of 1000 and end
    // long before it.
    const auto raw_reply = [](std::string bytes) {
        VornServer::Reply reply;
        reply.raw = std::move(bytes);
        return reply;
    };
    struct Case {
        VornServer::Reply reply;
        std::string error;
    };
    // Each text is matched as a part of stderr, so an entry may stop where the wording of the
    // cause is not fixed. The oversized bodies are 16,777,217 bytes, one more than 16 MiB.
    const std::vector<Case> cases = {
        {{500, "boom"}, "Error: API error (500 Internal Server Error): boom\n"},
        {{200, R"({"items": []})"}, "Error: Failed to parse templates response\n\nCaused by:\n    missing field `pagination`"},
        {{200, R"({"pagination": {"page": 1, "total": -1, "has_next": false}})"},
         "Error: Failed to parse templates response\n"},
        {{200, "not json"}, "Error: Failed to parse templates response\n"},
        // A reply whose body cannot be read whole came all the same: it is
        // a reply that cannot be read, and one outside 2xx has no body text.
        {{200, std::string((std::size_t{16} << 20) + 1, ' ')},
         "Error: Failed to parse templates response\n\nCaused by:\n    the reply to GET "},
        {raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"pagination\": {}, \"te"),
         "Error: Failed to parse templates response\n\nCaused by:\n    "},
        {{500, std::string((std::size_t{16} << 20) + 1, 'x')}, "Error: API error (500 Internal Server Error): \n"},
        {raw_reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 1000\r\n\r\nhalf"),
         "Error: API error (502 Bad Gateway): \n"},
    };
    for (const Case& c : cases) {
        run.server.on("GET", "/api/v1/templates", c.reply);
        // The reply stays registered for both formats, and the error must read the same in each.
        // In JSON a failure leaves stdout empty: no envelope is printed.
        for (const char* format : {"human", "json"}) {
            auto r = run_kestrolane({"-o", format, "list", "templates"}, run.env);
            EXPECT_EQ(r.exit_code, 1) << c.error;
            EXPECT_THAT(r.err, HasSubstr(c.error)) << c.error;
            // Nothing but the progress line of the human format.
            EXPECT_EQ(r.out, std::string(format) == "human" ? "Fetching available templates from API...\n" : "")
                << c.error;
        }
    }

    // Nothing listens any more: no fallback to the local directory.
    std::string url;
    {
        // The server lives only in this block. Its URL is copied out first, so that afterwards it
        // names a port that was just in use and is now closed.
        VornServer gone;
        url = gone.base_url();
    }
    write_text(run.home / "config.yaml", "api_url: " + url + "\napi_key: k\n");
    // Bait in the default templates directory. A local listing exits 0 even when a file in it does
    // not parse, so the exit code of 1 below shows that the directory was not used instead.
    write_text(run.home / "templates" / "a.yaml", "not: read");
    auto r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: Failed to fetch templates list\n\nCaused by:\n"));

    write_text(run.home / "config.yaml", "api_url: ftp://x\napi_key: k\n");
    r = run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("api_url inválida ou não configurada"));
}

// A reply just inside the 16 MiB a reply may hold, made of the smallest
// values JSON has, is read holding a small multiple of its size: the run
// stays within an address space of 200 MB (so below that resident), where a
// whole list of the reply's events would take ten times as much. It fails
// to read when its first template lacks its fields, and lists nothing when
// its bulk is a member the command does not read.
TEST(ListTemplatesCommand, AReplyAtItsBoundIsReadInLittleMemory) {
    // 16,777,215 bytes, one under the bound; RemoteFailures covers the size one over it.
    constexpr std::size_t kReplySize = (std::size_t{16} << 20) - 1;
    // Builds a reply of exactly `kReplySize` bytes: whole units while the tail still fits, the
    // last comma dropped because JSON allows none before `]`, then spaces, which JSON ignores
    // after its value. The loop's condition also keeps the subtraction for the padding from
    // wrapping below zero, provided head and tail fit.
    auto filled = [&](const std::string& head, const std::string& unit, const std::string& tail) {
        std::string text = head;
        text.reserve(kReplySize);
        while (text.size() + unit.size() + tail.size() <= kReplySize) text += unit;
        if (text.back() == ',') text.pop_back();
        text += tail;
        text.append(kReplySize - text.size(), ' ');
        return text;
    };
    struct Case {
        std::string head;
        std::string unit;
        int exit_code;
        std::string said;
        std::vector<const char*> formats = {"human", "json"};
    };
    const std::string empty_template = R"({"id":"","name":"","species":"","version":"","image":""},)";
    // Column 34 is the opening brace of the first `{}`: the head is 33 characters long. The
    // failure is therefore pinned to the first template, not to the end of the array.
    const std::vector<Case> cases = {
        {R"({"pagination": {}, "templates": [)", "{},", 1,
         "Error: Failed to parse templates response\n\nCaused by:\n    missing field `id` at line 1 column 34"},
        {R"({"pagination": {}, "templates": [], "more": [)", "[],", 0, "No templates available."},
        {R"({"pagination": {}, "templates": [], "more": [)", "0,", 0, "No templates available."},
        // A valid reply of as many templates as it holds: its envelope lists
        // each of them, in little memory.
        {R"({"pagination": {}, "templates": [)", empty_template, 0, "", {"json"}},
    };
    ListRun run;
    for (const Case& c : cases) {
        const std::string reply = filled(c.head, c.unit, "]}");
        ASSERT_EQ(reply.size(), kReplySize);
        run.server.on("GET", "/api/v1/templates", VornServer::Reply{200, reply});
        for (const char* format : c.formats) {
            SCOPED_TRACE(c.head + c.unit + " " + format);
            kl::ProcessSpec spec;
            // Built by hand because the binary has to run under `prlimit`, which caps its address
            // space at 200,000,000 bytes. The `--` ends the options of `prlimit`, so `-o` reaches
            // the binary.
            spec.argv = {"prlimit", "--as=200000000", "--", kl::test::kestrolane_binary(), "-o", format, "list",
                         "templates"};
            spec.env = run.env;
            spec.env["NO_COLOR"] = "1";
            spec.timeout = std::chrono::seconds(120);
            const kl::ProcessResult r = kl::run_process(spec);
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            if (c.exit_code == 0 && std::string(format) == "json") {
                const auto items = nlohmann::json::parse(r.out)["data"]["items"];
                // The same count the filling loop arrives at: room left after the head and the two
                // characters of `]}`, divided by the unit. Here (16777215 - 33 - 2) / 57 gives
                // 294336 templates. The other successful replies list nothing.
                const std::size_t listed = c.unit == empty_template ? (kReplySize - c.head.size() - 2) / c.unit.size() : 0;
                ASSERT_EQ(items.size(), listed);
                if (listed > 0) {
                    // Checking the last item as well as the count shows that the listing is intact
                    // to its end. Parsed values are compared, so key order plays no part here.
                    EXPECT_EQ(items.back(), nlohmann::json::parse(R"({"species":"","version":"","kingdom":null,)"
                                                                  R"("family":null,"sector":null,"image":"",)"
                                                                  R"("description":"","is_singleton":false,"featured":false})"));
                }
            } else {
                EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
            }
        }
    }
}

TEST(ListTemplatesCommand, LocalDirectory) {
    TempDir dir;
    ListRun run("templates_dir: " + dir.path().string() + "\n");
    const std::string legacy = "template: {id: tpl_mysql_v1, version: '8.0'}\n"
                               "taxonomy: {kingdom: assets, family: database, species: mysql, specimen: latest}\n"
                               "defaults: {image: 'mysql:8'}\n";
    // Four files, one listed: `.YML` and `.txt` do not count as templates, and the broken one is
    // warned about without failing the run.
    write_text(dir / "mysql.yml", legacy);
    write_text(dir / "redis.YML", legacy);  // extensions match exactly
    write_text(dir / "notes.txt", legacy);
    write_text(dir / "broken.yaml", "template: [\n");

    // The local source takes these options but does not apply them: `mysql` contains no `x`, and
    // page 3 of a single template would be empty, yet the row is printed.
    auto r = run({"--source", "local", "--search", "x", "--page", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "→ Loading templates from " + dir.path().string() + "...\n"
              "\n"
              "Available templates: (source: local)\n"
              "SPECIES      VERSION    FAMILY          IMAGE                    \n"
              "─────────────────────────────────────────────────────────────────\n"
              "mysql        8.0        database        mysql:8                  \n"
              "\n"
              "Usage:\n"
              "  kestrolane deploy --species mysql\n"
              "  kestrolane deploy --species redis --network blog\n");
    EXPECT_THAT(r.err, HasSubstr("WARN kestrolane::list: Failed to parse template " + (dir / "broken.yaml").string() +
                                 ": Failed to parse template YAML: "));
    // A file passed over for its extension leaves no warning, unlike one that fails to parse.
    EXPECT_EQ(r.err.find("redis"), std::string::npos);

    r = run_kestrolane({"-o", "json", "list", "templates", "--source", "local", "--kingdom", "k"}, run.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = nlohmann::ordered_json::parse(r.out)["data"];
    // The kingdom asked for is echoed in `filters`, though the item listed belongs to `assets`. A
    // local listing is one page holding everything, so `limit` and `total` are both the number of
    // templates found.
    EXPECT_EQ(data.dump(),
              R"({"pagination":{"page":1,"limit":1,"total":1,"has_next":false},)"
              R"("filters":{"search":null,"kingdom":"k","family":null},"items":[)"
              R"({"species":"mysql","version":"8.0","kingdom":"assets","family":"database","sector":null,)"
              R"("image":"mysql:8","description":"","is_singleton":false,"featured":false}]})");
    EXPECT_TRUE(run.server.requests().empty());
}

// A template file that cannot be read as text is passed over with a
// warning whose cause is the reading's own, the path named once.
TEST(ListTemplatesCommand, LocalFilesThatCannotBeRead) {
    TempDir dir;
    ListRun run("templates_dir: " + dir.path().string() + "\n");
    fs::create_directory(dir / "pg.yml");
    // A lone `\xe9` is é in Latin-1 but opens a three-byte sequence in UTF-8, which the closing
    // brace then breaks.
    write_text(dir / "latin1.yaml", "template: {id: caf\xe9}\n");
    struct Case {
        std::string name;
        std::string cause;
    };
    auto r = run({"--source", "local"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The line break right after the cause is part of the match, so nothing, such as an error
    // number, may follow it.
    for (const auto& c : {Case{"pg.yml", "Is a directory"}, Case{"latin1.yaml", "stream did not contain valid UTF-8"}}) {
        const std::string path = (dir / c.name).string();
        EXPECT_THAT(r.err, HasSubstr("WARN kestrolane::list: Failed to parse template " + path +
                                     ": Failed to read template file: " + path + ": " + c.cause + "\n"))
            << r.err;
    }
}

TEST(ListTemplatesCommand, LocalDirectoryMissingOrAFile) {
    ListRun run;  // the default directory under the home, not there
    const std::string dir = (run.home / "templates").string();
    auto r = run({"--source", "local"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A missing directory is not an error: the run exits 0 and says where to add templates.
    EXPECT_EQ(r.out, "→ Loading templates from " + dir + "...\nNo templates available.\n\nAdd YAML template files to: " +
                         dir + "\n");
    r = run_kestrolane({"-o", "json", "list", "templates", "--source", "local"}, run.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"].dump(),
              R"({"pagination":{"page":1,"limit":0,"total":0,"has_next":false},)"
              R"("filters":{"search":null,"kingdom":null,"family":null},"items":[]})");

    // Now a plain file takes the directory's place. Unlike a missing directory this fails the run,
    // and the server is still not asked.
    write_text(run.home / "templates", "a file");
    r = run({"--source", "local"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: failed to read " + dir + ": Not a directory"));
    EXPECT_TRUE(run.server.requests().empty());

    // The config is needed even for a local listing, which never contacts the server: without it
    // the run stops before listing anything.
    fs::remove(run.home / "config.yaml");
    r = run({"--source", "local"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Failed to read config from"));
}

}  // namespace
