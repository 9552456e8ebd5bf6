// The one YAML writer seen from its two users: envelopes (JSON values) and
// record files (YamlValue trees) must come out alike, and floats take the
// shortest form that reads back as the same double.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "output/text.hpp"
#include "output/yaml_writer.hpp"
#include "records/record.hpp"

namespace {

using OrderedJson = nlohmann::ordered_json;

TEST(YamlFloatText, ShortestFormReadingBackTheSame) {
    struct Case {
        double value;
        const char* want;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {1.5, "1.5"},
        {-7.25, "-7.25"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},        // lowest positional
        {9.5e-6, "9.5e-6"},       // below it: exponent
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},           // from here: exponent
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {-1e300, "-1e300"},
        {std::numeric_limits<double>::infinity(), ".inf"},
        {-std::numeric_limits<double>::infinity(), "-.inf"},
        {std::nan(""), ".nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kl::output::yaml::float_text(c.value), c.want) << c.value;
        // The records' name for the same text.
        EXPECT_EQ(kl::records::format_yaml_float(c.value), c.want) << c.value;
    }
}

TEST(YamlFloatText, EnvelopeFloatsUseIt) {
    OrderedJson v = OrderedJson::object({{"small", 1.5e-7}, {"big", 1e20}, {"whole", 3.0}});
    EXPECT_EQ(kl::output::to_yaml_text(v), "small: 1.5e-7\nbig: 1e20\nwhole: 3.0\n");
}

// The same value built as JSON for an envelope and as a YamlValue for a
// record file: both go through one writer, so the texts are equal wherever
// the two do not pin a form of their own (tabs, control escapes, blocks
// needing an indentation hint).
TEST(YamlWriterUsers, EnvelopeAndRecordTextsAgree) {
    const std::string texts[] = {"plain", "", "true", "007", "0x1F", "1e5", "a: b", "a #b", "- x", " lead",
                                 "trail ", "it's", "a\nb", "a\nb\n", "a\n\n", "a \nb", "cr\r", "nel\xc2\x85",
                                 "\xe2\x80\xa8", "ação ✓", std::string(130, 'k'), "multi\nline key"};
    OrderedJson j = OrderedJson::object();
    kl::records::YamlValue y = kl::records::YamlValue::mapping();
    OrderedJson list = OrderedJson::array();
    kl::records::YamlValue ylist = kl::records::YamlValue::sequence();
    for (const auto& s : texts) {
        j[s] = s;
        y.insert(s, s);
        list.push_back(OrderedJson::object({{"v", s}, {"n", OrderedJson::array({s, 1.5, nullptr, true})}}));
        kl::records::YamlValue item = kl::records::YamlValue::mapping();
        kl::records::YamlValue inner = kl::records::YamlValue::sequence();
        inner.push_back(s);
        inner.push_back(1.5);
        inner.push_back(kl::records::YamlValue());
        inner.push_back(true);
        item.insert("v", s);
        item.insert("n", inner);
        ylist.push_back(item);
    }
    j["list"] = list;
    y.insert("list", ylist);
    j["empty"] = OrderedJson::object({{"m", OrderedJson::object()}, {"s", OrderedJson::array()}});
    kl::records::YamlValue empty = kl::records::YamlValue::mapping();
    empty.insert("m", kl::records::YamlValue::mapping());
    empty.insert("s", kl::records::YamlValue::sequence());
    y.insert("empty", empty);
    std::string from_json = kl::output::to_yaml_text(j);
    EXPECT_EQ(kl::records::emit_yaml(y), from_json);
    EXPECT_EQ(kl::records::parse_yaml(from_json), y) << from_json;
}

TEST(YamlWriterUsers, RecordFilesKeepTheirOwnFormForTabsControlsAndHints) {
    struct Case {
        std::string text;
        std::string envelope;
        std::string record;
    };
    const Case cases[] = {
        {"a\tb", "\"a\\tb\"", "'a\tb'"},
        {"bell\x07", "\"bell\\a\"", "\"bell\\x07\""},
        {"esc\x1b", "\"esc\\e\"", "\"esc\\x1B\""},
        {" a\nb", "|2-\n   a\n  b", "\" a\\nb\""},
        {"\n", "|2+\n", "\"\\n\""},
        {"\na", "|2-\n\n  a", "|-\n\n  a"},
    };
    for (const auto& c : cases) {
        std::string env = kl::output::to_yaml_text(OrderedJson::object({{"k", c.text}}));
        kl::records::YamlValue doc = kl::records::YamlValue::mapping();
        doc.insert("k", c.text);
        std::string rec = kl::records::emit_yaml(doc);
        EXPECT_EQ(env, "k: " + c.envelope + "\n") << c.text;
        EXPECT_EQ(rec, "k: " + c.record + "\n") << c.text;
        EXPECT_EQ(*kl::records::parse_yaml(env).find("k"), kl::records::YamlValue(c.text)) << env;
        EXPECT_EQ(*kl::records::parse_yaml(rec).find("k"), kl::records::YamlValue(c.text)) << rec;
    }
}

TEST(YamlWriterUsers, TextsThatAreNotUtf8AreRefusedByBoth) {
    kl::records::YamlValue doc = kl::records::YamlValue::mapping();
    doc.insert("k", std::string("\xff"));
    EXPECT_THROW(kl::records::emit_yaml(doc), kl::Error);
    EXPECT_THROW(kl::output::to_yaml_text(OrderedJson::object({{"k", std::string("\xff")}})), kl::Error);
}

}  // namespace
