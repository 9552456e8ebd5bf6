// `templates list|locate` through the built binary, on the fixture catalogue
// and on directories made for one case.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::run_kestrolane;
using kl::test::TempDir;
using kl::test::VornServer;
using testing::HasSubstr;

const fs::path kCatalog = fs::path(KL_FIXTURES) / "templates" / "catalog";

// Environment of a run: a home and a configured server, neither of which
// the command may use.
struct TemplatesRun {
    TempDir home;
    VornServer server;
    std::map<std::string, std::string> env;
    TemplatesRun() {
        kl::test::write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
        env = {{"KESTROLANE_HOME", home.path().string()},
               {"KESTROLANE_CATALOG_URL", server.base_url() + "/api/v1/templates"}};
    }
    kl::ProcessResult operator()(std::vector<std::string> args) {
        args.insert(args.begin(), "templates");
        return run_kestrolane(args, env);
    }
};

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
    ASSERT_EQ(list.size(), 4u);
    const fs::path galera = kCatalog / "mariadb.yaml";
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
    r = run({"locate", "memos", "--templates-dir", kCatalog.string(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto data = nlohmann::ordered_json::parse(r.out)["data"];
    EXPECT_EQ(data.dump(), nlohmann::ordered_json({{"species", "memos"},
                                                   {"source", "local"},
                                                   {"path", (kCatalog / "memos.YML").string()},
                                                   {"url", nullptr},
                                                   {"sha256", sha256_of(kCatalog / "memos.YML")}})
                               .dump());

    for (const std::string species : {"mariadb", "MariaDB", "deep", "broken", "pg"}) {
        r = run({"locate", species, "--templates-dir", kCatalog.string()});
        EXPECT_EQ(r.exit_code, 1) << species;
        EXPECT_EQ(r.out, "") << species;
        const std::string message = "no local template found for species `" + species + "`";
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
    auto r = run({"list", "--templates-dir", missing});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "(no templates found)\n");
    r = run({"list", "--templates-dir", missing, "--json"});
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"].dump(), R"({"templates":[]})");
    EXPECT_THAT(r.out, HasSubstr("\"templates\": []"));

    kl::test::write_text(tmp / "file", "x");
    for (const char* sub : {"list", "locate"}) {
        std::vector<std::string> args{sub};
        if (std::string(sub) == "locate") args.push_back("pg");
        args.insert(args.end(), {"--templates-dir", (tmp / "file").string()});
        r = run(args);
        EXPECT_EQ(r.exit_code, 1) << sub;
        EXPECT_EQ(r.out, "") << sub;
        EXPECT_THAT(r.err, HasSubstr("failed to read " + (tmp / "file").string())) << sub;
    }
}

TEST(TemplatesCommand, SourcesOtherThanLocal) {
    TemplatesRun run;
    auto r = run({"list", "--source", "remote", "--templates-dir", kCatalog.string()});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "warning: remote template source is not implemented yet; returning empty list\n");
    EXPECT_EQ(r.out, "(no templates found)\n");

    r = run({"list", "--source", "both", "--templates-dir", kCatalog.string(), "--json"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "note: remote template source is not implemented yet; showing local only\n");
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["data"]["templates"].size(), 4u);
    EXPECT_TRUE(run.server.requests().empty());
}

}  // namespace
