// Reading records from YAML text: the message vocabulary, positions and key
// paths, empty nodes, enums, optional values and the reader's limits.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/error.hpp"
#include "fixtures.hpp"
#include "support/growth.hpp"
#include "support/support.hpp"

namespace kl::records::testing {
namespace {

using kl::test::error_message;

// Runs the reader for its error only and drops the record it builds. A text that reads without a
// fault gives "<no error>", so a case that stops failing shows up as a plain string mismatch.
template <class T>
std::string yaml_error(const std::string& text) {
    return error_message([&] { read_yaml<T>(text); });
}

// One row of the error table. `text` is the whole document handed to the reader and `message` is
// the entire expected error, path and position included; `name` is used only when a case is
// printed.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ErrorCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state, so each case depends on its row alone.
class DocErrors : public ::testing::TestWithParam<ErrorCase> {};

// Compares the full message, not a part of it, so a change in wording, key path, line or column
// breaks the case. The YAML text is printed on failure because the case name alone does not show
// it.
TEST_P(DocErrors, ReportsTheExactMessage) {
    EXPECT_EQ(yaml_error<Doc>(GetParam().text), GetParam().message) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Vocabulary, DocErrors,
    ::testing::ValuesIn(std::vector<ErrorCase>{
        // Unknown keys and names list the whole key list in declaration order.
        ErrorCase{"unknown_one", "internal_networks:\n- name: x\n",
                  "internal_networks[0]: unknown field `name`, expected `id` at line 2 column 3"},
        ErrorCase{"unknown_two", "routes:\n- id: a\n  kind: http\n  port: 1\n  tls:\n    port: 1\n",
                  "routes[0].tls: unknown field `port`, expected `cert_resolver` or `sans` at line 6 column 5"},
        ErrorCase{"unknown_many", "names: []\nbogus: 1\n",
                  "unknown field `bogus`, expected one of `routes`, `internal_networks`, `secrets`, `owner`, "
                  "`metrics`, `extra`, `names`, `ratio`, `offset`, `flag` at line 2 column 1"},
        ErrorCase{"unknown_variant", "routes:\n- id: a\n  kind: HTTP\n  port: 1\n",
                  "routes[0].kind: unknown variant `HTTP`, expected one of `http`, `tcp`, `udp` at line 3 column 9"},
        ErrorCase{"key_written_as_number", "owner:\n  80: 1\n",
                  "owner: unknown field `80`, expected `uid` or `gid` at line 2 column 3"},
        ErrorCase{"empty_quoted_key", "owner:\n  '': 1\n", "owner: unknown field ``, expected `uid` or `gid` at line 2 column 3"},
        ErrorCase{"merge_key_is_unknown", "owner:\n  <<: {uid: 1}\n",
                  "owner: unknown field `<<`, expected `uid` or `gid` at line 2 column 3"},
        ErrorCase{"sequence_as_key", "owner:\n  ? [a]\n  : 1\n",
                  "owner: invalid type: sequence, expected field identifier at line 2 column 5"},
        // Missing and duplicate keys are reported at the start of the record.
        ErrorCase{"missing_first_in_order", "owner:\n  gid: 1\n", "owner: missing field `uid` at line 2 column 3"},
        ErrorCase{"missing_in_empty_mapping", "owner: {}\n", "owner: missing field `uid` at line 1 column 8"},
        ErrorCase{"duplicate_at_record_start", "routes:\n- id: a\n  kind: http\n  port: 1\n  tls:\n    cert_resolver: x\n    cert_resolver: [bad\n",
                  "routes[0].tls: duplicate field `cert_resolver` at line 6 column 5"},
        ErrorCase{"duplicate_after_absent_optional", "routes:\n- id: a\n  when: ~\n  when: x\n",
                  "routes[0]: duplicate field `when` at line 2 column 3"},
        ErrorCase{"unknown_before_later_duplicate", "owner:\n  uid: 1\n  zzz: 2\n  uid: 3\n",
                  "owner: unknown field `zzz`, expected `uid` or `gid` at line 3 column 3"},
        ErrorCase{"unknown_before_missing", "owner:\n  zzz: 2\n",
                  "owner: unknown field `zzz`, expected `uid` or `gid` at line 2 column 3"},
        // Wrong types and values, with the node described.
        ErrorCase{"integer_out_of_width", "routes:\n- id: a\n  kind: http\n  port: 70000\n",
                  "routes[0].port: invalid value: integer `70000`, expected u16 at line 4 column 9"},
        ErrorCase{"float_for_integer", "routes:\n- id: a\n  kind: http\n  port: 8080.0\n",
                  "routes[0].port: invalid type: floating point `8080.0`, expected u16 at line 4 column 9"},
        ErrorCase{"quoted_integer", "routes:\n- id: a\n  kind: http\n  port: \"8080\"\n",
                  "routes[0].port: invalid type: string \"8080\", expected u16 at line 4 column 9"},
        ErrorCase{"leading_zero_is_text", "routes:\n- id: a\n  kind: http\n  port: 08080\n",
                  "routes[0].port: invalid type: string \"08080\", expected u16 at line 4 column 9"},
        ErrorCase{"negative_for_unsigned", "owner: {uid: -1, gid: 0}\n",
                  "owner.uid: invalid type: integer `-1`, expected u32 at line 1 column 14"},
        ErrorCase{"string_escaped_in_description", "owner: {uid: \"a\\\"b\\\\c\\n\", gid: 0}\n",
                  "owner.uid: invalid type: string \"a\\\"b\\\\c\\n\", expected u32 at line 1 column 14"},
        ErrorCase{"boolean_for_record", "owner: true\n", "owner: invalid type: boolean `true`, expected struct Owner at line 1 column 8"},
        ErrorCase{"integer_for_record", "routes:\n- 5\n", "routes[0]: invalid type: integer `5`, expected struct Route at line 2 column 3"},
        ErrorCase{"sequence_for_record", "owner: [1, 2]\n", "owner: invalid type: sequence, expected struct Owner at line 1 column 8"},
        ErrorCase{"map_for_list", "names: {a: 1}\n", "names: invalid type: map, expected a sequence at line 1 column 8"},
        ErrorCase{"null_for_list", "names: ~\n", "names: invalid type: unit value, expected a sequence at line 1 column 8"},
        ErrorCase{"text_for_bool", "flag: yes\n", "flag: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
        ErrorCase{"quoted_bool", "flag: 'true'\n", "flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
        ErrorCase{"quoted_float", "ratio: '1.5'\n", "ratio: invalid type: string \"1.5\", expected f64 at line 1 column 8"},
        ErrorCase{"signed_too_small", "offset: -3000000000\n",
                  "offset: invalid value: integer `-3000000000`, expected i32 at line 1 column 9"},
        ErrorCase{"map_for_string", "names: [{a: 1}]\n", "names[0]: invalid type: map, expected a string at line 1 column 9"},
        // Empty node, ~ and quoted empties where a record stands.
        ErrorCase{"empty_list_item_is_empty_record", "internal_networks:\n-\n",
                  "internal_networks[0]: missing field `id` at line 2 column 2"},
        ErrorCase{"tilde_list_item", "internal_networks:\n- ~\n",
                  "internal_networks[0]: invalid type: unit value, expected struct InternalNetwork at line 2 column 3"},
        ErrorCase{"quoted_empty_item", "internal_networks:\n- ''\n",
                  "internal_networks[0]: invalid type: string \"\", expected struct InternalNetwork at line 2 column 3"},
        ErrorCase{"map_value_without_content", "secrets:\n  db:\n", "secrets.db: missing field `kind` at line 2 column 6"},
        ErrorCase{"tagged_empty_optional_record", "owner: !x\n", "owner: missing field `uid` at line 1 column 8"},
        // Enumerations: plain and tagged forms.
        ErrorCase{"tagged_enum_on_quoted_empty", "routes:\n- {id: a, kind: !tcp '', port: 1}\n",
                  "routes[0].kind: invalid value: string \"\", expected null at line 2 column 17"},
        ErrorCase{"tag_matched_before_mapping", "routes:\n- {id: a, kind: !nope {}, port: 1}\n",
                  "routes[0].kind: unknown variant `nope`, expected one of `http`, `tcp`, `udp` at line 2 column 17"},
        ErrorCase{"tagged_mapping_enum", "routes:\n- {id: a, kind: !tcp {}, port: 1}\n",
                  "routes[0].kind: invalid type: map, expected unit at line 2 column 17"},
        ErrorCase{"untagged_mapping_enum", "routes:\n- {id: a, kind: {tcp: 1}, port: 1}\n",
                  "routes[0].kind: invalid type: map, expected a YAML tag starting with '!' at line 2 column 17"},
        ErrorCase{"untagged_sequence_enum", "routes:\n- {id: a, kind: [tcp], port: 1}\n",
                  "routes[0].kind: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 17"},
        ErrorCase{"lone_bang_tag", "routes:\n- {id: a, kind: ! tcp, port: 1}\n",
                  "routes[0].kind: unknown variant `!`, expected one of `http`, `tcp`, `udp` at line 2 column 17"},
        ErrorCase{"literal_block_keeps_newline", "routes:\n- id: a\n  port: 1\n  kind: |\n    tcp\n",
                  "routes[0].kind: unknown variant `tcp\n`, expected one of `http`, `tcp`, `udp` at line 4 column 9"},
        ErrorCase{"empty_required_enum", "routes:\n- id: a\n  port: 1\n  kind:\n",
                  "routes[0].kind: unknown variant ``, expected one of `http`, `tcp`, `udp` at line 4 column 8"},
        ErrorCase{"tilde_on_defaulted_enum", "secrets:\n  s: {kind: hex, on_missing: ~}\n",
                  "secrets.s.on_missing: unknown variant `~`, expected `fail` or `placeholder` at line 2 column 30"},
        ErrorCase{"quoted_tilde_optional_enum", "routes:\n- {id: a, kind: tcp, port: 1, expose: '~'}\n",
                  "routes[0].expose: unknown variant `~`, expected `host` or `internal` at line 2 column 39"},
        // The null tag on an optional key: its error is placed at the record.
        ErrorCase{"null_tag_on_empty", "routes:\n- id: a\n  kind: tcp\n  port: 1\n  expose: !!null\n",
                  "routes[0]: invalid value: string \"\", expected null at line 2 column 3"},
        ErrorCase{"null_tag_on_text", "routes:\n- id: a\n  kind: tcp\n  port: 1\n  expose: !!null x\n",
                  "routes[0]: invalid value: string \"x\", expected null at line 2 column 3"},
        // Root faults and document rules.
        ErrorCase{"root_sequence", "- a\n", "invalid type: sequence, expected struct Doc"},
        ErrorCase{"root_text_at_start", "hello\n", "invalid type: string \"hello\", expected struct Doc"},
        ErrorCase{"two_documents", "names: []\n---\nnames: []\n",
                  "deserializing from YAML containing more than one document is not supported"},
        ErrorCase{"reading_error_before_second_document", "bogus: 1\n---\nnames: []\n",
                  "unknown field `bogus`, expected one of `routes`, `internal_networks`, `secrets`, `owner`, "
                  "`metrics`, `extra`, `names`, `ratio`, `offset`, `flag`"},
        ErrorCase{"unknown_anchor", "names: [*nope]\n", "unknown anchor at line 1 column 9"},
        // Aliases: the anchored node's position, the alias's path.
        ErrorCase{"error_inside_aliased_record",
                  "names: [&o x]\nmetrics: &m {port: 70000}\nowner: {uid: 1, gid: 2}\nextra: *m\n",
                  "metrics.port: invalid value: integer `70000`, expected u16 at line 2 column 20"},
        ErrorCase{"anchored_key_keeps_its_text", "owner: {uid: 1, gid: 2}\nnames: &k [port]\nmetrics:\n  &p port: x\n",
                  "metrics.port: invalid type: string \"x\", expected u16 at line 4 column 12"}}));

TEST(YamlReader, ErrorThroughAliasKeepsTheAliasPlace) {
    // The anchored mapping is read again under `metrics`; its fault is shown
    // where the anchored node stands, under the path of the alias's place.
    std::string text = "extra: &m {port: 99999}\nmetrics: *m\n";
    EXPECT_EQ(yaml_error<Doc>(text), "metrics.port: invalid value: integer `99999`, expected u16 at line 1 column 18");
}

// The alias still resolves to `port` for the field lookup, which is why the message expects u16.
// Only the path step is lost and is written as `?`. The place is that of the value: `[` stands at
// column 8 of the third line.
TEST(YamlReader, AliasUsedAsKeyHasUnknownPathStep) {
    std::string text = "names: [&k port]\nmetrics:\n  *k : [1]\n";
    EXPECT_EQ(yaml_error<Doc>(text), "metrics.?: invalid type: sequence, expected u16 at line 3 column 8");
}

TEST(YamlReader, ReadsAllFormsOfOneValue) {
    // The variant may come from the text or from the tag. With `!tcp` the content must be empty or
    // a plain null, as in the last three forms; the quoted empty string in
    // `tagged_enum_on_quoted_empty` is refused. `!!str` only marks the text as a string, which is
    // then matched as usual.
    for (const char* kind : {"tcp", "'tcp'", "\"tcp\"", "!!str tcp", "!tcp", "!tcp ~", "!tcp null"}) {
        std::string text = std::string("routes:\n- id: a\n  port: 1\n  kind: ") + kind + "\n";
        Doc d = read_yaml<Doc>(text);
        // Stops the test when no route was read, because indexing an empty vector below would be
        // undefined.
        ASSERT_EQ(d.routes.size(), 1u) << kind;
        EXPECT_EQ(d.routes[0].kind, RouteKind::tcp) << kind;
    }
    // The anchored scalar is first read as a list item and then replayed as an enum, so the type
    // is decided where the alias stands and not where the anchor was set.
    Doc via_alias = read_yaml<Doc>("names: [&t tcp]\nroutes:\n- {id: a, port: 1, kind: *t}\n");
    EXPECT_EQ(via_alias.routes[0].kind, RouteKind::tcp);
}

// An optional enum is absent for an empty node or a plain null, in either letter case shown, and
// for `!!null` on a real null. Anything else has to name a variant: the quoted `'~'` in the error
// table is text and fails, and so does `!!null` on an empty node.
TEST(YamlReader, OptionalValueRule) {
    struct Case {
        std::string expose;
        std::optional<TcpExpose> expected;
    };
    // The first row leaves `expose:` with no content at all, which is a different node from `~`
    // but gives the same absent value.
    for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                           {"~", std::nullopt},
                                           {"null", std::nullopt},
                                           {"NULL", std::nullopt},
                                           {"!!null ~", std::nullopt},
                                           {"!internal", TcpExpose::internal},
                                           {"host", TcpExpose::host}}) {
        Doc d = read_yaml<Doc>("routes:\n- id: a\n  kind: tcp\n  port: 1\n  expose: " + c.expose + "\n");
        // Comparing whole optionals catches both a value where none is expected and a missing one,
        // with no dereference of an empty optional.
        EXPECT_EQ(d.routes[0].expose, c.expected) << c.expose;
    }
}

TEST(YamlReader, DefaultsApplyFromMappingAndEmptyNode) {
    // `metrics` gives only `port` and the secret gives only `kind`, so the other members checked
    // below can only hold their defaults.
    Doc d = read_yaml<Doc>("metrics: {port: 9}\nsecrets:\n  s: {kind: hex}\n");
    // Has to be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(d.metrics);
    EXPECT_TRUE(d.metrics->enabled);
    EXPECT_EQ(d.metrics->path, "/metrics");
    EXPECT_FALSE(d.metrics->component);
    EXPECT_TRUE(d.secrets.at("s").persist);
    // The default applies because the key is left out. Writing `on_missing: ~` does not select it:
    // the error table shows that `~` is then taken as a variant name and refused.
    EXPECT_EQ(d.secrets.at("s").on_missing, OnMissing::fail);
    // An empty document is an empty mapping.
    Doc empty = read_yaml<Doc>("");
    EXPECT_TRUE(empty.routes.empty());
    EXPECT_FALSE(empty.owner);
    // A list with no value is empty; a tagged optional record is present.
    Doc lists = read_yaml<Doc>("names:\nmetrics:\n");
    // Only a node without content counts as an empty list; `names: ~` is refused as a unit value
    // in the error table.
    EXPECT_TRUE(lists.names.empty());
    // For an optional record the same empty node means absent, not a record filled with defaults.
    EXPECT_FALSE(lists.metrics);
}

// The standard tags force a scalar's type whatever its quoting; a plain
// scalar keeps its own reading under any other tag.
TEST(YamlReader, StandardTagsForceTheType) {
    // One expected value for each scalar field of the record. Fields a row leaves as `{}` must
    // stay unset, so the loop also notices a value that lands in the wrong field.
    struct Case {
        std::string text;
        std::optional<bool> flag;
        std::optional<std::int32_t> offset;
        std::optional<double> ratio;
    };
    // The quoted texts would be plain strings without their tags. `!local TRUE` goes the other
    // way: the unfamiliar tag is passed over and the plain scalar still reads as a boolean.
    for (const Case& c : std::vector<Case>{{"flag: !!bool 'true'", true, {}, {}},
                                           {"flag: !!bool \"False\"", false, {}, {}},
                                           {"flag: !local TRUE", true, {}, {}},
                                           {"offset: !!int '-5'", {}, -5, {}},
                                           {"ratio: !!float '2'", {}, {}, 2.0}}) {
        Doc d = read_yaml<Doc>(c.text + "\n");
        EXPECT_EQ(d.flag, c.flag) << c.text;
        EXPECT_EQ(d.offset, c.offset) << c.text;
        EXPECT_EQ(d.ratio, c.ratio) << c.text;
    }
    // The tag takes effect before the field's type is checked, so the message speaks of integer
    // `1` and not of string "1". A forced type is not converted any further to suit the field.
    EXPECT_EQ(yaml_error<Doc>("flag: !!int '1'\n"),
              "flag: invalid type: integer `1`, expected a boolean at line 1 column 7");
    // The same quoted text as in the first row, without the tag: quoting alone makes it a string,
    // and the boolean field refuses it.
    EXPECT_EQ(yaml_error<Doc>("flag: 'true'\n"),
              "flag: invalid type: string \"true\", expected a boolean at line 1 column 7");
}

// A record does not look at the tag on its mapping, unlike an enum, where the tag is matched
// against the variant names before the content is examined.
TEST(YamlReader, TagOnMappingIsIgnoredForRecords) {
    Doc d = read_yaml<Doc>("owner: !foo {uid: 1, gid: 2}\n");
    ASSERT_TRUE(d.owner);
    EXPECT_EQ(d.owner->gid, 2u);
}

TEST(YamlReader, NumbersInEveryWrittenForm) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // The prefixes select base 16, 8 and 2, so `0o17` is 8 + 7 = 15. The last row is 2^32 - 1, the
    // largest u32. A leading zero without a prefix is not octal: `08080` is text in the error
    // table.
    for (const Case& c : std::vector<Case>{{"0x1F", 31}, {"0o17", 15}, {"0b101", 5}, {"+7", 7}, {"0", 0}, {"4294967295", 4294967295u}}) {
        Doc d = read_yaml<Doc>(std::string("owner: {uid: ") + c.text + ", gid: 0}\n");
        EXPECT_EQ(d.owner->uid, c.value) << c.text;
    }
    // An f64 field takes exponent form, a bare integer and infinity. The reverse does not hold, as
    // `8080.0` is refused for a u16 even though it is whole.
    EXPECT_DOUBLE_EQ(*read_yaml<Doc>("ratio: 1e3\n").ratio, 1000.0);
    EXPECT_DOUBLE_EQ(*read_yaml<Doc>("ratio: 2\n").ratio, 2.0);
    EXPECT_TRUE(std::isinf(*read_yaml<Doc>("ratio: .inf\n").ratio));
}

// Mappings and sequences nest 128 levels counted from the top node.
TEST(YamlReader, DepthLimit) {
    // Builds a document exactly `levels` deep, so `levels` must be at least 1; a smaller value
    // would turn into a huge unsigned count.
    auto nested = [](int levels) {
        // The root mapping is level 1; `extra` holds levels-1 sequences.
        return "extra: " + std::string(static_cast<std::size_t>(levels - 1), '[') +
               std::string(static_cast<std::size_t>(levels - 1), ']') + "\n";
    };
    // The deepest document allowed: the root mapping and 127 sequences.
    EXPECT_EQ(yaml_error<Doc>(nested(128)), "<no error>");
    // One level more fails at the bracket that goes too deep. The 128 brackets start at column 8,
    // so the last of them is at 8 + 127 = 135.
    EXPECT_EQ(yaml_error<Doc>(nested(129)), "recursion limit exceeded at line 1 column 135");
}

TEST(YamlReader, SkippedUnknownValuesAreNotLimited) {
    struct Loose {
        std::string id;
    };
    (void)sizeof(Loose);
    // Pagination skips unknown keys: a deep value under one is skipped whole.
    std::string deep = "page: 1\ntotal: 2\njunk: " + std::string(300, '[') + std::string(300, ']') + "\n";
    // 300 brackets are far beyond the 128 levels a read value may have. The value is stepped over
    // without being read, so that limit does not apply; the parser's own ceiling, tested below,
    // still does.
    Pagination p = read_yaml<Pagination>(deep);
    EXPECT_EQ(p.total, 2u);
}

// The parser's cost grows with the depth at every token: a hostile document
// stops being parsed at the ceiling, read or skipped, at once. Ten times the
// depth then costs about the same (a parser that went on would take at
// least ten times as long, one paying the depth at every token a hundred).
TEST(YamlReader, ParsingStopsAtTheNestingCeiling) {
    auto deep = [](std::size_t levels) {
        return "page: 1\ntotal: 2\njunk: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
    };
    // The root mapping and 1023 sequences make 1024 levels, the deepest the parser goes even for a
    // value that is skipped.
    EXPECT_EQ(read_yaml<Pagination>(deep(1023)).total, 2u);
    const double ratio = kl::test::growth_ratio(
        [&](std::size_t levels) {
            // Both texts are built before the timed part. Their length grows with `levels`, so
            // building them inside would add linear growth to the measured ratio.
            const std::string skipped = deep(levels);
            const std::string read = "extra: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
            return kl::test::time_of([&] {
                // The brackets start at column 7, so the 1024th, which is level 1025 with the root
                // mapping, is at 7 + 1023 = 1030. The column is the same at both depths, which
                // shows where the parser stopped.
                EXPECT_EQ(yaml_error<Pagination>(skipped), "recursion limit exceeded at line 3 column 1030");
                // Here the value is read, so the 128-level limit is the one reported, at the same
                // column 135 as in `DepthLimit`.
                EXPECT_EQ(yaml_error<Doc>(read), "recursion limit exceeded at line 1 column 135");
            });
        },
        10'000, 100'000, 5);
    // The bound lies between the ratio near 1 of a parser that stops and the 10 or more of one
    // that goes on, which leaves room for timing noise.
    EXPECT_LT(ratio, 5.0);
}

// A document of nested aliases would expand to billions of nodes: the
// reader must stop with the limit, quickly and without building it.
TEST(YamlReader, AliasExpansionIsBounded) {
    std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    // Each line holds ten aliases to the line before it: `a` stands for 10 scalars, `b` for 100,
    // and `j` for 10^10, from a text of only a few hundred characters.
    for (char c = 'b'; c <= 'j'; ++c) {
        text += std::string(1, c) + ": &" + c + " [";
        // The first item has no comma before it, so the line for `b` becomes `b: &b [*a, *a,
        // ...]`.
        for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
        text += "]\n";
        prev = c;
    }
    text += "extra: *j\n";
    struct Start {};
    auto t0 = std::chrono::steady_clock::now();
    // Reads into a free value because `Doc` would refuse `a` as an unknown field before any alias
    // is reached.
    std::string err = error_message([&] { read_yaml<YamlValue>(text); });
    auto elapsed = std::chrono::steady_clock::now() - t0;
    // This limit belongs to the whole document, so the message has neither path nor position.
    EXPECT_EQ(err, "repetition limit exceeded");
    // The cast drops fractions of a second, so this passes for anything under five full seconds.
    // The limit is loose on purpose of slow machines; it separates a bounded read from a full
    // expansion.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 5);

    // Typed records replay aliases without copying; the work is bounded too.
    std::string typed = "names: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // `names` has to come first in the joined text, since an alias can only refer to an anchor
    // that was already set.
    std::string many = "routes: []\nextra: [";
    // 5000 aliases to a list of ten stand for 50,000 scalars, which is still within the limit.
    for (int i = 0; i < 5000; ++i) many += std::string(i ? ", " : "") + "*a";
    EXPECT_EQ(error_message([&] { read_yaml<Doc>(typed + many + "]\n"); }), "<no error>")
        << "moderate alias use must still read";
}

TEST(YamlEvents, KeepStyleTagAnchorAndPosition) {
    // The stream is flat: event 0 opens the mapping, keys sit at odd indexes 1 to 9 and their
    // values at even indexes 2 to 10, the mapping closes at 11 and the sentinel is 12.
    EventStream s = load_yaml_events("a: &x !t 'q'\nb: *x\nc:\nd: ~\ne: |\n  l\n");
    // map start, then key/value pairs, then map end and the end sentinel.
    ASSERT_EQ(s.events.size(), 13u);
    const Event& q = s.events[2];
    EXPECT_EQ(q.style, Style::single_quoted);
    EXPECT_EQ(q.tag, "!t");
    EXPECT_EQ(q.anchor, "x");
    EXPECT_EQ(q.line, 1u);
    // A node starts at its first property, so this is the column of `&x`; the opening quote is
    // only at column 10.
    EXPECT_EQ(q.column, 4u);
    EXPECT_EQ(s.events[4].kind, EventKind::alias);
    // An alias links to the index of the anchored event, here the scalar `'q'` at 2.
    EXPECT_EQ(s.events[4].link, 2u);
    // `c:` and `d: ~` differ: an empty plain scalar against the text "~".
    EXPECT_EQ(s.events[6].text, "");
    EXPECT_EQ(s.events[8].text, "~");
    EXPECT_EQ(s.events[10].style, Style::literal);
    // A literal block loses its indentation but keeps its line break.
    EXPECT_EQ(s.events[10].text, "l\n");
    // A container's start event links to the index of its end event, here 11.
    EXPECT_EQ(s.events[0].link, 11u);
    EXPECT_FALSE(s.failed);
    EXPECT_FALSE(s.more_documents);
}

TEST(YamlEvents, StreamScanVisitsEveryDocumentAndStopsAtTheSyntaxError) {
    std::vector<std::string> seen;
    // Writes each event as a short mark with its place, such as `s:a@1:1`. The last branch takes
    // whatever kind is left as a sequence end, so a new event kind passed to the visitor would
    // show up as `]`.
    auto visit = [&](const Event& e) {
        std::string what = e.kind == EventKind::scalar    ? "s:" + e.text
                           : e.kind == EventKind::alias   ? std::string("*")
                           : e.kind == EventKind::map_start ? std::string("{")
                           : e.kind == EventKind::map_end   ? std::string("}")
                           : e.kind == EventKind::seq_start ? std::string("[")
                                                            : std::string("]");
        seen.push_back(what + "@" + std::to_string(e.line) + ":" + std::to_string(e.column));
    };
    // Returning nullopt means no syntax error. Both documents are visited here, whereas
    // `read_yaml` refuses a text with more than one.
    EXPECT_EQ(scan_yaml_stream("a: &x 1\nb: [*x]\n---\n'c': 2\n", visit), std::nullopt);
    // A flow sequence ends at its own bracket, but a block mapping has no closing character and
    // ends at the token that follows: `}@3:1` is the `---` line, and `}@5:1` lies just past the
    // last line.
    EXPECT_EQ(seen, (std::vector<std::string>{"{@1:1", "s:a@1:1", "s:1@1:4", "s:b@2:1", "[@2:4", "*@2:5", "]@2:7",
                                              "}@3:1", "{@4:1", "s:c@4:1", "s:2@4:6", "}@5:1"}));

    std::vector<std::string> anchors;
    scan_yaml_stream("a: &x 1\nb: &y [*x]\n", [&](const Event& e) {
        // Alias events carry an anchor name too, so code that wants only the definitions must also
        // check the event kind.
        if (!e.anchor.empty()) anchors.push_back(e.anchor + "@" + std::to_string(e.line) + ":" + std::to_string(e.column));
    });
    EXPECT_EQ(anchors, (std::vector<std::string>{"x@1:4", "y@2:4", "x@2:8"}));  // the alias names its anchor

    // `visit` appends to this vector, so the events of the earlier scan have to go first.
    seen.clear();
    std::optional<std::string> failure = scan_yaml_stream("a: 1\nb: [2\n", visit);
    ASSERT_TRUE(failure.has_value());
    // Looks only for the word "line", which leaves the parser's own wording free to change.
    EXPECT_NE(failure->find("line"), std::string::npos) << *failure;
    EXPECT_EQ(seen.front(), "{@1:1");
    // Events before the fault have already been delivered when it is found, and no closing events
    // are made up for the open list and mapping. A visitor that tracks nesting must expect it to
    // end unbalanced.
    EXPECT_EQ(seen.back(), "s:2@2:5");
}

// An empty view may hold no pointer at all (made by default, or a substr at
// the end of a text); it is an empty document, not a reason to abort.
TEST(YamlEvents, AnEmptyViewWithoutStorageIsAnEmptyDocument) {
    const std::string_view empty;
    // Confirms the premise: if the view had storage, the calls below would not exercise the null
    // pointer.
    ASSERT_EQ(empty.data(), nullptr);
    EventStream s = load_yaml_events(empty);
    EXPECT_FALSE(s.failed);
    EXPECT_FALSE(s.more_documents);
    int visited = 0;
    EXPECT_EQ(scan_yaml_stream(empty, [&](const Event&) { ++visited; }), std::nullopt);
    // An empty text delivers no events at all, not even an empty mapping.
    EXPECT_EQ(visited, 0);
}

TEST(YamlReader, ModerateAliasUseReads) {
    Doc d = read_yaml<Doc>("names: &n [a, b]\nextra: {x: *n, y: *n}\n");
    ASSERT_TRUE(d.extra);
    // `y` is the second use of the anchor, so this shows that one replay does not use up the
    // anchored list.
    EXPECT_EQ(d.extra->find("y")->size(), 2u);
}

// The first text leaves a list and a mapping open. The second check uses `rfind` with position 0,
// which can match only at the beginning, so it tests for a prefix.
TEST(YamlReader, SyntaxErrorsCarryTheirPlace) {
    std::string err = yaml_error<Doc>("names: [a, b\nowner: {\n");
    EXPECT_NE(err.find("line"), std::string::npos) << err;
    // A reading error met before a later syntax error wins.
    EXPECT_EQ(yaml_error<Doc>("bogus: 1\nnames: [a\n").rfind("unknown field `bogus`", 0), 0u);
}

// By default a fault at the start of the document is reported without a place; the `offset` style
// adds `at position 0` instead.
TEST(YamlReader, PositionStyleAtTheStart) {
    ReadOptions offset;
    offset.start_position = StartPosition::offset;
    EXPECT_EQ(error_message([&] { read_yaml<Doc>("- a\n", offset); }),
              "invalid type: sequence, expected struct Doc at position 0");
}

TEST(YamlReader, FreeValueRejectsRepeatedKeys) {
    // The place is the mapping's opening brace at column 8, not the repeated `a` at column 15.
    EXPECT_EQ(yaml_error<Doc>("extra: {a: 1, a: 2}\n"), "extra: duplicate entry with key \"a\" at line 1 column 8");
    // A map field keeps the later value without an error.
    Doc d = read_yaml<Doc>("secrets:\n  s: {kind: a}\n  s: {kind: b}\n");
    // The second `s` replaces the first, so free values and records reject a repeated key while a
    // map field does not.
    EXPECT_EQ(d.secrets.at("s").kind, "b");
}

// A custom tag stays on the value with its leading `!`, while a standard tag such as `!!str` is
// used up in choosing the type and leaves an ordinary string.
TEST(YamlReader, FreeValueKeepsTagsAndResolvesScalars) {
    YamlValue v = parse_yaml("a: 1\nb: '1'\nc: !custom {k: v}\nd: ~\ne: 1.5\nf: -2\ng: 0x10\nh: !!str 5\n");
    // A non-negative integer is stored as unsigned, and quoting the same digit makes `b` a string.
    EXPECT_EQ(v.find("a")->kind(), YamlValue::Kind::unsigned_int);
    EXPECT_TRUE(v.find("b")->is_string());
    ASSERT_TRUE(v.find("c")->is_tagged());
    EXPECT_EQ(v.find("c")->tag(), "!custom");
    EXPECT_TRUE(v.find("d")->is_null());
    EXPECT_EQ(v.find("e")->as_double(), 1.5);
    EXPECT_EQ(v.find("f")->as_i64(), -2);
    EXPECT_EQ(v.find("g")->as_u64(), 16u);
    // Without its tag the plain `5` would be an integer, as `a` is.
    EXPECT_EQ(*v.find("h"), YamlValue("5"));
}

}  // namespace
}  // namespace kl::records::testing
