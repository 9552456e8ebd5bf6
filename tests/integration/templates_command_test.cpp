// `templates list|locate|identify|check` and `template new` through the
// built binary, on the fixture catalogue and on directories made for one
// case.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "templates/text_limits.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::run_kestrolane;
using kl::test::TempDir;
using kl::test::VornServer;
using testing::HasSubstr;

// Tests here only read this directory, and several expected values depend on its contents: the
// list tests count exactly four templates, and locate expects no match for `pg` or `deep`. A
// template added to it must be carried into those expectations.
const fs::path kCatalog = kl::test::fixtures_dir() / "templates" / "catalog";

// Environment of a run: a home and a configured server, neither of which
// the command may use.
struct TemplatesRun {
    TempDir home;
    VornServer server;
    std::map<std::string, std::string> env;
    // The body runs after `server` is constructed, so its base URL can go both into the config
    // file and into the catalogue variable. A command that followed either setting would leave an
    // entry in `server.requests()`, which is why tests end by expecting that list to be empty.
    TemplatesRun() {
        kl::test::write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
        env = {{"KESTROLANE_HOME", home.path().string()},
               {"KESTROLANE_CATALOG_URL", server.base_url() + "/api/v1/templates"}};
    }
    // The arguments are taken by value, so putting "templates" in front does not touch the
    // caller's vector: `run({"list"})` executes `templates list`. The singular `template new`
    // cannot go through here.
    kl::ProcessResult operator()(std::vector<std::string> args) {
        args.insert(args.begin(), "templates");
        return run_kestrolane(args, env);
    }
};

// The expected digest comes from the system's own tool rather than from the code under test, so a
// hashing mistake there cannot confirm itself. The tool prints 64 hex digits, then the file name;
// only the digits are kept.
std::string sha256_of(const fs::path& file) {
    kl::ProcessSpec spec;
    spec.argv = {"sha256sum", file.string()};
    auto r = kl::run_process(spec);
    return r.out.substr(0, 64);
}

TEST(TemplatesCommand, ListsTheFixtureCatalogue) {
    TemplatesRun run;
    auto r = run({"list", "--templates-dir", kCatalog.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Sorted by species, then path; legacy, broken, two-level, dot-named and
    // other-extension files are absent; the long family pushes its line.
    EXPECT_EQ(r.out,
              "SPECIES                      FAMILY             ARCHETYPE              VERSION      SOURCE\n"
              "mariadb-galera               database           asset                  11.4         local\n"
              "memos                        notes              application            0.23         local\n"
              "memos                        notes              application            0.22         local\n"
              "zeta                         abcdefghijklmnopqrstuvwxyz0123 worker                 2            local\n");

    r = run({"list", "--templates-dir", kCatalog.string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n  \"success\": true,\n"));  // indented
    auto envelope = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(envelope["command"], "templates.list");
    EXPECT_EQ(envelope["schema_version"], "2.0");
    EXPECT_FALSE(envelope.contains("error"));
    const auto& list = envelope["data"]["templates"];
    // This has to stop the test on a mismatch, because the elements are indexed below and reading
    // past the end of a const JSON array is undefined.
    ASSERT_EQ(list.size(), 4u);
    const fs::path galera = kCatalog / "mariadb.yaml";
    // `ordered_json` keeps keys in insertion order, so comparing the dumped text checks the order
    // of the keys as well as their values. Comparing the objects field by field would not notice a
    // reordered envelope.
    EXPECT_EQ(list[0].dump(), nlohmann::ordered_json({{"species", "mariadb-galera"},
                                                      {"family", "database"},
                                                      {"archetype", "asset"},
                                                      {"version", "11.4"},
                                                      {"source", "local"},
                                                      {"path", galera.string()},
                                                      {"checksum_sha256", sha256_of(galera)}})
                                  .dump());
    EXPECT_EQ(list[1]["path"], (kCatalog / "apps/memos.yaml").string());
    EXPECT_EQ(list[2]["path"], (kCatalog / "memos.YML").string());
    EXPECT_TRUE(run.server.requests().empty());
}

TEST(TemplatesCommand, Locate) {
    TemplatesRun run;
    // The slug decides, not the file name; top-level files before
    // sub-directories.
    const fs::path galera = kCatalog / "mariadb.yaml";
    auto r = run({"locate", "mariadb-galera", "--templates-dir", kCatalog.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Template `mariadb-galera` located at " + galera.string() + " (sha256: " + sha256_of(galera) +
                         ")\n");
    // Two files carry the slug `memos`. The listing shows `apps/memos.yaml` first, yet locate must
    // answer with the top-level `memos.YML`, so the two commands do not share one order.
    r = run({"locate", "memos", "--templates-dir", kCatalog.string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = nlohmann::ordered_json::parse(r.out)["data"];
    EXPECT_EQ(data.dump(), nlohmann::ordered_json({{"species", "memos"},
                                                   {"source", "local"},
                                                   {"path", (kCatalog / "memos.YML").string()},
                                                   {"url", nullptr},
                                                   {"sha256", sha256_of(kCatalog / "memos.YML")}})
                               .dump());

    // `mariadb` is the stem of an existing file whose slug is `mariadb-galera`, so a lookup by
    // file name would wrongly succeed here. `MariaDB` asks for the same stem in another case.
    for (const std::string species : {"mariadb", "MariaDB", "deep", "broken", "pg"}) {
        r = run({"locate", species, "--templates-dir", kCatalog.string()});
        EXPECT_EQ(r.exit_code, 1) << species;
        EXPECT_EQ(r.out, "") << species;
        const std::string message = "no local template found for species `" + species + "`";
        // The human form puts the message on stderr twice, first after "error: " and then after
        // "Error: ". With --json the envelope on stdout takes over the report, while stderr still
        // carries the "Error: " line.
        EXPECT_THAT(r.err, testing::StartsWith("error: " + message + "\nError: " + message)) << species;

        r = run({"locate", species, "--templates-dir", kCatalog.string(), "--json"});
        EXPECT_EQ(r.exit_code, 1) << species;
        auto envelope = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(envelope["success"], false);
        EXPECT_EQ(envelope["command"], "templates.locate");
        EXPECT_FALSE(envelope.contains("data"));
        EXPECT_EQ(envelope["error"].dump(), nlohmann::ordered_json({{"code", "E4005"}, {"message", message}}).dump());
        EXPECT_THAT(r.err, HasSubstr("Error: " + message));
    }
    EXPECT_TRUE(run.server.requests().empty());
}

TEST(TemplatesCommand, DirectoriesThatAreMissingOrFiles) {
    TemplatesRun run;
    TempDir tmp;
    const std::string missing = (tmp / "missing").string();
    // A directory that does not exist counts as an empty catalogue and succeeds, unlike a path
    // that names a regular file, which fails further down.
    auto r = run({"list", "--templates-dir", missing});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "(no templates found)\n");
    r = run({"list", "--templates-dir", missing, "--json"});
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"].dump(), R"({"templates":[]})");
    // The parsed comparison above cannot see layout; this one reads the raw text, so an empty list
    // must stay `[]` on the line of its key even in indented output.
    EXPECT_THAT(r.out, HasSubstr("\"templates\": []"));

    kl::test::write_text(tmp / "file", "x");
    for (const char* sub : {"list", "locate"}) {
        std::vector<std::string> args{sub};
        // Only locate takes a species. The name does not matter, since reading the directory fails
        // whatever is asked for.
        if (std::string(sub) == "locate") args.push_back("pg");
        args.insert(args.end(), {"--templates-dir", (tmp / "file").string()});
        r = run(args);
        EXPECT_EQ(r.exit_code, 1) << sub;
        EXPECT_EQ(r.out, "") << sub;
        EXPECT_THAT(r.err, HasSubstr("failed to read " + (tmp / "file").string())) << sub;
    }
}

// Texts of template files, file names and inputs reach the terminal with
// their control characters escaped; the JSON envelopes carry them as they are.
TEST(TemplatesCommand, HumanOutputEscapesControlCharacters) {
    TemplatesRun run;
    TempDir dir;
    const fs::path file = dir / "tint\x1b[31m.yaml";
    // The C++ `\\e` writes a backslash and an `e`, which YAML turns into the escape character
    // inside double quotes. The file's text is therefore printable, and the control characters
    // appear only once it is parsed; the file name, by contrast, holds the raw byte.
    kl::test::write_text(file, "spec: '3'\n"
                               "identity: {slug: tint, name: T, archetype: worker, app_version: \"1\\e[2J\",\n"
                               "           family: \"x\\e[31mred\", links: {repo: r}}\n"
                               "image: \"ev\\e]0;il\"\n");
    const std::string escaped_path = (dir / "tint\\u{1b}[31m.yaml").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"list"}, {"tint                         x\\u{1b}[31mred     worker                 1\\u{1b}[2J   local\n"}},
        {{"locate", "tint"}, {"Template `tint` located at " + escaped_path + " (sha256: "}},
        {{"identify", "--from-image", "EV\x1b]0;IL"},
         {"Input: EV\\u{1b}]0;IL\n", "  - tint (0.90) — image base exact match: `ev\\u{1b}]0;il`\n"}},
        {{"check", "tint"}, {"Checking `tint` (" + escaped_path + "): "}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--templates-dir", dir.path().string()});
        auto r = run(args);
        ASSERT_EQ(r.exit_code, 0) << c.args[0] << r.err;
        for (const auto& text : c.shown) EXPECT_THAT(r.out, HasSubstr(text)) << c.args[0];
        // The expected fragments cover only part of the output, so this looks for a raw escape
        // byte anywhere in it.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args[0];
    }
    // A species that is not there is named escaped in the failure line.
    for (const char* sub : {"locate", "check"}) {
        auto r = run({sub, "EV\x1b]0;IL", "--templates-dir", dir.path().string()});
        EXPECT_EQ(r.exit_code, 1) << sub;
        EXPECT_THAT(r.err, testing::StartsWith("error: no local template found for species `EV\\u{1b}]0;IL`\n")) << sub;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << sub << r.err;
    }
    auto r = run({"list", "--templates-dir", dir.path().string(), "--json"});
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"]["templates"][0]["family"], "x\x1b[31mred");
}

TEST(TemplatesCommand, SourcesOtherThanLocal) {
    TemplatesRun run;
    auto r = run({"list", "--source", "remote", "--templates-dir", kCatalog.string()});
    EXPECT_EQ(r.exit_code, 0);
    // The notice goes to stderr, which keeps stdout parseable when --json is given, as the `both`
    // case below relies on. Neither source value is an error: `remote` yields an empty list and
    // `both` yields the four local templates.
    EXPECT_EQ(r.err, "warning: remote template source is not implemented yet; returning empty list\n");
    EXPECT_EQ(r.out, "(no templates found)\n");

    r = run({"list", "--source", "both", "--templates-dir", kCatalog.string(), "--json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "note: remote template source is not implemented yet; showing local only\n");
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"]["templates"].size(), 4u);
    EXPECT_TRUE(run.server.requests().empty());
}

TEST(TemplatesCommand, IdentifyByImage) {
    TemplatesRun run;
    // The tag is dropped and the rest lowercased, so `MariaDB:11.4` becomes `mariadb` and equals
    // the base of the template's image. The answer is the template's slug, not the image name.
    auto r = run({"identify", "--from-image", "MariaDB:11.4", "--templates-dir", kCatalog.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Input: MariaDB:11.4\n"
              "Matched species: mariadb-galera (confidence 0.90)\n"
              "Top candidates:\n"
              "  - mariadb-galera (0.90) — image base exact match: `mariadb`\n");

    // Two files of one species are one candidate; the digest and the tag go.
    r = run({"identify", "--from-image", "registry.local/team/Memos:1@sha256:ab", "--templates-dir", kCatalog.string(),
             "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto envelope = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(envelope["command"], "templates.identify");
    // Without digest and tag the input is `registry.local/team/memos`. Only its last path segment
    // equals the image base, which the reason marks with "(tail)"; the confidence is the same 0.9
    // as for a full match.
    EXPECT_EQ(envelope["data"].dump(),
              R"({"input":"registry.local/team/Memos:1@sha256:ab","matched_species":"memos","confidence":0.9,)"
              R"("candidates":[{"species":"memos","confidence":0.9,"reason":"image base exact match (tail): `memos`"}]})");

    // A family keyword alone is listed but is no match.
    r = run({"identify", "--from-image", "database", "--templates-dir", kCatalog.string(), "--json"});
    // The keyword scores 0.3, below the 0.5 a match needs. The top-level confidence is then 0.0
    // and the species null, while the candidate keeps its own 0.3, so the two figures must not be
    // taken from one place.
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"].dump(),
              R"({"input":"database","matched_species":null,"confidence":0.0,"candidates":[{"species":)"
              R"("mariadb-galera","confidence":0.3,"reason":"family keyword match: `database` ~ `database`"}]})");
    r = run({"identify", "--from-image", "database", "--templates-dir", kCatalog.string()});
    EXPECT_EQ(r.out,
              "Input: database\nMatched species: (none with confidence >= 0.5)\nTop candidates:\n"
              "  - mariadb-galera (0.30) — family keyword match: `database` ~ `database`\n");
    EXPECT_TRUE(run.server.requests().empty());
}

TEST(TemplatesCommand, IdentifyByComposeFileAndItsFailures) {
    TemplatesRun run;
    TempDir tmp;
    const fs::path compose = tmp / "docker-compose.yml";
    // `web` is a mapping without an image and is passed over, so the input becomes the image of
    // `db`. Nothing in the catalogue resembles postgres, and with no candidates the "Top
    // candidates:" heading is left out as well.
    kl::test::write_text(compose, "services:\n  web: {build: .}\n  db: {image: 'postgres:16'}\n");
    auto r = run({"identify", "--from-file", compose.string(), "--templates-dir", kCatalog.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Input: postgres:16\nMatched species: (none with confidence >= 0.5)\n");

    // Now `web` has no body at all, which YAML reads as null. The first case below expects E7001
    // for this file although `db` still names an image, so a null service is not passed over the
    // way a mapping without an image is.
    kl::test::write_text(compose, "services:\n  web:\n  db: {image: 'postgres:16'}\n");
    struct Case {
        std::vector<std::string> args;
        std::string code;
        std::string message;
    };
    for (const auto& c : {Case{{"--from-file", compose.string()}, "E7001",
                               "no `image:` field found in compose file " + compose.string()},
                          Case{{}, "E7002", "identify requires --from-image or --from-file"}}) {
        std::vector<std::string> args{"identify", "--templates-dir", kCatalog.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, testing::StartsWith("error: " + c.message + "\nError: " + c.message));

        args.push_back("--json");
        r = run(args);
        EXPECT_EQ(r.exit_code, 1);
        auto envelope = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(envelope["command"], "templates.identify");
        EXPECT_EQ(envelope["error"].dump(), nlohmann::ordered_json({{"code", c.code}, {"message", c.message}}).dump());
    }

    // A file that cannot be read as text fails the command before anything
    // is printed: no envelope, no "error:" line, and no E7001 for bytes that
    // are not UTF-8. The cause is the reading's own, the path named once.
    kl::test::write_text(tmp / "latin1.yml", "services:\n  db: {image: 'caf\xe9:1'}\n");
    fs::create_directory(tmp / "dir.yml");
    // Past the bound of a template's text, refused unread (sparse: its size
    // alone is claimed).
    kl::test::write_text(tmp / "huge.yml", "services:\n  db: {image: 'postgres:16'}\n");
    // One byte over the bound is the smallest size that must be refused. The file begins with a
    // valid service and image, so its size is the only thing that can make the command fail.
    fs::resize_file(tmp / "huge.yml", kl::templates::template_text_max_bytes + 1);
    struct Unreadable {
        std::string name;
        std::string cause;
    };
    // In `latin1.yml` the byte 0xE9 would open a three-byte UTF-8 sequence, but a colon follows
    // it, so decoding fails.
    for (const auto& c : {Unreadable{"absent.yml", "No such file or directory"},
                          Unreadable{"latin1.yml", "stream did not contain valid UTF-8"},
                          Unreadable{"dir.yml", "Is a directory"},
                          Unreadable{"huge.yml", "larger than the 64 MiB allowed for this file"}}) {
        for (const bool json : {false, true}) {
            std::vector<std::string> args{"identify", "--from-file", (tmp / c.name).string()};
            if (json) args.push_back("--json");
            r = run(args);
            EXPECT_EQ(r.exit_code, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, "Error: failed to read " + (tmp / c.name).string() + "\n\nCaused by:\n    " + c.cause + "\n")
                << c.name;
        }
    }

    // A path through a file, for the compose file or for the templates
    // directory it scans, fails in the system's words alike, the path named
    // once; the directory itself, read for the same image, answers.
    const fs::path through = tmp / "latin1.yml" / "x";
    // Each pair holds the extra arguments and the path the message must name. For the compose file
    // that is the full path below `latin1.yml`; for the templates directory it is `latin1.yml`
    // itself.
    const std::pair<std::vector<std::string>, fs::path> through_a_file[] = {
        {{"--from-file", through.string()}, through},
        {{"--from-image", "postgres:16", "--templates-dir", (tmp / "latin1.yml").string()}, tmp / "latin1.yml"},
    };
    for (const auto& [more, named] : through_a_file) {
        std::vector<std::string> args{"identify"};
        args.insert(args.end(), more.begin(), more.end());
        r = run(args);
        EXPECT_EQ(r.exit_code, 1) << named;
        EXPECT_EQ(r.err, "Error: failed to read " + named.string() + "\n\nCaused by:\n    Not a directory\n");
    }
    // This directory still holds the non-UTF-8 file, the oversized one and a directory named
    // `dir.yml`. The scan must succeed regardless: entries that are fatal as a compose file are
    // not fatal as catalogue entries.
    r = run({"identify", "--from-image", "postgres:16", "--templates-dir", tmp.path().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // A large compose file, far below the bound, is read whole.
    kl::test::write_text(compose, std::string(8u << 20, '#') + "\nservices:\n  db: {image: 'postgres:16'}\n");
    // The 8 MiB comment comes before the services, so a read cut short at a smaller buffer would
    // lose the image and report E7001 instead.
    r = run({"identify", "--from-file", compose.string(), "--templates-dir", kCatalog.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Input: postgres:16\nMatched species: (none with confidence >= 0.5)\n");
}

TEST(TemplatesCommand, CheckReportsComplianceAndStillSucceeds) {
    TemplatesRun run;
    TempDir dir;
    kl::test::write_text(dir / "a.yaml",
                         "spec: \"3\"\n"
                         "identity: {slug: spare, name: Spare, archetype: application, app_version: '1', family: t,\n"
                         "           links: {repo: 'https://github.com/me/spare'}}\n"
                         "image: spare:1\n"
                         "config:\n"
                         "  required:\n"
                         "    domain: {type: hostname, help: Public name}\n"
                         "  optional:\n"
                         "    spare: {type: string}\n"
                         "routes:\n"
                         "  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n"
                         "storage:\n"
                         "  - {id: data, kind: volume, mount: /data}\n");
    const std::string dead =
        "input `spare` is declared but never referenced (env/route/derive/secret/storage/labels)";
    auto r = run({"check", "spare", "--templates-dir", dir.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Checking `spare` (" + (dir / "a.yaml").string() + "): 0 error(s), 1 warning(s), 0 info\n"
                     "  [warning] semantic.dead_input — " + dead + "\nCompliant: true\n");

    // --strict turns the same single warning into `compliant: false`, where the plain run printed
    // true. The exit code stays 0 in both, so callers have to read the verdict from the output.
    r = run({"check", "spare", "--templates-dir", dir.path().string(), "--strict", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto envelope = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(envelope["command"], "templates.check");
    // Parsing the literal and dumping it again removes its layout but keeps its key order. `dead`
    // is spliced into JSON text unescaped, which works only while it contains no quotes or
    // backslashes.
    EXPECT_EQ(envelope["data"].dump(),
              nlohmann::ordered_json::parse(R"({"species": "spare", "compliant": false, "checks": [
                  {"severity": "warning", "code": "semantic.dead_input", "path": "config.optional.spare",
                   "message": ")" + dead + R"(",
                   "suggested_fix": "reference `${input.spare}` somewhere, or remove the unused declaration",
                   "line": 9, "column": 5}],
                  "summary": {"errors": 0, "warnings": 1, "info": 0}})")
                  .dump());

    // A finding without a position has neither key; one without a fix has null.
    kl::test::write_text(dir / "a.yaml", "spec: \"3\"\nidentity: {slug: spare, name: S, archetype: application, "
                                         "app_version: '1', family: t, links: {repo: r}}\nimage: spare:1\n");
    r = run({"check", "spare", "--templates-dir", dir.path().string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    envelope = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(envelope["data"]["compliant"], false);
    // The loop would also pass if there were no findings, or if each one had a position. This flag
    // makes sure that a finding without a line was really seen.
    bool unplaced = false;
    for (const auto& item : envelope["data"]["checks"]) {
        EXPECT_TRUE(item.contains("suggested_fix"));
        EXPECT_EQ(item.contains("line"), item.contains("column"));
        unplaced = unplaced || !item.contains("line");
    }
    EXPECT_TRUE(unplaced) << r.out;

    // A species that cannot be found does make check exit with 1, unlike findings in a template
    // that was found.
    for (const std::string species : {"Spare", "legacy"}) {
        r = run({"check", species, "--templates-dir", kCatalog.string(), "--json"});
        EXPECT_EQ(r.exit_code, 1);
        envelope = nlohmann::ordered_json::parse(r.out);
        EXPECT_EQ(envelope["command"], "templates.check");
        EXPECT_EQ(envelope["error"]["code"], "E4005");
        EXPECT_EQ(envelope["error"]["message"], "no local template found for species `" + species + "`");
    }
}

TEST(TemplatesCommand, TemplateNewFillsTheArchetypeScaffold) {
    TemplatesRun run;
    // `template new` is a separate top-level command, so this calls the binary directly and
    // borrows only the environment from `run`.
    auto scaffold = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"template", "new"});
        return run_kestrolane(args, run.env);
    };
    // The family value itself contains a placeholder, and it must come out as `my-app-tools`, so
    // values from the command line are expanded too. The species gives further forms: the name `My
    // App` and the input `MY_APP_DOMAIN`. Port 0 is accepted as given.
    auto r = scaffold({"--archetype", "application", "--species", "my-app", "--port", "0", "--family", "${SLUG}-tools"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string line :
         {"  slug: my-app\n", "  name: My App\n", "  family: my-app-tools\n", "  app_version: \"0.1.0\"\n",
          "    repo: https://github.com/REPLACE_ME/my-app\n", "image: REPLACE_ME/my-app:latest\n",
          "port: 0, host: \"${input.MY_APP_DOMAIN}\"", "    MY_APP_DOMAIN:\n", "    mount: /data\n"})
        EXPECT_THAT(r.out, HasSubstr(line));
    // The scaffold's own last line break, and the one printing adds.
    EXPECT_THAT(r.out, testing::EndsWith("operation: stop, dangerous: true }\n\n"));
    // The pattern finds placeholders made only of capitals and underscores, that is, ones the
    // scaffold failed to fill. `${input.MY_APP_DOMAIN}` belongs in the result and does not match,
    // because of its lowercase letters and dot.
    EXPECT_THAT(r.out, testing::Not(testing::ContainsRegex("\\$\\{[A-Z_]+\\}")));

    r = scaffold({"--archetype", "asset", "--species", "kv"});
    // A provider declares what it exports; a need's provisioning is the
    // consumer's, not a field of `provides`.
    EXPECT_THAT(r.out, HasSubstr("provides:\n  exports:\n"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("provision_action")));
    r = scaffold({"--archetype", "network_appliance", "--species", "edge"});
    // This placeholder is meant to stay in the output although it has the shape rejected for
    // `application` above, so that check cannot simply be extended to all archetypes.
    EXPECT_THAT(r.out, HasSubstr("${CONFIG_PATH}"));

    TempDir tmp;
    const fs::path out = tmp / "new" / "dir" / "x.yaml";
    // This is an ordinary file, used at the end of the test as the parent of a path that cannot be
    // written.
    kl::test::write_text(tmp / "stdout.txt", "");
    // Neither `new` nor `new/dir` exists yet, so the command has to create the parent directories.
    r = scaffold({"--archetype", "worker", "--species", "jobs", "--out", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Wrote scaffold to " + out.string() + "\n");
    const auto printed = scaffold({"--archetype", "worker", "--species", "jobs"}).out;
    // Printing adds one line break that the file does not get. `printed` is compared again below,
    // so those runs must keep the same archetype and species.
    EXPECT_EQ(kl::read_file(out) + "\n", printed);

    // Through a symbolic link to its file: the link stays a link.
    const fs::path link = tmp / "link.yaml";
    // The link's target does not exist yet. Writing has to create it; renaming a finished file
    // over the link's own path would replace the link with a regular file.
    fs::create_symlink(tmp / "target.yaml", link);
    r = scaffold({"--archetype", "worker", "--species", "jobs", "--out", link.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(kl::read_file(tmp / "target.yaml") + "\n", printed);

    // Created or truncated: a new file as the umask says, an existing one
    // keeping its mode.
    {
        // The program inherits this umask, and 0666 without the bits of 0077 is 0600. The existing
        // file gets 0664 through an explicit chmod, which the umask does not affect, so a program
        // that recreated the file instead of keeping its mode would show up as 0600.
        kl::test::ScopedUmask umask(0077);
        r = scaffold({"--archetype", "worker", "--species", "jobs", "--out", (tmp / "private.yaml").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(kl::test::file_mode(tmp / "private.yaml"), 0600u);
        kl::test::write_text(tmp / "shared.yaml", "old content, longer than nothing");
        fs::permissions(tmp / "shared.yaml", static_cast<fs::perms>(0664));
        r = scaffold({"--archetype", "worker", "--species", "jobs", "--out", (tmp / "shared.yaml").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(kl::test::file_mode(tmp / "shared.yaml"), 0664u);
        EXPECT_EQ(kl::read_file(tmp / "shared.yaml") + "\n", printed);
    }

    // Archetype names are case-sensitive, and the refusal lists the accepted ones in alphabetical
    // order.
    r = scaffold({"--archetype", "Application", "--species", "x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("unknown archetype `Application`. Available: application, asset, "
                                 "multi_component_saas, network_appliance, static, worker"));

    // A file that cannot be written: "failed to write {}" over the system's
    // error alone, whether the write fails before its temporary file is made
    // or once it is; the temporary's name is never shown.
    fs::create_directories(tmp / "taken.yaml");
    // The first path fails because its parent is a file, the second because a directory already
    // has its name. Here the cause ends in the system's error number, which the read failures of
    // identify leave out.
    const std::pair<fs::path, std::string> unwritable[] = {
        {tmp / "stdout.txt" / "x", "Not a directory (os error 20)"},
        {tmp / "taken.yaml", "Is a directory (os error 21)"},
    };
    for (const auto& [path, cause] : unwritable) {
        r = scaffold({"--archetype", "worker", "--species", "jobs", "--out", path.string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: failed to write " + path.string() + "\n\nCaused by:\n    " + cause + "\n");
    }
}

}  // namespace
