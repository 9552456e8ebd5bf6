// The lint's proposals: which texts it looks at, which tokens it rewrites
// and into what.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playbook/v3/semantic_lint/lint.hpp"
#include "records/yaml_value.hpp"
#include "records/record.hpp"

namespace kl::lint {
namespace {

// What a proposal says; where it was found is checked by walking there.
struct Proposal {
    // Names a list item by its index and a mapping entry by its key. An entry whose key is not
    // text shows as `<non-string-key>`, so two places can share a path.
    std::string path;
    std::string current;
    std::string proposed;
    // Lets EXPECT_EQ compare whole vectors of proposals.
    bool operator==(const Proposal&) const = default;
};

struct LintCase {
    std::string name;
    std::string yaml;
    // Left empty, it states that nothing may be proposed, which is how the rows on untouched
    // places and tokens work.
    std::vector<Proposal> expected;
};

class SemanticLint : public testing::TestWithParam<LintCase> {};

TEST_P(SemanticLint, ProposesExactly) {
    // Has to live through the loop, as the walk below points into it.
    const records::YamlValue value = records::parse_yaml(GetParam().yaml);
    std::vector<Proposal> got;
    for (const LintRewrite& r : semantic_lint(value)) {
        got.push_back({r.path, r.current, r.proposed});
        // The steps lead back to the text the proposal was made for.
        const records::YamlValue* at = &value;
        // A step is a position in a list or among a mapping's entries, not a key. For
        // `routes[0].host` in the first row the steps must be 0, 0, 1: `routes`, its first item,
        // then `host` after `id`. Positions thus lead back even where a key is not text.
        for (const std::size_t i : r.steps) {
            ASSERT_TRUE(at->is_sequence() || at->is_mapping()) << r.path;
            // An assertion rather than an expectation, so that the test ends before a position out
            // of range is used.
            ASSERT_LT(i, at->size()) << r.path;
            at = at->is_sequence() ? &at->items()[i] : &at->value_at(i);
        }
        ASSERT_TRUE(at->is_string()) << r.path;
        EXPECT_EQ(at->as_string(), r.current) << r.path;
    }
    // Number and order count too, so an unexpected proposal fails the row as well.
    EXPECT_EQ(got, GetParam().expected);
}

// Tokens are judged one by one, so `{{DOMAIN}}.{{inputs.zone}}` becomes
// `{{DOMAIN}}.${input.zone}`, with `inputs.` turned into `input.`. The place matters as much as
// the text: the `cases` of a conditional env are looked at but its `when` is not, and a value
// tagged `!raw` is passed over while the plain one beside it is rewritten.
INSTANTIATE_TEST_SUITE_P(
    Table, SemanticLint,
    testing::ValuesIn(std::vector<LintCase>{
        LintCase{"route_host_with_padding", "routes:\n  - {id: web, host: '{{  inputs.DOMAIN  }}'}\n",
                 {{"routes[0].host", "{{  inputs.DOMAIN  }}", "${input.DOMAIN}"}}},
        // White space is Unicode's: no-break, em and ideographic spaces too.
        LintCase{"unicode_white_space_around_the_reference",
                 "labels: {a: \"{{\u00a0input.abcdefg\u00a0}}\", b: \"{{\u2003inputs.hhhhhhh\u3000}}\"}\n",
                 {{"labels.a", "{{\u00a0input.abcdefg\u00a0}}", "${input.abcdefg}"},
                  {"labels.b", "{{\u2003inputs.hhhhhhh\u3000}}", "${input.hhhhhhh}"}}},
        LintCase{"only_the_token_of_a_url_changes", "labels: {home: 'https://{{input.HOST}}/x?a=1'}\n",
                 {{"labels.home", "https://{{input.HOST}}/x?a=1", "https://${input.HOST}/x?a=1"}}},
        LintCase{"instance_references_in_env",
                 "components:\n  - env: {A: '{{instance_id}}', B: '{{ instance.uid }}-x'}\n",
                 {{"components[0].env.A", "{{instance_id}}", "${instance.uid}"},
                  {"components[0].env.B", "{{ instance.uid }}-x", "${instance.uid}-x"}}},
        LintCase{"input_derive_and_default",
                 "config:\n  optional:\n    a: {derive: 'x.{{inputs.base}}', default: '{{input.other}}'}\n",
                 {{"config.optional.a.derive", "x.{{inputs.base}}", "x.${input.base}"},
                  {"config.optional.a.default", "{{input.other}}", "${input.other}"}}},
        LintCase{"derive_outside_config_is_not_looked_at", "labels:\n  derive: '{{inputs.base}}'\n", {}},
        LintCase{"tokens_left_alone",
                 "labels: {a: '{{DOMAIN}} {{DOMAIN_NAME}} {{#if x}} {{/if}} {{upper(inputs.x)}} {{else}} "
                 "{{input.my-host}} {{ }} {{inputs.open'}\n",
                 {}},
        LintCase{"a_mix_keeps_what_it_does_not_know",
                 "labels: {a: '{{DOMAIN}}.{{inputs.zone}}'}\n",
                 {{"labels.a", "{{DOMAIN}}.{{inputs.zone}}", "{{DOMAIN}}.${input.zone}"}}},
        LintCase{"env_value_nested_below_env_is_not_looked_at",
                 "components:\n  - env: {A: {deep: '{{inputs.base}}'}}\n", {}},
        LintCase{"conditional_env_cases_but_not_when",
                 "runtime:\n  conditional_env:\n    - when: '{{inputs.mode}}'\n      cases: {on: {X: '{{inputs.mode}}'}}\n",
                 {{"runtime.conditional_env[0].cases.on.X", "{{inputs.mode}}", "${input.mode}"}}},
        LintCase{"labels_of_a_component_and_tagged_values",
                 "components:\n  - labels: {a: '{{inputs.site}}', b: !raw '{{inputs.site}}'}\n",
                 {{"components[0].labels.a", "{{inputs.site}}", "${input.site}"}}},
        LintCase{"a_key_that_is_not_text_names_no_key",
                 "labels: {1: '{{inputs.site}}', true: {a: '{{input.x_y}}'}}\n",
                 {{"labels.<non-string-key>", "{{inputs.site}}", "${input.site}"},
                  {"labels.<non-string-key>.a", "{{input.x_y}}", "${input.x_y}"}}},
        LintCase{"other_places_are_not_looked_at", "image: '{{inputs.image}}'\nhealthcheck: {cmd: '{{inputs.x}}'}\n",
                 {}}}),
    [](const auto& info) { return info.param.name; });

TEST(LintIdentifier, LettersDigitsDotsAndUnderscores) {
    EXPECT_TRUE(is_lint_identifier("db_host.v2"));
    EXPECT_FALSE(is_lint_identifier(""));
    // Agrees with the table, where `{{input.my-host}}` is left alone.
    EXPECT_FALSE(is_lint_identifier("my-host"));
    EXPECT_FALSE(is_lint_identifier("a b"));
    // A letter outside ASCII is refused, although white space around a reference is taken in its
    // Unicode sense.
    EXPECT_FALSE(is_lint_identifier("nó"));
}

}  // namespace
}  // namespace kl::lint
