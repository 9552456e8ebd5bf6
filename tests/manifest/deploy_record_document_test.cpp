/*
 * Pins down how a deploy record is read from JSON text and written back. Most tests build a small
 * document from a fixed head of required fields plus one extra fragment, pass it to the reader,
 * then look at the parsed record, the rewritten text or the joined error messages. The tables set
 * the reader's strict cases against its lenient ones: what is refused, what is defaulted, and what
 * is dropped or reordered on writing. Fixture files hold the exact bytes expected, so a change in
 * key order or indentation shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest_test_support.hpp"
#include "manifest/deploy_record.hpp"

namespace fs = std::filesystem;
using namespace kl::manifest;

namespace {

using kl::test::fixture;

// Every message of the reading error, one per line; empty when it reads.
std::string record_read_error(const std::string& text) {
    // Joining the whole chain lets a case match a cause however deep it sits beneath the outer
    // context message.
    std::string all;
    for (const auto& m : kl::test::error_chain([&] { deploy_record_from_json(text); })) all += m + "\n";
    return all;
}

// The smallest set of fields the tests rely on for a valid document. It has no braces, so that
// doc() can append further fields before closing the object.
const std::string kRecordHead = R"("instance_uid": "app-001", "species": "postgres", "idem_key": "", "state": "PLANNING")";

// The comma is added only when there is an extra fragment: doc("") gives just the head in braces,
// while doc(R"("deps": null)") gives the head, a comma and that field.
std::string doc(const std::string& extra) { return "{" + kRecordHead + (extra.empty() ? "" : ", " + extra) + "}"; }

}  // namespace

TEST(DeployRecordDocument, FullRecordRoundTripsByteForByte) {
    std::string text = fixture("deploy_full.json");
    DeployRecord r = deploy_record_from_json(text);
    EXPECT_EQ(r.state, DeployState::COMMITTED);
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(r.template_ref);
    EXPECT_EQ(r.template_ref->freshness, "verified");
    ASSERT_EQ(r.deps.size(), 2u);
    EXPECT_TRUE(r.deps[0].db_mutated);
    EXPECT_EQ(r.deps[0].returns.at("DB_HOST"), "mysql-main");
    EXPECT_FALSE(r.deps[1].user.has_value());
    // 4294967295 is the largest value a 32-bit unsigned field can hold, so the round trip covers
    // the upper bound; the rejection table tries 4294967296, one above it.
    EXPECT_EQ(r.budgets, (Budgets{5, 0, 2, 4294967295u}));
    EXPECT_EQ(r.components.at("db"), ComponentDeployRecord{});
    // The field is a std::set, so it is written sorted and without repeats. The fixture has to
    // list the names in that order to come back byte for byte.
    EXPECT_EQ(r.placeholder_secrets, (std::set<std::string>{"A", "Z"}));
    // The text mixes a tab, quotes, a two-byte UTF-8 letter and the control character 0x1f, so the
    // comparison with the fixture also fixes how the writer escapes or keeps such characters.
    EXPECT_EQ(r.inputs.at("SITE_TITLE"), "Tab\there \"quoted\" caf\xc3\xa9 \x1f");
    ASSERT_TRUE(r.last_good);
    // A last_good object may be present while its version is absent; the two are separate
    // optionals.
    EXPECT_FALSE(r.last_good->version);
    EXPECT_EQ(deploy_record_to_json(r), text);
}

TEST(DeployRecordDocument, MinimalDocumentGainsTheAlwaysWrittenKeys) {
    DeployRecord r = deploy_record_from_json(doc(""));
    // A fresh record starts as PENDING, so the expected one is moved to PLANNING to match the
    // head. Equality then shows that absent fields take the same defaults as create() gives them.
    EXPECT_EQ(r, [] {
        auto n = DeployRecord::create("app-001", "postgres");
        n.state = DeployState::PLANNING;
        return n;
    }());
    EXPECT_EQ(deploy_record_to_json(r), fixture("deploy_new_planning.json"));
}

TEST(DeployRecordDocument, ReaderRejectsBadDocumentsWithTheReadersMessage) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Each fragment breaks one rule. A budgets object must be complete once it is given, and its
    // numbers must be whole and lie between 0 and 4294967295, so -1 and 4294967296 are invalid
    // values while 1.5 is an invalid type. A null list or budgets is refused, and a repeated key
    // of a fixed structure such as owner is an error. The last two cases, empty text and trailing
    // characters, expect an empty string because their wording is not pinned.
    const std::vector<Case> cases = {
        {R"({"instance_uid": "a", "species": "s", "state": "PLANNING"})", "missing field `idem_key`"},
        {R"({"instance_uid": "a", "idem_key": ""})", "missing field `species`"},
        {R"({"instance_uid": "a", "species": "s", "species": "t", "idem_key": "", "state": "PLANNING"})",
         "duplicate field `species`"},
        {R"({"instance_uid": "a", "species": "s", "idem_key": "", "state": "committed"})",
         "unknown variant `committed`, expected one of `PENDING`"},
        {doc(R"("budgets": {"rollover": 5})"), "missing field `auto_correct`"},
        {doc(R"("budgets": {"rollover": -1, "auto_correct": 1, "redo": 2, "rollback": 1})"), "invalid value"},
        {doc(R"("budgets": {"rollover": 4294967296, "auto_correct": 1, "redo": 2, "rollback": 1})"),
         "invalid value"},
        {doc(R"("budgets": {"rollover": 1.5, "auto_correct": 1, "redo": 2, "rollback": 1})"), "invalid type"},
        {doc(R"("deps": null)"), "invalid type"},
        {doc(R"("budgets": null)"), "invalid type"},
        {doc(R"("species2": 1, "template": {"hash": "h", "source": "local"})"), "missing field `freshness`"},
        {doc(R"("components": {"web": {"container_id": "x"}})"), "missing field `container_name`"},
        {doc(R"("side_effects": [{"kind": "container", "id": "c"}])"), "missing field `created_this_run`"},
        {doc(R"("side_effects": [{"kind": 3, "id": "c", "created_this_run": true}])"), "invalid type"},
        {doc(R"("history": [{"version": "1"}])"), "missing field `committed_at`"},
        {doc(R"("deps": [{"need": "db", "asset_uid": "a", "owner": "o", "owner": "p"}])"), "duplicate field `owner`"},
        {doc(R"("last_good": {"version": 3})"), "invalid type"},
        {"", ""},
        {doc("") + " x", ""},
    };
    for (const auto& c : cases) {
        std::string err = record_read_error(c.text);
        // For cases with an empty expected text this is the check that counts, since find("")
        // succeeds at position 0 on any message.
        EXPECT_FALSE(err.empty()) << "accepted: " << c.text;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << "\n got: " << err;
    }
}

TEST(DeployRecordDocument, ReaderRulesForAbsentNullRepeatedAndUnknownKeys) {
    struct Case {
        // The document to read, then a piece the rewritten text must contain, then a piece it must
        // not contain. The last may be left empty.
        std::string text;
        std::string written_contains;
        std::string written_lacks;
    };
    // Null template and last_good count as absent, yet an empty last_good object is kept. Map keys
    // come out sorted, and a repeated key keeps its last value: "a" given as failed and then ok is
    // written as ok. Placeholder secrets are sorted and deduplicated, whereas data volumes keep
    // their given order. Unknown keys are ignored at any tested depth and vanish on writing. A
    // dependency without db_mutated gets false.
    const std::vector<Case> cases = {
        {doc(R"("template": null, "last_good": null)"), "\"budgets\"", "template"},
        {doc(R"("last_good": {})"), "\"last_good\": {},", ""},
        {doc(R"("checkpoints": {"b": "ok", "a": "failed"})"),
         "\"checkpoints\": {\n    \"a\": \"failed\",\n    \"b\": \"ok\"\n  }", ""},
        {doc(R"("checkpoints": {"a": "failed", "a": "ok"})"), "\"checkpoints\": {\n    \"a\": \"ok\"\n  }", ""},
        {doc(R"("placeholder_secrets": ["Z", "A", "Z"])"), "\"placeholder_secrets\": [\n    \"A\",\n    \"Z\"\n  ]", ""},
        {doc(R"("data_volumes": ["logs", "data"])"), "\"data_volumes\": [\n    \"logs\",\n    \"data\"\n  ]", ""},
        {doc(R"("mystery": {"x": [1, 2]}, "template": {"hash": "h", "source": "s", "freshness": "f", "extra": 1},)"
             R"( "budgets": {"rollover": 5, "auto_correct": 1, "redo": 2, "rollback": 1, "more": true},)"
             R"( "components": {"w": {"container_name": "c", "other": null}})"),
         "\"template\": {\n    \"hash\": \"h\",\n    \"source\": \"s\",\n    \"freshness\": \"f\"\n  }",
         "mystery"},
        {doc(R"("deps": [{"need": "db", "asset_uid": "a", "owner": "o", "user": null, "returns": {"b": "2", "a": "1"}}])"),
         "{\n      \"need\": \"db\",\n      \"asset_uid\": \"a\",\n      \"owner\": \"o\",\n      \"db_mutated\": false,\n"
         "      \"returns\": {\n        \"a\": \"1\",\n        \"b\": \"2\"\n      }\n    }",
         "user"},
        {doc(R"("history": [{"version": "1", "committed_at": "yesterday"}])"),
         "\"history\": [\n    {\n      \"version\": \"1\",\n      \"committed_at\": \"yesterday\",\n      \"db_mutated\": false\n    }\n  ]",
         ""},
        {doc("") + " \t\r\n", "\"state\": \"PLANNING\"", ""},
        // A kind is a text: one this build does not record is kept as written.
        {doc(R"("side_effects": [{"kind": "teleport", "id": "c", "created_this_run": true}])"),
         "\"side_effects\": [\n    {\n      \"kind\": \"teleport\",\n      \"id\": \"c\",\n"
         "      \"created_this_run\": true\n    }\n  ]",
         ""},
    };
    for (const auto& c : cases) {
        DeployRecord r;
        // A rejection is recorded as a failure for this row, and the loop goes on, so one bad case
        // does not hide the others.
        try {
            r = deploy_record_from_json(c.text);
        } catch (const kl::Error& e) {
            ADD_FAILURE() << c.text << "\n rejected: " << e.message();
            continue;
        }
        std::string written = deploy_record_to_json(r);
        EXPECT_NE(written.find(c.written_contains), std::string::npos) << c.text << "\n wrote:\n" << written;
        // An empty string is found in any text, so without this guard the "lacks" check would fail
        // for rows that leave it blank.
        if (!c.written_lacks.empty()) {
            EXPECT_EQ(written.find(c.written_lacks), std::string::npos) << c.text << "\n wrote:\n" << written;
        }
        // The document ends at its closing brace without a newline, which callers comparing bytes
        // depend on.
        EXPECT_NE(written.back(), '\n');
        // Normalising must settle after one pass: whatever was dropped, sorted or defaulted, the
        // written text reads back as an equal record.
        EXPECT_EQ(deploy_record_from_json(written), r) << "rereading the written text";
    }
}
