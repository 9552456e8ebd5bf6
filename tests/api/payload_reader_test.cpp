/*
 * Feeds hand-written JSON to the readers of template pages, template versions, implant replies and
 * manifest replies, then checks the values kept and the errors raised. Small helpers wrap a
 * fragment in an otherwise valid reply, so a case can vary one member and blame the outcome on it.
 * Implant and manifest replies share a wrapper with a `success` flag beside the payload, and the
 * order in which the two are judged is part of what is checked. Messages are matched as
 * substrings, which leaves the position in the text to tests of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "api/catalog.hpp"
#include "api/server_manifest.hpp"
#include "api_test_util.hpp"
#include "support/growth.hpp"

namespace {

using kl::test::error_of;
using testing::HasSubstr;

// Both arguments are pasted in as raw JSON. `rest` follows the pagination value directly, so it
// has to bring its own leading comma: `page("{}", ",\"filters\":[]")` gives
// `{"pagination":{},"filters":[]}`.
std::string page(const std::string& pagination, const std::string& rest = "") {
    return R"({"pagination":)" + pagination + rest + "}";
}

TEST(TemplatesPage, PaginationKeysAndNumberRanges) {
    auto p = kl::api::read_templates_page(page(R"({"page":1,"total":3,"has_next":false})")).pagination;
    // `limit`, `per_page`, `total_pages` and `has_prev` are left out of this reply, so the checks
    // below cover both what was sent and what was filled in.
    EXPECT_EQ(p.page, 1u);
    EXPECT_EQ(p.limit, 0u);
    EXPECT_EQ(p.per_page, 0u);
    EXPECT_EQ(p.total_pages, 0u);
    EXPECT_FALSE(p.has_prev);
    // 4294967296 is 2^32, one more than 32 bits can hold. `total` must keep it whole, while the
    // same number is refused for `page` in the table below.
    EXPECT_EQ(kl::api::read_templates_page(page(R"({"page":1,"total":4294967296,"has_next":true})")).pagination.total,
              4294967296u);
    // Every key is optional: an absent one reads as 0 or false.
    const auto empty = kl::api::read_templates_page(page("{}")).pagination;
    EXPECT_EQ(empty.page, 0u);
    EXPECT_EQ(empty.total, 0u);
    EXPECT_FALSE(empty.has_next);
    // So does a member missing at the end of the record's list form.
    EXPECT_EQ(kl::api::read_templates_page(page("[1]")).pagination.page, 1u);

    // A number of the right kind but out of range is an `invalid value`; a value of another kind
    // is an `invalid type`. That is why 2.0 is refused for `page` although it is whole, and why
    // the message repeats it as `2.0`, not as 2.
    const std::pair<std::string, std::string> failing[] = {
        {page(R"({"page":4294967296,"total":1,"has_next":true})"), "invalid value: integer `4294967296`, expected u32"},
        {page(R"({"page":2.0,"total":1,"has_next":true})"), "invalid type: floating point `2.0`, expected u32"},
        {page(R"({"page":1,"total":-1,"has_next":true})"), "invalid value: integer `-1`, expected u64"},
        {page("null"), "invalid type: null, expected struct TemplatesPagination"},
        {R"({"templates":[]})", "missing field `pagination`"},
    };
    for (const auto& [json, message] : failing)
        EXPECT_THAT(error_of([&] { kl::api::read_templates_page(json); }), HasSubstr(message)) << json;
}

TEST(TemplatesPage, FiltersItemsAndTaxonomy) {
    // With `pagination` valid, nothing else is needed for a page to be read, so the cases below
    // fail or pass on the added members alone.
    const std::string ok_pagination = R"({"page":1,"total":1,"has_next":false})";
    auto none = kl::api::read_templates_page(page(ok_pagination));
    EXPECT_FALSE(none.filters.search);
    EXPECT_FALSE(none.items);
    EXPECT_TRUE(none.templates.empty());
    // Filters may also come as a list, filled by position: the first element is `search`. An empty
    // list leaves the filters unset, but null does not stand for an empty record and is refused.
    EXPECT_EQ(kl::api::read_templates_page(page(ok_pagination, R"(,"filters":["pg"])")).filters.search, "pg");
    EXPECT_FALSE(kl::api::read_templates_page(page(ok_pagination, R"(,"filters":[])")).filters.kingdom);
    EXPECT_THAT(error_of([&] { kl::api::read_templates_page(page(ok_pagination, R"(,"filters":null)")); }),
                HasSubstr("invalid type: null, expected struct TemplatesFilters"));

    // Builds a page with one template that is valid apart from the given `family`, so an error can
    // come only from that fragment.
    auto item = [&](const std::string& family) {
        return page(ok_pagination, R"(,"templates":[{"id":"1","species":"pg","version":"1","name":"P","image":"i",
                                     "family":)" + family + "}]");
    };
    // The unknown key `extra` is skipped together with the nested value under it.
    auto read = kl::api::read_templates_page(item(R"({"id":"f","name":"Data","extra":{"x":[1]}})"));
    EXPECT_EQ(read.templates.at(0).family->name, "Data");
    // `family` is optional, so null means none here, unlike the null `filters` refused above.
    EXPECT_FALSE(kl::api::read_templates_page(item("null")).templates.at(0).family);
    // When both fields are missing, as in `{}`, the error names `id`, so the order in which the
    // reader checks them shows in the message.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"id":"f"})", "missing field `name`"},
        {"{}", "missing field `id`"},
        {R"({"id":"f","id":"g","name":"n"})", "duplicate field `id`"},
    };
    for (const auto& [family, message] : failing)
        EXPECT_THAT(error_of([&] { kl::api::read_templates_page(item(family)); }), HasSubstr(message)) << family;
}

TEST(TemplatesPage, ErrorsFromTextCarryLineAndColumn) {
    std::string text = "{\n  \"pagination\": {\"page\": 1, \"total\": 1, \"has_next\": true,\n  \"page\": 2}\n}";
    std::string err = error_of([&] { kl::api::read_templates_page(text); });
    EXPECT_THAT(err, HasSubstr("duplicate field `page`"));
    EXPECT_THAT(err, HasSubstr(" at line 2 column "));
}

TEST(TemplateVersions, EntriesInObjectAndArrayForm) {
    // The two entries cover both spellings. The list gives version and status and leaves the other
    // four fields to their defaults; the object names its fields and carries an unknown `x`, which
    // is ignored.
    auto data = kl::api::read_template_versions(
        R"({"species":"pg","versions":[["1.0","stable"],{"version":"2.0","status":"beta","is_stable":true,"x":1}]})");
    // `count` is what the reply states, not the number of entries read: the key is absent here, so
    // it stays 0 beside two versions.
    EXPECT_EQ(data.count, 0u);
    EXPECT_FALSE(data.current_version);
    ASSERT_EQ(data.versions.size(), 2u);
    EXPECT_EQ(data.versions[0].status, "stable");
    EXPECT_FALSE(data.versions[0].released_at);
    EXPECT_FALSE(data.versions[0].is_stable);
    EXPECT_TRUE(data.versions[1].is_stable);
    EXPECT_TRUE(kl::api::read_template_versions(R"({"species":"pg","versions":[]})").versions.empty());

    // `["1.0"]` stops short of the required status and fails, although `["1.0","stable"]` is just
    // as incomplete against the six elements the message speaks of. A bare string is never taken
    // for a version.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"species":"pg","versions":[["1.0"]]})", "invalid length 1, expected struct TemplateVersionItem with 6 elements"},
        {R"({"species":"pg","versions":["1.0"]})", "expected struct TemplateVersionItem"},
        {R"({"species":"pg","versions":null})", "invalid type: null, expected a sequence"},
        {R"({"versions":[]})", "missing field `species`"},
        {R"({"species":"pg","species":"x"})", "duplicate field `species`"},
    };
    for (const auto& [json, message] : failing)
        EXPECT_THAT(error_of([&] { kl::api::read_template_versions(json); }), HasSubstr(message)) << json;
}

// Places the implant's JSON in a successful reply; the argument must be a complete value, closing
// brace included.
std::string implant_reply(const std::string& implant) { return R"({"success":true,"implant":)" + implant + "}"; }
// Left open on purpose: the closing brace is missing so that a test can append members first.
// Whoever uses it must close it, as `kImplant + "}}"` does for the record and the reply around it.
const std::string kImplant =
    R"({"os":"linux","arch":"arm64","filename":"implant","checksum":"abc","size":10,"available":true)";

// A server reply of many rows is read in time that grows with its rows:
// 320,000 of them within a bound far above what that takes (well under a
// second) and far below what a reader that looks back over the rows read
// at each new one spends. Rows that are read, rows of a member nobody reads,
// and the wrapped replies that are read twice (the flag, then the payload).
TEST(ServerReply, ALongReplyIsReadInTimeThatGrowsWithItsRows) {
    // At this size a reader that scans all earlier rows for each new one would take about 320,000
    // * 320,000 / 2, or some 51 billion, steps.
    constexpr std::size_t rows = 320'000;
    // Joins the same row `rows` times; the comma goes before every row but the first, since a
    // trailing one would not be valid JSON.
    auto list = [&](const std::string& row) {
        std::string out = "[";
        for (std::size_t i = 0; i < rows; ++i) out += (i ? "," : "") + row;
        return out + "]";
    };
    const std::string pagination = R"({"page":1,"total":1,"has_next":false})";
    // `read` returns a figure to compare with `kept`, so a reader cannot pass by being quick and
    // dropping the data.
    struct Case {
        const char* what;
        std::string text;
        std::function<std::size_t(const std::string&)> read;  // the rows it kept
        std::size_t kept;
    };
    const auto templates = [](const std::string& text) { return kl::api::read_templates_page(text).templates.size(); };
    // In the second case the long list sits under a key the reader does not know and `templates`
    // is empty, hence 0 kept. The third has no rows to count, so it returns the length of the file
    // name, 7 for `implant`, as proof that the payload was reached.
    const Case cases[] = {
        {"templates", page(pagination, R"(,"templates":)" + list(R"({"id":"1","species":"s","version":"1","name":"n","image":"i"})")),
         templates, rows},
        {"templates among unread rows", page(pagination, R"(,"more":)" + list("{}") + R"(,"templates":[])"), templates, 0},
        {"a wrapped reply beside unread rows",
         R"({"more":)" + list(R"({"a":[]})") + R"(,"success":true,"implant":)" + kImplant + "}}",
         [](const std::string& text) { return kl::api::read_implant_reply(text).payload.filename.size(); },
         std::string("implant").size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t kept = 0;
        // The replies were built with the table above, so the measured span holds the reading
        // alone.
        const auto took = kl::test::cpu_time_of([&] { kept = c.read(c.text); });
        EXPECT_EQ(kept, c.kept);
        EXPECT_LT(took, std::chrono::seconds(10)) << std::chrono::duration<double>(took).count() << " s";
    }
}

TEST(ImplantReply, ObjectAndArrayForms) {
    auto read = kl::api::read_implant_reply(implant_reply(kImplant + R"(,"extra":{"a":[1]}})"));
    EXPECT_TRUE(read.success);
    EXPECT_EQ(read.payload.filename, "implant");
    EXPECT_EQ(read.payload.size, 10u);
    EXPECT_TRUE(read.payload.available);
    // By position the order is os, arch, filename, checksum, size, available, and all six must be
    // there.
    auto arr = kl::api::read_implant_reply(implant_reply(R"(["linux","arm64","f","c",1,false])"));
    EXPECT_EQ(arr.payload.filename, "f");
    EXPECT_FALSE(arr.payload.available);
    // The wrapper's own flag is carried, not judged.
    EXPECT_FALSE(kl::api::read_implant_reply(R"({"success":false,"implant":)" + kImplant + "}}").success);
}

TEST(ImplantReply, Errors) {
    // The second case lacks both `os` and `available`, and the error names `os`, the earlier in
    // field order. A list that is too short names the record it was meant for, while one that is
    // too long speaks only of the elements in the sequence. The wrapper itself has no list form:
    // `[true,{}]` is refused.
    const std::pair<std::string, std::string> failing[] = {
        {implant_reply(R"({"os":"linux","arch":"a","filename":"f","size":1,"available":true})"),
         "missing field `checksum`"},
        {implant_reply(R"({"arch":"a","filename":"f","checksum":"c","size":1})"), "missing field `os`"},
        {implant_reply(kImplant + R"(,"filename":"again"})"), "duplicate field `filename`"},
        {implant_reply(R"({"os":"l","arch":"a","filename":"f","checksum":"c","size":-1,"available":true})"),
         "invalid value: integer `-1`, expected u64"},
        {implant_reply(R"({"os":"l","arch":"a","filename":"f","checksum":"c","size":12.5,"available":true})"),
         "invalid type: floating point `12.5`, expected u64"},
        {implant_reply(R"({"os":"l","arch":"a","filename":"f","checksum":"c","size":"1","available":true})"),
         "expected u64"},
        {implant_reply(R"({"os":"l","arch":"a","filename":"f","checksum":"c","size":1,"available":"true"})"),
         "invalid type: string \"true\", expected a boolean"},
        {implant_reply(R"(["l","a","f","c",1])"), "invalid length 5, expected struct ImplantInfo with 6 elements"},
        {implant_reply(R"(["l","a","f","c",1,true,7])"), "invalid length 7, expected 6 elements in sequence"},
        {implant_reply("null"), "invalid type: null, expected struct ImplantInfo"},
        {R"({"success":true})", "missing field `implant`"},
        {R"({"implant":)" + kImplant + "}}", "missing field `success`"},
        // `success` is judged before the payload, wherever the payload sits.
        {R"({"implant":5})", "missing field `success`"},
        {R"({"implant":5,"success":true})", "invalid type: integer `5`, expected struct ImplantInfo"},
        {R"({"success":true,"success":true,"implant":)" + kImplant + "}}", "duplicate field `success`"},
        {R"({"success":true,"implant":)" + kImplant + R"(},"implant":)" + kImplant + "}}",
         "duplicate field `implant`"},
        {R"([true,{}])", "expected struct ApiResponse"},
    };
    for (const auto& [json, message] : failing)
        EXPECT_THAT(error_of([&] { kl::api::read_implant_reply(json); }), HasSubstr(message)) << json;
}

TEST(ImplantReply, ErrorsCarryThePlaceInTheReplyText) {
    std::string text = "{\"success\": true,\n \"implant\": {\"os\": \"linux\", \"os\": \"x\"}}";
    std::string err = error_of([&] { kl::api::read_implant_reply(text); });
    EXPECT_THAT(err, HasSubstr("duplicate field `os`"));
    EXPECT_THAT(err, HasSubstr(" at line 2 column "));
    // A reply that is no object at all is placed too, at the value it holds.
    EXPECT_THAT(error_of([] { kl::api::read_manifest_reply("\n  [true]"); }),
                HasSubstr("invalid type: sequence, expected struct ApiResponse at line 2 column "));
}

TEST(ManifestReply, AssetsAndTheirErrors) {
    // The assets mix both spellings; by position they read type, role, group. The unknown member
    // `other` sits between the flag and the payload and must not disturb either.
    auto m = kl::api::read_manifest_reply(
        R"({"success":true,"other":[1,2],"manifest":{"server_id":"s1","name":"edge","environment":"prod",
            "assets":[{"type":"postgres","role":"db","group":"g"},["redis","cache","g2"]]}})");
    EXPECT_EQ(m.payload.name, "edge");
    ASSERT_EQ(m.payload.assets.size(), 2u);
    EXPECT_EQ(m.payload.assets[1].type, "redis");
    EXPECT_EQ(m.payload.assets[1].group, "g2");

    // `assets` is a whole member with its leading comma, so an empty argument leaves the key out
    // altogether.
    auto reply = [](const std::string& assets) {
        return R"({"success":true,"manifest":{"server_id":"s","name":"n","environment":"e")" + assets + "}}";
    };
    EXPECT_TRUE(kl::api::read_manifest_reply(reply(R"(,"assets":[])")).payload.assets.empty());
    // In the second case the manifest lacks fields as well, but the missing flag is reported
    // first. In the third the payload is valid and comes first, so the fault that remains is the
    // flag's type: 1 is not taken for true.
    const std::pair<std::string, std::string> failing[] = {
        {reply(""), "missing field `assets`"},
        {R"({"manifest":{"server_id":"s"}})", "missing field `success`"},
        {R"({"manifest":["s","n","e",[]],"success":1})", "invalid type: integer `1`, expected a boolean"},
        {reply(R"(,"assets":null)"), "invalid type: null, expected a sequence"},
        {reply(R"(,"assets":[{"type":"t","role":"r"}])"), "missing field `group`"},
        {reply(R"(,"assets":[["t","r"]])"), "invalid length 2, expected struct AssetConfig with 3 elements"},
    };
    for (const auto& [json, message] : failing)
        EXPECT_THAT(error_of([&] { kl::api::read_manifest_reply(json); }), HasSubstr(message)) << json;
}

}  // namespace
