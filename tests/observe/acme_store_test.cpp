// Traefik's ACME store as the deploy guards it: health, certificate count,
// snapshots with their sidecars, pruning, restore and the after-deploy
// verdict, all on temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "corrections/auto_correction.hpp"
#include "observe/acme_store.hpp"
#include "support/support.hpp"

namespace kl::observe {
namespace {

namespace fs = std::filesystem;
using corrections::AutoCorrection;
using corrections::AutoCorrectionOutcome;
using kl::test::file_mode;
using kl::test::TempDir;
using kl::test::write_text;

// The second entry is an empty object and still counts, so this store holds 2 certificates: the
// count is the length of the array, whatever its elements contain.
const std::string kTwoCerts = R"({"le":{"Account":{},"Certificates":[{"domain":{"main":"a.example"}},{}]}})";
// Healthy and empty at once. The tests use it to keep the two questions apart: whether the store
// is usable, and how many certificates it has.
const std::string kNoCerts = R"({"le":{"Account":{},"Certificates":[]}})";

// A fixed instant in whole seconds since the epoch. Snapshot names end in that number, so the
// tests can spell out the expected file names.
std::chrono::system_clock::time_point at(std::int64_t secs) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// The count has no error path: text that is not JSON, or JSON of another shape, gives 0. A caller
// cannot tell an unreadable store from an empty one by this number alone.
TEST(CountAcmeCertificates, SumsEveryResolversCertificates) {
    struct Case {
        const char* text;
        std::uint64_t want;
    };
    // The first case adds 2 from one resolver and 1 from the other. A null list adds 0 without
    // spoiling its neighbour, whose single element counts although it is a number. A resolver that
    // is an array is passed over, and text after the closing brace makes the whole count 0, not 1.
    const Case cases[] = {
        {R"({"le":{"Account":{},"Certificates":[{},{}]},"zerossl":{"Certificates":[{}]}})", 3},
        {R"({"le":{"Account":{"Email":"a@b"}}})", 0},
        {R"({"le":{"Certificates":[]}})", 0},
        {R"({"le":{"Certificates":null},"b":{"Certificates":[1]}})", 1},
        {R"({"le":{"certificates":[{}]}})", 0},  // the key is case-sensitive
        {R"({"le":[{"Certificates":[{}]}],"x":5})", 0},
        {"{}", 0},
        {"[]", 0},
        {"", 0},
        {"not json", 0},
        {R"({"le":{"Certificates":[{}]}} trailing)", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count_acme_certificates(c.text), c.want) << c.text;
}

// Health asks for less than the count does: the whole text must parse as an object with at least
// one member. A store without certificates passes, so health by itself does not show that
// certificates were lost.
TEST(IsAcmeStoreHealthy, AJsonObjectWithAMember) {
    struct Case {
        std::string bytes;
        bool want;
    };
    // Whitespace around the object is accepted, while whitespace alone is as unhealthy as no bytes
    // at all. The truncated case lacks only its last brace, the kind of damage an interrupted
    // write leaves.
    const Case cases[] = {
        {kNoCerts, true},
        {R"({"le":null})", true},  // what the members hold is not examined
        {" \n{\"le\":{}}\r\n", true},
        {"", false},
        {" \t\n\f\r", false},
        {"{}", false},
        {"{ }\n", false},
        {R"([{"le":{}}])", false},
        {"\"le\"", false},
        {"42", false},
        {R"({"le":{"Certificates":[]})", false},  // truncated
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_acme_store_healthy(c.bytes), c.want) << c.bytes;
}

TEST(SnapshotAcmeStore, CopiesAHealthyStoreWithItsDigest) {
    TempDir t;
    write_text(t / "le/acme.json", kTwoCerts);
    const fs::path dir = t / "instance/acme-snapshots";  // created with its parents
    const auto snapshot = snapshot_acme_store(t / "le/acme.json", dir, at(1'760'000'000));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->path, dir / "acme.json.1760000000");
    // The digest covers the exact bytes of the store. The restore later compares the snapshot file
    // with this value, so the copy has to be byte for byte, with no reformatting of the JSON.
    EXPECT_EQ(snapshot->sha256, kl::sha256_hex(kTwoCerts));
    EXPECT_EQ(snapshot->cert_count, 2u);
    EXPECT_EQ(kl::read_file(snapshot->path), kTwoCerts);
    EXPECT_EQ(file_mode(snapshot->path), 0600u);  // the store holds private keys
    EXPECT_EQ(kl::read_file(dir / "acme.json.1760000000.sha256"), snapshot->sha256);  // no line feed

    // A store with a resolver and no certificate yet is healthy and copied.
    write_text(t / "le/acme.json", kNoCerts);
    // The instant is the same as before, so both calls produce acme.json.1760000000. Names have a
    // resolution of one second and no counter to tell two copies apart.
    const auto empty = snapshot_acme_store(t / "le/acme.json", dir, at(1'760'000'000));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->cert_count, 0u);
    EXPECT_EQ(kl::read_file(empty->path), kNoCerts);  // the same second replaces the earlier copy

    // Before the epoch the name carries 0.
    EXPECT_EQ(snapshot_acme_store(t / "le/acme.json", dir, at(-5))->path, dir / "acme.json.0");
}

// Two kinds of failure are kept apart. A store that is absent or unhealthy gives an empty
// optional, a normal result; a store that cannot be read, or a directory that cannot be created,
// throws with the path in the message.
TEST(SnapshotAcmeStore, NothingForAMissingOrBrokenStoreAndErrorsWithTheirContext) {
    TempDir t;
    const fs::path dir = t / "snapshots";
    EXPECT_FALSE(snapshot_acme_store(t / "absent.json", dir, at(100)));
    for (const std::string broken : {"", "  \n", "{}", "[1]", "{\"le\":"}) {
        write_text(t / "acme.json", broken);
        EXPECT_FALSE(snapshot_acme_store(t / "acme.json", dir, at(100))) << broken;
    }
    // This holds only if the store is read and judged before the snapshot directory is made.
    // Creating the directory first would leave an empty one behind after each refused store.
    EXPECT_FALSE(fs::exists(dir));  // nothing copied, nothing created

    fs::create_directories(t / "a-directory");
    // The chain lists the outermost context first and the system's own message last. A directory
    // exists but cannot be read as a file, so it must not pass for a missing store.
    EXPECT_EQ(kl::test::error_chain([&] { snapshot_acme_store(t / "a-directory", dir, at(100)); }),
              (std::vector<std::string>{"lendo " + (t / "a-directory").string(), "Is a directory"}));

    write_text(t / "acme.json", kTwoCerts);
    write_text(t / "blocker", "a file where the directory should be");
    // The parent of the wanted directory is a regular file, so creation fails. Only the outer
    // context is compared here, without the system error beneath it.
    EXPECT_EQ(kl::test::error_message([&] { snapshot_acme_store(t / "acme.json", t / "blocker/snapshots", at(100)); }),
              "criando " + (t / "blocker/snapshots").string());
}

// A store past the bound is read by nobody: each reader fails naming the
// file and the bound, and a live store that large is never overwritten.
TEST(AcmeStoreReaders, AStorePastTheBoundIsAnErrorNamingTheFileAndTheBound) {
    TempDir t;
    const std::string too_large = "larger than the 64 MiB allowed for this file";
    // The file begins as a healthy store and is then stretched to one byte more than the bound,
    // the smallest size that must be refused.
    auto oversize = [](const fs::path& path) {
        write_text(path, kTwoCerts);
        fs::resize_file(path, acme_store_max_bytes + 1);  // sparse: no time or disk spent
    };
    oversize(t / "acme.json");
    EXPECT_EQ(kl::test::error_chain([&] { snapshot_acme_store(t / "acme.json", t / "snapshots", at(100)); }),
              (std::vector<std::string>{"lendo " + (t / "acme.json").string(), too_large}));
    EXPECT_FALSE(fs::exists(t / "snapshots"));

    write_text(t / "healthy.json", kTwoCerts);
    // Taken while the file is still small, so that the two restores below have a valid snapshot to
    // start from: first the live store is too large, then the snapshot.
    const auto snapshot = snapshot_acme_store(t / "healthy.json", t / "snapshots", at(100));
    ASSERT_TRUE(snapshot);
    // An oversized live store is an error and not a broken store. Were it treated as broken, the
    // restore would replace it with the snapshot.
    EXPECT_EQ(kl::test::error_chain([&] { restore_acme_store_if_broken(t / "acme.json", *snapshot); }),
              (std::vector<std::string>{"lendo " + (t / "acme.json").string(), too_large}));
    EXPECT_EQ(fs::file_size(t / "acme.json"), acme_store_max_bytes + 1);

    // The live store has to be broken here, otherwise the restore would have no need of the
    // snapshot and its size would not matter.
    write_text(t / "broken.json", "");
    oversize(snapshot->path);
    // The context says "lendo snapshot" where the live store's says "lendo", so the message tells
    // which of the two files could not be read.
    EXPECT_EQ(kl::test::error_chain([&] { restore_acme_store_if_broken(t / "broken.json", *snapshot); }),
              (std::vector<std::string>{"lendo snapshot " + snapshot->path.string(), too_large}));
    EXPECT_EQ(kl::read_file(t / "broken.json"), "");
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Subdirectories are listed too, which the pruning test relies on.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PruneAcmeSnapshots, KeepsTheLastThreeWithTheirSidecars) {
    TempDir t;
    write_text(t / "acme.json", kTwoCerts);
    const fs::path dir = t / "snapshots";
    // Nothing here calls the pruning directly: taking a snapshot also prunes. After six snapshots,
    // those ending in 1 to 3 are gone, each together with its sidecar.
    for (std::int64_t s = 1'700'000'001; s <= 1'700'000'006; ++s)
        ASSERT_TRUE(snapshot_acme_store(t / "acme.json", dir, at(s)));
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{
                                 "acme.json.1700000004", "acme.json.1700000004.sha256",
                                 "acme.json.1700000005", "acme.json.1700000005.sha256",
                                 "acme.json.1700000006", "acme.json.1700000006.sha256"}));
}

TEST(PruneAcmeSnapshots, EveryAcmeJsonNameCountsAndOrphanSidecarsStay) {
    TempDir t;
    const fs::path dir = t.path();
    for (const char* name : {"acme.json.100", "acme.json.100.sha256", "acme.json.200", "acme.json.200.sha256",
                             "acme.json.300", "acme.json.bak", "acme.json.050.sha256", "acme.json", "other.json.1"})
        write_text(dir / name, "x");
    fs::create_directories(dir / "acme.json.000");  // a directory is never removed
    // The candidates among the files are 100, 200, 300 and bak. In name order bak comes last and
    // takes one of the three places, so 100 goes along with its sidecar. Sidecars take no place of
    // their own: 050.sha256 has no snapshot beside it and is left alone.
    prune_acme_snapshots(dir);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"acme.json", "acme.json.000", "acme.json.050.sha256",
                                                       "acme.json.200", "acme.json.200.sha256", "acme.json.300",
                                                       "acme.json.bak", "other.json.1"}));
    prune_acme_snapshots(t / "no-such-directory");  // reports nothing
}

TEST(RestoreAcmeStoreIfBroken, RewritesOnlyABrokenStoreFromATrustedSnapshot) {
    TempDir t;
    write_text(t / "live/acme.json", kTwoCerts);
    const auto snapshot = snapshot_acme_store(t / "live/acme.json", t / "snapshots", at(1'700'000'000));
    ASSERT_TRUE(snapshot);
    struct Case {
        const char* name;
        std::optional<std::string> live;  // nothing: no file
        AcmeRestoreOutcome::Kind want;
    };
    // The healthy case has no certificate while the snapshot has 2, and it is still not restored.
    // Health decides, not the count, so a store that has merely lost certificates is left as it
    // is.
    const Case cases[] = {
        {"healthy store", kNoCerts, AcmeRestoreOutcome::Kind::not_needed},
        {"missing store", std::nullopt, AcmeRestoreOutcome::Kind::restored},
        {"empty store", "", AcmeRestoreOutcome::Kind::restored},
        {"truncated store", R"({"le":{"Certif)", AcmeRestoreOutcome::Kind::restored},
        {"empty object", "{}", AcmeRestoreOutcome::Kind::restored},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, often a restored store. Without it the missing case
        // would find a file. Removing a file that is not there is no error.
        fs::remove(t / "live/acme.json");
        if (c.live) write_text(t / "live/acme.json", *c.live);
        const auto outcome = restore_acme_store_if_broken(t / "live/acme.json", *snapshot);
        EXPECT_EQ(outcome.kind, c.want) << c.name;
        if (c.want == AcmeRestoreOutcome::Kind::restored) {
            // The 2 describes the snapshot that was written back, not the broken store it
            // replaced.
            EXPECT_EQ(outcome.cert_count, 2u) << c.name;
            EXPECT_EQ(kl::read_file(t / "live/acme.json"), kTwoCerts) << c.name;
        } else {
            // The dereference relies on the table: the one case that is not restored has live
            // content.
            EXPECT_EQ(kl::read_file(t / "live/acme.json"), *c.live) << c.name;
        }
    }
    // The live store's directory is created when it went away.
    fs::remove_all(t / "live");
    EXPECT_EQ(restore_acme_store_if_broken(t / "live/acme.json", *snapshot).kind, AcmeRestoreOutcome::Kind::restored);
    EXPECT_EQ(kl::read_file(t / "live/acme.json"), kTwoCerts);
}

TEST(RestoreAcmeStoreIfBroken, UntrustedSnapshotsAndUnreadableOnesWriteNothing) {
    TempDir t;
    write_text(t / "acme.json", kTwoCerts);
    const auto snapshot = snapshot_acme_store(t / "acme.json", t / "snapshots", at(1'700'000'000));
    ASSERT_TRUE(snapshot);
    // Empties the live store so that each restore below gets as far as examining the snapshot. It
    // must still be empty at the end.
    write_text(t / "acme.json", "");

    // Altered on disk, the sidecar altered to match: the digest taken with the
    // snapshot is the reference.
    const std::string forged = R"({"le":{"Certificates":[{"forged":true}]}})";
    // The forged text is itself a healthy store with one certificate, so only the digest held in
    // memory can give it away. Checking against the sidecar would accept it.
    write_text(snapshot->path, forged);
    write_text(snapshot->path.string() + ".sha256", kl::sha256_hex(forged));
    auto outcome = restore_acme_store_if_broken(t / "acme.json", *snapshot);
    EXPECT_EQ(outcome.kind, AcmeRestoreOutcome::Kind::untrusted);
    EXPECT_EQ(outcome.reason, "sha256 do snapshot não confere");

    // A snapshot whose digest matches but which is no store.
    write_text(t / "broken-copy", "{}");
    // Built by hand so that the digest agrees and the next check is reached: the bytes must also
    // be a healthy store, or the restore would swap one broken store for another.
    const AcmeSnapshot broken{t / "broken-copy", kl::sha256_hex("{}"), 0};
    outcome = restore_acme_store_if_broken(t / "acme.json", broken);
    EXPECT_EQ(outcome.kind, AcmeRestoreOutcome::Kind::untrusted);
    EXPECT_EQ(outcome.reason, "snapshot não é uma store válida");

    // A snapshot file that is gone throws, unlike a missing live store, which counts as broken,
    // and unlike a snapshot that was read and refused, which is reported as an outcome.
    const AcmeSnapshot gone{t / "snapshots/acme.json.1", snapshot->sha256, 2};
    // The context over the I/O error itself, as for every other read here.
    EXPECT_EQ(kl::test::error_chain([&] { restore_acme_store_if_broken(t / "acme.json", gone); }),
              (std::vector<std::string>{"lendo snapshot " + (t / "snapshots/acme.json.1").string(),
                                        std::generic_category().message(ENOENT)}));
    EXPECT_EQ(kl::read_file(t / "acme.json"), "");
}

TEST(AcmeRestoreCorrection, EachOutcomeAsTheOperatorSeesIt) {
    const fs::path live = "/srv/le/acme.json";
    // Neither path is created. The expected corrections are made up of these values and the
    // outcome passed in.
    const AcmeSnapshot snapshot{"/home/i/acme-snapshots/acme.json.7", std::string(64, 'a'), 2};
    // A default outcome gives an empty optional, so there is no correction to record.
    EXPECT_FALSE(acme_restore_correction(live, snapshot, {}));
    // The number after the outcome is 1 here because a store was repaired; the failed corrections
    // below carry 0.
    EXPECT_EQ(acme_restore_correction(live, snapshot, {AcmeRestoreOutcome::Kind::restored, 2, {}}),
              (AutoCorrection{"acme_store_restore", "/srv/le/acme.json", AutoCorrectionOutcome::fixed, 1,
                              "store viva ausente/vazia/corrompida; restaurada do snapshot "
                              "/home/i/acme-snapshots/acme.json.7 (2 cert(s), sha256 conferido)"}));
    EXPECT_EQ(acme_restore_correction(live, snapshot,
                                      {AcmeRestoreOutcome::Kind::untrusted, 0, "sha256 do snapshot não confere"}),
              (AutoCorrection{"acme_store_restore", "/srv/le/acme.json", AutoCorrectionOutcome::handler_failed, 0,
                              "store viva doente e snapshot NÃO confiável (sha256 do snapshot não confere) — nada "
                              "restaurado, reissuance nunca automática"}));
    const Error error = Error("Permission denied").context("lendo snapshot /x");
    // The detail joins the whole error chain, outermost context first, with a colon between the
    // parts. The snapshot warning further down shows only the outer context.
    EXPECT_EQ(acme_restore_failure_correction(live, error),
              (AutoCorrection{"acme_store_restore", "/srv/le/acme.json", AutoCorrectionOutcome::handler_failed, 0,
                              "checagem da store falhou: lendo snapshot /x: Permission denied"}));
    // Must stay in force until the end of the test: the exact comparison needs text without colour
    // codes, and the later search for the escape character would find those codes too.
    kl::test::ScopedEnv no_colour("NO_COLOR", "1");
    EXPECT_EQ(acme_snapshot_warning(error),
              "warn: snapshot do acme.json falhou (lendo snapshot /x) — seguindo sem âncora de restauro\n");
    // The store's path comes from the proxy container's own arguments: its
    // control characters reach the terminal escaped.
    const std::string warned = acme_snapshot_warning(Error("Is a directory").context("lendo /le/\x1b[2J\x07" "acme.json"));
    // The readable start of the path survives the escaping. In the literal above, the bell
    // character stands in a piece of its own because a hex escape takes in all the hex digits
    // after it, and the "ac" of the file name would be read as part of it.
    EXPECT_TRUE(warned.starts_with("warn: snapshot do acme.json falhou (lendo /le/")) << warned;
    EXPECT_EQ(warned.find('\x1b'), std::string::npos) << warned;
    EXPECT_EQ(warned.find('\x07'), std::string::npos) << warned;
}

TEST(CheckAcmeStoreAfterDeploy, HealthyWithEveryCertificateOrTheManualProcedure) {
    TempDir t;
    const fs::path live = t / "acme.json";
    // No file is created at this path. The check compares the live store with the count of 2 and
    // quotes the path for the operator, without needing the snapshot's content.
    const AcmeSnapshot snapshot{t / "acme.json.9", std::string(64, '0'), 2};
    struct Case {
        const char* name;
        std::optional<std::string> live;
        AutoCorrectionOutcome want;
        std::string detail;
    };
    // The shared end of each loss message, starting right after the snapshot's count: "(1 agora,
    // 2" is followed by " no snapshot", the path and the manual steps.
    const std::string lost = " no snapshot " + snapshot.path.string() +
                             ") — NÃO restauro com o Traefik rodando (ele reescreve a store) e reissuance nunca é "
                             "automática (rate limit LE). Pare o Traefik, copie o snapshot por cima e suba de novo.";
    // The verdict compares counts: 2 and 3 are not below the snapshot's 2 and are recorded as
    // skipped, while 1 and 0 are recorded as failed. The 3 is a sum over two resolvers, so
    // certificates may move between resolvers without looking lost.
    const Case cases[] = {
        {"as many", kTwoCerts, AutoCorrectionOutcome::skipped, "store saudável após o deploy (2 cert(s), snapshot tinha 2)"},
        {"more", R"({"le":{"Certificates":[{},{}]},"zs":{"Certificates":[{}]}})", AutoCorrectionOutcome::skipped,
         "store saudável após o deploy (3 cert(s), snapshot tinha 2)"},
        {"fewer", R"({"le":{"Certificates":[{}]}})", AutoCorrectionOutcome::handler_failed,
         "store perdeu certs após o deploy (1 agora, 2" + lost},
        {"emptied", "", AutoCorrectionOutcome::handler_failed, "store perdeu certs após o deploy (0 agora, 2" + lost},
        {"missing", std::nullopt, AutoCorrectionOutcome::handler_failed,
         "store perdeu certs após o deploy (0 agora, 2" + lost},
    };
    for (const auto& c : cases) {
        fs::remove(live);
        if (c.live) write_text(live, *c.live);
        // Corrections collect in a list shared by the whole process. Draining it first drops
        // leftovers, so the drain after the check returns that check's records alone.
        corrections::drain_auto_corrections();
        check_acme_store_after_deploy(live, snapshot);
        // Comparing the whole list also proves that one check records exactly one correction, even
        // when all is well.
        EXPECT_EQ(corrections::drain_auto_corrections(),
                  (std::vector<AutoCorrection>{{"acme_store_restore", live.string(), c.want, 0, c.detail}}))
            << c.name;
        if (c.live) {
            EXPECT_EQ(kl::read_file(live), *c.live) << c.name;  // never written
        }
        else EXPECT_FALSE(fs::exists(live)) << c.name;
    }
    // A snapshot with no certificate and a healthy store without any: nothing lost.
    write_text(live, kNoCerts);
    check_acme_store_after_deploy(live, AcmeSnapshot{snapshot.path, snapshot.sha256, 0});
    // If nothing was recorded, at(0) throws and the test fails, where an unchecked index would be
    // undefined behaviour.
    EXPECT_EQ(corrections::drain_auto_corrections().at(0).outcome, AutoCorrectionOutcome::skipped);
}

// The after-deploy check only reports: a live store past the reading bound is
// unreadable, so it counts as empty like any other unreadable store, and the
// check neither fails (which would fail a deploy whose gates passed) nor
// writes the store.
TEST(CheckAcmeStoreAfterDeploy, AStorePastTheBoundCountsAsEmptyAndFailsNothing) {
    TempDir t;
    const fs::path live = t / "acme.json";
    const AcmeSnapshot snapshot{t / "acme.json.9", std::string(64, '0'), 2};
    write_text(live, kTwoCerts);
    fs::resize_file(live, acme_store_max_bytes + 1);  // sparse: no time or disk spent
    corrections::drain_auto_corrections();
    // The snapshot and the restore both throw for a store of this size. Here the same reading
    // failure has to be absorbed and turned into a count of 0.
    EXPECT_NO_THROW(check_acme_store_after_deploy(live, snapshot));
    // The text is the same as for an emptied store: the operator gets the manual procedure, not
    // the reading error.
    EXPECT_EQ(corrections::drain_auto_corrections(),
              (std::vector<AutoCorrection>{
                  {"acme_store_restore", live.string(), AutoCorrectionOutcome::handler_failed, 0,
                   "store perdeu certs após o deploy (0 agora, 2 no snapshot " + snapshot.path.string() +
                       ") — NÃO restauro com o Traefik rodando (ele reescreve a store) e reissuance nunca é "
                       "automática (rate limit LE). Pare o Traefik, copie o snapshot por cima e suba de novo."}}));
    EXPECT_EQ(fs::file_size(live), acme_store_max_bytes + 1);
}

}  // namespace
}  // namespace kl::observe
