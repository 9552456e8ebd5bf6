// Writers: YAML text quoting and layout, JSON compact/pretty in declared or
// byte order, and the round trip through the readers.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "fixtures.hpp"
#include "support/support.hpp"

namespace kl::records::testing {
namespace {

using kl::test::error_message;

struct QuoteCase {
    std::string text;
    // The expected text after `k: `, without the final line break, which the test adds. This
    // matters for block texts: "l1\n\n" is listed as `|+`, `l1` and one break, and the added break
    // supplies the blank line that `|+` keeps.
    std::string written;
};

// Test names show the text and how it is written.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << "text " << ::testing::PrintToString(c.text) << " written " << c.written; }

class StringScalars : public ::testing::TestWithParam<QuoteCase> {};

// A text is written plain when it reads back as the same text, in single
// quotes when it would read back as another kind, as a literal block when
// it holds line breaks.
TEST_P(StringScalars, WrittenFormAndRoundTrip) {
    // The text is written as a mapping value rather than as the root, so characters that matter
    // after a key, such as `: ` and ` #`, are tested where they could be misread.
    YamlValue doc = YamlValue::mapping();
    doc.insert("k", YamlValue(GetParam().text));
    std::string out = emit_yaml(doc);
    EXPECT_EQ(out, "k: " + GetParam().written + "\n");
    YamlValue back = parse_yaml(out);
    // find gives null for a missing key, so this stops the test before the next line dereferences
    // the result.
    ASSERT_TRUE(back.find("k")) << out;
    EXPECT_EQ(*back.find("k"), YamlValue(GetParam().text)) << out;
}

// Some rows go beyond the plain rule. `080` is quoted although it classifies as text. Control
// characters, the byte order mark and the next-line character need double quotes, because single
// quotes have no escapes. A text whose first line starts with a space is escaped as well, since a
// block would take that space for indentation. `|-`, `|` and `|+` stand for no, one and more final
// line breaks.
INSTANTIATE_TEST_SUITE_P(
    Quoting, StringScalars,
    ::testing::ValuesIn(std::vector<QuoteCase>{QuoteCase{"hello world", "hello world"}, QuoteCase{"", "''"},
                      QuoteCase{"true", "'true'"}, QuoteCase{"False", "'False'"}, QuoteCase{"~", "'~'"},
                      QuoteCase{"null", "'null'"}, QuoteCase{"8080", "'8080'"}, QuoteCase{"-3", "'-3'"},
                      QuoteCase{"0x1F", "'0x1F'"}, QuoteCase{"1.5", "'1.5'"}, QuoteCase{"1e3", "'1e3'"},
                      QuoteCase{".inf", "'.inf'"}, QuoteCase{"080", "'080'"}, QuoteCase{"yes", "yes"},
                      QuoteCase{"a: b", "'a: b'"}, QuoteCase{"- x", "'- x'"}, QuoteCase{"#x", "'#x'"},
                      QuoteCase{"a #b", "'a #b'"}, QuoteCase{"it's", "it's"}, QuoteCase{"'q'", "'''q'''"},
                      QuoteCase{" lead", "' lead'"}, QuoteCase{"trail ", "'trail '"}, QuoteCase{"*ref", "'*ref'"},
                      QuoteCase{"{x}", "'{x}'"}, QuoteCase{"key:", "'key:'"}, QuoteCase{"http://h:80/p", "http://h:80/p"},
                      QuoteCase{"---", "'---'"}, QuoteCase{"a\tb", "'a\tb'"}, QuoteCase{"bell\x07", "\"bell\\x07\""},
                      QuoteCase{"l1\nl2", "|-\n  l1\n  l2"}, QuoteCase{"l1\nl2\n", "|\n  l1\n  l2"},
                      QuoteCase{"l1\n\n", "|+\n  l1\n"}, QuoteCase{" indented\nx", "\" indented\\nx\""},
                      QuoteCase{"\n", "\"\\n\""}, QuoteCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                      QuoteCase{"c1\xC2\x80", "\"c1\\x80\""}, QuoteCase{"bom\xEF\xBB\xBF", "\"bom\\uFEFF\""},
                      QuoteCase{"nel\xC2\x85", "\"nel\\N\""}}));

TEST(YamlWriter, NumbersAndNestedLayout) {
    YamlValue doc = YamlValue::mapping();
    // The written form must keep a decimal point or an exponent, or 2.0 would come back as an
    // integer and the comparison with the original tree would be at risk.
    doc.insert("two", 2.0);
    doc.insert("small", 1.5e-7);
    doc.insert("big", 1e16);
    doc.insert("inf", std::numeric_limits<double>::infinity());
    doc.insert("neg", -7);
    doc.insert("none", YamlValue());
    doc.insert("empty_list", YamlValue::sequence());
    doc.insert("empty_map", YamlValue::mapping());
    YamlValue list = YamlValue::sequence();
    YamlValue item = YamlValue::mapping();
    item.insert("a", 1);
    item.insert("b", YamlValue::sequence());
    // find returns a pointer into the mapping, so the list is filled in place after it was
    // inserted.
    item.find("b")->push_back("x");
    list.push_back(item);
    YamlValue inner = YamlValue::sequence();
    inner.push_back(1);
    inner.push_back(2);
    list.push_back(inner);
    list.push_back("multi\nline");
    doc.insert("list", list);
    doc.insert("tagged", YamlValue::tagged("!custom", YamlValue("v")));
    // A list under a key puts its dashes in the key's own column, while a collection inside a list
    // starts on the line of its dash. Empty collections use the flow form, because block layout
    // has no way to show them.
    std::string expected =
        "two: 2.0\n"
        "small: 1.5e-7\n"
        "big: 1e16\n"
        "inf: .inf\n"
        "neg: -7\n"
        "none: null\n"
        "empty_list: []\n"
        "empty_map: {}\n"
        "list:\n"
        "- a: 1\n"
        "  b:\n"
        "  - x\n"
        "- - 1\n"
        "  - 2\n"
        "- |-\n"
        "  multi\n"
        "  line\n"
        "tagged: !custom v\n";
    EXPECT_EQ(emit_yaml(doc), expected);
    EXPECT_EQ(parse_yaml(expected), doc);
}

TEST(YamlWriter, KeysThatNeedTheExplicitForm) {
    YamlValue doc = YamlValue::mapping();
    // YAML limits a key written in the short `key: value` form to 1024 characters, so 1500 needs
    // the explicit `?` form. The keys after it are unusual in other ways: a tagged null, a list
    // and a text with a line break. Only the round trip is checked, not the layout.
    doc.insert(YamlValue(std::string(1500, 'k')), 1);
    doc.insert(YamlValue::tagged("!t", YamlValue()), 2);
    YamlValue seq_key = YamlValue::sequence();
    seq_key.push_back("a");
    doc.insert(seq_key, 3);
    doc.insert(YamlValue("multi\nline key"), 4);
    EXPECT_EQ(parse_yaml(emit_yaml(doc)), doc) << emit_yaml(doc);
}

TEST(YamlWriter, RecordsRoundTrip) {
    Doc d;
    Route r;
    r.id = "web";
    r.kind = RouteKind::tcp;
    r.port = 443;
    // A text that looks like a boolean: it has to be quoted in YAML to come back as a string.
    r.when = "true";
    r.tls = Tls{"le", {"a.example", "b.example"}};
    d.routes.push_back(r);
    d.secrets["db"] = Secret{"hex", false, OnMissing::placeholder};
    // The names call for different spellings: empty quotes, quotes against null, quotes against a
    // mapping, and a block with a final line break.
    d.names = {"", "null", "x: y", "multi\nline\n"};
    d.ratio = 0.1;
    std::string text = to_yaml(d);
    Doc back = read_yaml<Doc>(text);
    // Equal text shows that a second write changes nothing, but a value altered by the first write
    // could still pass. The fields checked next are therefore compared with what was put in.
    EXPECT_EQ(to_yaml(back), text);
    EXPECT_EQ(back.routes[0].when, "true");
    EXPECT_EQ(back.names, d.names);
    EXPECT_EQ(back.secrets.at("db").on_missing, OnMissing::placeholder);
    // And through JSON.
    Doc via_json = read_json<Doc>(to_json(d));
    // The record read from JSON must give the very same YAML, so the detour may not change a value
    // or its kind.
    EXPECT_EQ(to_yaml(via_json), text);
}

TEST(JsonWriter, OrderAndLayout) {
    Tls t{"le", {"a"}};
    EXPECT_EQ(to_json(t), R"({"cert_resolver":"le","sans":["a"]})");
    Pagination p{1, 2, 3, std::nullopt};
    EXPECT_EQ(to_json(p), R"({"page":1,"limit":2,"total":3,"next":null})");
    // Sorting moves `limit` and `next` ahead of `page`, while the default above follows the
    // declaration.
    EXPECT_EQ(to_json(p, JsonLayout::compact, KeyOrder::sorted), R"({"limit":2,"next":null,"page":1,"total":3})");
    EXPECT_EQ(to_json(t, JsonLayout::pretty), "{\n  \"cert_resolver\": \"le\",\n  \"sans\": [\n    \"a\"\n  ]\n}");
    // ordered_json keeps insertion order, so the first key shows the order in which the writer
    // adds fields. A plain nlohmann::json would sort them and put `limit` first.
    nlohmann::ordered_json oj;
    to_json_value(p, oj);
    EXPECT_EQ(oj.begin().key(), "page");
}

TEST(JsonWriter, ValuesThatJsonCannotHold) {
    YamlValue v = YamlValue::mapping();
    // JSON has no NaN, so the value becomes null. The boolean and number keys turn into their
    // text, and a tag becomes an object with the tag as its single key.
    v.insert("nan", std::numeric_limits<double>::quiet_NaN());
    v.insert(YamlValue(true), 1);
    v.insert(YamlValue(7), 2);
    v.insert("tag", YamlValue::tagged("!custom", YamlValue::mapping()));
    v.find("tag")->tagged_value().insert("a", 1);
    EXPECT_EQ(emit_json(v), R"({"nan":null,"true":1,"7":2,"tag":{"!custom":{"a":1}}})");
    YamlValue bad = YamlValue::mapping();
    // A null key has no text to use, unlike the boolean and the number above, and fails the write.
    // A tagged key is refused in the same way even if it wraps a string.
    bad.insert(YamlValue(), 1);
    EXPECT_EQ(error_message([&] { emit_json(bad); }), "key must be a string");
    YamlValue tagged_key = YamlValue::mapping();
    tagged_key.insert(YamlValue::tagged("!t", "k"), 1);
    EXPECT_EQ(error_message([&] { emit_json(tagged_key); }), "key must be a string");
    YamlValue nan_key = YamlValue::mapping();
    // Infinity is tolerated as a value, where it becomes null, but not as a key.
    nan_key.insert(YamlValue(std::numeric_limits<double>::infinity()), 1);
    EXPECT_EQ(error_message([&] { emit_json(nan_key); }), "float key must be finite (got NaN or +/-inf)");
    // Two keys that become one text: neither value is dropped silently.
    YamlValue same_text = YamlValue::mapping();
    same_text.insert(YamlValue(1), "a");
    same_text.insert(YamlValue("1"), "b");
    // The clash must be found in both orders, so detection may not depend on how the keys are
    // arranged.
    for (const KeyOrder order : {KeyOrder::declared, KeyOrder::sorted})
        EXPECT_EQ(error_message([&] { emit_json(same_text, JsonLayout::compact, order); }),
                  "two keys of one mapping give the same JSON key \"1\"");
    // A caller may ask for the later entry instead, in place of the first.
    same_text.insert("0", "c");
    nlohmann::ordered_json declared;
    // The value "b" takes over the slot of the first key "1", so "1" stays ahead of "0" in the
    // ordered result. The plain nlohmann::json below sorts its keys and puts "0" first.
    yaml_to_json(same_text, declared, SameTextKeys::later_wins);
    EXPECT_EQ(declared.dump(), R"({"1":"b","0":"c"})");
    nlohmann::json sorted;
    yaml_to_json(same_text, sorted, SameTextKeys::later_wins);
    EXPECT_EQ(sorted.dump(), R"({"0":"c","1":"b"})");
}

TEST(JsonWriter, TaggedValueKeyIsBangAndTagName) {
    // A tag that has a bang followed by more text is used as it stands. A lone `!` and a tag
    // without a bang get one put in front, giving `!!` and `!tag:...`.
    for (const auto& [tag, key] : std::vector<std::pair<std::string, std::string>>{
             {"!env", "!env"}, {"!!x", "!!x"}, {"!", "!!"}, {"tag:yaml.org,2002:str", "!tag:yaml.org,2002:str"}}) {
        EXPECT_EQ(emit_json(YamlValue::tagged(tag, YamlValue("v"))), "{\"" + key + "\":\"v\"}") << tag;
    }
}

TEST(YamlWriter, FlagLeftOutWhenEmptyIsWrittenOnlyWhenTrue) {
    struct Flagged {
        bool on = false;
    };
    // The descriptor is built directly with make_record_desc, without the macro. omit_if_empty
    // treats false as empty and drops the key on writing, and with_default is the counterpart that
    // lets a document without the key be read.
    static const RecordDesc<Flagged> desc =
        make_record_desc<Flagged>("Flagged", field("on", &Flagged::on).with_default().omit_if_empty());
    Flagged unset{false}, set{true};
    YamlValue off, on;
    write_record(&unset, desc.info, off);
    write_record(&set, desc.info, on);
    EXPECT_EQ(emit_json(off), "{}");
    EXPECT_EQ(emit_json(on), R"({"on":true})");
}

TEST(YamlValueType, MappingKeepsOrderAndReplacesInPlace) {
    YamlValue m = YamlValue::mapping();
    m.insert("b", 1);
    m.insert("a", 2);
    // Replaces the value of the existing key and leaves it at index 0, so the size remains 2.
    // Erasing it later moves "a" down to index 0.
    m.insert("b", 3);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.key_at(0), YamlValue("b"));
    EXPECT_EQ(m.value_at(0), YamlValue(3));
    EXPECT_TRUE(m.erase("b"));
    EXPECT_EQ(m.key_at(0), YamlValue("a"));
    // Ordinary floating-point comparison makes NaN unequal even to itself. Here NaN equals NaN
    // whatever its sign, so trees that contain one can still be compared.
    EXPECT_EQ(YamlValue(std::numeric_limits<double>::quiet_NaN()), YamlValue(-std::numeric_limits<double>::quiet_NaN()));
    // The kind follows the sign of the value, not the C++ type: both literals are int, yet 5 is
    // stored as unsigned and -5 as signed.
    EXPECT_EQ(YamlValue(5).kind(), YamlValue::Kind::unsigned_int);
    EXPECT_EQ(YamlValue(-5).kind(), YamlValue::Kind::signed_int);
}

// A number keeps the text it was written with: its text form, the YAML
// written from it and a value read back from the tree all show it.
TEST(YamlValueType, NumbersKeepTheirWrittenText) {
    YamlValue doc = parse_yaml("[1.10, 0x1F, 1e3, -0o17, +5, .Inf, 7, 1.5]\n");
    std::vector<std::string> forms;
    for (const auto& item : doc.items()) forms.push_back(*text_form(item));
    EXPECT_EQ(forms, (std::vector<std::string>{"1.10", "0x1F", "1e3", "-0o17", "+5", ".Inf", "7", "1.5"}));
    // Equality looks at the value and ignores the stored text, so 1.10 equals 1.1 and 0x1F equals
    // 31. Comparing trees therefore cannot show that a spelling was kept; text_form can.
    EXPECT_EQ(doc.items()[0], YamlValue(1.1));
    EXPECT_EQ(doc.items()[1], YamlValue(31));
    EXPECT_EQ(emit_yaml(doc), "- 1.10\n- 0x1F\n- 1e3\n- -0o17\n- +5\n- .Inf\n- 7\n- 1.5\n");
    // JSON is written from the value, not the stored text: -0o17 is octal, 1 times 8 plus 7, so
    // -15, and .Inf becomes null.
    EXPECT_EQ(emit_json(doc), "[1.1,31,1000.0,-15,5,null,7,1.5]");
    YamlValue back = read_yaml_value<YamlValue>(doc);
    EXPECT_EQ(*text_form(back.items()[0]), "1.10");
    EXPECT_EQ(*text_form(back.items()[1]), "0x1F");
    // A number typed by a core tag keeps its text where that text, written
    // plain, reads back as the same kind of number.
    YamlValue typed = parse_yaml("[!!float 2.50, !!int 0x1F, !!float 1, !!int '7', !!float '1e3']\n");
    forms.clear();
    for (const auto& item : typed.items()) forms.push_back(*text_form(item));
    EXPECT_EQ(forms, (std::vector<std::string>{"2.50", "0x1F", "1.0", "7", "1e3"}));
    EXPECT_EQ(parse_yaml(emit_yaml(typed)), typed);
    // Built from a value, a number has its shortest form.
    EXPECT_EQ(*text_form(YamlValue(1.1)), "1.1");
    EXPECT_EQ(*text_form(YamlValue(-3)), "-3");
    // Null has a text form, the empty one, which differs from having none: sequences and tagged
    // values return no text at all.
    EXPECT_EQ(*text_form(YamlValue()), "");
    EXPECT_EQ(*text_form(YamlValue(false)), "false");
    EXPECT_FALSE(text_form(YamlValue::sequence()));
    EXPECT_FALSE(text_form(YamlValue::tagged("!x", YamlValue("a"))));
}

// Zero written with a sign is zero, and a value read back from the tree is
// the same zero with the same text (it used to read back as something else).
TEST(YamlValueType, SignedZeroReadsBackFromTheTree) {
    YamlValue doc = parse_yaml("[-0, -0x0]\n");
    YamlValue back = read_yaml_value<YamlValue>(doc);
    EXPECT_EQ(back, doc);
    for (std::size_t i = 0; i < doc.items().size(); ++i) {
        // The stored text still has its sign, but the value must equal a zero built from an
        // ordinary 0, not a separate negative zero.
        EXPECT_EQ(doc.items()[i], YamlValue(0));
        EXPECT_EQ(*text_form(back.items()[i]), *text_form(doc.items()[i]));
    }
    // A signed integer target has to accept the written sign as well and give plain 0.
    EXPECT_EQ(read_yaml_value<std::int64_t>(parse_yaml("-0\n")), 0);
}

}  // namespace
}  // namespace kl::records::testing
