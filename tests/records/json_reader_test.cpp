// Reading records from JSON text (line and column, repeated keys), from a
// parsed JSON value, from buffered text, and from a YAML value.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "fixtures.hpp"
#include "core/json_text.hpp"
#include "records/json_list.hpp"
#include "records/reader.hpp"
#include "support/growth.hpp"
#include "support/rebuilt_rows.hpp"
#include "support/support.hpp"

namespace kl::records::testing {
namespace {

using kl::test::error_message;

struct JsonCase {
    const char* name;
    std::string text;
    std::string from_text;   // read_json
    std::string from_value;  // read_json_value of the same text parsed first ("" = not applicable)
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class PaginationJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(PaginationJson, Messages) {
    const JsonCase& c = GetParam();
    EXPECT_EQ(error_message([&] { read_json<Pagination>(c.text); }), c.from_text) << c.text;
    if (!c.from_value.empty()) {
        nlohmann::json parsed = nlohmann::json::parse(c.text);
        EXPECT_EQ(error_message([&] { read_json_value<Pagination>(parsed); }), c.from_value) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vocabulary, PaginationJson,
    ::testing::ValuesIn(std::vector<JsonCase>{
        JsonCase{"ok_object", R"({"page": 1, "total": 2, "extra": {"deep": [1, {"x": null}]}})", "<no error>",
                 "<no error>"},
        JsonCase{"missing_first_required", R"({"limit": 1})", "missing field `page` at line 1 column 1",
                 "missing field `page`"},
        JsonCase{"duplicate_key", "{\"page\": 1,\n \"page\": 2, \"total\": 1}",
                 "duplicate field `page` at line 1 column 1", ""},
        JsonCase{"u32_out_of_range", R"({"page": 4294967296, "total": 1})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
                 "invalid value: integer `4294967296`, expected u32"},
        JsonCase{"float_for_u32", R"({"page": 2.0, "total": 1})",
                 "invalid type: floating point `2.0`, expected u32 at line 1 column 10",
                 "invalid type: floating point `2.0`, expected u32"},
        JsonCase{"negative_for_u64", R"({"page": 1, "total": -1})",
                 "invalid value: integer `-1`, expected u64 at line 1 column 22",
                 "invalid value: integer `-1`, expected u64"},
        JsonCase{"string_for_u32", R"({"page": "1", "total": 1})",
                 "invalid type: string \"1\", expected u32 at line 1 column 10",
                 "invalid type: string \"1\", expected u32"},
        JsonCase{"null_for_text", R"({"page": 1, "total": 1, "next": 5})",
                 "invalid type: integer `5`, expected a string at line 1 column 33",
                 "invalid type: integer `5`, expected a string"},
        JsonCase{"null_record", "null", "invalid type: null, expected struct TemplatesPagination at line 1 column 1",
                 "invalid type: null, expected struct TemplatesPagination"},
        JsonCase{"string_record", R"("x")",
                 "invalid type: string \"x\", expected struct TemplatesPagination at line 1 column 1",
                 "invalid type: string \"x\", expected struct TemplatesPagination"},
        // Array form: elements in declaration order.
        JsonCase{"array_full", R"([1, 2, 3, "n"])", "<no error>", "<no error>"},
        // `limit` has a default; `total`, at position 2, is the first required one missing.
        JsonCase{"array_missing_required", R"([1])",
                 "invalid length 2, expected struct TemplatesPagination with 4 elements at line 1 column 1",
                 "invalid length 2, expected struct TemplatesPagination with 4 elements"},
        JsonCase{"array_empty", R"([])",
                 "invalid length 0, expected struct TemplatesPagination with 4 elements at line 1 column 1",
                 "invalid length 0, expected struct TemplatesPagination with 4 elements"},
        JsonCase{"array_too_long", R"([1, 2, 3, null, 5])", "trailing characters at line 1 column 17",
                 "invalid length 5, expected fewer elements in array"},
        // Syntax errors of the text.
        JsonCase{"trailing_text", R"({"page": 1, "total": 1} x)", "trailing characters at line 1 column 25", ""},
        JsonCase{"unclosed", "{\"page\": 1,\n", "EOF while parsing an object at line 2 column 1", ""},
        JsonCase{"bare_word", R"({"page": nope})", "expected ident at line 1 column 11", ""},
        JsonCase{"invalid_utf8_in_string", "{\"next\": \"a\xff\"}", "invalid unicode code point at line 1 column 12", ""}}));

TEST(JsonReader, BufferedReadNamesTheFieldCount) {
    EXPECT_EQ(error_message([] { read_json_buffered<Pagination>("[1, 2, 3, null, 5]"); }),
              "invalid length 5, expected 4 elements in sequence at line 1 column 1");
}

TEST(JsonReader, ReadsValuesOfEveryKind) {
    Doc d = read_json<Doc>(R"({"routes": [{"id": "r", "kind": "udp", "port": 53, "tls": null}],
        "secrets": {"b": {"kind": "hex"}, "a": {"kind": "uuid", "on_missing": "placeholder"}},
        "extra": {"z": [1, -2, 2.5, "s", true, null]}, "ratio": 3, "flag": false})");
    ASSERT_EQ(d.routes.size(), 1u);
    EXPECT_EQ(d.routes[0].kind, RouteKind::udp);
    EXPECT_FALSE(d.routes[0].tls);
    EXPECT_EQ(d.secrets.at("a").on_missing, OnMissing::placeholder);
    ASSERT_TRUE(d.extra);
    const YamlValue& z = *d.extra->find("z");
    ASSERT_EQ(z.size(), 6u);
    EXPECT_EQ(z.items()[1].as_i64(), -2);
    EXPECT_EQ(z.items()[2].as_double(), 2.5);
    EXPECT_DOUBLE_EQ(*d.ratio, 3.0);
    EXPECT_EQ(d.flag, false);
    EXPECT_EQ(error_message([] { read_json<Doc>(R"({"routes": [{"id": "r", "kind": "HTTP", "port": 1}]})"); }),
              "unknown variant `HTTP`, expected one of `http`, `tcp`, `udp` at line 1 column 33");
    EXPECT_EQ(error_message([] { read_json<Doc>(R"({"names": null})"); }),
              "invalid type: null, expected a sequence at line 1 column 11");
    EXPECT_EQ(error_message([] { read_json<Doc>(R"({"names": ["a\u00e9\ud83d\ude00"]})"); }), "<no error>");
    EXPECT_EQ(read_json<Doc>(R"({"names": ["a\u00e9\ud83d\ude00\n"]})").names[0], "a\xC3\xA9\xF0\x9F\x98\x80\n");
}

struct Payload {
    std::string name;
    nlohmann::json data;
    std::optional<nlohmann::json> meta;
};
KL_RECORD(Payload, "Payload", KL_FIELD("name", name), KL_FIELD("data", data).with_default(), KL_FIELD("meta", meta));

TEST(JsonReader, FreeJsonValuesAreKeptAndWrittenBack) {
    Payload p = read_json<Payload>(R"({"name": "n", "data": {"b": [1, 2.5, "x"], "a": null, "a": true}, "meta": null})");
    EXPECT_EQ(p.data["a"], true);  // a key repeated inside a free value keeps its last value
    EXPECT_FALSE(p.meta);
    EXPECT_EQ(to_json(p), R"({"name":"n","data":{"a":true,"b":[1,2.5,"x"]},"meta":null})");
    Payload from_yaml = read_yaml<Payload>("name: n\ndata: {k: [1, -1, x, ~]}\n");
    EXPECT_EQ(from_yaml.data.dump(), R"({"k":[1,-1,"x",null]})");
    nlohmann::json value = {{"name", "v"}, {"data", {{"z", 1}}}};
    EXPECT_EQ(read_json_value<Payload>(value).data["z"], 1);
}

struct GenerateSpec {
    std::size_t length = 16;
    std::vector<std::uint16_t> ports;
};
KL_RECORD(GenerateSpec, "ApiGenerateSpec", KL_FIELD("length", length).with_default().expecting("usize"),
          KL_FIELD("ports", ports).with_default());

TEST(JsonReader, FieldNamesItsNumbers) {
    EXPECT_EQ(error_message([] { read_json_value<GenerateSpec>(nlohmann::json{{"length", -1}}); }),
              "invalid value: integer `-1`, expected usize");
    EXPECT_EQ(error_message([] { read_json_value<GenerateSpec>(nlohmann::json{{"length", "8"}}); }),
              "invalid type: string \"8\", expected usize");
    // Only that field: its neighbours keep their width names.
    EXPECT_EQ(error_message([] { read_json_value<GenerateSpec>(nlohmann::json{{"ports", {70000}}}); }),
              "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(read_json_value<GenerateSpec>(nlohmann::json::object()).length, 16u);
}

// The value road: no positions, no key paths, tags stripped, null empty.
TEST(YamlValueReader, ValueRoadRules) {
    YamlValue v = YamlValue::mapping();
    v.insert("names", YamlValue());
    YamlValue owner = YamlValue::mapping();
    owner.insert("uid", 1);
    owner.insert("gid", 2);
    v.insert("owner", YamlValue::tagged("!x", owner));
    Doc d = read_yaml_value<Doc>(v);
    EXPECT_TRUE(d.names.empty());
    ASSERT_TRUE(d.owner);
    EXPECT_EQ(d.owner->gid, 2u);

    YamlValue bad = YamlValue::mapping();
    YamlValue route = YamlValue::mapping();
    route.insert("id", 5);
    bad.insert("routes", YamlValue::sequence());
    bad.find("routes")->push_back(route);
    EXPECT_EQ(error_message([&] { read_yaml_value<Doc>(bad); }), "invalid type: integer `5`, expected a string");

    YamlValue numeric_key = YamlValue::mapping();
    numeric_key.insert(YamlValue(1), YamlValue(2));
    EXPECT_EQ(error_message([&] { read_yaml_value<Doc>(numeric_key); }),
              "invalid type: integer `1`, expected field identifier");
    EXPECT_EQ(error_message([&] { read_yaml_value<Owner>(YamlValue()); }), "missing field `uid`");
    EXPECT_EQ(error_message([&] { read_yaml_value<Owner>(YamlValue("x")); }),
              "invalid type: string \"x\", expected struct Owner");

    YamlValue tagged_enum = YamlValue::mapping();
    tagged_enum.insert("id", "a");
    tagged_enum.insert("kind", YamlValue::tagged("!tcp", YamlValue()));
    tagged_enum.insert("port", 1);
    EXPECT_EQ(read_yaml_value<Route>(tagged_enum).kind, RouteKind::tcp);
}

// A value names an enum variant by a string, or by a tag over null.
TEST(YamlValueReader, EnumForms) {
    auto route_with_kind = [](YamlValue kind) {
        YamlValue route = YamlValue::mapping();
        route.insert("id", "a");
        route.insert("kind", std::move(kind));
        route.insert("port", 1);
        return route;
    };
    EXPECT_EQ(read_yaml_value<Route>(route_with_kind("udp")).kind, RouteKind::udp);
    struct Case {
        YamlValue kind;
        std::string message;
    };
    std::vector<Case> cases{
        {YamlValue(5), "invalid type: integer `5`, expected a Value::Tagged enum"},
        {YamlValue(), "invalid type: unit value, expected a Value::Tagged enum"},
        {YamlValue::mapping(), "invalid type: map, expected a Value::Tagged enum"},
        {YamlValue("HTTP"), "unknown variant `HTTP`, expected one of `http`, `tcp`, `udp`"},
        {YamlValue::tagged("!udp", "x"), "invalid type: string \"x\", expected unit"},
        {YamlValue::tagged("!udp", YamlValue::sequence()), "invalid type: sequence, expected unit"},
        {YamlValue::tagged("!nope", YamlValue()), "unknown variant `nope`, expected one of `http`, `tcp`, `udp`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_message([&] { read_yaml_value<Route>(route_with_kind(c.kind)); }), c.message) << c.message;
}


// A list read item by item as its text is scanned says what the reader of
// the whole list says: the same items, and where the text or an item is
// wrong, the same words at the same place.
TEST(JsonListByItem, ReadsAsTheWholeList) {
    const std::vector<std::string> texts{
        "[]",
        " [\n ] ",
        R"([{"id": "a", "port": 1}, {"id": "b", "kind": "tcp", "tls": {"cert_resolver": "le", "sans": ["x"]}}])",
        "[{\"id\": \"a\"},\n {\"id\": 5}]",
        R"([{"id": "a"}, {"id": "b", "nope": 1}])",
        R"([{"id": "a"}, {"id": "b", "tls": {"cert_resolver": "le", "sans": [1]}}])",
        R"([{"id": "a"}, 7])",
        R"([{"id": "a"}, []])",
        R"([{"id": "a"} {"id": "b"}])",
        R"([{"id": "a"},])",
        R"([{"id": "a"}, {"id": )",
        R"([{"id": "a"}, {"id": "b", "tls": {"sans": ["x")",
        R"([{"id": "a"}, {"id": 5, "tls": {)",
        R"([{"id": "a"}, )",
        R"([{"id": "a"}])  x",
        R"({"id": "a"})",
        "",
        "7",
        "[",
    };
    for (const std::string& text : texts) {
        std::vector<Route> whole, by_item;
        const std::string whole_error = error_message([&] { whole = read_json<std::vector<Route>>(text); });
        const std::string by_item_error = error_message([&] { by_item = read_json_list<Route>(text); });
        EXPECT_EQ(by_item_error, whole_error) << text;
        EXPECT_EQ(to_json(by_item), to_json(whole)) << text;
    }
}

// A page of a server's reply: unknown members passed over, a list of
// records, a map of records, a free value.
struct Page {
    Pagination pagination;
    std::vector<Route> items;
    std::map<std::string, Secret> secrets;
    std::optional<YamlValue> extra;
};
KL_RECORD(Page, "Page", KL_FIELD("pagination", pagination), KL_FIELD("items", items).with_default(),
          KL_FIELD("secrets", secrets).with_default(), KL_FIELD("extra", extra));

template <class T>
void expect_read_as_the_whole_stream(const std::string& text, Dialect dialect = Dialect::json_text) {
    T whole{}, pulled{};
    const std::string whole_error = error_message([&] { whole = read_stream<T>(load_json_events(text, dialect)); });
    const std::string pulled_error = error_message([&] {
        JsonPull pull(text, dialect);
        pulled = read_pulled<T>(pull);
    });
    EXPECT_EQ(pulled_error, whole_error) << text;
    EXPECT_EQ(to_json(pulled), to_json(whole)) << text;
}

// A JSON text read as its events are made (what read_json does) says what
// the reader of the text's whole stream says: the same values, and where the
// text or a value is wrong, the same words at the same place, also when the
// fault lies inside a value that is passed over or in a list's later item.
TEST(JsonPull, ReadsAsTheWholeStream) {
    const std::string page = R"("pagination": {"page": 1, "total": 2})";
    const std::vector<std::string> texts{
        "{" + page + "}",
        "{" + page + R"(, "items": [{"id": "a", "port": 1}, {"id": "b", "kind": "tcp", "tls": {"cert_resolver": "le",
            "sans": ["x", "y"]}}], "secrets": {"b": {"kind": "hex"}, "a": {"kind": "uuid"}, "b": {"kind": "raw"}},
            "extra": {"z": [1, [2, {"w": null}]], "z": "again"}})",
        // Members nobody reads, of every kind and depth, around the others.
        R"({"junk": [1, [2, [3, {"a": [true, false, null]}]], "x\"y"], )" + page +
            R"(, "more": {"deep": {"deeper": []}}, "items": [], "last": -1.5e3})",
        "{\"junk\": " + std::string(500, '[') + std::string(500, ']') + ", " + page + "}",
        // A fault of the text inside a member passed over, at each place.
        R"({"junk": [1, 2,], )" + page + "}",
        R"({"junk": {"a" 1}, )" + page + "}",
        R"({"junk": [1, 2 )" + page + "}",
        R"({"junk": "\x", )" + page + "}",
        R"({"junk": [)",
        R"({"junk": {"a": [1, {"b": )",
        "{\"junk\": " + std::string(1100, '[') + std::string(1100, ']') + ", " + page + "}",
        // Faults of the values read, and of the text after them.
        "{" + page + R"(, "items": [{"id": "a"}, {"id": "b"}, {"id": "c", "port": "p"}]})",
        "{" + page + R"(, "items": [{"id": "a"}, {"id": "b", "nope": [1, 2]}]})",
        "{" + page + R"(, "items": [{"id": "a"}, {"id": "b", "tls": {"sans": ["x"]}}]})",
        "{" + page + R"(, "items": [{"id": "a"}, 7]})",
        "{" + page + R"(, "items": [{"id": "a"}, {"id": "b"},]})",
        "{" + page + R"(, "items": [{"id": "a"}, {"id": "b", "tls": {"cert_resolver": )",
        "{" + page + R"(, "secrets": {"a": {"kind": "hex"}, "b": {"persist": 1}}})",
        "{" + page + R"(, "secrets": {"a": {"kind": "hex"}, "b": )",
        "{" + page + R"(, "extra": {"a": [1, 2, {"b": [}]}})",
        "{" + page + R"(, "extra": )" + std::string(200, '[') + std::string(200, ']') + "}",
        "{" + page + R"(, "pagination": {"page": 3, "total": 4}})",
        "{" + page + "} x",
        "{" + page + "}  ",
        R"({"pagination": {"total": 2}, "junk": [1, 2,]})",
        R"({"items": [{"id": "a"}], "junk": [)",
        "[{\"page\": 1, \"total\": 2}, [], {}, null]",
        "[{\"page\": 1, \"total\": 2}, [], {}, null, 5]",
        "",
        "7",
        "[",
        "{",
    };
    for (const std::string& text : texts) {
        expect_read_as_the_whole_stream<Page>(text);
        expect_read_as_the_whole_stream<Page>(text, Dialect::json_buffered);
        expect_read_as_the_whole_stream<std::vector<YamlValue>>(text);
        expect_read_as_the_whole_stream<std::optional<Pagination>>(text);
    }
}

// What a value's reader finds held when it starts: the events made and not
// yet forgotten.
struct HeldEvents {
    std::size_t count = 0;
};

}  // namespace
}  // namespace kl::records::testing

namespace kl::records {
template <>
struct Codec<testing::HeldEvents> {
    static void read(Reader& r, testing::HeldEvents& out) {
        out.count = r.stream().events.size();
        r.skip_node();
    }
    static void write(const testing::HeldEvents& v, YamlValue& out) { out = YamlValue(v.count); }
    static bool empty(const testing::HeldEvents&) { return false; }
};
}  // namespace kl::records

namespace kl::records::testing {
namespace {

struct HeldPage {
    std::vector<std::vector<HeldEvents>> items;
    std::map<std::string, HeldEvents> entries;
};
KL_RECORD(HeldPage, "HeldPage", KL_FIELD("items", items).with_default(), KL_FIELD("entries", entries).with_default());

// Reading a text as its events are made holds only what is being read: a
// member passed over makes no events, and each item of a list (each entry of
// a map) is forgotten once the next one is reached. However many items the
// text holds, the reader of each finds the same few events held.
TEST(JsonPull, HoldsOnlyWhatIsBeingRead) {
    std::string text = R"({"junk": [)";
    for (int i = 0; i < 20'000; ++i) text += i ? ", [{}]" : "[{}]";
    text += R"(], "items": [)";
    for (int i = 0; i < 2'000; ++i) text += std::string(i ? ", " : "") + R"([{"a": [1, 2]}, {"b": {}}, 3])";
    text += R"(], "entries": {)";
    for (int i = 0; i < 2'000; ++i) text += std::string(i ? ", " : "") + "\"k" + std::to_string(i) + R"(": [1, 2])";
    text += "}}";
    ASSERT_GT(load_json_events(text).events.size(), 100'000u);

    JsonPull pull(text);
    const HeldPage held = read_pulled<HeldPage>(pull);
    ASSERT_EQ(held.items.size(), 2'000u);
    ASSERT_EQ(held.entries.size(), 2'000u);
    std::size_t most = 0;
    for (const auto& item : held.items) {
        ASSERT_EQ(item.size(), 3u);
        for (const HeldEvents& h : item) most = std::max(most, h.count);
    }
    for (const auto& [key, h] : held.entries) most = std::max(most, h.count);
    EXPECT_LE(most, 12u);
    EXPECT_LE(pull.stream().events.size(), 12u);
}

// The list itself counts as one level of nesting for its items.
TEST(JsonListByItem, ItemsNestAsDeepAsInTheWholeList) {
    for (int depth : {max_nesting - 2, max_nesting - 1, max_nesting, max_nesting + 1}) {
        const std::string text = "[1, " + std::string(depth, '[') + std::string(depth, ']') + "]";
        std::vector<YamlValue> whole, by_item;
        const std::string whole_error = error_message([&] { whole = read_json<std::vector<YamlValue>>(text); });
        const std::string by_item_error = error_message([&] { by_item = read_json_list<YamlValue>(text); });
        EXPECT_EQ(by_item_error, whole_error) << depth;
        EXPECT_EQ(by_item.size(), whole.size()) << depth;
    }
    EXPECT_EQ(error_message([&] { read_json_list<YamlValue>("[" + std::string(max_nesting, '[') + "]"); }),
              error_message([&] { read_json<std::vector<YamlValue>>("[" + std::string(max_nesting, '[') + "]"); }));
}

}  // namespace
}  // namespace kl::records::testing

namespace kl::records::testing {
namespace {

// JSON text from outside is refused past the size and nesting limits before
// anything is built from it; only brackets outside strings count.
TEST(JsonTextLimits, DepthAndSizeAreCheckedOnTheBytes) {
    auto nested = [](std::size_t levels, const std::string& inner = "") {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    const std::string bracket_text = "\"" + std::string(5000, '[') + "\\\"[" + "\"";
    struct Case {
        std::string text;
        JsonLimits limits;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {nested(1024), {}, std::nullopt},
        {nested(1025), {}, "recursion limit exceeded at line 1 column 1025"},
        {"{\"a\":\n " + nested(100'000), {}, "recursion limit exceeded at line 2 column 1025"},
        // Brackets in strings, an escaped quote among them, are text.
        {nested(1024, bracket_text), {}, std::nullopt},
        {"[" + bracket_text + "," + nested(1024) + "]", {}, "recursion limit exceeded at line 1 column " +
                                                               std::to_string(bracket_text.size() + 1024 + 2)},
        // Closing brackets never open room for more.
        {"]]]]" + nested(3), {.max_bytes = 100, .max_depth = 2}, "recursion limit exceeded at line 1 column 7"},
        {std::string(101, ' '), {.max_bytes = 100, .max_depth = 2}, "JSON text larger than the 100 bytes allowed"},
        {std::string(100, ' '), {.max_bytes = 100, .max_depth = 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_limits_problem(c.text, c.limits), c.problem) << c.text.substr(0, 80);
        if (c.problem) {
            EXPECT_EQ(error_message([&] { parse_json(c.text, c.limits); }), *c.problem);
            EXPECT_TRUE(parse_json_or_discarded(c.text, c.limits).is_discarded());
        }
    }
    EXPECT_EQ(parse_json(nested(1024)).size(), 1u);
    // Text that is not JSON keeps the parser's own message, which names
    // the place but never quotes the document (it may hold a secret).
    EXPECT_NE(error_message([] { parse_json("{\"a\":"); }).find("parse error"), std::string::npos);
    const std::string cut = error_message([] { parse_json(R"([{"Env":["DB_PASSWORD=hunter2)"); });
    EXPECT_NE(cut.find("parse error at line 1, column "), std::string::npos) << cut;
    EXPECT_EQ(cut.find("hunter2"), std::string::npos) << cut;
    EXPECT_TRUE(parse_json_or_discarded("nope").is_discarded());
    EXPECT_EQ(error_message([] { parse_json(std::string(max_json_text_bytes + 1, ' ')); }),
              "JSON text larger than the 64 MiB allowed");
}

// A pruned parse asks about every member with where it lies, inside a
// member it refused and inside arrays too, and builds only what it kept;
// it keeps the limits of the whole parse.
TEST(JsonTextLimits, APrunedParseAsksAboutEachMemberWithWhereItLies) {
    const std::string text = R"([{"Id":"a","Cmd":{"deep":[{"x":1}]},)"
                             R"("Net":{"Networks":{"bridge":{"IP":"1"}},"Other":2}},[{"y":3}]])";
    std::vector<std::string> asked;
    const auto kept = parse_json_pruned(text, [&](std::span<const std::string> where, const std::string& key) {
        std::string path;
        for (const auto& w : where) path += w + "/";
        asked.push_back(path + key);
        return key != "Cmd" && key != "IP" && key != "Other";
    });
    EXPECT_EQ(kept, nlohmann::json::parse(R"([{"Id":"a","Net":{"Networks":{"bridge":{}}}},[{"y":3}]])"));
    EXPECT_EQ(asked, (std::vector<std::string>{"//Id", "//Cmd", "//Cmd/deep", "//Cmd/deep//x", "//Net",
                                               "//Net/Networks", "//Net/Networks/bridge", "//Net/Networks/bridge/IP",
                                               "//Net/Other", "///y"}));
    const auto keep_all = [](std::span<const std::string>, const std::string&) { return true; };
    EXPECT_EQ(parse_json_pruned(text, keep_all), nlohmann::json::parse(text));
    const std::string too_deep = std::string(1025, '[') + std::string(1025, ']');
    EXPECT_EQ(error_message([&] { parse_json_pruned(too_deep, keep_all); }),
              "recursion limit exceeded at line 1 column 1025");
    EXPECT_NE(error_message([&] { parse_json_pruned(R"({"a":)", keep_all); }).find("parse error"), std::string::npos);
}

// A listing of many rows, some members of each refused, is parsed in time
// that grows with the rows, not with their square: 200,000 rows take well
// under a second, where a parse that looks back over the rows built at the
// end of each one takes half a minute.
TEST(JsonTextLimits, APrunedParseOfManyRowsTakesLittleTime) {
    const std::string row = R"({"Id": "x", "Command": "c", "Ports": []})";
    std::string text = "[" + row;
    for (int i = 1; i < 200'000; ++i) text += ", " + row;
    text += "]";
    nlohmann::json kept;
    const auto took = kl::test::cpu_time_of([&] {
        kept = parse_json_pruned(text, [](std::span<const std::string>, const std::string& key) { return key != "Command"; });
    });
    ASSERT_EQ(kept.size(), 200'000u);
    EXPECT_EQ(kept.back(), nlohmann::json::parse(R"({"Id": "x", "Ports": []})"));
    EXPECT_LT(took, std::chrono::seconds(5));
}

using kl::test::RebuiltRows;
using kl::test::scanned_shape;
using kl::test::typed_text;

// A scan of rows (of a list's or of one object), and a pruned parse, take and refuse what the parser does,
// hand over what the parsed value holds (a member given twice as its later
// value; numbers, a pruned parse's, of the same type and value: exponents,
// integers past what a type holds, values past the largest or below the
// least floating-point value), and fail with the parser's words (a
// byte-order mark, lone surrogates, bytes that are no UTF-8; a fault after
// rows were handed over; the nesting limit past an earlier fault). Each
// row's text, as the scan gives it when the row ends, is that row alone:
// read again, it is the parsed row.
TEST(JsonTextLimits, AScanOfRowsReadsWhatTheParserReads) {
    const std::string texts[] = {
        R"([])",
        " \t\r\n[ {} , { } ]\n",
        R"([{"Id":"a","Names":["/x","/y"],"Labels":{"k":"v","n":null,"b":true,"f":false},"Size":-12.5,"N":0}])",
        R"([{"a":{"b":[1,[2,{"c":"d"}],{"e":[]}]},"z":[[],[[]]]}])",
        R"([{"Id":"a","Id":"b","L":{"x":"1"},"L":{"y":"2"},"M":"t","M":{"k":[1]}}])",
        R"([1,"two",null,[{"in":"an array row"}],{"row":true}])",
        R"([ {"s":"}],\"{[","t":[{}]} , 21 , "q\"]" ,true, [ 1 , {"t":[]} ] ,{}])",
        R"([ {"s":"}],\"{[","t":[{}]} , 2e1 , "q\"]" ,true, [ 1 , {"t":[]} ] ,{}])",
        R"([{"esc":"q\"b\\s\/n\n\r\t\b\f","u":"\u00e9\u0026\u003c\ud83d\ude00\u0000"}])",
        "[{\"raw\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"}]",
        R"([{"e":1e5,"E":-2.5E-3,"z":-0}])",
        R"([{"n":[0,-0,7,-7,0.5,-0.25,3.14159265358979,100000000000000000,-999999999999999999]}])",
        R"([{"n":[123.456e0]}])",
        R"([{"big":[1234567890123456789,-1234567890123456789,18446744073709551615,18446744073709551616]}])",
        "\xEF\xBB\xBF[{\"bom\":\"first\"}]",
        R"([{"n":[1e-400,-0.0e+5,0e0,1E+2,2.5e-3,-4E-0,1.7976931348623157e308]}])",
        R"([{"i":[9223372036854775807,-9223372036854775808,-9223372036854775809,18446744073709551615]}])",
        "[{\"many\":" + std::string(400, '9') + "}]",
        "[{\"many\":-" + std::string(300, '9') + ".5}]",
        R"({"not":"a list"})",
        R"({"ID":"x","Names":"a","ID":"y","Labels":"k=v","n":[1,{"d":[[],{"e":null}]}],"t":{"u":[true]}})",
        R"("text")",
        std::string("[{\"a\":1}] \0 not read", 20),
        std::string("8\0\0[", 4),
        // Refused, by the parser's words.
        std::string("[{\"a\":1}\0]", 10),
        std::string(" \0[]", 4),
        "",
        "   ",
        R"([{"a":1},])",
        R"([{"a" 1}])",
        R"([{"a":01}])",
        R"([{"a":-}])",
        R"([{"a":1.}])",
        R"([{"a":tru}])",
        R"([] x)",
        R"([][])",
        R"([{"a":"cut)",
        "[{\"ctl\":\"a\x01b\"}]",
        "[{\"nl\":\"a\nb\"}]",
        R"([{"lone":"\udc00"}])",
        R"([{"lone":"\ud800"}])",
        R"([{"lone":"\ud800\u0041"}])",
        R"([{"bad":"\x41"}])",
        R"([{"bad":"\u12G4"}])",
        "[{\"overlong\":\"\xC0\xAF\"}]",
        "[{\"surrogate\":\"\xED\xA0\x80\"}]",
        "[{\"past\":\"\xF4\x90\x80\x80\"}]",
        "[{\"cut\":\"\xE2\x82\"}]",
        std::string(1025, '[') + std::string(1025, ']'),
        R"([{"a":1},{"b":2},x])",
        "[{\"a\":1}, x, " + std::string(1025, '[') + std::string(1025, ']') + "]",
        R"([{"a":1},{"n":1e999}])",
        R"([-1e400])",
        R"([1.8e308])",
        "[{\"many\":1" + std::string(310, '0') + "}]",
        R"([1e])",
        R"([1e+])",
        R"([1.5E])",
        R"([-01])",
        R"([.5])",
        R"([+1])",
        "\xEF\xBB[1]",
        "\xEF[1]",
        "[{\"a\":1}]\xEF\xBB\xBF",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        RebuiltRows sink;
        std::string scan_error;
        bool listed = false;
        try {
            listed = scan_json_rows(text, sink);
        } catch (const kl::Error& e) {
            scan_error = e.message();
        }
        std::string parse_error;
        nlohmann::json parsed;
        try {
            parsed = parse_json(text);
        } catch (const kl::Error& e) {
            parse_error = e.message();
        }
        EXPECT_EQ(scan_error, parse_error);
        // The same text read as one row.
        RebuiltRows one;
        std::string row_error;
        bool row_read = false;
        try {
            row_read = scan_json_row(text, one);
        } catch (const kl::Error& e) {
            row_error = e.message();
        }
        EXPECT_EQ(row_error, parse_error);
        // Each row's own text: where it stands in the listing, without the
        // white space around it, and read again the parsed row.
        const auto expect_row_texts = [](const std::vector<std::string>& texts, const std::string& whole,
                                         const std::vector<nlohmann::json>& rows) {
            ASSERT_EQ(texts.size(), rows.size());
            for (std::size_t i = 0; i < texts.size(); ++i) {
                SCOPED_TRACE(texts[i]);
                ASSERT_FALSE(texts[i].empty());
                EXPECT_NE(whole.find(texts[i]), std::string::npos);
                EXPECT_EQ(std::string_view(" \t\r\n").find(texts[i].front()), std::string_view::npos);
                EXPECT_EQ(std::string_view(" \t\r\n").find(texts[i].back()), std::string_view::npos);
                EXPECT_EQ(typed_text(parse_json(texts[i])), typed_text(rows[i]));
            }
        };
        if (parse_error.empty()) {
            EXPECT_EQ(row_read, parsed.is_object());
            EXPECT_EQ(one.rows, parsed.is_object() ? nlohmann::json::array({scanned_shape(parsed)}) : nlohmann::json::array());
            expect_row_texts(one.texts, text, parsed.is_object() ? std::vector<nlohmann::json>{parsed}
                                                                 : std::vector<nlohmann::json>{});
        }
        // A pruned parse that keeps everything is the whole value.
        const auto keep_all = [](std::span<const std::string>, const std::string&) { return true; };
        if (!parse_error.empty()) {
            EXPECT_EQ(error_message([&] { parse_json_pruned(text, keep_all); }), parse_error);
            continue;
        }
        EXPECT_EQ(typed_text(parse_json_pruned(text, keep_all)), typed_text(parsed));
        EXPECT_EQ(listed, parsed.is_array());
        if (!listed) {
            EXPECT_TRUE(sink.rows.empty());
            continue;
        }
        nlohmann::json expected = nlohmann::json::array();
        for (const auto& row : parsed) expected.push_back(row.is_object() ? scanned_shape(row) : nlohmann::json());
        EXPECT_EQ(sink.rows, expected);
        expect_row_texts(sink.texts, text, std::vector<nlohmann::json>(parsed.begin(), parsed.end()));
    }
}

// The record readers' own tokenizer stops at the same ceiling, at once,
// whether the deep value is read or would be skipped: ten times the depth
// costs about the same.
TEST(JsonTextLimits, TheRecordReaderStopsAtTheCeiling) {
    const double ratio = kl::test::growth_ratio(
        [](std::size_t levels) {
            const std::string deep = R"({"page": 1, "total": 2, "junk": )" + std::string(levels, '[') +
                                     std::string(levels, ']') + "}";
            return kl::test::time_of([&] {
                EventStream s = load_json_events(deep);
                EXPECT_TRUE(s.failed);
                EXPECT_EQ(s.failure, "recursion limit exceeded at line 1 column 1056");
                EXPECT_LT(s.events.size(), 1100u);
                EXPECT_EQ(error_message([&] { read_json<Pagination>(deep); }),
                          "recursion limit exceeded at line 1 column 1056");
            });
        },
        10'000, 100'000, 5);
    EXPECT_LT(ratio, 5.0);
    const std::string within = R"({"page": 1, "total": 2, "junk": )" + std::string(1023, '[') +
                               std::string(1023, ']') + "}";
    EXPECT_EQ(read_json<Pagination>(within).total, 2u);
}

// What the text readers take, the value road takes too: a value parsed to
// the ceiling, an unknown member as deep as the text allows among it, is
// read from memory as it is read from its text; only past the ceiling, where
// the text itself is refused, does the walk of a value built by hand stop.
TEST(JsonTextLimits, AValueAsDeepAsAnyTextReadIsReadFromMemoryToo) {
    const auto nested = [](std::size_t levels) {
        return R"({"page": 1, "total": 2, "junk": )" + std::string(levels, '[') + "7" + std::string(levels, ']') + "}";
    };
    const std::string within = nested(1023);
    ASSERT_EQ(read_json<Pagination>(within).total, 2u);
    EXPECT_EQ(read_json_value<Pagination>(kl::parse_json(within)).total, 2u);

    nlohmann::json endless = 7;
    for (int i = 0; i < 5000; ++i) endless = nlohmann::json::array({std::move(endless)});
    EXPECT_EQ(error_message([&] { read_json_value<Pagination>(nlohmann::json{{"page", 1}, {"junk", endless}}); }),
              "recursion limit exceeded");
}

}  // namespace
}  // namespace kl::records::testing
