// Where an adoption record lands and with which permissions.

#include <gtest/gtest.h>

#include <filesystem>

#include "adopt/adoption_store.hpp"
#include "core/files.hpp"
#include "support/support.hpp"

namespace kl::adopt {
namespace {

namespace fs = std::filesystem;
using kl::test::file_mode;

// A root that cannot be made fails with the system's own words: the adopt
// command names the record in its message.
TEST(AdoptionStore, ARootThatCannotBeMadeFailsInTheSystemsWords) {
    kl::test::TempDir home;
    kl::test::write_text(home / "file", "");
    manifest::AdoptionRecord record;
    record.uid = "pg-main";
    EXPECT_EQ(kl::test::error_chain([&] { write_adoption_record(home / "file" / "adopted", record); }),
              (std::vector<std::string>{"Not a directory"}));
}

TEST(AdoptionStore, NewRecordsAreTheOwnersAndRewrittenOnesKeepTheirMode) {
    kl::test::TempDir home;
    const fs::path root = home / "adopted";
    manifest::AdoptionRecord record;
    record.uid = "pg-main";
    record.container = "pg";
    record.class_ = "relational";
    record.species = "postgres";
    {
        // Even under a permissive umask, a new record is read by its owner only.
        kl::test::ScopedUmask umask(0);
        write_adoption_record(root, record);
    }
    const fs::path file = root / "pg-main.json";
    EXPECT_EQ(file_mode(root), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    ASSERT_TRUE(manifest::AdoptionRecord::load(root, "pg-main"));

    // An operator who let a group read the record keeps that on a rewrite.
    fs::permissions(file, static_cast<fs::perms>(0640));
    record.container = "pg-2";
    write_adoption_record(root, record);
    EXPECT_EQ(file_mode(file), 0640u);
    EXPECT_EQ(manifest::AdoptionRecord::load(root, "pg-main")->container, "pg-2");
}

}  // namespace
}  // namespace kl::adopt
