/*
 * Checks how adoption records are read from JSON, written back and found on disk. The first tests
 * work on text in memory: a table of inputs goes through the reader, and the result is compared
 * with a struct or with a fragment of the error chain. The store tests write small record files
 * into a temporary directory of their own, then call the loader and the lister on it, so no test
 * depends on files left by another. Helpers turn thrown errors into plain values, which lets one
 * loop cover many refused inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "manifest_test_support.hpp"
#include "manifest/adoption_record.hpp"

namespace fs = std::filesystem;
using namespace kl::manifest;

namespace {

using kl::test::fixture;

// Every message of the reading error, one per line; empty when it reads.
std::string read_error(const std::string& text) {
    std::string all;
    // The lambda drops the parsed record because the messages alone matter here. Joining the whole
    // chain lets a caller search for a fragment without knowing at which level of the chain it
    // sits.
    for (const auto& m : kl::test::error_chain([&] { adoption_record_from_json(text); })) all += m + "\n";
    return all;
}

// The fields without the enclosing braces, so that a case can close the object at once or append
// further members first. The overrides member is left out on purpose: cases add it or test its
// absence.
const std::string kHead =
    R"("uid": "web", "container": "web", "class": "app", "species": "nginx", "version": "1.25", "network": "", )"
    R"("adopted_at": "2024-05-01T10:00:00+00:00")";

// The argument is pasted in as raw JSON, so it may be an object, an array or something
// deliberately wrong.
std::string with_overrides(const std::string& overrides) {
    return "{" + kHead + ", \"overrides\": " + overrides + "}";
}

}  // namespace

TEST(AdoptionRecord, FixturesRoundTripByteForByte) {
    // The comparison is on bytes, so a fixture must be laid out exactly as the writer does it,
    // including indentation, field order and the end of the file.
    for (const char* name : {"adoption_full.json", "adoption_empty_overrides.json"}) {
        std::string text = fixture(name);
        AdoptionRecord r = adoption_record_from_json(text);
        EXPECT_EQ(adoption_record_to_json(r), text) << name;
    }
    AdoptionRecord r = adoption_record_from_json(fixture("adoption_full.json"));
    EXPECT_EQ(r.class_, "database");
    // A key with no value stays distinct from a key with one: TZ must come back as nullopt, not as
    // an empty string.
    EXPECT_EQ(r.overrides.env, (std::vector<OverrideEnv>{{"TZ", std::nullopt}, {"PGDATA", "/var/lib/postgresql/data"}}));
    EXPECT_FALSE(r.overrides.image_tag);
}

TEST(AdoptionRecord, ReadingForms) {
    struct Case {
        std::string text;
        Overrides expected;
    };
    // Expected overrides are positional: the first slot is the mounts, the second the env entries,
    // the fourth the image repo. An env entry may be a bare string, a pair, a one-element array or
    // an object, and unknown members are ignored. A bare string is taken whole as the key, so
    // "TZ=UTC" is not split at the equals sign. Structs may also come as arrays: seven elements
    // make a record whose overrides take their default, and three elements fill the first three
    // override slots.
    const std::vector<Case> cases = {
        {"{" + kHead + "}", Overrides{}},
        {"{" + kHead + R"(, "extra": {"deep": [1]}})", Overrides{}},
        {with_overrides(R"({"env": ["TZ"]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": ["TZ=UTC"]})"), Overrides{{}, {{"TZ=UTC", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": [["TZ", null]]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": [["TZ", "UTC"]]})"), Overrides{{}, {{"TZ", "UTC"}}, {}, {}, {}}},
        {with_overrides(R"({"env": [["TZ"]]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": [{"key": "TZ", "other": 1}]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"image_tag": null, "image_repo": "r", "x": 2})"), Overrides{{}, {}, {}, "r", {}}},
        {with_overrides(R"([[["/t", "/s"]], [], ["n"]])"), Overrides{{{"/t", "/s"}}, {}, {"n"}, {}, {}}},
        {R"(["web", "web", "app", "nginx", "1.25", "", "2024-05-01T10:00:00+00:00"])", Overrides{}},
    };
    for (const auto& c : cases) {
        // Catching inside the loop turns a rejected input into a failure that names its text, and
        // the remaining cases still run.
        try {
            AdoptionRecord r = adoption_record_from_json(c.text);
            EXPECT_EQ(r.overrides, c.expected) << c.text;
            // Holds for the array form too, where the uid is known just by being the first
            // element.
            EXPECT_EQ(r.uid, "web") << c.text;
        } catch (const kl::Error& e) {
            ADD_FAILURE() << c.text << "\n rejected: " << e.message();
        }
    }
}

TEST(AdoptionRecord, ReaderErrors) {
    // An env entry that fits none of the accepted forms gives this one message, whatever the
    // actual mismatch was, even a duplicate key inside the object.
    const std::string untagged = "data did not match any variant of untagged enum OverrideEnvRepr";
    struct Case {
        std::string text;
        std::string expected;
    };
    // Counterparts of the accepted forms. Null is fine for the image tag but not for the volumes
    // list, and a mount given as an array needs both elements. A record array may stop at seven
    // elements, but six lack the adoption time and nine are too many. The last case has an empty
    // expected text, which find locates at position 0, so it asks for an error with no particular
    // wording.
    const std::vector<Case> cases = {
        {with_overrides(R"({"env": [42]})"), untagged},
        {with_overrides(R"({"env": [null]})"), untagged},
        {with_overrides(R"({"env": [true]})"), untagged},
        {with_overrides(R"({"env": [{"value": "x"}]})"), untagged},
        {with_overrides(R"({"env": [{"key": "a", "key": "b"}]})"), untagged},
        {with_overrides(R"({"env": [[]]})"), untagged},
        {with_overrides(R"({"env": [["a", "b", "c"]]})"), untagged},
        {with_overrides(R"({"env": [["a", 1]]})"), untagged},
        {with_overrides(R"({"volumes": null})"), "invalid type"},
        {with_overrides(R"({"volumes": [["/t"]]})"), "invalid length 1, expected struct OverrideMount with 2 elements"},
        {R"({"uid": "a", "uid": "b"})", "duplicate field `uid`"},
        {R"({"uid": "a", "container": "c", "class": "k", "version": "", "network": "", "adopted_at": ""})",
         "missing field `species`"},
        {R"(["web", "web", "app", "nginx", "1.25", ""])",
         "invalid length 6, expected struct AdoptionRecord with 8 elements"},
        {R"(["web", "web", "app", "nginx", "1.25", "", "t", {}, "surplus"])", ""},
    };
    for (const auto& c : cases) {
        std::string err = read_error(c.text);
        EXPECT_FALSE(err.empty()) << "accepted: " << c.text;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << "\n got: " << err;
    }
}

TEST(AdoptionRecord, BareEnvStringIsWrittenBackAsAnObjectWithNullValue) {
    AdoptionRecord r = adoption_record_from_json(with_overrides(R"({"env": ["TZ"]})"));
    std::string text = adoption_record_to_json(r);
    // The short form is not kept: reading "TZ" and writing it gives an object with an explicit
    // null. The fragment includes line breaks and indentation, so a change of the writer's layout
    // breaks this test as well as the fixtures.
    EXPECT_NE(text.find("\"env\": [\n      {\n        \"key\": \"TZ\",\n        \"value\": null\n      }\n    ],"),
              std::string::npos)
        << text;
}

namespace {

// Version, network and overrides keep their defaults. Tests pass a container name when they need
// to tell which file a record came from.
std::string record_json(const std::string& uid, const std::string& container = "c") {
    AdoptionRecord r;
    r.uid = uid;
    r.container = container;
    r.class_ = "database";
    r.species = "mysql";
    r.adopted_at = "2024-05-01T10:00:00+00:00";
    return adoption_record_to_json(r);
}

// The message and I/O kind of the kl::Error `fn` throws.
std::pair<std::string, std::optional<kl::IoErrorKind>> failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        // An error without this payload gives nullopt as the kind, so a test can tell it from one
        // with the wrong kind. Exceptions of other types pass through and fail the test.
        const auto* kind = e.payload<kl::IoErrorKind>();
        return {e.message(), kind ? std::optional(*kind) : std::nullopt};
    }
    return {"<no error>", std::nullopt};
}

}  // namespace

TEST(AdoptionStore, UidsThatCannotNameARecordFileAreRefusedByTheFirstFailingCheck) {
    // Several entries break more than one rule, which pins the order of the checks: "." also
    // starts with a dot, and "a/b" also holds a character outside the allowed set. The backslash
    // is shown once in the message, not escaped. The last entry is a letter beyond ASCII, written
    // as its two UTF-8 bytes.
    const std::pair<std::string, std::string> refused[] = {
        {"", "uid não pode ser vazio"},
        {".", R"(uid inválido: ".")"},
        {"..", R"(uid inválido: "..")"},
        {".env", R"(uid não pode começar com '.': ".env")"},
        {"a/b", R"(uid não pode conter separador de caminho: "a/b")"},
        {"a\\b", R"(uid não pode conter separador de caminho: "a\b")"},
        {"a b", R"(uid contém caractere inválido: "a b")"},
        {"n\xc3\xa9", "uid contém caractere inválido: \"n\xc3\xa9\""},
    };
    kl::test::TempDir root;
    for (const auto& [uid, message] : refused) {
        // The directory is empty, so a load that looked for the file before checking the uid would
        // return nothing and show up here as "<no error>".
        for (const auto& op : {std::function<void()>([&] { validate_uid(uid); }),
                               std::function<void()>([&] { AdoptionRecord::load(root.path(), uid); })}) {
            const auto [got, kind] = failure_of(op);
            EXPECT_EQ(got, message);
            EXPECT_EQ(kind, kl::IoErrorKind::invalid_input) << message;
        }
    }
    for (const char* uid : {"mysql", "db-01", "A_1"}) EXPECT_NO_THROW(validate_uid(uid)) << uid;
    EXPECT_EQ(adoption_record_path("/a", "db-01"), fs::path("/a/db-01.json"));
}

TEST(AdoptionStore, ListingReadsEveryRecordFileSortedByTheUidInsideIt) {
    kl::test::TempDir dir;
    const fs::path root = dir.path() / "adopted";
    // The directory has not been created yet: a missing root means no records, not a failure.
    EXPECT_TRUE(AdoptionRecord::list_all(root).empty());

    // File names do not decide the order, nor need to match the uid.
    kl::test::write_text(root / "a.json", record_json("zeta", "z-box"));
    kl::test::write_text(root / "z.json", record_json("alpha", "a-box"));
    kl::test::write_text(root / "mid.json", record_json("mid"));
    // Not records: a foreign file, an upper-case extension, a hidden file
    // without extension, a directory, a half-written record and bytes that
    // are not text.
    kl::test::write_text(root / "notes.txt", record_json("notes"));
    kl::test::write_text(root / "x.JSON", record_json("upper"));
    kl::test::write_text(root / ".json", record_json("hidden"));
    fs::create_directories(root / "dir.json");
    kl::test::write_text(root / "broken.json", "{");
    kl::test::write_text(root / "binary.json", "\xff\xfe");

    std::vector<std::string> uids;
    for (const auto& r : AdoptionRecord::list_all(root)) uids.push_back(r.uid);
    // Order by file name would give zeta, mid, alpha. The foreign files hold valid records with
    // uids of their own, so one picked up by mistake would appear in this list by name.
    EXPECT_EQ(uids, (std::vector<std::string>{"alpha", "mid", "zeta"}));
    EXPECT_EQ(AdoptionRecord::list_all(root).front().container, "a-box");

    // A root that exists but cannot be listed is an error, not "no records".
    kl::test::write_text(dir.path() / "file-root", "");
    // The system's words, unchanged: callers add their own context.
    EXPECT_EQ(kl::test::error_chain([&] { AdoptionRecord::list_all(dir.path() / "file-root"); }),
              (std::vector<std::string>{"Not a directory"}));
}

TEST(AdoptionStore, LoadingGivesTheRecordNoneOrAnInvalidDataError) {
    kl::test::TempDir root;
    EXPECT_EQ(AdoptionRecord::load(root.path(), "db"), std::nullopt);
    // A missing directory counts the same as a missing file: no record, no error.
    EXPECT_EQ(AdoptionRecord::load(root.path() / "missing-root", "db"), std::nullopt);

    kl::test::write_text(root.path() / "db.json", record_json("db", "mysql-prod"));
    auto loaded = AdoptionRecord::load(root.path(), "db");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->container, "mysql-prod");

    // Cut off, wrong shape, text after the object, and a byte that is not valid UTF-8. Unlike the
    // listing, which skips such files, a load by uid must report them.
    for (const std::string bad : {"{", "[1]", "{\"uid\": \"db\"} trailing", "\xff"}) {
        kl::test::write_text(root.path() / "db.json", bad);
        const auto [message, kind] = failure_of([&] { AdoptionRecord::load(root.path(), "db"); });
        EXPECT_EQ(kind, kl::IoErrorKind::invalid_data) << bad;
        // The reader's words alone: callers name the record themselves.
        EXPECT_EQ(message.find((root.path() / "db.json").string()), std::string::npos) << message;
        EXPECT_FALSE(message.empty());
    }
}

// A record is read up to the bound of every JSON text the program reads: a
// large record (many overrides), as the program writes it, is listed and
// loaded; a file past the bound is refused unread by `load`, in the reader's
// words (callers name the record), and passed over by the listing like any
// file that holds no record.
TEST(AdoptionStore, AFilePastTheBoundIsNoRecord) {
    kl::test::TempDir root;
    AdoptionRecord large;
    large.uid = "big";
    large.container = "big-box";
    large.class_ = "database";
    large.species = "mysql";
    large.adopted_at = "2024-05-01T10:00:00+00:00";
    // The values alone take 50000 x 40 = 2,000,000 bytes, just short of 2 MiB (2,097,152). Keys,
    // quotes and indentation carry the file well past that, yet far below the bound.
    for (int i = 0; i < 50000; ++i)
        large.overrides.env.push_back({"KEY_" + std::to_string(i), std::string(40, 'v')});
    kl::test::write_text(root.path() / "big.json", adoption_record_to_json(large));
    ASSERT_GT(fs::file_size(root.path() / "big.json"), std::uintmax_t{2} << 20);
    kl::test::write_text(root.path() / "db.json", record_json("db"));

    ASSERT_EQ(AdoptionRecord::list_all(root.path()).size(), 2u);
    EXPECT_EQ(AdoptionRecord::load(root.path(), "big"), large);

    // Growing the file to one byte over the bound pads it with zero bytes after the valid record.
    // The exact message matters below, since the padding could also be refused as bad JSON if the
    // file were read.
    fs::resize_file(root.path() / "db.json", kl::max_json_text_bytes + 1);
    EXPECT_EQ(failure_of([&] { AdoptionRecord::load(root.path(), "db"); }).first,
              "larger than the 64 MiB allowed for this file");
    const auto listed = AdoptionRecord::list_all(root.path());
    // Stops the test here if the count is wrong, because indexing an empty list would be undefined
    // behaviour.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].uid, "big");
}
