/*
 * Checks the YAML writer from two sides: against exact expected texts, and by reading its output
 * back with libyaml. The first group fixes when a string is plain, quoted or a block, how nesting
 * is indented, how keys are written and which values are refused. The round-trip tests then
 * require that each sample comes back unchanged, alone under a key and also deep inside maps and
 * lists. A change of style that still parses therefore fails the first group alone, while a change
 * that damages data fails the second.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "core/error.hpp"
#include "output/text.hpp"

namespace {

using json = nlohmann::ordered_json;
using kl::output::to_yaml_text;

// The text of `value` under the key "k" of a one-key map.
std::string under_key(const std::string& value) { return to_yaml_text(json::object({{"k", value}})); }

// A string stays plain when it would read back as the same string; otherwise it gets single
// quotes, and double quotes when it holds characters that need an escape.
TEST(YamlScalars, QuotingOfStrings) {
    struct Case {
        std::string value;
        std::string want;  // the whole document
    };
    // Near pairs show where the limits lie: 0x1F is a number but 0X1F is not, .inf is a float but
    // inf is a word, and 2.0 is a number while 0.67.0 has one dot too many. A colon or # matters
    // only next to a space or at an end, so a:b is plain and "a: b" is not. Inside single quotes a
    // quote is doubled, which turns 'q' into '''q'''.
    const Case cases[] = {
        // plain
        {"0.67.0", "k: 0.67.0\n"},
        {"hello world", "k: hello world\n"},
        {"a:b", "k: a:b\n"},
        {"a#b", "k: a#b\n"},
        {"-x", "k: -x\n"},
        {"it's", "k: it's\n"},
        {"yes", "k: yes\n"},
        {"inf", "k: inf\n"},
        {"0X1F", "k: 0X1F\n"},
        {"ação ✓", "k: ação ✓\n"},
        {"1e400", "k: 1e400\n"},  // too large to read back as a number
        // would read back as another type: single quotes
        {"", "k: ''\n"},
        {"~", "k: '~'\n"},
        {"null", "k: 'null'\n"},
        {"Null", "k: 'Null'\n"},
        {"NULL", "k: 'NULL'\n"},
        {"true", "k: 'true'\n"},
        {"True", "k: 'True'\n"},
        {"FALSE", "k: 'FALSE'\n"},
        {"2.0", "k: '2.0'\n"},
        {"007", "k: '007'\n"},
        {"-007", "k: '-007'\n"},
        {"0", "k: '0'\n"},
        {"42", "k: '42'\n"},
        {"+42", "k: '+42'\n"},
        {"-42", "k: '-42'\n"},
        {"0x1F", "k: '0x1F'\n"},
        {"-0x1f", "k: '-0x1f'\n"},
        {"0o17", "k: '0o17'\n"},
        {"0b101", "k: '0b101'\n"},
        {"1e5", "k: '1e5'\n"},
        {"1.", "k: '1.'\n"},
        {".5", "k: '.5'\n"},
        {"-1.5E-3", "k: '-1.5E-3'\n"},
        {".inf", "k: '.inf'\n"},
        {"-.Inf", "k: '-.Inf'\n"},
        {".NaN", "k: '.NaN'\n"},
        {"99999999999999999999999999999999999999999", "k: '99999999999999999999999999999999999999999'\n"},
        // plain YAML cannot carry them: quoted
        {"a: b", "k: 'a: b'\n"},
        {"a:", "k: 'a:'\n"},
        {"a #b", "k: 'a #b'\n"},
        {"#x", "k: '#x'\n"},
        {"- x", "k: '- x'\n"},
        {"-", "k: '-'\n"},
        {"? x", "k: '? x'\n"},
        {"*ref", "k: '*ref'\n"},
        {"&a", "k: '&a'\n"},
        {"!tag", "k: '!tag'\n"},
        {"{x}", "k: '{x}'\n"},
        {"[x]", "k: '[x]'\n"},
        {"|x", "k: '|x'\n"},
        {"@x", "k: '@x'\n"},
        {"%x", "k: '%x'\n"},
        {"`x", "k: '`x'\n"},
        {"---x", "k: '---x'\n"},
        {"...", "k: '...'\n"},
        {" lead", "k: ' lead'\n"},
        {"trail ", "k: 'trail '\n"},
        {"'q'", "k: '''q'''\n"},
        {"\"q", "k: '\"q'\n"},
        {"a\tb", "k: \"a\\tb\"\n"},
        {"bell\a", "k: \"bell\\a\"\n"},
        {"cr\r", "k: \"cr\\r\"\n"},
        {"del\x7f", "k: \"del\\x7F\"\n"},
        {"\xef\xbb\xbf" "bom", "k: \"\\uFEFFbom\"\n"},
        {"emoji \xf0\x9f\x98\x80", "k: emoji \xf0\x9f\x98\x80\n"},
        {"c1\xc2\x9b", "k: \"c1\\x9B\"\n"},
        {"nel\xc2\x85", "k: \"nel\\N\"\n"},
    };
    // The brackets in the message make leading and trailing spaces visible.
    for (const auto& c : cases) EXPECT_EQ(under_key(c.value), c.want) << "value: [" << c.value << "]";
}

// Strings with line breaks become literal blocks, whose header has to record what the lines alone
// cannot show.
TEST(YamlScalars, MultiLineStrings) {
    struct Case {
        std::string value;
        std::string want;
    };
    // The sign after the bar tells how the text ends: |- for no final break, | for exactly one, |+
    // when further breaks must be kept. The digit 2 appears when the first line is empty or starts
    // with a space, because a reader could not work out the indentation from it. So " a\nb" gives
    // |2- and a first line with three spaces, two of indentation and one of content.
    const Case cases[] = {
        {"a\nb", "k: |-\n  a\n  b\n"},
        {"a\n", "k: |\n  a\n"},
        {"a\nb\n", "k: |\n  a\n  b\n"},
        {"a\n\n", "k: |+\n  a\n\n"},
        {"\n", "k: |2+\n\n"},
        {"a\n\nb", "k: |-\n  a\n\n  b\n"},
        {" a\nb", "k: |2-\n   a\n  b\n"},
        {"\na", "k: |2-\n\n  a\n"},
        {"# not a comment\n  - indented: true", "k: |-\n  # not a comment\n    - indented: true\n"},
        // a space before a line break or at the very end cannot survive a block
        {"a \nb", "k: \"a \\nb\"\n"},
        {"a\nb ", "k: \"a\\nb \"\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(under_key(c.value), c.want) << "value: [" << c.value << "]";
}

// Lists under a key start in the same column as the key, while nested maps move in by two spaces.
// Empty collections are written as {} and [] on the key's line.
TEST(YamlStructure, NestingAndEmptyCollections) {
    json v = json::object();
    v["name"] = "web";
    v["ports"] = json::array({80, 443});
    v["labels"] = json::object({{"a", "1"}, {"b", json::object({{"c", nullptr}})}});
    v["empty_map"] = json::object();
    v["empty_list"] = json::array();
    // json::array and json::object are spelled out because nlohmann turns a bare braced list of
    // string-first pairs into an object. The entries put a map, a list, a block and both empty
    // collections directly behind a dash.
    v["items"] = json::array({json::object({{"x", 1}, {"y", json::array({"p", "q"})}}), json::array({"n1", "n2"}),
                              "multi\nline", json::object(), json::array()});
    v["flags"] = json::array({true, false, nullptr, 1.5, -3});
    v["text"] = "top\nlevel";
    EXPECT_EQ(to_yaml_text(v),
              "name: web\n"
              "ports:\n"
              "- 80\n"
              "- 443\n"
              "labels:\n"
              "  a: '1'\n"
              "  b:\n"
              "    c: null\n"
              "empty_map: {}\n"
              "empty_list: []\n"
              "items:\n"
              "- x: 1\n"
              "  y:\n"
              "  - p\n"
              "  - q\n"
              "- - n1\n"
              "  - n2\n"
              "- |-\n"
              "  multi\n"
              "  line\n"
              "- {}\n"
              "- []\n"
              "flags:\n"
              "- true\n"
              "- false\n"
              "- null\n"
              "- 1.5\n"
              "- -3\n"
              "text: |-\n"
              "  top\n"
              "  level\n");
}

// Keys are quoted like values, so the string keys "true" and "8080" do not turn into a boolean and
// a number.
TEST(YamlStructure, KeysFollowTheScalarRules) {
    json v = json::object();
    v["true"] = "t";
    v[""] = "empty";
    v["8080"] = "port";
    v["a: b"] = "colon";
    // A key with a line break cannot stand before a colon on one line, so it takes the long form:
    // "? " before the key and ": " before the value.
    v["line\nbreak"] = "long form";
    // Length alone also leads to the long form, even though these 130 letters need no quotes.
    v[std::string(130, 'k')] = "long key";
    EXPECT_EQ(to_yaml_text(v),
              "'true': t\n"
              "'': empty\n"
              "'8080': port\n"
              "'a: b': colon\n"
              "? |-\n"
              "  line\n"
              "  break\n"
              ": long form\n"
              "? " + std::string(130, 'k') + "\n"
              ": long key\n");
}

// The same scalar rules hold with no key around the value, and each document still ends with a
// line break.
TEST(YamlStructure, RootScalarsAndCollections) {
    EXPECT_EQ(to_yaml_text(json("x")), "x\n");
    EXPECT_EQ(to_yaml_text(json("2.0")), "'2.0'\n");
    EXPECT_EQ(to_yaml_text(json::object()), "{}\n");
    EXPECT_EQ(to_yaml_text(json::array({"a"})), "- a\n");
    EXPECT_EQ(to_yaml_text(json(nullptr)), "null\n");
}

TEST(YamlErrors, InvalidUtf8AndBinary) {
    // 0xC3 starts a two-byte character whose second byte is absent. Keys are checked as well as
    // values, and binary data is refused rather than written in some other shape.
    EXPECT_THROW(to_yaml_text(json::object({{"k", std::string("\xc3")}})), kl::Error);
    EXPECT_THROW(to_yaml_text(json::object({{std::string("\xff"), "v"}})), kl::Error);
    EXPECT_THROW(to_yaml_text(json::binary({1, 2})), kl::Error);
}

// ---- reading the text back with an independent YAML parser -----------------

struct Scalar {
    std::string value;
    // True when the text had no quotes and was not a block, the one style in which a reader may
    // take it for another type.
    bool plain = false;
};

// The scalar under "k" of a one-key map, as libyaml reads it.
Scalar read_back(const std::string& doc) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    // The parser reads straight from doc's memory, so doc must stay alive and unchanged until the
    // parser is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
    std::vector<Scalar> scalars;
    bool done = false;
    while (!done) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            // Copied before yaml_parser_delete, which clears the parser and the problem pointer
            // with it.
            std::string problem = parser.problem ? parser.problem : "?";
            yaml_parser_delete(&parser);
            throw std::runtime_error("libyaml rejects the text: " + problem + "\n" + doc);
        }
        // The value is copied now because yaml_event_delete frees it. Using the given length keeps
        // the text whole whatever bytes it holds.
        if (event.type == YAML_SCALAR_EVENT)
            scalars.push_back({std::string(reinterpret_cast<char*>(event.data.scalar.value), event.data.scalar.length),
                               event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE});
        // Read before the event is deleted, since deleting clears its type too.
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    // The key "k" is a scalar as well, so a correct document gives exactly two, and the value is
    // the second. A string that broke into several nodes is caught here.
    if (scalars.size() != 2) throw std::runtime_error("expected one key and one value\n" + doc);
    return scalars[1];
}

// Two demands on each sample: the value comes back byte for byte, and if it was written plain, it
// is not a text that stands for another type. Quoting more than needed is allowed here; the exact
// style is fixed by the tests above.
TEST(YamlRoundTrip, EveryStringReadsBackUnchangedAndPlainOnlyWhenSafe) {
    const std::string samples[] = {
        "", "~", "null", "true", "2.0", "007", "0x1F", "1e5", ".inf", "0.67.0", "a: b", "a:", "#c", "a #c", "- x",
        "? x", ": x", "---", "...", " lead", "trail ", "'", "''", "\"", "\\", "a\tb", "a\nb", "a\n", "a\n\n", "\n",
        "\n\n", " a\nb", "\na", "a \nb", "a\nb ", "x\n  y\n z", "ação ✓", "\xf0\x9f\x98\x80", "\x01\x02", "a\rb",
        "\xc2\x85", "\xe2\x80\xa8", "{", "[]", "%x", "@x", "`x", "|", ">", "!", "&", "*", ",x", "x,", "x]", "-1",
        "+1", "-", "--", "- ", "a- b", "key: value\nother: x", std::string(200, 'z'),
    };
    // Texts the YAML 1.2 core schema resolves to null, bool, int or float.
    auto resolves_to_non_string = [](const std::string& s) {
        // The pattern starts with an empty alternative because an empty plain scalar means null.
        // As an example, 1e5 and 007 match and so must be quoted, while 0.67.0 does not match and
        // may be plain.
        static const RE2 core(
            "|~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
            "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
            "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
            "|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
        return RE2::FullMatch(s, core);
    };
    for (const auto& s : samples) {
        std::string doc = under_key(s);
        // Declared outside the macro so that the value survives it for the checks below.
        Scalar got;
        ASSERT_NO_THROW(got = read_back(doc)) << doc;
        EXPECT_EQ(got.value, s) << doc;
        // Quoted and block scalars are always strings, so the question of type arises only for
        // plain ones.
        if (got.plain) { EXPECT_FALSE(resolves_to_non_string(s)) << doc; }
    }
}

TEST(YamlRoundTrip, NestedPlacesReadBackToo) {
    // The same strings inside a nested map and inside a sequence, parsed as a
    // whole: every scalar event must come back in order.
    const std::string samples[] = {"a\nb", " a\nb", "a\n\n", "\n", "2.0", "a: b", "x\n  y", "\na"};
    // Block indentation is counted from the enclosing node, so a header that is right under a
    // top-level key could still be wrong further in. The samples with leading spaces and empty
    // first lines test that.
    json v = json::object();
    json list = json::array();
    json nested = json::object();
    int i = 0;
    for (const auto& s : samples) {
        list.push_back(s);
        // Numbered names keep the keys distinct: n0 holds the first sample and n7 the eighth.
        nested["n" + std::to_string(i++)] = s;
    }
    v["list"] = list;
    v["nested"] = json::object({{"deeper", nested}});
    // Places blocks in a map that itself sits behind a dash, where the first key shares the dash's
    // line and the second is indented to match it.
    v["inlist"] = json::array({json::object({{"m", samples[1]}, {"n", samples[2]}})});
    std::string doc = to_yaml_text(v);

    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
    std::vector<std::string> scalars;
    for (bool done = false; !done;) {
        yaml_event_t event;
        ASSERT_TRUE(yaml_parser_parse(&parser, &event)) << parser.problem << "\n" << doc;
        // Keys and values both arrive as scalar events, so they are collected into one flat list
        // in document order.
        if (event.type == YAML_SCALAR_EVENT)
            scalars.emplace_back(reinterpret_cast<char*>(event.data.scalar.value), event.data.scalar.length);
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);

    // Built by hand in the order in which v was filled, which ordered_json keeps. In total 32
    // scalars are expected: 9 for the list, 2 for the outer keys, 16 for the numbered pairs and 5
    // for the last part.
    std::vector<std::string> want = {"list"};
    for (const auto& s : samples) want.push_back(s);
    want.push_back("nested");
    want.push_back("deeper");
    // Starts again from 0 so that the names match those given when nested was filled.
    i = 0;
    for (const auto& s : samples) {
        want.push_back("n" + std::to_string(i++));
        want.push_back(s);
    }
    want.push_back("inlist");
    want.push_back("m");
    want.push_back(samples[1]);
    want.push_back("n");
    want.push_back(samples[2]);
    // Comparing the complete lists also reveals a scalar that was split, merged or moved, not just
    // one with a wrong value.
    EXPECT_EQ(scalars, want) << doc;
}

}  // namespace
