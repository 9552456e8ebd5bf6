// Table options beyond the plain keyed record: repeated keys that replace,
// optionals that only absence empties, lists read item by item, scalar
// classes and redacted error texts.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::records::testing {

// A port entry: three spellings per field, the later one wins; `bind` is
// none only when absent.
struct Entry {
    std::uint16_t internal = 0;
    std::optional<std::uint16_t> external;
    std::string protocol = "tcp";
    std::optional<std::string> bind;
};
// `internal` has no default, so a document must give it under one of its spellings, while an
// absent `external` simply stays none. KL_REPEATS_REPLACE applies across the spellings of one
// field, not just to one key written twice.
KL_RECORD(Entry, "Entry",
    KL_FIELD("internal", internal).alias("container").alias("int"),
    KL_FIELD("external", external).alias("ext"),
    KL_FIELD("protocol", protocol).with_default(),
    KL_FIELD("bind", bind).null_is_value(),
    KL_REPEATS_REPLACE);

// A hook: name and action, every other key kept.
struct Hook {
    std::string name;
    std::string action;
    // Takes the keys that are neither `name` nor `action`, such as `deep` in the item-by-item
    // test, so an unfamiliar key does not make a hook unreadable.
    YamlValue extra;
};
KL_RECORD(Hook, "Hook",
    KL_FIELD("name", name),
    KL_FIELD("action", action),
    KL_KEEP_UNKNOWN(extra));

struct Book {
    std::string title;
    std::vector<Hook> hooks;
    // Filled by the reader of `hooks`: one note for each item that did not read, holding the
    // item's index in the source list and the error text.
    std::vector<DroppedItem> dropped;
};
// The item-by-item field names two members: the list for the items that read and the list for the
// notes. `dropped` is also declared as not serialized, so it never becomes a key of the written
// record.
KL_RECORD(Book, "Book",
    KL_FIELD("title", title),
    KL_FIELD_ITEM_BY_ITEM("hooks", hooks, dropped),
    KL_NOT_SERIALIZED(dropped));

struct Secretive {
    std::map<std::string, std::string> env;
    std::uint16_t port = 0;
};
KL_RECORD(Secretive, "Secretive",
    KL_FIELD("env", env).with_default(),
    KL_FIELD("port", port).with_default());

namespace {

using kl::test::error_message;

TEST(RepeatsReplace, LaterSpellingWinsAndAbsenceStaysVisible) {
    // The three keys are spellings of the same field, so the value goes from 80 to 81 to 82 and
    // the last one stays.
    Entry e = read_yaml<Entry>("internal: 80\ncontainer: 81\nint: 82\n");
    EXPECT_EQ(e.internal, 82);
    EXPECT_FALSE(e.external.has_value());
    EXPECT_FALSE(e.bind.has_value());
    // A plain record still refuses the same key twice.
    EXPECT_EQ(error_message([] { read_yaml<Book>("title: t\nhooks: []\ntitle: u\n"); }),
              "duplicate field `title`");
}

TEST(NullIsValue, OnlyAbsenceIsNone) {
    // A plain `~` or an empty value would normally be YAML's null. With null_is_value the string
    // field takes the scalar's own text instead, giving "~" and "". JSON's null has no such text,
    // so there it is a type error, placed at column 25 where the null begins.
    EXPECT_EQ(read_yaml<Entry>("internal: 1\nbind: ~\n").bind, std::optional<std::string>("~"));
    EXPECT_EQ(read_yaml<Entry>("internal: 1\nbind:\n").bind, std::optional<std::string>(""));
    EXPECT_EQ(error_message([] { read_json<Entry>(R"({"internal": 1, "bind": null})"); }),
              "invalid type: null, expected a string at line 1 column 25");
}

TEST(ItemByItem, BadItemsAreDroppedAndNoted) {
    // Items 0, 2 and 4 read; item 1 has no action and item 3 is a sequence. The anchored item also
    // carries a nested `deep` value, which has to be consumed completely for the items after it to
    // line up, and the alias at the end must still find its anchor.
    Book b = read_yaml<Book>(
        "title: t\n"
        "hooks:\n"
        "- {name: a, action: x}\n"
        "- {name: b}\n"
        "- &h {name: c, action: z, deep: [[[1]]]}\n"
        "- [not, a, hook]\n"
        "- *h\n");
    ASSERT_EQ(b.hooks.size(), 3u);
    // Positions in `hooks` close up over dropped items: hooks[1] here is source item 2, and
    // hooks[2] is the alias, source item 4. The notes below keep counting in the source list.
    EXPECT_EQ(b.hooks[1].name, "c");
    EXPECT_EQ(b.hooks[2].name, "c");
    EXPECT_EQ(b.dropped, (std::vector<DroppedItem>{
                             {1, "hooks[1]: missing field `action` at line 4 column 3"},
                             {3, "hooks[3]: invalid type: sequence, expected struct Hook at line 6 column 3"}}));
    // The list written back holds the items that read; the notes are no key.
    EXPECT_EQ(to_yaml_value(b).find("dropped"), nullptr);
    // A fault of the document itself still fails the whole read.
    EXPECT_EQ(error_message([] { read_yaml<Book>("title: t\nhooks:\n- {name: a, action: *nowhere}\n"); }),
              "unknown anchor at line 3 column 21");
}

TEST(ItemByItem, WholeListsFromValuesAndJson) {
    std::vector<DroppedItem> dropped;
    // The second item is no mapping, and the third is a mapping whose name is a number. Events
    // made from a JSON tree carry no line or column, so these notes end without a place.
    nlohmann::json list = nlohmann::json::parse(R"([{"name": "a", "action": "x"}, "junk", {"name": 5, "action": "y"}])");
    std::vector<Hook> hooks = read_stream_items<Hook>(json_value_events(list), dropped);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(dropped, (std::vector<DroppedItem>{{1, "invalid type: string \"junk\", expected struct Hook"},
                                                 {2, "invalid type: integer `5`, expected a string"}}));
    // At the root the note's index says which item; the key path starts inside it.
    EXPECT_TRUE(read_stream_items<Hook>(load_yaml_events("- {name: a, action: b}\n- {name: c, action: [d]}\n"), dropped)
                    .size() == 1);
    // `dropped` still held two notes from the call before. Finding just one here shows that each
    // call starts the list afresh instead of adding to it. Column 21 is the bracket that opens
    // `[d]`.
    EXPECT_EQ(dropped, (std::vector<DroppedItem>{{1, "action: invalid type: sequence, expected a string at line 2 column 21"}}));
    // A null root counts as an empty list, but a scalar root is an error of the whole read and is
    // not turned into a note.
    EXPECT_TRUE(read_stream_items<Hook>(yaml_value_events(YamlValue()), dropped).empty());
    EXPECT_EQ(error_message([&] { read_stream_items<Hook>(yaml_value_events(YamlValue("x")), dropped); }),
              "invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace kl::records::testing

namespace kl::records::testing {
namespace {

TEST(ScalarClass, ResolvesPlainQuotedAndTagged) {
    struct Case {
        const char* text;
        ScalarClass cls;
    };
    // The less obvious rows: `080` is text because of its leading zero, quotes make `'80'` text, a
    // core tag overrides the plain reading, `!local` is not a core tag and leaves 5 an integer,
    // and `8080:80` is not taken as a base 60 number.
    const Case cases[] = {
        {"", ScalarClass::null},          {"~", ScalarClass::null},          {"True", ScalarClass::boolean},
        {"0x1F", ScalarClass::integer},   {"-3", ScalarClass::integer},      {".inf", ScalarClass::floating},
        {"1e3", ScalarClass::floating},   {"080", ScalarClass::text},        {"'80'", ScalarClass::text},
        {"!!str 5", ScalarClass::text},   {"!!int 5", ScalarClass::integer}, {"!!float 5", ScalarClass::floating},
        {"!!null ''", ScalarClass::null}, {"!local 5", ScalarClass::integer}, {"8080:80", ScalarClass::text},
    };
    for (const Case& c : cases) {
        EventStream s = load_yaml_events(c.text);
        Reader r(s);
        EXPECT_EQ(classify_scalar(r, r.peek()), c.cls) << c.text;
    }
    EventStream bad = load_yaml_events("!!int eighty");
    Reader r(bad);
    try {
        // The text does not fit its integer tag, so classifying must throw; FAIL() is reached only
        // if it returns normally.
        classify_scalar(r, r.peek());
        FAIL();
    } catch (const ReadError& e) {
        // One error carries both texts. They differ only in that the redacted one leaves out the
        // quoted value and keeps its kind.
        EXPECT_EQ(e.message(), "invalid value: string \"eighty\", expected an integer");
        EXPECT_EQ(e.redacted(), "invalid value: string, expected an integer");
    }
}

TEST(RedactedErrors, NameThePathAndTheKindNeverTheValue) {
    ReadOptions redact;
    redact.redact_values = true;
    // Reads from a JSON tree with redaction on and returns the text of the error that results.
    auto error = [&](const nlohmann::json& v) {
        return error_message([&] { read_json_value<Secretive>(v, redact); });
    };
    // Map keys are part of the path and stay visible, so PASSWORD appears while 12345 does not.
    // Secrets held in keys are therefore not covered by this option.
    EXPECT_EQ(error(nlohmann::json::parse(R"({"env": {"PASSWORD": 12345}})")),
              "env.PASSWORD: invalid type: integer, expected a string");
    // 99999 is above 65535. The redacted text names the field, whereas the unredacted text for the
    // same input, checked at the end, shows the number but no path.
    EXPECT_EQ(error(nlohmann::json::parse(R"({"port": 99999})")), "port: invalid value: integer, expected u16");
    EXPECT_EQ(error(nlohmann::json::parse(R"({"env": "hunter2"})")), "env: invalid type: string, expected a map");
    // Without the option the value is part of the message.
    EXPECT_EQ(error_message([] { read_json_value<Secretive>(nlohmann::json::parse(R"({"port": 99999})")); }),
              "invalid value: integer `99999`, expected u16");
}

}  // namespace
}  // namespace kl::records::testing
