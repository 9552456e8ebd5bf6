// Profile overrides written into a template's YAML value: path forms, set
// and append, and the errors that name what is wrong.

#include <gtest/gtest.h>

#include "playbook/v3/profile_merge/apply.hpp"
#include "playbook/v3/profile_merge/path.hpp"
#include "playbook/v3/template_io.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::profile_merge {
namespace {

using records::YamlValue;
using Kind = ProfilePathSegment::Kind;

// The sign in front shows whether the path appends, and the prefixes tell a key 0 from an index 0,
// which would otherwise print alike.
std::string describe(const ProfilePath& p) {
    std::string out = p.append ? "+" : "=";
    for (const auto& s : p.segments) {
        out += " ";
        if (s.kind == Kind::key) out += "k:" + s.key;
        else if (s.kind == Kind::index) out += "i:" + std::to_string(s.index);
        else out += "[]";
    }
    return out;
}

// An empty result means the path was accepted, so a path that should be refused but is not shows
// up as a mismatch against the expected message.
std::string parse_error(const std::string& path) {
    auto chain = kl::test::error_chain([&] { parse_override_path(path); });
    return chain.empty() ? "" : chain.front();
}

TEST(OverridePath, KeysIndexesAndAppendMarkers) {
    // Brackets hold an index only if their content reads as an unsigned 64-bit number, with a
    // leading plus allowed; 18446744073709551616 is one too large and becomes a key, as do x and
    // -. Text after a closing bracket starts a new key without needing a dot. An unclosed bracket
    // stays in the key, so a[1 gives a and [1. Empty parts between dots are dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"runtime.env.LOG_LEVEL", "= k:runtime k:env k:LOG_LEVEL"},
        {"routes[0].port", "= k:routes i:0 k:port"},
        {"runtime.cap_add+", "+ k:runtime k:cap_add"},
        {"runtime.cap_add.+", "+ k:runtime k:cap_add"},
        {"config.required.DB[0]+", "+ k:config k:required k:DB i:0"},
        {"a[]", "= k:a []"},
        {"a[+7][x]b", "= k:a i:7 k:x k:b"},
        {"a[-][+]", "= k:a k:- k:+"},
        {"a[1", "= k:a k:[1"},
        {"a[18446744073709551616]", "= k:a k:18446744073709551616"},
        {"[2]..b.", "= i:2 k:b"},
        {"a.0", "= k:a k:0"},  // a dotted number is a key, never an index
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(describe(parse_override_path(path)), want) << path;
    // The text used in later messages has lost its append marker, which is why the append errors
    // below name runtime.cap_add without the plus.
    EXPECT_EQ(parse_override_path("a.b.+").display, "a.b");

    // These four leave no segment once dots and the marker are taken away, so there is nothing to
    // write to. The message quotes the path as given, marker included.
    EXPECT_EQ(parse_error("+"), "invalid path: +");
    EXPECT_EQ(parse_error(".+"), "invalid path: .+");
    EXPECT_EQ(parse_error(""), "invalid path: ");
    EXPECT_EQ(parse_error("..."), "invalid path: ...");
}

YamlValue yaml(const std::string& text) { return records::parse_yaml(text); }

// The value is parsed as YAML before use, so 8080 arrives as a number and [A, B] as a sequence,
// just as they would from a profile.
struct Override {
    const char* path;
    const char* value;  // YAML text
};

// `result` serves two purposes: which one applies is decided by whether the overrides raised an
// error.
struct MergeCase {
    const char* name;
    const char* document;
    std::vector<Override> overrides;
    const char* result;  // YAML text of the document afterwards, or the error message
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter. Without
// it a failure would show the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class Merges : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merges, ResultOrError) {
    const MergeCase& c = GetParam();
    YamlValue doc = yaml(c.document);
    // A deep comparison against this copy is how the error branch below proves that nothing was
    // written.
    const YamlValue before = doc;
    // The map orders overrides by path, so the order in which a case lists them has no effect.
    std::map<std::string, YamlValue> overrides;
    for (const auto& o : c.overrides) overrides[o.path] = yaml(o.value);
    auto chain = kl::test::error_chain([&] { apply_overrides(doc, overrides); });
    // A case that expects a document but fails lands in the other branch, where its error message
    // is compared with the document text, so the mismatch still shows the reason.
    if (chain.empty()) {
        EXPECT_EQ(records::emit_yaml(doc), c.result);
    } else {
        EXPECT_EQ(chain.front(), c.result);
        EXPECT_EQ(doc, before) << "a failed profile leaves the document unchanged";
    }
}

// Null gives way to a mapping when a key is set under it and to a list when something is appended,
// but an index into null is a mismatch. In an append path the last index only has to lie within
// the length: tags[0]+ on [a, b] still adds at the end, and tags[3]+ on one item is refused.
// Segments in messages count from 0, so segment 2 of identity.slug.x is x, the key that could not
// be looked up in the string. A [] in mid-path shows as the largest 64-bit index.
INSTANTIATE_TEST_SUITE_P(
    Profiles, Merges,
    ::testing::ValuesIn(std::vector<MergeCase>{
        MergeCase{"set_new_key", "runtime:\n  env:\n    A: x\n", {{"runtime.env.LOG_LEVEL", "debug"}},
                  "runtime:\n  env:\n    A: x\n    LOG_LEVEL: debug\n"},
        MergeCase{"replace_keeps_place", "runtime:\n  env:\n    A: x\n    B: y\n", {{"runtime.env.A", "z"}},
                  "runtime:\n  env:\n    A: z\n    B: y\n"},
        MergeCase{"missing_section_created", "identity:\n  slug: a\n", {{"runtime.env.LOG_LEVEL", "debug"}},
                  "identity:\n  slug: a\nruntime:\n  env:\n    LOG_LEVEL: debug\n"},
        MergeCase{"null_section_becomes_mapping", "runtime: ~\n", {{"runtime.env.X", "1"}},
                  "runtime:\n  env:\n    X: 1\n"},
        MergeCase{"append_list", "runtime:\n  cap_add: [NET_ADMIN]\n", {{"runtime.cap_add+", "[SYS_TIME, NET_RAW]"}},
                  "runtime:\n  cap_add:\n  - NET_ADMIN\n  - SYS_TIME\n  - NET_RAW\n"},
        MergeCase{"append_creates_list", "runtime: {}\n", {{"runtime.cap_add+", "[A, B]"}},
                  "runtime:\n  cap_add:\n  - A\n  - B\n"},
        MergeCase{"append_to_null", "runtime:\n  cap_add: ~\n", {{"runtime.cap_add+", "A"}},
                  "runtime:\n  cap_add:\n  - A\n"},
        MergeCase{"append_marker", "tags: [a]\n", {{"tags[]", "[b, c]"}}, "tags:\n- a\n- b\n- c\n"},
        MergeCase{"append_marker_one_item", "tags: [a]\n", {{"tags[]", "{k: v}"}}, "tags:\n- a\n- k: v\n"},
        MergeCase{"index_replace", "routes:\n- id: web\n  port: 80\n", {{"routes[0].port", "8080"}},
                  "routes:\n- id: web\n  port: 8080\n"},
        MergeCase{"index_replace_item", "tags: [a, b]\n", {{"tags[1]", "z"}}, "tags:\n- a\n- z\n"},
        MergeCase{"index_in_append_path_appends_at_end", "tags: [a, b]\n", {{"tags[0]+", "z"}},
                  "tags:\n- a\n- b\n- z\n"},
        MergeCase{"index_equal_to_length_in_append_path", "tags: [a]\n", {{"tags[1]+", "z"}}, "tags:\n- a\n- z\n"},
        MergeCase{"tagged_nodes_are_looked_through", "env: !custom {A: x}\nlist: !seq [a]\n",
                  {{"env.B", "y"}, {"list+", "b"}}, "env: !custom\n  A: x\n  B: y\nlist: !seq\n- a\n- b\n"},
        // errors
        MergeCase{"descend_past_end", "routes:\n- id: web\n", {{"routes[1].port", "1"}},
                  "invalid path: routes[1].port (cannot descend through index 1 in seq of len 1)"},
        MergeCase{"descend_through_append", "routes:\n- id: web\n", {{"routes[].port", "1"}},
                  "invalid path: routes[].port (cannot descend through index 18446744073709551615 in seq of len 1)"},
        MergeCase{"index_out_of_range", "routes:\n- id: web\n", {{"routes[5]", "{}"}},
                  "invalid path: routes[5] (idx 5 out of range, len 1)"},
        MergeCase{"append_index_beyond_length", "tags: [a]\n", {{"tags[3]+", "z"}},
                  "invalid path: tags[3] (append idx 3 > len 1)"},
        MergeCase{"key_through_text", "identity:\n  slug: a\n", {{"identity.slug.x", "1"}},
                  "type mismatch at `identity.slug.x (segment 2)`: expected mapping, got string"},
        MergeCase{"index_into_mapping", "identity:\n  slug: a\n", {{"identity[0].x", "1"}},
                  "type mismatch at `identity[0].x (segment 1)`: expected sequence, got mapping"},
        MergeCase{"last_index_into_null", "tags: ~\n", {{"tags[0]", "1"}},
                  "type mismatch at `tags[0]`: expected sequence, got null"},
        MergeCase{"last_key_into_list", "tags: [a]\n", {{"tags.x", "1"}},
                  "type mismatch at `tags.x (segment 1)`: expected mapping, got sequence"},
        MergeCase{"append_to_text", "runtime:\n  cap_add: ALL\n", {{"runtime.cap_add+", "A"}},
                  "type mismatch at `runtime.cap_add`: expected sequence, got string"},
        MergeCase{"append_to_tagged_text", "a: !t x\n", {{"a+", "y"}},
                  "type mismatch at `a`: expected sequence, got tagged"},
        MergeCase{"key_through_number", "a: 1\n", {{"a.b.c", "1"}},
                  "type mismatch at `a.b.c (segment 1)`: expected mapping, got number"},
        MergeCase{"bool_at_last_key", "a: true\n", {{"a.b", "1"}}, "type mismatch at `a.b (segment 1)`: expected mapping, got bool"},
        // overrides run in byte order of their paths: "tags+" < "tags[0]"
        MergeCase{"byte_order", "tags: [a]\n", {{"tags[0]", "z"}, {"tags+", "b"}}, "tags:\n- z\n- b\n"},
        MergeCase{"later_failure_drops_earlier_overrides", "a: {}\nb: 1\n", {{"a.x", "1"}, {"b.y", "2"}},
                  "type mismatch at `b.y (segment 1)`: expected mapping, got number"}}));

TEST(AppendYamlValue, SpreadsSequencesAndAppendsAnythingElseWhole) {
    YamlValue seq = YamlValue::sequence();
    // Only the outer list is opened: 1 and [2] become two items, and [2] stays a list.
    append_yaml_value(seq, yaml("[1, [2]]"));
    // A tagged sequence is spread as well, and its tag does not reach the result.
    append_yaml_value(seq, yaml("!t [3]"));
    append_yaml_value(seq, yaml("{a: 1}"));
    // Null is an item like any other here and is appended, not skipped.
    append_yaml_value(seq, YamlValue());
    EXPECT_EQ(records::emit_yaml(seq), "- 1\n- - 2\n- 3\n- a: 1\n- null\n");
}

// A small template whose profiles exercise the read-back.
const char* const kProfiled =
    "spec: \"3\"\n"
    "identity: {slug: demo, name: Demo, archetype: application, app_version: '1', family: tools,\n"
    "           links: {repo: 'https://github.com/me/demo'}}\n"
    "image: demo:1\n"
    "routes:\n"
    "  - {id: web, kind: http, port: 80}\n"
    "profiles:\n"
    "  debug:\n"
    "    description: chatty\n"
    "    overrides:\n"
    "      runtime.env.LOG_LEVEL: debug\n"
    "      runtime.cap_add+: [NET_ADMIN, SYS_TIME]\n"
    "      routes[0].port: 8080\n"
    "  plain: {description: nothing to change}\n"
    "  past_end:\n"
    "    overrides:\n"
    "      routes[1].port: 1\n"
    "  unreadable:\n"
    "    overrides:\n"
    "      routes[0].port: 9090\n"
    "      runtime.bogus_key: 1\n"
    "  wrong_type:\n"
    "    overrides:\n"
    "      routes[0].port: not-a-port\n";

// The template is taken by reference and not copied, so the caller can check afterwards whether a
// failed profile changed it.
std::string profile_error(playbook::v3::TemplateV3& t, const char* name) {
    auto chain = kl::test::error_chain([&] { apply_profile(t, name); });
    return chain.empty() ? "" : chain.front();
}

TEST(ApplyProfile, OverridesReadBackIntoTheTemplate) {
    playbook::v3::TemplateV3 t = playbook::v3::read_template_text(kProfiled);
    // The template has no `runtime` section to begin with, so the checks after the profile can
    // only see what the overrides created.
    EXPECT_FALSE(t.runtime.has_value());
    apply_profile(t, "debug");
    ASSERT_TRUE(t.runtime.has_value());  // created by the overrides, and accepted on reading back
    EXPECT_EQ(t.runtime->env, (std::map<std::string, std::string>{{"LOG_LEVEL", "debug"}}));
    EXPECT_EQ(t.runtime->cap_add, (std::vector<std::string>{"NET_ADMIN", "SYS_TIME"}));
    // The override replaced the 80 of the first route, which shows that an index path survives the
    // trip back into typed fields.
    EXPECT_EQ(t.routes.at(0).port, 8080);

    // Applied again, the append path appends again.
    apply_profile(t, "debug");
    // Two capabilities from each application make four: appending does not look for items already
    // present, so applying a profile twice is not the same as applying it once.
    EXPECT_EQ(t.runtime->cap_add.size(), 4u);

    playbook::v3::TemplateV3 untouched = playbook::v3::read_template_text(kProfiled);
    const playbook::v3::TemplateV3 before = untouched;
    // This profile has a description but no overrides. Comparing whole templates shows that going
    // through it loses or changes no field.
    apply_profile(untouched, "plain");
    EXPECT_EQ(untouched, before);
}

TEST(ApplyProfile, FailuresLeaveTheTemplateAsItWas) {
    playbook::v3::TemplateV3 t = playbook::v3::read_template_text(kProfiled);
    // The same template goes through every failing profile and is compared once at the end, so a
    // trace left by one of them would be caught there.
    const playbook::v3::TemplateV3 before = t;
    // The name is looked up among the template's own profiles, and an unknown one is an error
    // instead of a silent no-op.
    EXPECT_EQ(profile_error(t, "missing"), "unknown profile: missing");
    EXPECT_EQ(profile_error(t, "past_end"), "invalid path: routes[1].port (cannot descend through index 1 in seq of len 1)");
    // The first override would apply, but the second names a key the runtime
    // does not have: the read-back refuses the whole profile.
    const std::string unreadable = profile_error(t, "unreadable");
    // rfind with start position 0 can only match at the very beginning, so this tests for a
    // prefix. The rest of the message comes from the reader and is not pinned down, apart from the
    // key it must name.
    EXPECT_EQ(unreadable.rfind("YAML round-trip failed: ", 0), 0u) << unreadable;
    EXPECT_NE(unreadable.find("bogus_key"), std::string::npos) << unreadable;
    // Writing text into the port succeeds at the YAML level, where a value of any type may go. It
    // is refused only when the result is read back as a template.
    const std::string wrong_type = profile_error(t, "wrong_type");
    EXPECT_EQ(wrong_type.rfind("YAML round-trip failed: ", 0), 0u) << wrong_type;
    EXPECT_EQ(t, before);

    try {
        // Applied once more because profile_error keeps only the message, while this check needs
        // the exception to reach its payload.
        apply_profile(t, "unreadable");
        FAIL();
    } catch (const kl::Error& e) {
        // The payload comes back as a pointer that may be null, so it is checked with a fatal
        // assertion before the next line follows it.
        ASSERT_NE(e.payload<ProfileMergeError>(), nullptr);
        EXPECT_EQ(e.payload<ProfileMergeError>()->kind, ProfileMergeError::Kind::SerializationFailed);
    }
}

TEST(ProfileMergeError, TextsAndPayload) {
    EXPECT_EQ(ProfileMergeError::unknown("fast").message(), "unknown profile: fast");
    EXPECT_EQ(ProfileMergeError::serialization_failed("bad").message(), "YAML round-trip failed: bad");
    // Turning the typed error into a kl::Error keeps both sides: the text for people, and the kind
    // for callers that must react to one sort of failure without comparing messages.
    kl::Error e = ProfileMergeError::type_mismatch("p", "mapping", "string").to_error();
    EXPECT_EQ(e.message(), "type mismatch at `p`: expected mapping, got string");
    ASSERT_NE(e.payload<ProfileMergeError>(), nullptr);
    EXPECT_EQ(e.payload<ProfileMergeError>()->kind, ProfileMergeError::Kind::TypeMismatch);
}

}  // namespace
}  // namespace kl::profile_merge
