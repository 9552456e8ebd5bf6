// Which deploy records `drift` reads: the listing of a root's instance
// directories in name order with its failures, and the selection by
// --instance-uid or --all with its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "deploy/drift/drift.hpp"
#include "support/support.hpp"

namespace kl::drift {
namespace {

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;
using kl::manifest::DeployRecordStore;
using kl::manifest::DeployState;
using kl::test::error_message;
using kl::test::TempDir;
using kl::test::write_text;

// Writes through DeployRecordStore itself, so the listing under test reads the layout the store
// produces, `manifests/<uid>/deploy.json`. An empty string given as container_id is still a set
// optional and so differs from the default nullopt; the selection test uses that difference.
void save(const fs::path& root, const std::string& uid, DeployState state,
          std::optional<std::string> container_id = std::nullopt) {
    DeployRecord r = DeployRecord::create(uid, "echo");
    r.state = state;
    r.container_id = std::move(container_id);
    DeployRecordStore(root).save(r);
}

// Keeps the order of the records, so an ElementsAre on the result checks the sorting as well as
// the membership.
std::vector<std::string> uids(const std::vector<DeployRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.instance_uid);
    return out;
}

TEST(LoadDeployRecords, NameOrderSkippingDirectoriesWithoutARecord) {
    TempDir t;
    EXPECT_TRUE(load_deploy_records(t.path()).empty()) << "no manifests directory is no error";

    // Saved out of name order, because directory iteration promises no order: the expected a, b, c
    // can then only come from sorting in the listing.
    for (const char* uid : {"b", "a", "c"}) save(t.path(), uid, DeployState::COMMITTED);
    // A directory that holds a manifest but no deploy.json is skipped without an error, just like
    // the empty one on the next line.
    write_text(t / "manifests/legacy/manifest.yaml", "instance: legacy\n");
    fs::create_directories(t / "manifests/empty");
    // Names no instance can have are never read as one, even with a record
    // copied into them by hand.
    fs::create_directories(t / "manifests/.trash");
    fs::create_directories(t / "manifests/-old-a");
    // The copy is a valid record whose instance_uid is `a`. If the directory name were not checked
    // first, the listing would hold a second `a` and the match below would fail.
    fs::copy_file(t / "manifests/a/deploy.json", t / "manifests/-old-a/deploy.json");
    EXPECT_THAT(uids(load_deploy_records(t.path())), testing::ElementsAre("a", "b", "c"));
}

TEST(LoadDeployRecords, OneBadEntryFailsTheWholeListing) {
    struct Case {
        const char* name;
        // Damages a root that already holds the valid record `a`; each case gets its own TempDir,
        // so no damage carries over.
        std::function<void(const fs::path& root)> make;
        // Only the start of the expected message; the rest is printed on failure but not compared.
        std::string error;
    };
    const Case cases[] = {
        {"record that does not parse",
         [](const fs::path& root) { write_text(root / "manifests/b/deploy.json", "{not json"); },
         "parse do deploy-record "},
        {"plain file under manifests", [](const fs::path& root) { write_text(root / "manifests/b", "x"); },
         "lendo deploy-record "},
        {"manifests is a file", [](const fs::path& root) {
             // save() has already made `manifests` a directory, which must go before a plain file
             // can take its name.
             fs::remove_all(root / "manifests");
             write_text(root / "manifests", "x");
         },
         "lendo "},
    };
    for (const auto& c : cases) {
        TempDir t;
        // A readable record is present in each case, so an error shows that good entries are not
        // returned in part when another one fails.
        save(t.path(), "a", DeployState::COMMITTED);
        c.make(t.path());
        const std::string message = error_message([&] { load_deploy_records(t.path()); });
        // rfind with position 0 can only match at index 0, which makes this a prefix test; npos
        // means the prefix is absent.
        EXPECT_EQ(message.rfind(c.error, 0), 0u) << c.name << ": " << message;
    }
}

TEST(SelectDriftRecords, OneInstanceOrEveryCommittedOne) {
    TempDir t;
    const std::string dir = (t / "manifests").string();
    // The root is still empty up to the first save, so these three errors also cover a missing
    // `manifests` directory: it ends in the normal selection messages, not in a read failure.
    EXPECT_EQ(error_message([&] { select_drift_records(t.path(), std::nullopt, false); }),
              "informe --instance-uid <uid> ou --all");
    EXPECT_EQ(error_message([&] { select_drift_records(t.path(), std::nullopt, true); }),
              "nenhuma instância com deploy-record commitado em " + dir);
    EXPECT_EQ(error_message([&] { select_drift_records(t.path(), std::string("ghost"), false); }),
              "sem deploy-record para `ghost` em " + dir);

    save(t.path(), "a-failed", DeployState::FAILED);
    // The id is set but empty, and counts as no id: a PLANNING record is not picked for it.
    save(t.path(), "b-planning", DeployState::PLANNING, "");
    EXPECT_EQ(error_message([&] { select_drift_records(t.path(), std::nullopt, true); }),
              "nenhuma instância com deploy-record commitado em " + dir)
        << "neither state nor a container id keeps them";

    save(t.path(), "c-committed", DeployState::COMMITTED);
    // A non-empty container id is enough to select a record whose state alone would drop it;
    // compare `a-failed`, which has none.
    save(t.path(), "d-failed-with-id", DeployState::FAILED, "abc123");
    save(t.path(), "e-healthy", DeployState::HEALTHY);
    save(t.path(), "f-abandoned", DeployState::ABANDONED);
    // --all keeps COMMITTED and HEALTHY records by state and `d-failed-with-id` by its id.
    // `a-failed`, `b-planning` and `f-abandoned` have neither and drop out; the rest stays in name
    // order.
    EXPECT_THAT(uids(select_drift_records(t.path(), std::nullopt, true)),
                testing::ElementsAre("c-committed", "d-failed-with-id", "e-healthy"));

    // The named instance wins over --all, whatever its state.
    EXPECT_THAT(uids(select_drift_records(t.path(), std::string("a-failed"), true)), testing::ElementsAre("a-failed"));
    // A uid that is no plain name never becomes a path.
    EXPECT_NE(error_message([&] { select_drift_records(t.path(), std::string("../x"), false); }), "<no error>");
}

}  // namespace
}  // namespace kl::drift
