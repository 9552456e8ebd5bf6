// The reply of the playbook endpoint read into a v1 playbook: a full reply
// through the reader and the record writer against hand-written fixtures,
// the defaults, and the reader's messages.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/server_manifest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::api {
namespace {

using playbook::v1::Playbook;

std::string fixture(const std::string& name) {
    return kl::read_file(kl::test::fixtures_dir() / "playbook" / name);
}

// The members of a playbook with just its required values, without the braces around them and
// without a comma at the end. `reply` adds the braces, and extra members are appended starting
// with a comma. Several tests search this text for exact pieces such as `"environment": {}`, so a
// change of spacing or wording here has to be made there too.
const std::string kMinimal =
    R"("version": "1", "kind": "asset", "metadata": {"name": "N", "slug": "s", "type": "t", "category": "c"}, )"
    R"("image": "i", "environment": {})";

std::string reply(const std::string& members) { return R"({"success": true, "playbook": {)" + members + "}}"; }

// Changes the first occurrence only. `from` must be present: otherwise `find` returns npos and
// `std::string::replace` throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(PlaybookReply, FullReplyWritesBackAsTheFixture) {
    ApiResponse<Playbook> r = read_playbook_reply(fixture("playbook_reply.json"));
    EXPECT_TRUE(r.success);
    std::string written = records::to_json(r.payload, records::JsonLayout::compact, records::KeyOrder::sorted);
    // Both sides are parsed before they are compared, so layout and key order in the fixture do
    // not matter, only the values.
    EXPECT_EQ(nlohmann::json::parse(written), nlohmann::json::parse(fixture("playbook_written.json")));
    // What was written reads back as the same playbook.
    EXPECT_EQ(read_playbook_reply(R"({"success": false, "playbook": )" + written + "}").payload, r.payload);
}

TEST(PlaybookReply, MinimalPlaybookTakesTheDefaults) {
    // An unknown member is skipped with everything nested in it, null included.
    Playbook p = read_playbook_reply(reply(kMinimal + R"(, "unknown": [1, {"x": null}])")).payload;
    EXPECT_EQ(p.metadata.description, "");
    EXPECT_TRUE(p.environment.required.empty() && p.environment.optional.empty());
    EXPECT_TRUE(p.volumes.empty() && p.ports.empty() && p.labels.empty());
    // Each of these four is optional and must be absent, which differs from being present with
    // default contents.
    EXPECT_FALSE(p.healthcheck || p.resources || p.network || p.command);
    EXPECT_EQ(p.restart_policy, "unless-stopped");
    // The required values alone, by position, read the same.
    EXPECT_EQ(read_playbook_reply(
                  R"({"success": true, "playbook": ["1", "asset", ["N", "s", "t", "c"], "i", {}]})")
                  .payload,
              p);
    // Null is none for the optional records only.
    Playbook nulls = read_playbook_reply(
                         reply(kMinimal + R"(, "healthcheck": null, "network": null, "resources": null, "command": null)"))
                         .payload;
    // Compared as whole records, so a null that produced an empty record instead of none would
    // show.
    EXPECT_EQ(nulls, p);
}

TEST(PlaybookReply, NestedDefaultsAndRepeatedVariables) {
    // One reply gives each nested record little more than its required values, so the checks below
    // see the defaults within it. The environment is swapped in through `replaced`, because
    // appending a second `environment` would be a repeated field.
    Playbook p = read_playbook_reply(
                     reply(replaced(kMinimal, R"("environment": {})",
                                    R"("environment": {"required": {"A": {"description": "one"}, "A": {"description": "two"}}})") +
                           R"(, "healthcheck": {"test": ["true"]}, "network": {}, "ports": [{"internal": 80, "external": 8080}],)"
                           R"( "resources": {"cpu": [1, 2]}, "volumes": [{"name": "v", "path": "/v"}])"))
                     .payload;
    // Variable names are map keys, where a repeated key is allowed and the last one wins. Repeated
    // fields of a record are an error instead, as the `metadata_key_twice` case shows.
    EXPECT_EQ(p.environment.required.at("A").description, "two");
    EXPECT_EQ(p.healthcheck->interval, "10s");
    EXPECT_EQ(p.healthcheck->timeout, "5s");
    EXPECT_EQ(p.healthcheck->retries, 3u);
    EXPECT_FALSE(p.healthcheck->start_period.has_value());
    // An empty object still makes a network, with its mode filled in; leaving the key out, as the
    // minimal playbook does, makes none.
    EXPECT_EQ(p.network->mode, "bridge");
    EXPECT_TRUE(p.network->aliases.empty());
    EXPECT_EQ(p.ports.at(0).protocol, "tcp");
    // By position `cpu` reads min, then recommended, and the integer 2 is accepted for a floating
    // point field.
    EXPECT_EQ(p.resources->cpu->recommended, 2.0);
    EXPECT_FALSE(p.volumes.at(0).persistent);
}

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
    std::string at;  // the token the error points at
};

class PlaybookReplyErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PlaybookReplyErrors, NamesTheFaultWhereItStands) {
    const ErrorCase& c = GetParam();
    // Columns count from 1 and `find` from 0. In `without_image` the playbook's brace is at offset
    // 30, so column 31 is expected. The first occurrence of `at` counts, so a token that also
    // appears earlier needs more context: `"1", "rec` is used since `"1"` alone would match the
    // version. A token that is not in the text shows up as column 0, npos plus one.
    std::string expected = c.message + " at line 1 column " + std::to_string(c.text.find(c.at) + 1);
    try {
        read_playbook_reply(c.text);
        // Reached when the reader accepts the faulty reply.
        FAIL() << c.text;
    } catch (const kl::Error& e) {
        // The message is compared in full, not as a substring, so a change in wording or in
        // position fails the case.
        EXPECT_EQ(e.message(), expected) << c.text;
    }
}

// Takes any JSON value, so a test can put null or a faulty record where the empty environment
// stood.
std::string with_environment(const std::string& environment) {
    return reply(replaced(kMinimal, R"("environment": {})", R"("environment": )" + environment));
}

// Where the error points depends on its kind. A missing or repeated field and a wrong number of
// elements point at the bracket that opens the record; a value of the wrong type or range points
// at the value itself. In `without_version_and_kind` two fields are missing and the earlier one is
// named. In `playbook_long_array` the first 13 elements are all acceptable, so the fourteenth is
// the only fault.
INSTANTIATE_TEST_SUITE_P(
    Messages, PlaybookReplyErrors,
    ::testing::ValuesIn(std::vector<ErrorCase>{
        ErrorCase{"no_playbook", R"({"success": true, "other": 1})", "missing field `playbook`", "{"},
        ErrorCase{"playbook_twice", R"({"success": true, "playbook": {)" + kMinimal + R"(}, "playbook": {}})",
                  "duplicate field `playbook`", "{"},
        ErrorCase{"success_missing", R"({"playbook": {}})", "missing field `success`", "{"},
        ErrorCase{"without_image", reply(replaced(kMinimal, R"("image": "i", )", "")), "missing field `image`",
                  R"({"version)"},
        ErrorCase{"without_version_and_kind", reply(replaced(kMinimal, R"("version": "1", "kind": "asset", )", "")),
                  "missing field `version`", R"({"metadata)"},
        ErrorCase{"environment_null", with_environment("null"),
                  "invalid type: null, expected struct EnvironmentSpec", "null"},
        ErrorCase{"restart_policy_null", reply(kMinimal + R"(, "restart_policy": null)"),
                  "invalid type: null, expected a string", "null"},
        ErrorCase{"volumes_null", reply(kMinimal + R"(, "volumes": null)"), "invalid type: null, expected a sequence",
                  "null"},
        ErrorCase{"version_number", reply(replaced(kMinimal, R"("version": "1")", R"("version": 1)")),
                  "invalid type: integer `1`, expected a string", "1,"},
        ErrorCase{"port_internal_text", reply(kMinimal + R"(, "ports": [{"internal": "80", "external": 8080}])"),
                  "invalid type: string \"80\", expected u16", R"("80")"},
        ErrorCase{"port_external_large", reply(kMinimal + R"(, "ports": [{"internal": 80, "external": 70000}])"),
                  "invalid value: integer `70000`, expected u16", "70000"},
        ErrorCase{"port_with_fraction", reply(kMinimal + R"(, "ports": [{"internal": 80.0, "external": 1}])"),
                  "invalid type: floating point `80.0`, expected u16", "80.0"},
        ErrorCase{"variable_without_description", with_environment(R"({"required": {"DB": {"secret": true}}})"),
                  "missing field `description`", R"({"secret)"},
        ErrorCase{"variable_default_number", with_environment(R"({"optional": {"P": {"description": "d", "default": 5}}})"),
                  "invalid type: integer `5`, expected a string", "5}"},
        ErrorCase{"variable_secret_number", with_environment(R"({"optional": {"P": {"description": "d", "secret": 1}}})"),
                  "invalid type: integer `1`, expected a boolean", "1}"},
        ErrorCase{"healthcheck_without_test", reply(kMinimal + R"(, "healthcheck": {"interval": "1s"})"),
                  "missing field `test`", R"({"interval)"},
        ErrorCase{"label_number", reply(kMinimal + R"(, "labels": {"a": 1})"),
                  "invalid type: integer `1`, expected a string", "1}"},
        ErrorCase{"metadata_key_twice", reply(replaced(kMinimal, R"("category": "c")", R"("category": "c", "slug": "t")")),
                  "duplicate field `slug`", R"({"name)"},
        ErrorCase{"playbook_short_array", R"({"success": true, "playbook": ["1", "asset", ["N", "s", "t", "c"], "i"]})",
                  "invalid length 4, expected struct Playbook with 13 elements", "["},
        ErrorCase{"playbook_long_array",
                  R"({"success": true, "playbook": ["1", "k", ["n", "s", "t", "c"], "i", {}, [], [], null, null, {},)"
                  R"( null, null, "always", 1]})",
                  "invalid length 14, expected 13 elements in sequence", R"(["1")"},
        ErrorCase{"metadata_short_array", reply(replaced(kMinimal, R"({"name": "N", "slug": "s", "type": "t", "category": "c"})",
                                                         R"(["N", "s"])")),
                  "invalid length 2, expected struct PlaybookMetadata with 5 elements", R"(["N")"},
        ErrorCase{"cpu_text", reply(kMinimal + R"(, "resources": {"cpu": {"min": "1", "recommended": 2}})"),
                  "invalid type: string \"1\", expected f64", R"("1", "rec)"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kl::api
