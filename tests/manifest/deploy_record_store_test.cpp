/*
 * Exercises the on-disk store of deploy records, working on real files below temporary homes. A
 * record is changed in memory through the store's mutators, which save it to
 * manifests/<uid>/deploy.json, and the tests then load it again or inspect the raw bytes. Side
 * effects take a further step: once the record is saved, one compact JSON line is appended to
 * saga.jsonl beside it. The order matters, since a failed append must leave the saved record and a
 * failed save must leave the log untouched. The remaining tests cover refused paths, symbolic
 * links and the wording of errors.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest_test_support.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;
using kl::manifest::DeployRecordStore;
using kl::manifest::DeployState;
using kl::manifest::SideEffectKind;

namespace {

using kl::test::fixture;

// Splits on newlines without producing an empty entry for a final one: "a\nb\n" gives two lines,
// "a" and "b". Blank lines in the middle are kept as empty strings, so a stray one in the log
// would upset the line counts below.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without its newline still counts; start then moves past the end of the text
        // and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace

TEST(DeployRecordStore, FirstSaveCreatesDirectoriesAndThePlanningDocument) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    // A record that does not exist is an empty optional, not an error.
    EXPECT_FALSE(store.load("app-001").has_value());

    auto rec = DeployRecord::create("app-001", "postgres");
    EXPECT_EQ(rec.state, DeployState::PENDING);
    // The first write for this uid: the store has to create manifests/app-001 itself, since only
    // the temporary root exists.
    store.set_state(rec, DeployState::PLANNING);

    fs::path file = root / "manifests/app-001/deploy.json";
    EXPECT_EQ(kl::read_file(file), fixture("deploy_new_planning.json"));
    // Readable and writable by the owner alone.
    EXPECT_EQ(kl::test::file_mode(file), 0600u);
    // Saving goes through a temporary file that is renamed into place. After a successful save
    // deploy.json must be the sole entry, and a state change must not create a saga log.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), "deploy.json") << "left behind: " << entry.path();

    auto loaded = store.load("app-001");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, rec);
}

TEST(DeployRecordStore, LoadErrorsNameTheFile) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    fs::path file = root / "manifests/web/deploy.json";
    // An empty file is a parse error, not an absent record. The outer message names the path and
    // the cause follows it in the chain.
    kl::test::write_text(file, "");
    auto chain = kl::test::error_chain([&] { store.load("web"); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "parse do deploy-record " + file.string());

    fs::remove(file);
    // With a directory in the file's place the read itself fails, which gives the reading message
    // instead of the parsing one.
    fs::create_directories(file);
    chain = kl::test::error_chain([&] { store.load("web"); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "lendo deploy-record " + file.string());

    // The uid is checked before any path is opened, so the chain holds that single message and no
    // file context.
    chain = kl::test::error_chain([&] { store.load("../web"); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find("invalid instance uid `../web`"), std::string::npos);
}

// An instance's two records are read alike: never through a link at the
// file or at its instance directory (it would read a file from anywhere as
// the instance's record), while a link that leads nowhere is no record, and
// a home reached through a link is read as any other.
TEST(DeployRecordStore, RecordsAreReadAsTheManifestIsNeverThroughALink) {
    // One row per record kind, so both go through the same three link scenarios. The context is
    // the start of the outer message expected when reading is refused.
    struct Reader {
        const char* file;
        std::function<void(const fs::path& home)> write;
        std::function<bool(const fs::path& home)> load;  // whether a record was found
        std::string context;
    };
    const Reader readers[] = {
        {"deploy.json",
         [](const fs::path& home) {
             auto record = DeployRecord::create("web", "nginx");
             DeployRecordStore(home).set_state(record, DeployState::PLANNING);
         },
         [](const fs::path& home) { return DeployRecordStore(home).load("web").has_value(); }, "lendo deploy-record "},
        {"manifest.yaml", [](const fs::path& home) { kl::test::write_manifest_file(home, {.id = "web"}); },
         [](const fs::path& home) {
             // load_manifest signals failure by throwing, so returning at all means that a
             // manifest was read.
             kl::manifest::load_manifest(home, "web");
             return true;
         },
         "Failed to read manifest file"},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.file);
        // A separate home with a valid record. The link target is readable and well formed, so a
        // reader that followed the link would succeed and the checks below would notice.
        kl::test::TempDir outside;
        r.write(outside.path());
        const fs::path foreign_dir = outside.path() / "manifests" / "web";

        {  // the file itself a link to another home's record
            kl::test::TempDir home;
            // The instance directory is a real one here; the file inside it is the sole link.
            fs::create_directories(home.path() / "manifests" / "web");
            const fs::path file = home.path() / "manifests" / "web" / r.file;
            fs::create_symlink(foreign_dir / r.file, file);
            const auto chain = kl::test::error_chain([&] { r.load(home.path()); });
            ASSERT_EQ(chain.size(), 2u) << kl::test::error_message([&] { r.load(home.path()); });
            // rfind with position 0 tests for a prefix: it yields 0 just when the message starts
            // with the context. For deploy.json the path comes after that prefix.
            EXPECT_EQ(chain[0].rfind(r.context, 0), 0u) << chain[0];
            // The cause names the link's own path, not the place it points to.
            EXPECT_EQ(chain[1], file.string() + " is a symbolic link");
        }
        {  // the instance directory a link to another home's
            kl::test::TempDir home;
            fs::create_directories(home.path() / "manifests");
            // The file below the link is an ordinary one, so checking the last path component
            // alone would miss this case. The error has to name the directory.
            fs::create_symlink(foreign_dir, home.path() / "manifests" / "web");
            const auto chain = kl::test::error_chain([&] { r.load(home.path()); });
            ASSERT_EQ(chain.size(), 2u);
            EXPECT_EQ(chain[1], (home.path() / "manifests" / "web").string() + " is a symbolic link");
        }
        {  // the program's own record, its home reached through a link
            kl::test::TempDir home;
            // The record is written under the real path and then read by way of the link. The
            // refusal covers what lies below the home, not the way to the home.
            r.write(home.path() / "real");
            fs::create_symlink(home.path() / "real", home.path() / "linked");
            EXPECT_TRUE(r.load(home.path() / "linked"));
            // The same home spelled with a "." component and a trailing slash, so the link check
            // must cope with a path that is not normalised.
            EXPECT_TRUE(r.load(home.path() / "real" / "." / ""));
        }
    }
    // A link that leads nowhere is no record.
    kl::test::TempDir home;
    fs::create_directories(home.path() / "manifests" / "web");
    // The directory is real and the link's target does not exist, so the load gives an empty
    // optional, as it does for a file that is not there.
    fs::create_symlink(home.path() / "gone", home.path() / "manifests" / "web" / "deploy.json");
    EXPECT_FALSE(DeployRecordStore(home.path()).load("web").has_value());
}

TEST(DeployRecordStore, SaveWritesToTheDirectoryOfTheRecordsOwnUidAndRejectsUnsafeOnes) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    // create() accepts the uid as it is; the refusal comes at save time. Appended to manifests, it
    // would lead to root/outside.
    auto rec = DeployRecord::create("../outside", "redis");
    auto chain = kl::test::error_chain([&] { store.save(rec); });
    ASSERT_FALSE(chain.empty());
    EXPECT_NE(chain[0].find("invalid instance uid"), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "outside"));
    // Not even the parent directory may appear, which shows that the uid is checked before
    // anything is created.
    EXPECT_FALSE(fs::exists(root / "manifests"));
}

TEST(DeployRecordStore, MutatorsChangeAndPersist) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    auto rec = DeployRecord::create("app", "mysql");
    store.set_state(rec, DeployState::PLANNING);

    // Setting a checkpoint again replaces its value, so "render" ends as ok. The map sorts by
    // name, not by the order of the calls.
    store.set_checkpoint(rec, "render", "failed");
    store.set_checkpoint(rec, "render", "ok");
    store.set_checkpoint(rec, "apply_archetype_defaults", "skipped");
    EXPECT_EQ(rec.checkpoints,
              (std::map<std::string, std::string>{{"apply_archetype_defaults", "skipped"}, {"render", "ok"}}));

    store.add_data_volume(rec, "logs");
    store.add_data_volume(rec, "data");
    fs::path file = root / "manifests/app/deploy.json";
    auto before = fs::last_write_time(file);
    // Gives the clock time to move on, so that an unwanted rewrite would yield a different
    // modification time and not pass by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    store.add_data_volume(rec, "logs");
    EXPECT_EQ(fs::last_write_time(file), before) << "an existing volume name must not rewrite the file";
    EXPECT_EQ(rec.data_volumes, (std::vector<std::string>{"logs", "data"}));

    rec.rendered_spec_hash = "sha256:" + std::string(64, 'a');
    rec.container_id = "c1";
    // Committing sets the state and copies the current hash and container id into last_good, so
    // both must be on the record beforehand. Values the record lacks stay empty in the copy.
    store.commit(rec);
    EXPECT_EQ(rec.state, DeployState::COMMITTED);
    ASSERT_TRUE(rec.last_good);
    EXPECT_EQ(*rec.last_good, (kl::manifest::LastGood{std::nullopt, std::nullopt, rec.rendered_spec_hash, "c1"}));

    // Comparing the reloaded record with the one in memory shows that every change above reached
    // the disk, the commit included.
    auto loaded = store.load("app");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, rec);
}

// These two methods belong to the record and change memory only; no store is involved.
TEST(DeployRecordStore, ComponentUpsertsKeepDigestAndIgnoreUnnamedComponents) {
    auto rec = DeployRecord::create("app", "mysql");
    const auto before = rec;
    // Without a component name there is no map key, so both calls must leave the record exactly as
    // it was.
    rec.upsert_component(std::nullopt, "c", "id", "sha256:x");
    rec.set_prior_container_id(std::nullopt, "old");
    EXPECT_EQ(rec, before);

    // Creates the entry when there is none. Its container name is then an empty string and its
    // container id is unset until an upsert fills them.
    rec.set_prior_container_id("db", "old-id");
    EXPECT_EQ(rec.components.at("db"),
              (kl::manifest::ComponentDeployRecord{"", std::nullopt, "old-id", std::nullopt}));
    rec.upsert_component("db", "app-db", "new-id", std::nullopt);
    rec.upsert_component("db", "app-db", "new-id", "sha256:d1");
    // An upsert without a digest keeps the one already stored: the name and id are replaced,
    // giving "newer-id", while "sha256:d1" and the prior id "old-id" remain.
    rec.upsert_component("db", "app-db", "newer-id", std::nullopt);
    EXPECT_EQ(rec.components.at("db"), (kl::manifest::ComponentDeployRecord{"app-db", "newer-id", "old-id", "sha256:d1"}));
}

TEST(SagaLog, EachSideEffectIsSavedThenAppendedAsOneCompactLine) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    auto rec = DeployRecord::create("app", "mysql");
    // Taken before the first call and, as t1, after the second. Timestamps in the log must fall
    // between the two, ends included, so no exact value has to be known.
    auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    store.record_side_effect(rec, SideEffectKind::container, "app-main", true);
    // The quote and the newline in the id must be escaped in the log. A raw newline would split
    // the entry and break the count of two lines.
    store.record_side_effect(rec, SideEffectKind::rename, "we\"ird\nname__old", false);
    auto t1 = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();

    fs::path saga = root / "manifests/app/saga.jsonl";
    EXPECT_EQ(kl::test::file_mode(saga), 0600u);
    std::string text = kl::read_file(saga);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u);
    struct Expect { std::string prefix; };
    // The log writes its keys in alphabetical order, so the prefix can be fixed up to the
    // timestamp, the one part that varies.
    std::vector<std::string> prefixes = {R"({"created_this_run":true,"id":"app-main","kind":"container","ts_ms":)",
                                         R"({"created_this_run":false,"id":"we\"ird\nname__old","kind":"rename","ts_ms":)"};
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
        // stoll reads the digits and stops at the closing brace, so the rest of the line needs no
        // trimming.
        long long ts = std::stoll(lines[i].substr(prefixes[i].size()));
        EXPECT_GE(ts, t0);
        EXPECT_LE(ts, t1);
        EXPECT_EQ(lines[i].back(), '}');
    }
    auto loaded = store.load("app");
    ASSERT_TRUE(loaded);
    // The record holds the same effects in the order they were made, with the id back in its raw
    // form.
    EXPECT_EQ(loaded->side_effects, (std::vector<kl::manifest::SideEffect>{{SideEffectKind::container, "app-main", true},
                                                                          {SideEffectKind::rename, "we\"ird\nname__old", false}}));
}

TEST(SagaLog, FailedAppendLeavesTheSavedRecordAndFailedSaveWritesNoLine) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    auto rec = DeployRecord::create("app", "mysql");
    fs::path saga = root / "manifests/app/saga.jsonl";
    // A directory where the log should be makes opening it for append fail, while the save of
    // deploy.json before it still works.
    fs::create_directories(saga);
    auto chain = kl::test::error_chain([&] { store.record_side_effect(rec, SideEffectKind::network, "net-a", true); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], "abrindo saga log " + saga.string());
    // The effect is on disk although its log line could not be written, which is what saving first
    // guarantees.
    auto loaded = store.load("app");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->side_effects.size(), 1u);

    // deploy.json replaced by a non-empty directory: the save fails and the
    // log stays as it was.
    kl::test::TempDir root2;
    fs::create_directories(root2 / "manifests/app/deploy.json/blocker");
    kl::test::write_text(root2 / "manifests/app/saga.jsonl", "");
    chain = kl::test::error_chain([&] { DeployRecordStore(root2.path()).record_side_effect(rec, SideEffectKind::container, "c", true); });
    // The step's own words over the system's error alone: no temporary
    // file's name.
    EXPECT_EQ(chain, (std::vector<std::string>{
                         "rename atômico do deploy-record p/ " + (root2 / "manifests/app/deploy.json").string(),
                         "Is a directory"}));
    EXPECT_EQ(kl::read_file(root2 / "manifests/app/saga.jsonl"), "");
    // One effect comes from the failed append and one from this failed save. The record passed in
    // is changed before either write, so a caller that catches the error still holds the entry.
    EXPECT_EQ(rec.side_effects.size(), 2u) << "the in-memory change stays after a failed save";
}

TEST(SagaLog, EveryKindKeepsItsText) {
    // The texts already in deploy.json and saga.jsonl files on hosts.
    const std::vector<std::pair<SideEffectKind, std::string>> kinds = {
        {SideEffectKind::acme_backup, "acme_backup"},
        {SideEffectKind::rename, "rename"},
        {SideEffectKind::acme_restore, "acme_restore"},
        {SideEffectKind::replace_in_place, "replace_in_place"},
        {SideEffectKind::network, "network"},
        {SideEffectKind::container, "container"},
        {SideEffectKind::rollback, "rollback"},
        {SideEffectKind::orphan_removed, "orphan_removed"},
        {SideEffectKind::discard_old, "discard_old"},
        {SideEffectKind::replace_retain, "replace_retain"},
        {SideEffectKind::undeploy_container, "undeploy_container"},
        {SideEffectKind::undeploy_network, "undeploy_network"},
        {SideEffectKind::undeploy_decommission, "undeploy_decommission"},
        {SideEffectKind::undeploy_path, "undeploy_path"},
    };
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    auto rec = DeployRecord::create("app", "mysql");
    // The id is built from the kind's text, so each entry can be told from the others. Every call
    // rewrites deploy.json and adds one log line.
    for (const auto& [kind, text] : kinds) store.record_side_effect(rec, kind, "id-" + text, true);

    auto lines = lines_of(kl::read_file(root / "manifests/app/saga.jsonl"));
    ASSERT_EQ(lines.size(), kinds.size());
    std::string record = kl::read_file(root / "manifests/app/deploy.json");
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string& text = kinds[i].second;
        // The two files differ in layout: the log is compact with id before kind, while the record
        // is indented with kind before id. That is why the searched pieces are not the same.
        EXPECT_NE(lines[i].find("\"id\":\"id-" + text + "\",\"kind\":\"" + text + "\""), std::string::npos) << lines[i];
        EXPECT_NE(record.find("\"kind\": \"" + text + "\",\n      \"id\": \"id-" + text + "\""), std::string::npos) << text;
    }
    ASSERT_TRUE(store.load("app"));
    // Comparing with the record in memory shows that each text read back equals the constant it
    // was recorded with.
    EXPECT_EQ(store.load("app")->side_effects, rec.side_effects);
}

TEST(SagaLog, AKindThisBuildDoesNotRecordSurvivesTheNextSave) {
    kl::test::TempDir root;
    DeployRecordStore store(root.path());
    // Written by hand, because the kind has no constant to record it through. The fields left out
    // fall back to their defaults on reading.
    kl::test::write_text(root / "manifests/app/deploy.json",
                         R"({"instance_uid": "app", "species": "mysql", "idem_key": "", "state": "FAILED",)"
                         R"( "side_effects": [{"kind": "volume_snapshot", "id": "v1", "created_this_run": true}]})");
    auto rec = store.load("app");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->side_effects[0].kind.name, "volume_snapshot");

    // Saving rewrites the whole document, so an unknown kind would be lost here if the reader had
    // not kept its text.
    store.record_side_effect(*rec, SideEffectKind::undeploy_container, "app", true);
    EXPECT_NE(kl::read_file(root / "manifests/app/deploy.json")
                  .find("\"kind\": \"volume_snapshot\",\n      \"id\": \"v1\",\n      \"created_this_run\": true"),
              std::string::npos);
    auto reread = store.load("app");
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->side_effects.size(), 2u);
    EXPECT_EQ(reread->side_effects[0], (kl::manifest::SideEffect{kl::manifest::SideEffectKindText("volume_snapshot"),
                                                                 "v1", true}));
    // A kind read from text compares equal to the constant of the same name, so callers need not
    // care whether it came from disk.
    EXPECT_EQ(reread->side_effects[1].kind, SideEffectKind::undeploy_container);
}
