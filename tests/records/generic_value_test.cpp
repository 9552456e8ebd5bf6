// Reading records out of a buffered generic value (the way untagged unions
// see their node), maps by name in document order, kept unknown keys into a
// typed map, and the rule that a text must hold a document.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "records/ordered_map.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::records::testing {

struct Target {
    std::string name;
    std::optional<std::uint32_t> percent;
};
KL_RECORD(Target, "Target", KL_FIELD("name", name), KL_FIELD("percent", percent));

struct Mirror {
    std::string service;
    std::vector<Target> mirrors;
};
KL_RECORD(Mirror, "Mirror", KL_FIELD("service", service), KL_FIELD("mirrors", mirrors));

struct Pool {
    std::vector<Target> servers;
    YamlValue extra;
};
KL_RECORD(Pool, "Pool", KL_FIELD("servers", servers), KL_KEEP_UNKNOWN(extra));

struct Counts {
    OrderedMap<std::uint32_t> by_name;
};
KL_RECORD(Counts, "Counts", KL_KEEP_UNKNOWN(by_name));

struct Named {
    OrderedMap<std::string> items;
};
KL_RECORD(Named, "Named", KL_FIELD("items", items).with_default());

namespace {

std::string error_chain_message(const std::function<void()>& fn) {
    std::vector<std::string> chain = kl::test::error_chain(fn);
    return chain.empty() ? "<no error>" : chain.front();
}

ReadOptions generic_rules() {
    ReadOptions o;
    o.records_from_sequences = true;
    o.index_keys = true;
    o.null_is_empty = false;
    return o;
}

// Buffers the document's root as a generic value, then reads T from it.
template <class T>
T read_generic(std::string_view yaml) {
    EventStream text = load_yaml_events(yaml);
    Reader r(text);
    EventStream node;
    try {
        node = buffer_generic_value(r);
    } catch (const ReadError& e) {
        throw kl::Error(e.message());
    }
    return read_stream<T>(node, generic_rules());
}

template <class T>
std::string generic_error(std::string_view yaml) {
    return kl::test::error_message([&] { read_generic<T>(yaml); });
}

TEST(GenericValue, RecordFromSequenceAndIndexKeys) {
    Mirror m = read_generic<Mirror>("[main, [[a, 10], [b]]]");
    EXPECT_EQ(m.service, "main");
    ASSERT_EQ(m.mirrors.size(), 2u);
    EXPECT_EQ(m.mirrors[0].percent, 10u);
    EXPECT_FALSE(m.mirrors[1].percent.has_value());

    // 0 names `service`, 1 names `mirrors`; 7 is past the fields and ignored.
    Mirror by_index = read_generic<Mirror>("0: main\n1: []\n7: whatever\n");
    EXPECT_EQ(by_index.service, "main");
    EXPECT_TRUE(by_index.mirrors.empty());

    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"0: main\nservice: other\nmirrors: []\n", "duplicate field `service`"},
        {"-1: main\n", "invalid type: integer `-1`, expected field identifier"},
        {"[]", "invalid length 0, expected struct Mirror with 2 elements"},
        {"[main, [], extra]", "invalid length 3, expected fewer elements in array"},
        // Core-schema typing: a plain number is no text, a quoted one no number.
        {"service: 8080\nmirrors: []\n", "invalid type: integer `8080`, expected a string"},
        {"service: a\nmirrors: [{name: b, percent: '5'}]\n",
         "invalid type: string \"5\", expected u32"},
        // A null is a value like any other: no empty list, no empty record.
        {"service: a\nmirrors:\n", "invalid type: unit value, expected a sequence"},
        {"service: a\nmirrors: [~]\n", "invalid type: unit value, expected struct Target"},
    };
    // Values carry no positions, so their errors name no place.
    for (const Case& c : cases) EXPECT_EQ(generic_error<Mirror>(c.yaml), c.message) << c.yaml;
}

TEST(GenericValue, TagsOutsideTheCoreSchemaAreRefused) {
    EXPECT_EQ(generic_error<Mirror>("service: !!str 5\nmirrors: !!seq []\n"), "<no error>");
    for (const char* yaml : {"service: !x a\nmirrors: []\n", "service: a\nmirrors: [{name: !x b}]\n",
                             "!x {service: a, mirrors: []}"})
        EXPECT_EQ(generic_error<Mirror>(yaml), "untagged and internally tagged enums do not support enum input")
            << yaml;
}

TEST(GenericValue, RecordsKeepingUnknownKeysReadOnlyFromMappingsByName) {
    Pool p = read_generic<Pool>("servers: [[u1]]\nsticky: true\nsticky: false\nweight: 3\n");
    ASSERT_EQ(p.servers.size(), 1u);
    EXPECT_EQ(p.servers[0].name, "u1");
    // Repeated keys survive buffering; the later one replaces in place.
    ASSERT_EQ(p.extra.size(), 2u);
    EXPECT_EQ(p.extra.key_at(0), YamlValue("sticky"));
    EXPECT_EQ(p.extra.value_at(0), YamlValue(false));

    EXPECT_EQ(generic_error<Pool>("[[]]"), "invalid type: sequence, expected struct Pool");
    EXPECT_EQ(generic_error<Pool>("0: []\n"), "invalid type: integer `0`, expected field identifier");
}

TEST(KeepUnknown, TypedMapTakesEveryOtherKeyInOrder) {
    Counts c = read_yaml<Counts>("b: 1\na: 2\nb: 3\n");
    ASSERT_EQ(c.by_name.size(), 2u);
    EXPECT_EQ(c.by_name[0].first, "b");
    EXPECT_EQ(c.by_name[0].second, 3u);
    EXPECT_EQ(c.by_name[1].first, "a");

    // A JSON array is no form of a record that keeps unknown keys.
    EXPECT_EQ(error_chain_message([] { read_json<Counts>("[1]"); }),
              "invalid type: sequence, expected struct Counts at line 1 column 1");
    EXPECT_EQ(error_chain_message([] { read_yaml<Counts>("a: x\n"); }),
              "a: invalid type: string \"x\", expected u32 at line 1 column 4");
}

TEST(KeepUnknown, KeptFreeValuesRefuseLocalTags) {
    EXPECT_EQ(error_chain_message([] { read_yaml<Pool>("servers: []\nplugin: {x: !env HOME}\n"); }),
              "plugin: untagged and internally tagged enums do not support enum input at line 2 column 9");
}

TEST(OrderedMap, KeepsFirstPositionAndLastValue) {
    Named n = read_yaml<Named>("items:\n  web: a\n  api: b\n  web: c\n  ~: d\n  8080: e\n");
    ASSERT_EQ(n.items.size(), 4u);
    EXPECT_EQ(n.items[0], (std::pair<std::string, std::string>{"web", "c"}));
    EXPECT_EQ(n.items[1].first, "api");
    EXPECT_EQ(n.items[2].first, "~");
    EXPECT_EQ(n.items[3].first, "8080");
    ASSERT_NE(n.items.find("api"), nullptr);
    EXPECT_EQ(*n.items.find("api"), "b");
    EXPECT_EQ(n.items.find("API"), nullptr);

    EXPECT_TRUE(read_yaml<Named>("items:\n").items.empty());
    EXPECT_EQ(error_chain_message([] { read_yaml<Named>("items: [a]\n"); }),
              "items: invalid type: sequence, expected a map at line 1 column 8");
    EXPECT_EQ(error_chain_message([] { read_yaml<Named>("items: {[a]: b}\n"); }),
              "items: invalid type: sequence, expected a string at line 1 column 9");
}

TEST(Document, TextWithoutADocumentFailsWhenOneIsRequired) {
    ReadOptions o;
    o.require_document = true;
    for (const char* text : {"", "# only a comment\n\n# another\n"}) {
        EXPECT_EQ(error_chain_message([&] { read_yaml<Named>(text, o); }), "EOF while parsing a value") << text;
        EXPECT_TRUE(read_yaml<Named>(text).items.empty()) << "without the rule an empty text is an empty node";
    }
    // An explicit empty document is a document.
    EXPECT_TRUE(read_yaml<Named>("---\n", o).items.empty());
}

}  // namespace
}  // namespace kl::records::testing
