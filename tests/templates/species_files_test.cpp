/*
 * Checks how template files are matched to a species by file name, and how one of several versions
 * is picked from the match. The tests fill a temporary directory with files holding just "x", so
 * the outcome rests on names and not on template contents. The listing gives a version per file,
 * and the choice builds on it: one file is taken without asking, several without a wanted version
 * come back as a list, and a wanted version must be among them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/support.hpp"
#include "templates/species_files.hpp"

namespace {

namespace fs = std::filesystem;
using kl::templates::choose_species_file;
using kl::templates::species_files;
using kl::test::error_chain;
using kl::test::TempDir;
using kl::test::write_text;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using Versions = std::vector<std::string>;

// Keeps the order in which the files were listed; callers that need a fixed order compare without
// regard to it.
std::vector<std::string> versions_of(const fs::path& dir, const std::string& species) {
    std::vector<std::string> out;
    for (const auto& f : species_files(dir, species)) out.push_back(f.version);
    return out;
}

TEST(SpeciesFiles, WhichFilesBelongToASpecies) {
    TempDir dir;
    // "pg.yml" counts as "latest" and "pg-14.yaml" as "14", while "postgres-.yml" yields an empty
    // version. Letter case matters, and "sub/pg-9.yml" shows that subdirectories are not searched.
    for (const char* name : {"pg.yml", "pg-14.yaml", "pg-1.2.3.yml", "PG.yml", "pg.YML", "pg.txt", ".yml",
                             "pgadmin.yml", "postgres-exporter.yml", "postgres-.yml", "sub/pg-9.yml"})
        write_text(dir / name, "x");
    fs::create_directories(dir / "pg-dir.yml");  // any kind of entry counts
    EXPECT_THAT(versions_of(dir.path(), "pg"), UnorderedElementsAre("latest", "14", "1.2.3", "dir"));
    EXPECT_THAT(versions_of(dir.path(), "postgres"), UnorderedElementsAre("exporter", ""));

    EXPECT_THAT(error_chain([&] { species_files(dir.path(), "mysql"); }),
                ElementsAre("No template found for species 'mysql' in " + dir.path().string()));
    EXPECT_THAT(error_chain([&] { species_files(dir / "missing", "pg"); }),
                ElementsAre("Templates directory not found: " + (dir / "missing").string()));
    EXPECT_THAT(error_chain([&] { species_files(dir / "pg.txt", "pg"); }),
                ElementsAre("Not a directory (os error 20)"));
}

TEST(SpeciesFiles, ChoosingAVersion) {
    TempDir dir;
    for (const char* name : {"pg.yml", "pg-14.yaml", "pg-15.yml"}) write_text(dir / name, "x");
    const auto listed = versions_of(dir.path(), "pg");  // listing order, whatever it is

    auto many = choose_species_file(dir.path(), "pg", std::nullopt);
    EXPECT_EQ(std::get<Versions>(many), listed);
    EXPECT_EQ(std::get<fs::path>(choose_species_file(dir.path(), "pg", "15")), dir / "pg-15.yml");
    EXPECT_EQ(std::get<fs::path>(choose_species_file(dir.path(), "pg", "latest")), dir / "pg.yml");
    std::string available;
    for (const auto& v : listed) available += (available.empty() ? "" : ", ") + v;
    // Versions are compared as exact text: neither "15.0" nor " 15" finds "15".
    for (const char* asked : {"15.0", " 15", "LATEST"})
        EXPECT_THAT(error_chain([&] { choose_species_file(dir.path(), "pg", std::string(asked)); }),
                    ElementsAre("Version '" + std::string(asked) + "' not found for species 'pg'. Available: " +
                                available));

    TempDir one;
    write_text(one / "pg-14.yml", "x");
    EXPECT_EQ(std::get<fs::path>(choose_species_file(one.path(), "pg", std::nullopt)), one / "pg-14.yml");
}

}  // namespace
