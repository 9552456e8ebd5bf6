// The record of a container set aside during a replacement, and what the
// next run makes of the host an interrupted one left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"
#include "records/record.hpp"
#include "support/fake_docker.hpp"
#include "support/manifest_fixture.hpp"
#include "support/support.hpp"
#include "update/set_aside.hpp"

namespace {

using namespace kl::update;
using Container = kl::test::FakeDocker::Container;

const std::string kPrevious = "a1" + std::string(62, '0');
const std::string kReplacement = "b2" + std::string(62, '0');
const std::string kStranger = "c3" + std::string(62, '0');

// The deployment's containers carry its uid label, as every container this
// program makes for an instance does.
Container with_id(const std::string& id, const std::string& status = "running",
                  std::map<std::string, std::string> labels = {{"kl_uid", "u-1"}}) {
    Container c;
    c.image = "busybox";
    c.id = id;
    c.status = status;
    c.labels = std::move(labels);
    return c;
}

SetAside record(std::optional<std::string> replacement = std::nullopt, bool running = true) {
    SetAside r;
    r.container = "app";
    r.aside_name = "app_old";
    r.previous_id = kPrevious;
    r.previous_running = running;
    r.instance_uid = "u-1";
    r.replacement_id = std::move(replacement);
    return r;
}

SetAsideOwner owner_of(const std::filesystem::path& key_files_root) {
    SetAsideOwner o;
    o.instance_uid = "u-1";
    o.manifest_id = "u-1";
    o.key_files_root = key_files_root;
    return o;
}

TEST(SetAsideRecord, SavedWithItsModeReadBackAndRemovedTwice) {
    kl::test::TempDir home;
    EXPECT_EQ(load_set_aside(home.path(), "app"), std::nullopt);
    SetAside r = record(kReplacement);
    r.image = "img:2";
    r.version = "2.0";
    r.key_files_root = "/data/assets";
    r.generated_key_files = {"app.conf", "app.conf.meta.json"};
    r.kept_key_files = {"db.conf", "db.conf.meta.json"};
    save_set_aside(home.path(), r);
    EXPECT_EQ(kl::test::file_mode(set_aside_path(home.path(), "app")), 0600u);
    EXPECT_EQ(load_set_aside(home.path(), "app"), r);
    // The key files' previous content kept beside it goes with the record.
    kl::test::write_text(kept_key_files_path(home.path(), "app") / "db.conf", "kept");
    remove_set_aside(home.path(), "app");
    remove_set_aside(home.path(), "app");
    EXPECT_EQ(load_set_aside(home.path(), "app"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(kept_key_files_path(home.path(), "app")));
    EXPECT_THROW(set_aside_path(home.path(), "../app"), kl::Error);
}

SetAsideManifestChange port_and_network_change() {
    kl::manifest::ManifestPort port;
    port.container_port = 5432;
    port.host_port = 15432;
    port.host_ip = "127.0.0.1";
    kl::manifest::ManifestConfigUpdate change;
    change.ports = std::vector<kl::manifest::ManifestPort>{port};
    change.network = "appnet2";
    return SetAsideManifestChange{"u-1", change};
}

// The manifest change an update's recreation carries rides in the record;
// a record written before there was one still reads.
TEST(SetAsideRecord, CarriesAManifestChangeAndReadsTheRecordsWrittenWithoutOne) {
    kl::test::TempDir home;
    SetAside r = record(kReplacement);
    r.manifest_change = port_and_network_change();
    save_set_aside(home.path(), r);
    EXPECT_EQ(load_set_aside(home.path(), "app"), r);

    kl::test::write_text(set_aside_path(home.path(), "app"),
                         R"({"container": "app", "aside_name": "app_backup", "previous_id": ")" + kPrevious +
                             R"(", "previous_running": true, "instance_uid": "u-1"})");
    auto old = load_set_aside(home.path(), "app");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->aside_name, "app_backup");
    EXPECT_EQ(old->manifest_change, std::nullopt);
    EXPECT_TRUE(old->kept_key_files.empty());
}

// The previous content of the key files a run writes over is copied beside
// the record with its mode (the copies the owner's alone), and written back
// over whatever the run put there; the files it wrote anew go.
TEST(SetAsideKeyFiles, KeptWithTheirModesAndPutBack) {
    kl::test::TempDir home, assets;
    const auto keys = kl::manifest::key_files_dir(assets.path(), "app");
    std::filesystem::create_directories(keys);
    kl::test::write_text(keys / "app.conf", "operator edit");
    std::filesystem::permissions(keys / "app.conf", std::filesystem::perms(0640));
    kl::test::write_text(keys / "app.conf.meta.json", "{}");
    kl::test::write_text(kept_key_files_path(home.path(), "app") / "stale", "an earlier run's");

    SetAside r = record(kReplacement);
    r.key_files_root = assets.path().string();
    r.kept_key_files = keep_key_files(home.path(), assets.path(), "app", {"app.conf", "app.conf.meta.json", "new.conf"});
    EXPECT_EQ(r.kept_key_files, (std::vector<std::string>{"app.conf", "app.conf.meta.json"}));
    EXPECT_EQ(kl::test::file_mode(kept_key_files_path(home.path(), "app")), 0700u);
    EXPECT_FALSE(std::filesystem::exists(kept_key_files_path(home.path(), "app") / "stale"));
    r.generated_key_files = {"new.conf"};
    kl::test::write_text(keys / "app.conf", "v2");
    kl::test::write_text(keys / "app.conf.meta.json", "{\"v\": 2}");
    kl::test::write_text(keys / "new.conf", "new");

    put_back_key_files(home.path(), r);
    EXPECT_EQ(kl::read_file(keys / "app.conf"), "operator edit");
    EXPECT_EQ(kl::test::file_mode(keys / "app.conf"), 0640u);
    EXPECT_EQ(kl::read_file(keys / "app.conf.meta.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(keys / "new.conf"));

    // A key file that is a link is not read through: refused before anything changes.
    std::filesystem::create_symlink(home / "elsewhere", keys / "linked.conf");
    EXPECT_THAT(kl::test::error_of([&] { keep_key_files(home.path(), assets.path(), "app", {"linked.conf"}); }),
                testing::HasSubstr("is a symbolic link"));
    // Copies gone: said, not passed over.
    std::filesystem::remove_all(kept_key_files_path(home.path(), "app"));
    EXPECT_THAT(kl::test::error_of([&] { put_back_key_files(home.path(), r); }),
                testing::HasSubstr("previous content is gone"));
}

// Killed after its backup went and before the manifest was written: the
// next run finds the replacement standing and writes what the record
// carries; without a manifest to write to, the record stays.
TEST(SetAsideRecovery, AStandingReplacementHasItsManifestChangeWritten) {
    kl::test::TempDir home;
    kl::test::write_manifest_fixture(home.path(), {.uid = "u-1", .species = "postgres", .container = "app",
                                                   .image = "busybox", .network = "appnet", .port = 5432});
    kl::test::FakeDocker docker;
    docker.with_container("app", with_id(kReplacement));
    SetAside r = record(kReplacement);
    r.manifest_change = port_and_network_change();
    save_set_aside(home.path(), r);

    SetAsideRecovery recovery = recover_set_aside(docker, home.path(), "app", owner_of("/data/assets"));
    ASSERT_EQ(recovery.outcome, SetAsideOutcome::replacement_stands);
    finish_standing_replacement(docker, home.path(), *recovery.record);
    const auto m = kl::manifest::load_manifest(home.path(), "u-1");
    EXPECT_EQ(m.container.ports, r.manifest_change->change.ports);
    EXPECT_EQ(m.connection.network, "appnet2");
    EXPECT_EQ(load_set_aside(home.path(), "app"), std::nullopt);

    r.manifest_change->manifest_id = "u-gone";
    save_set_aside(home.path(), r);
    EXPECT_THROW(finish_standing_replacement(docker, home.path(), r), kl::Error);
    EXPECT_EQ(load_set_aside(home.path(), "app"), r);
}

// A replacement that stands is what the deploy record of its instance names
// from then on: the record's container, its component's and its last good
// one, with the image the replacement runs; what names another container
// stays. A set-aside record whose deploy record is another instance's is
// refused before anything is done.
TEST(SetAsideRecovery, AStandingReplacementIsWhatTheDeployRecordNames) {
    kl::test::TempDir home;
    const kl::manifest::DeployRecordStore store(home.path());
    auto deployed = kl::manifest::DeployRecord::create("u-1", "notes");
    deployed.container_id = kPrevious;
    deployed.image_digest = "sha256:old";
    deployed.upsert_component("app", "app", kPrevious, std::string("sha256:old"));
    deployed.upsert_component("db", "app_db", kStranger, std::string("sha256:db"));
    deployed.last_good = kl::manifest::LastGood{"1", "sha256:old", std::nullopt, kPrevious.substr(0, 12)};
    store.save(deployed);
    const std::vector<std::pair<std::string, std::string>> labels = {{"qvr.labels/uid", "u-1"}};
    EXPECT_EQ(deploy_record_naming(home.path(), labels, kPrevious), "u-1");
    EXPECT_EQ(deploy_record_naming(home.path(), labels, kReplacement), std::nullopt);
    EXPECT_EQ(deploy_record_naming(home.path(), {{"qvr.labels/uid", "u-2"}}, kPrevious), std::nullopt);

    kl::test::FakeDocker docker;
    Container made = with_id(kReplacement);
    made.image = "sha256:new";
    docker.with_container("app", made);
    SetAside r = record(kReplacement);
    r.deploy_record = "u-2";
    save_set_aside(home.path(), r);
    EXPECT_THAT(kl::test::error_of([&] { recover_set_aside(docker, home.path(), "app", owner_of("/data/assets")); }),
                testing::HasSubstr("its `deploy_record` names 'u-2'"));
    EXPECT_EQ(store.load("u-1"), deployed);

    r.deploy_record = "u-1";
    save_set_aside(home.path(), r);
    SetAsideRecovery recovery = recover_set_aside(docker, home.path(), "app", owner_of("/data/assets"));
    ASSERT_EQ(recovery.outcome, SetAsideOutcome::replacement_stands);
    finish_standing_replacement(docker, home.path(), *recovery.record);
    auto followed = deployed;
    followed.container_id = kReplacement;
    followed.image_digest = "sha256:new";
    followed.components["app"].container_id = kReplacement;
    followed.components["app"].image_digest = "sha256:new";
    followed.last_good->container_id = kReplacement;
    followed.last_good->image_digest = "sha256:new";
    EXPECT_EQ(store.load("u-1"), followed);
    EXPECT_EQ(load_set_aside(home.path(), "app"), std::nullopt);
}

// Each state a run killed between its steps can leave, and what the next
// run does with it. The key files the run wrote go with a put-back (the
// previous container does not mount them) and stay with the replacement;
// a file the run did not write always stays.
TEST(SetAsideRecovery, PutsThePreviousBackOrLetsTheReplacementStandNeverTouchingAStranger) {
    struct Case {
        const char* what;
        SetAside left;
        std::function<void(kl::test::FakeDocker&)> host;
        std::optional<SetAsideOutcome> outcome;  // none: refused
        // After it: the id under "app" ("" for none), whether it runs, and
        // what holds "app_old".
        std::string app;
        bool running;
        std::string aside;
    };
    const std::vector<Case> cases = {
        {"killed after the move", record(),
         [](auto& d) { d.with_container("app_old", with_id(kPrevious, "exited")); }, SetAsideOutcome::put_back,
         kPrevious, true, ""},
        {"killed while the replacement was judged", record(kReplacement),
         [](auto& d) {
             d.with_container("app_old", with_id(kPrevious, "exited")).with_container("app", with_id(kReplacement));
         },
         SetAsideOutcome::put_back, kPrevious, true, ""},
        {"killed before the replacement's id was recorded: its label says whose it is", record(),
         [](auto& d) {
             d.with_container("app_old", with_id(kPrevious, "exited"))
                 .with_container("app", with_id(kReplacement, "running", {{"kl_uid", "u-1"}}));
         },
         SetAsideOutcome::put_back, kPrevious, true, ""},
        {"killed as it asked for the replacement, which the engine made only after the next run looked",
         record(),
         [](auto& d) {
             d.with_container("app_old", with_id(kPrevious, "exited"));
             d.on_call = [&d, made = false](const std::string& call) mutable {
                 if (made || call != "rename_container app_old app") return;
                 made = true;
                 d.with_container("app", with_id(kReplacement, "created", {{"kl_uid", "u-1"}}));
             };
         },
         SetAsideOutcome::put_back, kPrevious, true, ""},
        {"a stranger took the name", record(),
         [](auto& d) {
             d.with_container("app_old", with_id(kPrevious, "exited"))
                 .with_container("app", with_id(kStranger, "running", {{"kl_uid", "other"}}));
         },
         std::nullopt, kStranger, true, kPrevious},
        {"killed after the stop, before the move", record(),
         [](auto& d) { d.with_container("app", with_id(kPrevious, "exited")); }, SetAsideOutcome::put_back,
         kPrevious, true, ""},
        {"killed before the stop: seen running, started afresh", record(),
         [](auto& d) { d.with_container("app", with_id(kPrevious)); }, SetAsideOutcome::put_back, kPrevious, true,
         ""},
        {"a container that did not run stays stopped", record(std::nullopt, false),
         [](auto& d) { d.with_container("app_old", with_id(kPrevious, "exited")); }, SetAsideOutcome::put_back,
         kPrevious, false, ""},
        {"killed after the previous one was let go", record(kReplacement),
         [](auto& d) { d.with_container("app", with_id(kReplacement)); }, SetAsideOutcome::replacement_stands,
         kReplacement, true, ""},
        {"the aside name holds another container", record(),
         [](auto& d) { d.with_container("app_old", with_id(kStranger, "exited")); }, std::nullopt, "", false,
         kStranger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kl::test::TempDir home, assets;
        kl::test::FakeDocker docker;
        c.host(docker);
        for (const char* file : {"new.conf", "new.conf.meta.json", "kept.conf"})
            kl::test::write_text(assets / "app" / "key-files" / file, "x");
        SetAside left = c.left;
        left.key_files_root = assets.path().string();
        left.generated_key_files = {"new.conf", "new.conf.meta.json"};
        save_set_aside(home.path(), left);
        if (c.outcome) {
            const SetAsideRecovery r = recover_set_aside(docker, home.path(), "app", owner_of(assets.path()));
            EXPECT_EQ(r.outcome, *c.outcome);
            EXPECT_FALSE(r.message.empty());
            // Kept only for the caller that finishes the replacement.
            EXPECT_EQ(load_set_aside(home.path(), "app").has_value(),
                      *c.outcome == SetAsideOutcome::replacement_stands);
        } else {
            EXPECT_THROW(recover_set_aside(docker, home.path(), "app", owner_of(assets.path())), kl::Error);
            EXPECT_EQ(load_set_aside(home.path(), "app"), left);
        }
        const bool put_back = c.outcome == SetAsideOutcome::put_back;
        for (const char* file : {"new.conf", "new.conf.meta.json"})
            EXPECT_EQ(std::filesystem::exists(assets / "app" / "key-files" / file), !put_back) << file;
        EXPECT_TRUE(std::filesystem::exists(assets / "app" / "key-files" / "kept.conf"));
        auto app = docker.inspect_summary("app");
        EXPECT_EQ(app ? app->id : "", c.app);
        if (app) {
            EXPECT_EQ(app->running, c.running);
        }
        auto aside = docker.inspect_summary("app_old");
        EXPECT_EQ(aside ? aside->id : "", c.aside);
    }
}

TEST(SetAsideRecovery, WithoutARecordNothingIsAsked) {
    kl::test::TempDir home;
    kl::test::FakeDocker docker;
    docker.with_container("app_old", with_id(kPrevious, "exited"));
    EXPECT_EQ(recover_set_aside(docker, home.path(), "app", owner_of("/data/assets")).outcome,
              SetAsideOutcome::none);
    EXPECT_TRUE(docker.calls().empty());
}

}  // namespace

namespace {

// A record is acted on only as far as it names what is the reading
// deployment's. Each forged field is refused by name, and nothing is
// touched: no container renamed, started, stopped or removed, no key file
// deleted, no manifest written, the record kept.
TEST(SetAsideRecovery, AForgedRecordIsRefusedNamingItsFieldAndTouchesNothing) {
    const std::string kTenant = "d4" + std::string(62, '0');
    struct Case {
        const char* field;
        std::function<void(SetAside&, const std::filesystem::path& elsewhere)> forge;
        // The host: what holds "app", "app_backup" and the tenant's names.
        std::function<void(kl::test::FakeDocker&)> host;
    };
    auto ours = [&](kl::test::FakeDocker& d) {
        d.with_container("app_backup", with_id(kPrevious, "exited")).with_container("app", with_id(kReplacement));
    };
    const std::vector<Case> cases = {
        {"container", [&](SetAside& r, auto&) { r.container = "tenant"; }, ours},
        {"aside_name", [&](SetAside& r, auto&) { r.aside_name = "tenant"; },
         [&](auto& d) {
             d.with_container("tenant", with_id(kTenant, "exited", {})).with_container("app", with_id(kReplacement));
         }},
        {"instance_uid", [&](SetAside& r, auto&) { r.instance_uid = "u-other"; }, ours},
        {"manifest_change.manifest_id",
         [&](SetAside& r, auto&) { r.manifest_change = SetAsideManifestChange{"u-other", {}}; },
         [&](auto& d) { d.with_container("app", with_id(kReplacement)); }},
        {"key_files_root", [&](SetAside& r, const std::filesystem::path& elsewhere) {
             r.key_files_root = elsewhere.string();
         }, ours},
        {"generated_key_files", [&](SetAside& r, auto&) { r.generated_key_files = {"../../victim"}; }, ours},
        // The tenant's container under the backup name, its id recorded as
        // the previous one: it would be renamed over the deployment's.
        {"previous_id", [&](SetAside& r, auto&) { r.previous_id = kTenant; },
         [&](auto& d) {
             d.with_container("app_backup", with_id(kTenant, "exited", {}))
                 .with_container("app", with_id(kReplacement));
         }},
        // The tenant's id recorded, the deployment's own previous container
        // under the backup name: taken for a replacement that stands, the
        // record and the key files it keeps would be dropped.
        {"previous_id", [&](SetAside& r, auto&) { r.previous_id = kTenant; },
         [&](auto& d) {
             ours(d);
             d.with_container("tenant", with_id(kTenant, "running", {}));
         }},
        // Restarted in place: the container under the name is not the deployment's.
        {"previous_id", [&](SetAside& r, auto&) { r.previous_id = kTenant; },
         [&](auto& d) { d.with_container("app", with_id(kTenant, "exited", {{"qvr.labels/uid", "u-other"}})); }},
        // The container that would be removed is another instance's.
        {"replacement_id", [&](SetAside& r, auto&) { r.replacement_id = kTenant; },
         [&](auto& d) {
             d.with_container("app_backup", with_id(kPrevious, "exited"))
                 .with_container("app", with_id(kTenant, "running", {{"kl_uid", "u-other"}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        kl::test::TempDir home, assets, elsewhere;
        kl::test::write_manifest_fixture(home.path(), {.uid = "u-1", .species = "postgres", .container = "app",
                                                       .image = "busybox", .network = "appnet", .port = 5432});
        kl::test::write_manifest_fixture(home.path(), {.uid = "u-other", .species = "postgres", .container = "other",
                                                       .image = "busybox", .network = "othernet", .port = 5432});
        const std::string other_manifest = kl::read_file(home / "manifests" / "u-other" / "manifest.yaml");
        for (const auto& dir : {assets / "app" / "key-files", elsewhere / "app" / "key-files"})
            kl::test::write_text(dir / "new.conf", "x");
        kl::test::write_text(assets / "victim", "v");
        kl::test::FakeDocker docker;
        c.host(docker);
        SetAside r;
        r.container = "app";
        r.aside_name = "app_backup";
        r.previous_id = kPrevious;
        r.previous_running = true;
        r.instance_uid = "u-1";
        r.key_files_root = assets.path().string();
        r.generated_key_files = {"new.conf"};
        c.forge(r, elsewhere.path());
        kl::test::write_text(set_aside_path(home.path(), "app"),
                             kl::records::to_json(r, kl::records::JsonLayout::pretty));
        const auto before = docker.calls().size();
        try {
            recover_set_aside(docker, home.path(), "app", owner_of(assets.path()));
            ADD_FAILURE() << "a record forged in " << c.field << " was acted on";
        } catch (const kl::Error& e) {
            EXPECT_THAT(e.message(), testing::AllOf(testing::HasSubstr(std::string("`") + c.field + "`"),
                                                    testing::HasSubstr("nothing was touched")));
        }
        for (std::size_t i = before; i < docker.calls().size(); ++i)
            EXPECT_THAT(docker.calls()[i], testing::StartsWith("inspect")) << "changed: " << docker.calls()[i];
        EXPECT_TRUE(std::filesystem::exists(assets / "app" / "key-files" / "new.conf"));
        EXPECT_TRUE(std::filesystem::exists(elsewhere / "app" / "key-files" / "new.conf"));
        EXPECT_TRUE(std::filesystem::exists(assets / "victim"));
        EXPECT_EQ(kl::read_file(home / "manifests" / "u-other" / "manifest.yaml"), other_manifest);
        EXPECT_TRUE(std::filesystem::exists(set_aside_path(home.path(), "app")));
    }
}

}  // namespace
