// The interactive update's pieces that decide without a terminal or an
// engine: which manifest a target names, the container rebuilt from a
// manifest, the recreation's restore, and the recovery score's colours.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error.hpp"
#include "core/files.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"
#include "update/update.hpp"

namespace {

using kl::manifest::ManifestSummary;
using kl::test::FakeDocker;
using kl::test::TempDir;
using kl::update::UpdateHost;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;

// Only four fields are filled; the rest stay at their defaults, so a match in these tests can come
// from nothing else. All four arguments are strings in the order uid, container, species, template
// id, and a swapped pair would still compile.
ManifestSummary entry(std::string uid, std::string container, std::string species, std::string template_id) {
    ManifestSummary m;
    m.instance.id = std::move(uid);
    m.container.name = std::move(container);
    m.instance.name = std::move(species);
    m.template_.id = std::move(template_id);
    return m;
}

// Ids and container names are tried over the whole list before any species is. For "redis", index
// 1 has that species and index 2 that container name, and 2 is expected; checking entry by entry
// would stop at 1.
TEST(UpdateTarget, MatchesIdOrContainerFirstThenSpeciesAllExactly) {
    // Newest first, as the listing gives them.
    const std::vector<ManifestSummary> list = {entry("kl_new", "pg-main", "postgresql", "postgresql"),
                                               entry("kl_old", "cache", "redis", "redis"),
                                               entry("kl_r2", "redis", "other", "tpl")};
    struct Case {
        std::string target;
        // An index into the list, or nullopt when nothing matches.
        std::optional<std::size_t> want;
    };
    // The misses pin down exactness: "sql" is a substring of "postgresql", "KL_OLD" differs from
    // an id only in case, and the empty target must not match a field that happens to be empty.
    const Case cases[] = {
        {"kl_old", 1},       // instance id
        {"pg-main", 0},      // container name
        {"postgresql", 0},   // species
        {"redis", 2},        // a container name wins over the species of an older one
        {"sql", std::nullopt},  // never a part of a template id
        {"", std::nullopt},
        {"KL_OLD", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::update::match_update_target(list, c.target), c.want) << c.target;
}

// Two entries share a species and neither id nor container name equals the target, so there is no
// single answer. The error lists the uids in list order, since a uid is what the user can pass
// next to tell them apart.
TEST(UpdateTarget, SeveralDeploymentsOfOneSpeciesAreRefusedWithTheirUids) {
    const std::vector<ManifestSummary> list = {entry("kl_a", "pg1", "postgres", "p"), entry("kl_b", "pg2", "postgres", "p")};
    try {
        kl::update::match_update_target(list, "postgres");
        // Reached only when the call returns. FAIL records the failure and returns from the test
        // without throwing, so the catch below cannot swallow it.
        FAIL() << "an ambiguous species was accepted";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("kl_a, kl_b"));
    }
}

TEST(UpdateRefusal, NamesTheUpgradeCommandWithThePositionalTarget) {
    // The refusal comes back as a value rather than being thrown, and the target shows up twice in
    // it: as the positional argument of the suggested command and under "target" in the details.
    auto e = kl::update::machine_format_refusal("redis");
    EXPECT_EQ(e.code, kl::output::ErrorCode::Unauthorized);
    EXPECT_EQ(e.suggestion, "kestrolane upgrade redis (for version bumps) — non-interactive change commands are "
                            "tracked in issue #12");
    EXPECT_THAT(e.details, ElementsAre(Pair("target", "redis")));
}

// One launch is put together from several sources: the manifest's volumes, the key files on disk,
// and the snapshot's ports, environment and labels, with the inputs laid over the environment.
// Each source also holds an entry that must be dropped or must lose to another.
TEST(UpdateRecreation, ManifestLaunchMountsVolumesKeyFilesAndPrefixedInputs) {
    TempDir assets;
    // The directory is found from the assets root and the container name, so "pg" has to agree
    // with the name given to the manifest and the snapshot below, or the key files would not be
    // found.
    const auto keys = kl::manifest::key_files_dir(assets.path(), "pg");
    kl::test::write_text(keys / "my.cnf", "x");
    // The metadata sits beside the key file under the file's name plus ".meta.json", and its
    // container_path decides where the file is mounted.
    kl::test::write_text(keys / "my.cnf.meta.json", R"({"container_path":"/etc/my.cnf"})");
    kl::test::write_text(keys / "lost.cnf", "no metadata: not mounted");
    kl::test::write_text(keys / "clash.conf", "x");
    // Claims /data, which the manifest's first volume already takes. The expected mounts hold no
    // clash.conf, so volumes win over key files.
    kl::test::write_text(keys / "clash.conf.meta.json", R"({"container_path":"/data"})");

    kl::manifest::LocalManifest m;
    m.instance.name = "postgres";
    m.container.name = "pg";
    auto vol = [](std::string name, std::string host, std::string path, std::string dv, std::string mode) {
        kl::manifest::ManifestVolume v;
        v.name = std::move(name), v.host_path = std::move(host), v.container_path = std::move(path);
        v.docker_volume = std::move(dv), v.mode = std::move(mode);
        return v;
    };
    // Five volumes yield three mounts. With no host path the Docker volume is the source
    // ("pgdata"), and failing that a name that is itself a path ("/srv/conf"). A host path wins
    // over a Docker volume, which is why "ignored" never shows. "none" is a plain name with
    // neither, so it gives no mount.
    m.volumes = {vol("data", "", "/data", "pgdata", "rw"),            // from its volume
                 vol("/srv/conf", "", "/etc/conf", "", "ro"),         // a name that is a path; read-only kept
                 vol("x", "/srv/x", "/data", "", "rw"),               // duplicate container path
                 vol("none", "", "/nothing", "", "rw"),               // no source at all
                 vol("logs", "/srv/logs", "/var/log/pg", "ignored", "rw")};

    kl::update::ContainerSnapshot snap;
    snap.name = "pg";
    snap.image = "postgres:16";
    snap.network = "net";
    // Bindings are separated by spaces, each written as container port and protocol, "=", then
    // host address and port. The second one is UDP so that a protocol lost on the way would be
    // noticed.
    snap.port_bindings = "5432/tcp=127.0.0.1:15432 53/udp=0.0.0.0:53";
    // "POSTGRES_PASSWORD" is overridden by the "password" input, "TZ" is carried over unchanged,
    // and "NOEQUALS" is left out because it has no name and value to split.
    snap.env = {"POSTGRES_PASSWORD=old", "TZ=UTC", "NOEQUALS"};
    // The value holds "=", "&&" and backticks, so it only arrives whole if nothing joins the
    // labels into text and splits them again.
    snap.labels = {{"rule", "Host(`a`)&&x=y"}};
    // A name beyond ASCII is upper-cased in full: "ß" gives "SS".
    const std::map<std::string, std::string> inputs = {
        {"password", "s3cret"}, {"host", "h"}, {"port", "5432"}, {"gr\xc3\xb6\xc3\x9f" "e_\xc3\xbcnit", "kg"}};

    // Keeps colour escapes out of the notices, whose text is searched below.
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    std::string said;
    // The last argument receives the notices as text; they are gathered in one string, so the
    // checks do not depend on how many pieces they come in.
    auto c = kl::update::manifest_launch(snap, {}, m, inputs, assets.path(), {},
                                         [&](std::string_view t) { said += t; });
    std::vector<std::string> mounts;
    // Flattened to source:target, with ":ro" for a read-only mount, so that one comparison covers
    // source, target, mode and order together.
    for (const auto& v : c.volumes) mounts.push_back(v.source + ":" + v.target + (v.read_only ? ":ro" : ""));
    // Volumes come first in manifest order, then the key files. The key file is mounted read-only
    // although its metadata says nothing about a mode.
    EXPECT_THAT(mounts, ElementsAre("pgdata:/data", "/srv/conf:/etc/conf:ro", "/srv/logs:/var/log/pg",
                                    (keys / "my.cnf").string() + ":/etc/my.cnf:ro"));
    // Being skipped is not silent: the notice names the container path that was claimed twice.
    EXPECT_THAT(said, HasSubstr("/data"));
    EXPECT_THAT(said, HasSubstr("(skipped duplicate)"));
    // An input's name is upper-cased and prefixed for the species, so "password" becomes
    // POSTGRES_PASSWORD and replaces the old value. "host" and "port" are inputs too, yet no
    // variable is made of them.
    EXPECT_THAT(c.env, ElementsAre(Pair("POSTGRES_GR\xc3\x96SSE_\xc3\x9cNIT", "kg"), Pair("POSTGRES_PASSWORD", "s3cret"),
                                   Pair("TZ", "UTC")));
    // Asserted rather than expected, because indexing the second port of a shorter list would be
    // undefined behaviour.
    ASSERT_EQ(c.ports.size(), 2u);
    EXPECT_EQ(c.ports[1].protocol, "udp");
    EXPECT_THAT(c.labels, ElementsAre(Pair("rule", "Host(`a`)&&x=y")));
    // Nothing in this test sets a restart policy, so this is the default a launch ends up with.
    EXPECT_EQ(c.restart_policy, "unless-stopped");

    kl::update::ManifestLaunchOptions no_ports;
    no_ports.ports = false;
    // Same snapshot, two bindings, but none reaches the launch. The duplicate /data is met again
    // here with no notice callback given, so the call also has to get by without one.
    EXPECT_TRUE(kl::update::manifest_launch(snap, {}, m, inputs, assets.path(), no_ports, {}).ports.empty());
}

// The lookup is exact and case-sensitive: "Postgres" gets no prefix although "postgres" does.
// Aliases share one, as mariadb does with mysql, and an unknown species gets an empty prefix
// instead of an error.
TEST(UpdateRecreation, SpeciesPrefixes) {
    const std::pair<std::string, std::string> cases[] = {
        {"mysql", "MYSQL_"},       {"mariadb", "MYSQL_"}, {"postgres", "POSTGRES_"}, {"postgresql", "POSTGRES_"},
        {"redis", "REDIS_"},       {"mongo", "MONGO_INITDB_"}, {"mongodb", "MONGO_INITDB_"}, {"app", ""},
        {"Postgres", ""},
    };
    for (const auto& [species, prefix] : cases) EXPECT_EQ(kl::update::env_prefix(species), prefix) << species;
}

// Everything a recreation needs, held in memory or in a temporary directory. The members are built
// in the order declared, so the host, which refers to the others and calls home.path(), has to
// stay last.
struct PartsHost {
    FakeDocker docker;
    TempDir home;
    std::string out;
    kl::prompt::ScriptedPrompt prompt;
    // The output callback captures this object's address, so a PartsHost must stay where it was
    // built; a copy would still write to the first one's text. Sleeping does nothing, which lets
    // the health wait pass at once.
    UpdateHost host{.docker = docker,
                    .home = home.path(),
                    .assets_root = home.path() / "assets",
                    .out = [this](std::string_view t) { out += t; },
                    .prompt = prompt,
                    .sleep = [](std::chrono::milliseconds) {}};
};

// The name has to be "app", the container the tests seed, because the recreation finds the one to
// replace by the name in its config.
kl::docker::ContainerLaunchConfig app_config() {
    kl::docker::ContainerLaunchConfig c;
    c.name = "app";
    c.image = "busybox";
    return c;
}

// The fault strikes after the old container was stopped and renamed to app_backup. The restore
// therefore has two things to undo, the name and the stop, and both are checked.
TEST(UpdateRecreation, AFailedCreationPutsTheOldContainerBackRunning) {
    PartsHost h;
    h.docker.with_container("app");
    h.docker.fail("create_container", FakeDocker::Fault::error);
    try {
        kl::update::recreate_with_backup(h.host, app_config(), {});
        FAIL() << "a failed creation was reported as success";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("Failed to recreate container: "));
    }
    // Asserted, since at() below would throw if the name were missing.
    ASSERT_TRUE(h.docker.containers().count("app"));
    EXPECT_EQ(h.docker.containers().at("app").status, "running");
    EXPECT_FALSE(h.docker.containers().count("app_backup"));
    EXPECT_THAT(h.out, HasSubstr("Container restored from backup."));
}

TEST(UpdateRecreation, ARestoreThatDockerRefusesIsReportedNotPrintedAsDone) {
    PartsHost h;
    h.docker.with_container("app");
    h.docker.fail("create_container", FakeDocker::Fault::error);
    // The key spells out the arguments, so only the rename back fails; the earlier rename from app
    // to app_backup goes through.
    h.docker.fail("rename_container app_backup app", FakeDocker::Fault::error);
    try {
        kl::update::recreate_with_backup(h.host, app_config(), {});
        FAIL() << "a failed restore was reported as success";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), HasSubstr("still named 'app_backup'"));
        // Its record stands: the next run puts it back.
        EXPECT_THAT(e.message(), HasSubstr("`kestrolane update app` puts it back once Docker lets it"));
    }
    // The success line may be printed only after the rename has worked, or the user would be told
    // of a restore that did not happen.
    EXPECT_THAT(h.out, testing::Not(HasSubstr("restored")));
}

// A container given a MAC address makes the command line ask docker which
// API it speaks before anything stops. A docker that answers nothing in
// time refuses the change there, the cause in its words; one that answers
// without telling its versions lets the change go on.
TEST(UpdateRecreation, ADockerAskedItsApiVersionsRefusesOnlyWhenSilentSayingWhy) {
    struct Case {
        const char* what;
        FakeDocker::Fault fault;
        const char* refusal;  // none: the container is made
    };
    const Case cases[] = {
        {"docker keeps silent", FakeDocker::Fault::no_answer,
         "Failed to recreate container: Failed to run docker version: Timeout error"},
        {"docker does not tell", FakeDocker::Fault::error, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartsHost h;
        // The question about API versions belongs to the command-line backend, so the fake has to
        // pose as that one.
        h.docker.with_backend(kl::docker::Backend::command_line);
        h.docker.with_container("app");
        h.docker.fail("docker_api_versions", c.fault);
        auto config = app_config();
        // The MAC address in the document is what makes the question necessary.
        config.document = R"({"Config":{"MacAddress":"02:6b:00:00:00:01"},"HostConfig":{},"Endpoints":{}})";
        const std::string error = kl::test::error_of([&] { kl::update::recreate_with_backup(h.host, config, {}); });
        EXPECT_GE(h.docker.count("docker_api_versions"), 1u);
        if (c.refusal) {
            EXPECT_EQ(error, c.refusal);
            // No stop and a running container together show that the question came before the
            // first change, so there was nothing to roll back.
            EXPECT_EQ(h.docker.count("stop_container"), 0u);
            EXPECT_EQ(h.docker.containers().at("app").status, "running");
        } else {
            // Here the error text is only shown to explain a wrong count; the creation having been
            // tried once is the whole claim.
            EXPECT_EQ(h.docker.count("create_container"), 1u) << error;
        }
    }
}

// Whatever fails once the container is set aside, a failure of the library
// beneath the Docker layer included, ends as a failed creation does: the
// previous container back under its name, running, and the failure named.
TEST(UpdateRecreation, EveryFailureAfterTheStopIsPutBack) {
    struct Case {
        const char* what;
        // Compared with the full call text, arguments included, so a call about app_backup does
        // not trigger it.
        std::string failing_call;  // the call that fails, once the new container has started when `started`
        bool started;
    };
    // The `started` flag matters for the second case: "inspect_container app" counts only after a
    // start_container call has been seen, which places the failure in the judgement of the new
    // container rather than in an earlier look at the old one.
    for (const Case& c : {Case{"the creation", "create_container app", false},
                          Case{"a look of the judgement", "inspect_container app", true}}) {
        SCOPED_TRACE(c.what);
        PartsHost h;
        h.docker.with_container("app");
        // The old and the new container share the name "app" in turn, so only the id can prove
        // which one is there at the end.
        const std::string old_id = h.docker.inspect_summary("app")->id;
        bool started = false, failed = false;
        h.docker.on_call = [&](const std::string& call) {
            if (call.rfind("start_container", 0) == 0) started = true;
            // `failed` makes the fault strike once. Without it the restore, which may repeat the
            // same call, could fail as well, and the test would be about a refused restore
            // instead.
            if (!failed && call == c.failing_call && started == c.started) {
                failed = true;
                // Deliberately not a kl::Error: a handler that catches only the project's own type
                // would miss it and leave the container set aside.
                throw std::runtime_error("the library beneath failed");
            }
        };
        try {
            // in_place changes the wording as well: the error below begins "Failed to create
            // container", where the tests passing {} get "Failed to recreate container".
            kl::update::recreate_with_backup(h.host, app_config(), kl::update::in_place("Creating container..."));
            FAIL() << "reported as success";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), "Failed to create container: the library beneath failed");
        }
        h.docker.on_call = nullptr;
        EXPECT_TRUE(failed);
        EXPECT_EQ(h.docker.inspect_summary("app")->id, old_id);
        EXPECT_TRUE(h.docker.inspect_summary("app")->running);
        EXPECT_FALSE(h.docker.containers().count("app_backup"));
        EXPECT_THAT(h.out, HasSubstr("Container restored from backup."));
        // The record on disk goes once the container is back; left behind, it would tell the next
        // run that a restore is still due.
        EXPECT_FALSE(std::filesystem::exists(kl::update::set_aside_path(h.home.path(), "app")));
    }
}

// No fault is set, so the new container holds and the backup is removed. The health line shows
// that the judgement ran on the way.
TEST(UpdateRecreation, ASuccessfulCreationRemovesTheBackup) {
    PartsHost h;
    h.docker.with_container("app");
    kl::update::recreate_with_backup(h.host, app_config(), {});
    EXPECT_TRUE(h.docker.containers().count("app"));
    EXPECT_FALSE(h.docker.containers().count("app_backup"));
    EXPECT_THAT(h.out, HasSubstr("Verifying container health...\n"));
}

// An environment Docker cannot be handed is refused before the container
// is stopped or set aside: the deployment runs on as it was.
TEST(UpdateRecreation, AnEnvironmentDockerCannotBeHandedChangesNothing) {
    using kl::docker::Backend;
    struct Case {
        Backend backend;
        std::pair<std::string, std::string> variable;
        std::string refusal;
    };
    // The length 7 covers the six letters and the NUL; built from the pointer alone, the string
    // would stop before it. NUL is refused by either backend, while the line break is tried only
    // on the command line. The exact texts name the variable and leave its value out.
    const Case cases[] = {
        {Backend::engine_api, {"PW", std::string("s3cr3t\0", 7)},
         "the value of environment variable `PW` holds a NUL byte, which no process environment can carry"},
        {Backend::command_line, {"PW", std::string("s3cr3t\0", 7)},
         "the value of environment variable `PW` holds a NUL byte, which no process environment can carry"},
        {Backend::command_line, {"PATH", "/bin\n"},
         "a variable docker reads itself, or whose name a shell drops, reaches docker as an env-file line | the "
         "value of environment variable `PATH` holds a line break or NUL, which the docker command line cannot pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        PartsHost h;
        h.docker.with_backend(c.backend);
        h.docker.with_container("app");
        auto config = app_config();
        // A good variable comes along with the bad one, so a single unusable entry is enough to
        // refuse the whole change.
        config.env = {{"MODE", "prod"}, c.variable};
        EXPECT_EQ(kl::test::error_of([&] { kl::update::recreate_with_backup(h.host, config, {}); }), c.refusal);
        EXPECT_EQ(h.docker.count("stop_container"), 0u);
        EXPECT_EQ(h.docker.count("rename_container"), 0u);
        EXPECT_EQ(h.docker.containers().at("app").status, "running");
        // No record was written either, so a later run finds nothing to put back.
        EXPECT_FALSE(std::filesystem::exists(kl::update::set_aside_path(h.home.path(), "app")));
    }
}

// Started is not yet holding: a new container that stops, or that its
// restart policy keeps bringing back, is judged as `upgrade` judges its
// replacement, and the previous container is put back.
TEST(UpdateRecreation, ANewContainerThatDoesNotHoldIsReplacedByTheOldOne) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    // Each pair holds the container the fake starts and the word the error must use. For the first
    // two that word is the status; the third is running, so its health is named instead.
    const std::pair<FakeDocker::Container, std::string> cases[] = {
        {{.image = "new", .status = "exited", .exit_code = 1}, "exited"},
        {{.image = "new", .status = "restarting", .restart_count = 3}, "restarting"},
        {{.image = "new", .status = "running", .health = "unhealthy"}, "unhealthy"},
    };
    for (const auto& [launched, status] : cases) {
        SCOPED_TRACE(status);
        PartsHost h;
        h.docker.with_container("app");
        h.docker.launching(launched);
        try {
            kl::update::recreate_with_backup(h.host, app_config(), kl::update::in_place("Creating..."));
            FAIL() << "a new container that does not hold was reported as success";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), "Failed to create container: the new container failed its health check (" + status +
                                       ")");
        }
        ASSERT_TRUE(h.docker.containers().count("app"));
        // The launched containers are described with image "new", so "busybox" marks the one
        // running here as the previous container.
        EXPECT_EQ(h.docker.containers().at("app").image, "busybox");
        EXPECT_EQ(h.docker.containers().at("app").status, "running");
        EXPECT_FALSE(h.docker.containers().count("app_backup"));
        EXPECT_FALSE(std::filesystem::exists(kl::update::set_aside_path(h.home.path(), "app")));
        EXPECT_THAT(h.out, HasSubstr("Container health check failed: " + status + "\n"));
        EXPECT_THAT(h.out, HasSubstr("Container restored from backup.\n"));
    }
}

// A named volume's size is the one Docker's disk-usage report gives for its
// whole name, asked once per listing; no report, or a volume it does not
// list, shows no size. A bind mount's size is its file's.
TEST(UpdateVolumeListing, NamedVolumesShowTheirSizeFromOneReport) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    TempDir files;
    // 2048 bytes divided by 1024 give the "2.0KB" expected in the listing.
    kl::test::write_text(files / "conf.txt", std::string(2048, 'x'));
    const std::vector<kl::update::TypedMount> mounts = {
        {"volume", "data", "/data", true},
        {"volume", "dat", "/dat", true},  // a prefix of a reported name
        {"bind", (files / "conf.txt").string(), "/conf", false},
        {"volume", "cache", "/cache", true},  // not measured
    };
    struct Case {
        const char* name;
        std::optional<std::map<std::string, std::string>> report;
        bool fails;
        std::string listing;
    };
    const std::string bind_line = "  3. " + (files / "conf.txt").string() + " → /conf (bind volume (2.0KB))\n";
    // "dat" lies between the reported names "da" and "data" and must take neither "1B" nor
    // "12.35kB". In the second case the report itself fails, and the listing still comes out
    // complete, with the bind mount's size in place because that one is read from the file.
    const std::vector<Case> cases{
        {"sizes by whole name", std::map<std::string, std::string>{{"data", "12.35kB"}, {"data-2", "5B"}, {"da", "1B"}},
         false,
         "  1. data → /data (named volume (12.35kB))\n  2. dat → /dat (named volume)\n" + bind_line +
             "  4. cache → /cache (named volume)\n"},
        {"no report", std::nullopt, true,
         "  1. data → /data (named volume)\n  2. dat → /dat (named volume)\n" + bind_line +
             "  4. cache → /cache (named volume)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartsHost h;
        h.docker.volume_size_report = c.report;
        if (c.fails) h.docker.fail("volume_sizes", FakeDocker::Fault::error);
        h.prompt.add("4");  // Cancel
        kl::update::UpdateState st;
        st.mounts = mounts;
        EXPECT_EQ(kl::update::volume_management_menu(h.host, st), 0);
        EXPECT_THAT(h.out, HasSubstr("Current volumes:\n" + c.listing));
        // Three named volumes, one call: the report is fetched for the listing, not for each
        // volume.
        EXPECT_EQ(h.docker.count("volume_sizes"), 1u);
    }

    // Only bind mounts: no report is asked for.
    PartsHost h;
    h.prompt.add("4");
    kl::update::UpdateState st;
    // The third mount is the bind mount, whose size needs nothing from Docker.
    st.mounts = {mounts[2]};
    EXPECT_EQ(kl::update::volume_management_menu(h.host, st), 0);
    EXPECT_EQ(h.docker.count("volume_sizes"), 0u);
}

TEST(UpdateRecovery, ScoreColours) {
    // Unset rather than left alone, since a NO_COLOR in the surrounding environment would strip
    // the escapes expected here.
    kl::test::ScopedEnv colour("NO_COLOR", std::nullopt);
    // Both sides of each boundary are tested: 49 is red and 50 yellow, 79 is yellow and 80 green.
    // The scores are kept as int so that a failure prints a number; a std::uint8_t would be
    // streamed as a character.
    const std::pair<int, std::string> cases[] = {{30, "\x1b[31m30\x1b[0m"},  {49, "\x1b[31m49\x1b[0m"},
                                                  {50, "\x1b[33m50\x1b[0m"},  {79, "\x1b[33m79\x1b[0m"},
                                                  {80, "\x1b[32m80\x1b[0m"},  {100, "\x1b[32m100\x1b[0m"}};
    for (const auto& [score, want] : cases)
        EXPECT_EQ(kl::update::score_colour(static_cast<std::uint8_t>(score)), want) << score;
}

}  // namespace
