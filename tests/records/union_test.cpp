// Untagged unions written against a buffered node, and the keep policy for
// unknown keys.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/error.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::records::testing {

struct ImageVariants {
    std::string base;
    std::vector<std::string> variants;
};
// Rejecting unknown keys matters to the union below: a mapping with a stray key fails to read as
// this form, and so the whole Image fails.
KL_RECORD(ImageVariants, "ImageVariants", KL_FIELD("base", base), KL_FIELD("variants", variants).with_default(),
          KL_REJECT_UNKNOWN);

// An image is a plain reference or a mapping of variants.
struct Image {
    // The alternative held here is the form that was read, and it decides how the value is written
    // back.
    std::variant<std::string, ImageVariants> form;
};

struct Component {
    std::string id;
    std::optional<Image> image;
};
KL_RECORD(Component, "Component", KL_FIELD("id", id), KL_FIELD("image", image), KL_REJECT_UNKNOWN);

// A provider is a built-in word or any other name, read from the union's
// content: a plain number is no name.
struct Provider {
    std::string name;
    // Derived from the name during reading and not written out, so code that builds a Provider by
    // hand has to set it itself.
    bool builtin = false;
};

struct Chain {
    std::string kind;
    std::vector<Provider> providers;
};
KL_RECORD(Chain, "Chain", KL_FIELD("kind", kind), KL_FIELD("providers", providers), KL_REJECT_UNKNOWN);

struct Vault {
    std::map<std::string, Chain> secrets;
};
KL_RECORD(Vault, "Vault", KL_FIELD("secrets", secrets), KL_REJECT_UNKNOWN);

struct Loose {
    std::string id;
    // Holds the unknown keys as one mapping in the order they were read, with values of any shape.
    YamlValue rest;
};
KL_RECORD(Loose, "Loose", KL_FIELD("id", id), KL_KEEP_UNKNOWN(rest));

struct LooseMap {
    std::string id;
    // Being a std::map, this sorts the kept keys by their bytes, so their order in the source is
    // lost on writing.
    std::map<std::string, nlohmann::json> extra;
};
KL_RECORD(LooseMap, "LooseMap", KL_FIELD("id", id), KL_KEEP_UNKNOWN(extra));

struct WithJson {
    // Holds a whole JSON value of any kind and is null until something is read into it.
    JsonBox defaults;
    std::optional<JsonBox> curation;
};
KL_RECORD(WithJson, "WithJson", KL_FIELD("defaults", defaults).with_default(), KL_FIELD("curation", curation));

struct LooseNumbers {
    // Kept values must fit the map's value type: an unknown key is accepted here only if its value
    // is a 16-bit unsigned number.
    std::map<std::string, std::uint16_t> extra;
};
KL_RECORD(LooseNumbers, "LooseNumbers", KL_KEEP_UNKNOWN(extra));

}  // namespace kl::records::testing

namespace kl::records {
// C++ requires a specialization to be declared before anything instantiates the general template
// for the same type, so this has to stay ahead of the tests that read and write Component.
template <>
struct Codec<testing::Image> {
    static void read(Reader& r, testing::Image& out) {
        // Takes the complete node off the reader first. Both forms can then be tried on the same
        // events, and the outer reader has already moved past the node whatever the outcome.
        EventStream node = r.buffer_node();
        const Event& first = node.events.front();
        // A quoted empty text is refused before any form is tried, since it would otherwise read
        // as an empty reference. A plain empty scalar is not caught by this test.
        if (first.kind == EventKind::scalar && first.style != Style::plain && first.text.empty()) {
            throw ReadError("data did not match any variant of untagged enum Image");
        }
        std::string ref;
        // The kind is checked first so that only scalars are tried as a reference. `nginx:1` ends
        // here, while `[x, y]` skips this form, fails the mapping form as well and reaches the
        // final throw.
        if (first.kind == EventKind::scalar && try_read(node, ref)) {
            out.form = ref;
            return;
        }
        testing::ImageVariants v;
        // A failed try returns false and does not throw, so the reason, such as an unknown key
        // inside the mapping, is lost and only the general mismatch is reported.
        if (try_read(node, v)) {
            out.form = v;
            return;
        }
        throw ReadError("data did not match any variant of untagged enum Image");
    }
    // Writes the alternative that is held through its own codec, with no marker for the form.
    // Reading tells the two apart again by shape.
    static void write(const testing::Image& v, YamlValue& out) {
        if (const auto* s = std::get_if<std::string>(&v.form)) Codec<std::string>::write(*s, out);
        else Codec<testing::ImageVariants>::write(std::get<testing::ImageVariants>(v.form), out);
    }
    // An image counts as present even if its reference is an empty string.
    static bool empty(const testing::Image&) { return false; }
};
template <>
struct Codec<testing::Provider> {
    static void read(Reader& r, testing::Provider& out) {
        // Unlike the buffering used for Image, this works out what each scalar means, tags
        // included, and stores it in the event. A core tag whose text does not fit therefore
        // throws here, before the mismatch below can be reached.
        EventStream node = buffer_generic_value(r);
        const Event& first = node.events.front();
        // Tests the resolved kind, not the spelling: `5` is a number and is refused, while
        // `'vault'` and `!!str 5` are strings and pass.
        if (first.kind == EventKind::scalar && first.scalar == ScalarKind::string) {
            out.name = first.text;
            // Must follow the assignment of the name it compares. The way the word was written has
            // no effect, so `!!str local` is built in too.
            out.builtin = out.name == "local";
            return;
        }
        throw union_mismatch("Provider");
    }
    // Only the name is written; `builtin` is worked out again when the text is read.
    static void write(const testing::Provider& v, YamlValue& out) { out = YamlValue(v.name); }
    static bool empty(const testing::Provider&) { return false; }
};
}  // namespace kl::records

namespace kl::records::testing {
namespace {

using kl::test::error_message;

// A union's mismatch is reported at the record that holds it, not at the
// union's own node: for a list of unions, at the list.
TEST(UntaggedUnion, MismatchPlacedAtTheHoldingRecord) {
    // One list covers the spellings that count as a string: plain, quoted, tagged, anchored and an
    // alias to the anchored one. The alias must deliver the anchor's text, `kv`.
    Chain s = read_yaml<Chain>("kind: hex\nproviders: [local, 'vault', !!str 5, &a kv, *a]\n");
    ASSERT_EQ(s.providers.size(), 5u);
    EXPECT_TRUE(s.providers[0].builtin);
    EXPECT_EQ(s.providers[2].name, "5");
    EXPECT_EQ(s.providers[4].name, "kv");
    EXPECT_EQ(error_message([] { read_yaml<Vault>("secrets:\n  a:\n    kind: hex\n    providers:\n    - local\n    - 5\n"); }),
              "secrets.a.providers: data did not match any variant of untagged enum Provider at line 5 column 5");
    EXPECT_EQ(error_message([] { read_yaml<Chain>("kind: hex\nproviders: [~]\n"); }),
              "providers: data did not match any variant of untagged enum Provider at line 2 column 12");
    // A tree built in memory has no source positions, so the same mismatch comes out with neither
    // path nor place.
    YamlValue v = YamlValue::mapping();
    v.insert("kind", "hex");
    v.insert("providers", YamlValue::sequence());
    v.find("providers")->push_back(YamlValue(true));
    EXPECT_EQ(error_message([&] { read_yaml_value<Chain>(v); }),
              "data did not match any variant of untagged enum Provider");
}

// A scalar under !!int, !!bool, !!float or !!null holds what its tag says; a
// text that does not fit is refused while the node is buffered, at its own
// position, never taken as a text. The same holds for a free value (whose
// errors name no place).
TEST(UntaggedUnion, ACoreTaggedScalarMustFitItsTag) {
    struct Case {
        const char* item;
        const char* message;
    };
    const Case cases[] = {
        {"!!int x", "invalid value: string \"x\", expected an integer"},
        {"!!bool x", "invalid value: string \"x\", expected a boolean"},
        {"!!float x", "invalid value: string \"x\", expected a float"},
        {"!!null x", "invalid value: string \"x\", expected null"},
        {"!!int 1.5", "invalid value: string \"1.5\", expected an integer"},
        {"!!bool 'yes'", "invalid value: string \"yes\", expected a boolean"},
    };
    for (const Case& c : cases) {
        // Here the index and the item's own position are given: `providers: [local, ` fills 19
        // columns, so the tagged item begins at column 20.
        EXPECT_EQ(error_message([&] { read_yaml<Chain>(std::string("kind: hex\nproviders: [local, ") + c.item + "]\n"); }),
                  std::string("providers[1]: ") + c.message + " at line 2 column 20")
            << c.item;
        EXPECT_EQ(error_message([&] { parse_yaml(std::string("a: ") + c.item + "\n"); }), c.message) << c.item;
    }
    // Fitting texts read as their kind; !!str takes any text.
    Chain fit = read_yaml<Chain>("kind: hex\nproviders: [!!str 5, !!str local]\n");
    EXPECT_EQ(fit.providers[0].name, "5");
    EXPECT_TRUE(fit.providers[1].builtin);
    // These texts fit their tags, so buffering succeeds and the failure comes later, from the
    // codec, because none of them is a string. The place changes with it, from the item to the
    // bracket at column 12.
    for (const char* item : {"!!int 5", "!!bool true", "!!float 1", "!!null ~", "!!null ''"})
        EXPECT_EQ(error_message([&] { read_yaml<Chain>(std::string("kind: hex\nproviders: [") + item + "]\n"); }),
                  "providers: data did not match any variant of untagged enum Provider at line 2 column 12")
            << item;
    // Without the tag, 1 would be an integer; the tag makes it a float.
    EXPECT_EQ(parse_yaml("a: !!float 1\n").find("a")->as_double(), 1.0);
}

TEST(FreeValue, RepeatedKeysRefusedOrKept) {
    // The repeated key sits in a nested mapping, so the check has to reach below the root.
    EXPECT_EQ(error_message([] { parse_yaml("a: 1\nb: {c: 1, c: 2}\n"); }), "duplicate entry with key \"c\"");
    EventStream events = load_yaml_events("a: 1\nb: {c: 1, c: 2}\n");
    Reader r(events);
    YamlValue kept;
    read_yaml_value(r, kept, RepeatedKeys::keep);
    // Both entries named `c` are present: keeping repeats means storing them side by side, not
    // letting one replace the other.
    EXPECT_EQ(kept.find("b")->size(), 2u);
}

TEST(UntaggedUnion, TriesFormsInOrder) {
    Component plain = read_yaml<Component>("id: a\nimage: nginx:1\n");
    EXPECT_EQ(std::get<std::string>(plain.image->form), "nginx:1");
    Component mapped = read_yaml<Component>("id: a\nimage:\n  base: app\n  variants: [slim]\n");
    EXPECT_EQ(std::get<ImageVariants>(mapped.image->form).variants, std::vector<std::string>{"slim"});
    // The anchor is defined on `id`, outside the image's node, so the buffered events must already
    // carry the text that `*i` stands for.
    Component aliased = read_yaml<Component>("id: &i app\nimage: {base: *i}\n");
    EXPECT_EQ(std::get<ImageVariants>(aliased.image->form).base, "app");
    EXPECT_EQ(error_message([&] { read_yaml<Component>("id: a\nimage: [x, y]\n"); }),
              "image: data did not match any variant of untagged enum Image at line 2 column 8");
    // The inner form's own error is discarded.
    EXPECT_EQ(error_message([&] { read_yaml<Component>("id: a\nimage: {base: app, bogus: 1}\n"); }),
              "image: data did not match any variant of untagged enum Image at line 2 column 8");
    // The image is written at the place of its key with no wrapper for the union, and the flow
    // list comes back in block layout.
    EXPECT_EQ(to_yaml(mapped), "id: a\nimage:\n  base: app\n  variants:\n  - slim\n");
}

TEST(KeepUnknown, KeptEntriesAreReadAndWrittenBack) {
    Loose l = read_yaml<Loose>("id: a\nx: [1, two]\ny: {z: ~}\n");
    ASSERT_TRUE(l.rest.is_mapping());
    // `id` is a declared field and is not repeated among the kept entries, which leaves `x` and
    // `y`.
    EXPECT_EQ(l.rest.size(), 2u);
    // Kept entries follow the declared fields directly under the record, not under a key called
    // `rest`. The `~` is written as `null`.
    EXPECT_EQ(to_yaml(l), "id: a\nx:\n- 1\n- two\ny:\n  z: null\n");
    Loose j = read_json<Loose>(R"({"id": "a", "n": 5})");
    EXPECT_EQ(to_json(j), R"({"id":"a","n":5})");
}

TEST(KeepUnknown, KeptInATextKeyedMapInByteOrderWithTheLaterValueWinning) {
    // `zeta` appears twice with values of different kinds. The second replaces the first
    // completely, so the size is 2; `alpha` then sorts before `zeta`, although it came later in
    // the source.
    LooseMap m = read_json<LooseMap>(R"({"zeta": [1, {"a": null}], "id": "x", "alpha": 1.5, "zeta": "again"})");
    EXPECT_EQ(m.id, "x");
    ASSERT_EQ(m.extra.size(), 2u);
    EXPECT_EQ(m.extra.begin()->first, "alpha");
    EXPECT_EQ(m.extra.at("alpha"), nlohmann::json(1.5));
    EXPECT_EQ(m.extra.at("zeta"), nlohmann::json("again"));
    EXPECT_EQ(to_json(m), R"({"id":"x","alpha":1.5,"zeta":"again"})");

    // The kept values are read with their own type and its errors.
    EXPECT_EQ(read_yaml<LooseNumbers>("a: 1\nb: 2\n").extra, (std::map<std::string, std::uint16_t>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(error_message([&] { read_yaml<LooseNumbers>("a: 1\nb: 70000\n"); }),
              "b: invalid value: integer `70000`, expected u16 at line 2 column 4") << "a kept value outside its type was accepted";
}

TEST(JsonBox, ReadsAnyJsonValueAndCopiesDeeply) {
    WithJson w = read_json<WithJson>(R"({"defaults": {"a": [1, 2.0, null]}, "curation": null})");
    // nlohmann compares 2 and 2.0 as equal, so this check cannot show that the float stayed a
    // float. The written text at the end of the test does, by containing 2.0.
    EXPECT_EQ(w.defaults.get(), nlohmann::json::parse(R"({"a": [1, 2.0, null]})"));
    EXPECT_FALSE(w.curation.has_value());  // null gives none for an optional box
    EXPECT_TRUE(read_json<WithJson>("{}").defaults.is_null());

    WithJson copy = w;
    // Grows the array in the copy from three elements to four. If the two boxes shared storage,
    // the size of the original checked next would change too.
    copy.defaults.get()["a"].push_back("x");
    EXPECT_EQ(w.defaults.get()["a"].size(), 3u);
    EXPECT_NE(copy.defaults, w.defaults);
    JsonBox moved = std::move(copy.defaults);
    EXPECT_EQ(moved.get()["a"].size(), 4u);
    EXPECT_TRUE(copy.defaults.is_null());  // NOLINT: a moved-from box holds null
    // An optional that is none is still written, as null, because the field does not ask to be
    // left out.
    EXPECT_EQ(to_json(w), R"({"defaults":{"a":[1,2.0,null]},"curation":null})");
}

}  // namespace
}  // namespace kl::records::testing
