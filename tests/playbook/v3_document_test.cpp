// The document as a whole: its root, its 22 keys with their required keys
// and defaults, the identity, the image union and the lenient actions list.

#include <gtest/gtest.h>

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

const std::string kAllKeys =
    "one of `spec`, `identity`, `image`, `build`, `routes`, `needs`, `storage`, `secrets`, `config`, `providers`, "
    "`components`, `lifecycle`, `resources`, `runtime`, `healthcheck`, `actions`, `observability`, `tenancy`, "
    "`profiles`, `provides`, `labels`, `internal_networks`";

const std::string kIdentity =
    "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n";

// One whole document and the message expected on each road. A SectionCase text is only the part
// added to kBase, so cases that need a faulty root, a missing required key or another image use
// this type instead.
struct DocumentCase {
    // Becomes the last part of the gtest test name, so it must be unique within its instantiation
    // and made of letters, digits and underscores only.
    const char* name;
    std::string text;
    // The complete message, with path and position where the text road gives them. `<no error>`
    // means that the document is accepted.
    std::string from_text;
    // The message when the text is first parsed into a YAML value and then read. A value has no
    // lines, so these messages carry neither path nor position. kTextOnly leaves this road out.
    std::string from_value;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DocumentCase. It makes a failure show the case name rather than a dump of the struct's bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

// Holds no state. It exists so that the Root and Image instantiations can share the one test body
// below.
class DocumentErrors : public ::testing::TestWithParam<DocumentCase> {};

// Both checks are EXPECT, so a mismatch on the text road does not hide one on the value road. The
// document is streamed after each check because the case name alone does not show which input
// failed.
TEST_P(DocumentErrors, ExactMessageOnEachRoad) {
    const DocumentCase& c = GetParam();
    EXPECT_EQ(text_error(c.text), c.from_text) << c.text;
    // Compares contents, not pointers, since from_value is a std::string. A case with this marker
    // is not read on the value road at all.
    if (c.from_value != kTextOnly) {
        EXPECT_EQ(value_error(c.text), c.from_value) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Root, DocumentErrors,
    ::testing::ValuesIn(std::vector<DocumentCase>{
        // No document, or an empty one, is an empty mapping: `spec` is missing.
        DocumentCase{"empty_text", "", "missing field `spec`", "missing field `spec`"},
        DocumentCase{"comments_only", "# nothing here\n", "missing field `spec`", "missing field `spec`"},
        DocumentCase{"bare_marker", "---\n", "missing field `spec` at line 2 column 1", "missing field `spec`"},
        DocumentCase{"only_a_tag", "--- !x\n", "missing field `spec` at line 1 column 5", kTextOnly},
        DocumentCase{"null_root", "~\n", "invalid type: unit value, expected struct TemplateV3",
                     "missing field `spec`"},
        DocumentCase{"quoted_empty_root", "''\n", "invalid type: string \"\", expected struct TemplateV3",
                     "invalid type: string \"\", expected struct TemplateV3"},
        DocumentCase{"sequence_root", "[a]\n", "invalid type: sequence, expected struct TemplateV3",
                     "invalid type: sequence, expected struct TemplateV3"},
        // The first document is read before a second one is noticed.
        DocumentCase{"second_document", kBase + "---\nspec: '3'\n",
                     "deserializing from YAML containing more than one document is not supported", kTextOnly},
        DocumentCase{"faulty_first_document", "spec: '3'\n---\nspec: '3'\n", "missing field `identity`", kTextOnly},
        // Required keys are looked for last, in declaration order.
        DocumentCase{"spec_only", "spec: '3'\n", "missing field `identity`", "missing field `identity`"},
        DocumentCase{"image_missing_despite_components",
                     "spec: '3'\n" + kIdentity + "components:\n- {id: a, image: x}\n", "missing field `image`",
                     "missing field `image`"},
        DocumentCase{"faulty_identity_before_missing_spec", "identity: {slug: a}\n",
                     "identity: missing field `name` at line 1 column 11", "missing field `name`"},
        DocumentCase{"unknown_key_capital", "Spec: '3'\n", "unknown field `Spec`, expected " + kAllKeys,
                     "unknown field `Spec`, expected " + kAllKeys},
        DocumentCase{"unknown_key_with_everything_present", kBase + "extra: 1\n",
                     "unknown field `extra`, expected " + kAllKeys + " at line 4 column 1",
                     "unknown field `extra`, expected " + kAllKeys},
        DocumentCase{"key_written_as_number", "1: x\n", "unknown field `1`, expected " + kAllKeys,
                     "invalid type: integer `1`, expected field identifier"},
        DocumentCase{"merge_key", "spec: '3'\n<<: {image: x}\n", "unknown field `<<`, expected " + kAllKeys +
                     " at line 2 column 1", "unknown field `<<`, expected " + kAllKeys},
        // A repeated key is reported at the root, which at line 1 column 1
        // shows no position; its value is not read.
        DocumentCase{"identity_twice", kBase + "identity: [bad\n", "duplicate field `identity`", kTextOnly},
        DocumentCase{"image_twice", kBase + "image: [not, an, image]\n", "duplicate field `image`", kTextOnly},
        DocumentCase{"root_not_at_start", "\n\n" + kBase + "image: x\n", "duplicate field `image` at line 3 column 1",
                     kTextOnly},
        // `spec` is text: any scalar on the text road, a string on the value road.
        DocumentCase{"spec_number", "spec: 3\n" + kIdentity + "image: x\n", "<no error>",
                     "invalid type: integer `3`, expected a string"},
        DocumentCase{"spec_sequence", "spec: [3]\n", "spec: invalid type: sequence, expected a string at line 1 column 7",
                     "invalid type: sequence, expected a string"}}),
    [](const auto& info) { return std::string(info.param.name); });

// kBase-based cases for the document's sections as a whole.
INSTANTIATE_TEST_SUITE_P(
    Sections, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"build_null", "build: ~\n", "<no error>", "<no error>"},
        SectionCase{"build_quoted_null", "build: 'null'\n",
                    "build: invalid type: string \"null\", expected struct Build at line 4 column 8",
                    "invalid type: string \"null\", expected struct Build"},
        SectionCase{"config_empty", "config:\n", "<no error>", "<no error>"},
        SectionCase{"config_null", "config: ~\n",
                    "config: invalid type: unit value, expected struct Config at line 4 column 9", "<no error>"},
        SectionCase{"routes_empty", "routes:\n", "<no error>", "<no error>"},
        SectionCase{"routes_null", "routes: ~\n",
                    "routes: invalid type: unit value, expected a sequence at line 4 column 9", "<no error>"},
        SectionCase{"needs_sequence", "needs: [a]\n", "needs: invalid type: sequence, expected a map at line 4 column 8",
                    "invalid type: sequence, expected a map"},
        SectionCase{"labels_value_number", "labels: {a: 1}\n", "<no error>",
                    "invalid type: integer `1`, expected a string"},
        SectionCase{"labels_key_number", "labels: {1: a}\n", "<no error>",
                    "invalid type: integer `1`, expected a string"},
        SectionCase{"actions_null", "actions: ~\n",
                    "actions: invalid type: unit value, expected a sequence at line 4 column 10", "<no error>"},
        SectionCase{"actions_text", "actions: restart\n",
                    "actions: invalid type: string \"restart\", expected a sequence at line 4 column 10",
                    "invalid type: string \"restart\", expected a sequence"},
        // The root, profiles, the profile and its overrides take four of the
        // 128 levels: the 125th sequence is one too deep.
        SectionCase{"nesting_limit",
                    "profiles: {x: {overrides: {a: " + std::string(125, '[') + std::string(125, ']') + "}}}\n",
                    "recursion limit exceeded at line 4 column 155", kTextOnly},
        SectionCase{"nesting_at_limit",
                    "profiles: {x: {overrides: {a: " + std::string(124, '[') + std::string(124, ']') + "}}}\n",
                    "<no error>", kTextOnly}}),
    case_name);

// Accounts for the 22 keys once each: three given in kBase, seven collections that default to
// empty, two records that default to their own empty value, and ten optional sections that stay
// absent. A new section needs a check in one of these groups.
TEST(Document, MinimalTemplateTakesItsDefaults) {
    TemplateV3 t = read_both_alike(kBase);
    EXPECT_EQ(t.spec, "3");
    EXPECT_EQ(t.identity.slug, "app");
    // std::get throws if the image holds the variants record, so this also checks that a plain
    // reference selects the text form.
    EXPECT_EQ(std::get<std::string>(t.image.form), "nginx");
    EXPECT_TRUE(t.routes.empty() && t.storage.empty() && t.internal_networks.empty());
    EXPECT_TRUE(t.needs.empty() && t.secrets.empty() && t.profiles.empty() && t.labels.empty());
    // `config` and `actions` are plain members, not optionals: leaving the key out gives a default
    // record, and callers need no presence check.
    EXPECT_EQ(t.config, Config{});
    EXPECT_EQ(t.actions, TemplateActions{});
    // Asks whether the sections are present, not whether they are empty. An empty but present
    // `components` would fail here, a difference that CollectionsAndOptionalSections relies on.
    EXPECT_FALSE(t.build || t.providers || t.components || t.lifecycle || t.resources || t.runtime ||
                 t.healthcheck || t.observability || t.tenancy || t.provides);
}

// These plain scalars would become a boolean, an integer, a null and a float in a YAML value,
// where a string field refuses them. The text road takes the characters as written instead, so
// this test cannot use both roads.
TEST(Document, TextRoadTakesAnyScalarAsText) {
    TemplateV3 t = read_template_text("spec: true\n"
                                      "identity: {slug: 5, name: ~, archetype: asset, app_version: 1.10, family: '',"
                                      " links: {repo: r}}\n"
                                      "image: x\n");
    EXPECT_EQ(t.spec, "true");
    EXPECT_EQ(t.identity.slug, "5");
    // For a required text `~` is just a character. In an optional field such as `scope` the same
    // `~` means absent, as IdentityRecords shows.
    EXPECT_EQ(t.identity.name, "~");
    // The trailing zero survives because the scalar is not turned into a number on the way; a
    // float would come back as 1.1 and name another version.
    EXPECT_EQ(t.identity.app_version, "1.10");
}

// Covers how collections treat repeated names, and how an optional list tells empty from absent.
TEST(Document, CollectionsAndOptionalSections) {
    // A name given twice keeps the later entry (a YAML value cannot hold it
    // twice, so this is the text road's alone).
    TemplateV3 t = read_template_text(kBase +
                                      "needs:\n"
                                      "  b: {class: kv, options: []}\n"
                                      "  a: {class: kv, options: [x]}\n"
                                      "  b: {class: blob, options: []}\n"
                                      "components: []\n");
    // Three entries were written but `b` twice, so two remain. ASSERT stops the test here, before
    // begin() and at() rely on the entries being there.
    ASSERT_EQ(t.needs.size(), 2u);
    // `b` is written first, yet iteration starts at `a`: the order in the document is not what a
    // reader of the map sees.
    EXPECT_EQ(t.needs.begin()->first, "a");
    EXPECT_EQ(t.needs.at("b").need_class, NeedClass::blob);  // the later entry
    // Must stay an ASSERT, because the next line dereferences the optional and doing so on an
    // absent one is undefined.
    ASSERT_TRUE(t.components);
    EXPECT_TRUE(t.components->empty());  // present and empty, not absent
    // A key without a value and a written `~` both leave an optional section absent. A plain list
    // is stricter: `routes: ~` is an error on the text road, as the routes_null case shows.
    EXPECT_FALSE(read_both_alike(kBase + "components:\n").components);
    EXPECT_FALSE(read_template_text(kBase + "components: ~\n").components);
}

// The tags here act in two ways. `!template` and `!l` sit on records and are ignored, while
// `!asset` on an empty node names the variant itself. The space after `!asset` keeps the comma out
// of the tag.
TEST(Document, AliasesAndTags) {
    // An anchored mapping reused reads as itself; a tag on the root or on a
    // record changes nothing.
    TemplateV3 t = read_template_text("--- !template\n"
                                      "spec: '3'\n"
                                      "identity: &id {slug: app, name: App, archetype: !asset , app_version: '1',"
                                      " family: web, links: !l {repo: r}}\n"
                                      "image: nginx\n"
                                      "profiles:\n"
                                      "  x: {overrides: {identity: *id}}\n");
    EXPECT_EQ(t.identity.archetype, Archetype::asset);
    // Overrides are held as untyped values, so the aliased identity is looked up by key here
    // rather than through the fields of a typed record.
    EXPECT_EQ(t.profiles.at("x").overrides.at("identity").find("slug")->as_string(), "app");
}

TEST(Document, ErrorsCarryPathAndPosition) {
    EXPECT_EQ(text_error("spec: '3'\n"
                         "image: x\n"
                         "identity:\n"
                         "  slug: a\n"
                         "  name: A\n"
                         "  archetype: worker\n"
                         "  links:\n"
                         "    docs: d\n"),
              "identity.links: missing field `repo` at line 8 column 5");
    EXPECT_EQ(text_error(kBase + "routes:\n- {id: a, kind: http, port: 1}\n- {id: b, kind: HTTP, port: 1}\n"),
              "routes[1].kind: unknown variant `HTTP`, expected one of `http`, `tcp`, `udp` at line 6 column 17");
}

TEST(Document, Archetype) {
    auto with = [](const std::string& archetype) {
        return "spec: '3'\nidentity: {slug: a, name: A, archetype: " + archetype +
               ", app_version: '1', family: w, links: {repo: r}}\nimage: x\n";
    };
    EXPECT_EQ(read_template_text(with("asset")).identity.archetype, Archetype::asset);
    EXPECT_EQ(read_template_text(with("'asset'")).identity.archetype, Archetype::asset);
    // The trailing space is needed because the lambda puts a comma straight after the argument,
    // and the comma must not join the tag.
    EXPECT_EQ(read_template_text(with("!asset ")).identity.archetype, Archetype::asset);
    // The template says `static`, but that is a C++ keyword, so the enumerator has another name.
    // Messages use the template's spelling.
    EXPECT_EQ(read_template_text(with("static")).identity.archetype, Archetype::static_site);
    // Variant names are matched with their case: `Asset` is refused although `asset` is a variant.
    EXPECT_EQ(text_error(with("Asset")),
              "identity.archetype: unknown variant `Asset`, expected one of `application`, `asset`, `static`, "
              "`worker`, `multi_component_saas`, `network_appliance` at line 2 column 41");
    EXPECT_EQ(text_error(with("{a: 1}")),
              "identity.archetype: invalid type: map, expected a YAML tag starting with '!' at line 2 column 41");
    // In a parsed value the archetype has to be a string or a tagged node, and the integer 5 is
    // neither, so it fails by its type before any variant name is compared.
    EXPECT_EQ(value_error(with("5")), "invalid type: integer `5`, expected a Value::Tagged enum");
}

TEST(Document, IdentityRecords) {
    const std::string head = "spec: '3'\nimage: x\nidentity:\n";
    // An identity with nothing after the colon reads as an empty mapping, so the complaint is
    // about its first required field and not about a null. Column 10 is the place just after the
    // nine characters of `identity:`.
    EXPECT_EQ(text_error(head), "identity: missing field `slug` at line 3 column 10");
    // The unknown key is reported as soon as it is met, at the key itself, although `name` and
    // other required fields are missing too.
    EXPECT_EQ(text_error(head + "  slug: a\n  bogus: 1\n"),
              "identity: unknown field `bogus`, expected one of `slug`, `name`, `archetype`, `app_version`, "
              "`family`, `scope`, `links`, `description`, `aliases`, `status` at line 5 column 3");
    const std::string rest = "  slug: a\n  name: A\n  archetype: worker\n  app_version: '1'\n  family: f\n";
    // `links` takes only a mapping here. The image's variants record does accept its fields as a
    // list, as ImageForms shows, so the two must not be assumed to follow one rule.
    EXPECT_EQ(text_error(head + rest + "  links: [r]\n"),
              "identity.links: invalid type: sequence, expected struct Links at line 9 column 10");
    // A written `null` is not the same as nothing after the colon: it is refused by type, where
    // the empty identity above counted as an empty mapping.
    EXPECT_EQ(text_error(head + rest + "  links: null\n"),
              "identity.links: invalid type: unit value, expected struct Links at line 9 column 10");
    EXPECT_EQ(text_error(head + rest + "  links: {repo: r}\n  description: {short: s, summary: x}\n"),
              "identity.description: unknown field `summary`, expected `short` or `long` at line 10 column 27");
    EXPECT_EQ(text_error(head + rest + "  links: {repo: r}\n  scope: everyone\n"),
              "identity.scope: unknown variant `everyone`, expected one of `shared`, `singleton`, `user` at line 10 "
              "column 10");
    TemplateV3 t = read_both_alike(head + rest + "  links: {repo: r}\n  scope: ~\n  status: draft\n  aliases: [b]\n");
    // Null makes an optional field absent; it is not looked up among the variant names, which
    // would give the same kind of error as `everyone`.
    EXPECT_FALSE(t.identity.scope);
    EXPECT_EQ(t.identity.status, TemplateStatus::draft);
    EXPECT_EQ(t.identity.aliases, std::vector<std::string>{"b"});
}

// The image: a reference text, or the variants record; nothing else.
INSTANTIATE_TEST_SUITE_P(
    Image, DocumentErrors,
    ::testing::ValuesIn(std::vector<DocumentCase>{
        DocumentCase{"plain_number", "spec: '3'\n" + kIdentity + "image: 5000\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        DocumentCase{"null", "spec: '3'\n" + kIdentity + "image: ~\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        DocumentCase{"empty", "spec: '3'\n" + kIdentity + "image:\n",
                     "data did not match any variant of untagged enum Image", kTextOnly},
        DocumentCase{"enum_tag", "spec: '3'\n" + kIdentity + "image: !custom nginx\n",
                     "image: untagged and internally tagged enums do not support enum input at line 3 column 8",
                     "untagged and internally tagged enums do not support enum input"},
        DocumentCase{"list_of_two_texts", "spec: '3'\n" + kIdentity + "image: [a, b]\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        DocumentCase{"variants_missing", "spec: '3'\n" + kIdentity + "image: {base: a}\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        DocumentCase{"variants_null", "spec: '3'\n" + kIdentity + "image: {base: a, variants: ~}\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        DocumentCase{"extra_key", "spec: '3'\n" + kIdentity + "image: {base: a, variants: [], registry: r}\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        DocumentCase{"variant_tag_number", "spec: '3'\n" + kIdentity + "image: {base: a, variants: [{id: x, tag: 16}]}\n",
                     "data did not match any variant of untagged enum Image",
                     "data did not match any variant of untagged enum Image"},
        // In a component, the mismatch is reported at the component.
        DocumentCase{"component_image", kBase + "components:\n- id: a\n  image: true\n",
                     "components[0]: data did not match any variant of untagged enum Image at line 5 column 3",
                     "data did not match any variant of untagged enum Image"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Document, ImageForms) {
    // Puts the image on a line of its own after a valid identity and reads it by both roads. The
    // result is returned by value, so it outlives the temporary template it is taken from.
    auto image_of = [](const std::string& image) {
        return read_both_alike("spec: '3'\n" + kIdentity + "image: " + image + "\n").image;
    };
    // A colon with no space after it belongs to the plain scalar, so this is one text and not a
    // mapping.
    EXPECT_EQ(std::get<std::string>(image_of("postgres:16").form), "postgres:16");
    // The quotes decide. A plain 5000 matches neither form of the image and fails even on the text
    // road, which would take an unquoted number for an ordinary text field such as `spec`.
    EXPECT_EQ(std::get<std::string>(image_of("'5000'").form), "5000");
    ImageVariants v = std::get<ImageVariants>(image_of("{base: a, variants: []}").form);
    // An empty variants list is accepted, but the key itself is required; `pin` defaults to false.
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(v, (ImageVariants{"a", {}, false}));
    // The tag is quoted because a plain 16 is a number, and one such variant makes the whole image
    // fail to match, as in variant_tag_number. A null description is the same as none.
    v = std::get<ImageVariants>(image_of("{base: a, variants: [{id: x, tag: '16', description: ~}], pin: true}").form);
    EXPECT_EQ(v, (ImageVariants{"a", {{"x", "16", false, std::nullopt}}, true}));
    // The shapes a buffered record also takes: fields in order, keys by place.
    v = std::get<ImageVariants>(image_of("[a, [[x, '1', true, d]]]").form);
    // By position the outer list gives the base `a` and then the variants; the inner list gives
    // one variant's four fields. The third outer field, `pin`, is left off and takes its default.
    EXPECT_EQ(v, (ImageVariants{"a", {{"x", "1", true, "d"}}, false}));
    v = std::get<ImageVariants>(image_of("{0: a, 1: []}").form);
    // The integer keys stand for positions: 0 is the base and 1 the variants list.
    EXPECT_EQ(v.base, "a");
    // A list may stop early only where the remaining fields have defaults. `[a]` lacks the
    // variants, which have none, so it matches no form.
    EXPECT_EQ(text_error("spec: '3'\n" + kIdentity + "image: [a]\n"),
              "data did not match any variant of untagged enum Image");
    // A component may go without an image, so null means absent here, while at the root it is an
    // error. The component is copied out because the template it comes from is a temporary.
    Component c = read_both_alike(kBase + "components:\n- {id: a, image: ~}\n").components->at(0);
    EXPECT_FALSE(c.image);
}

}  // namespace
}  // namespace kl::playbook::v3::testing
