// The `config` section: three tiers of inputs, their checks and the wizard
// layout.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

const std::string kInputKeys =
    "one of `type`, `default`, `help`, `aliases`, `options`, `validation`, `preflight`, `secret`, `condition`, "
    "`when`, `derive`, `editable`";
// Both expected messages of type_capitalised carry this list, so a new input type has to be added
// here, at the place where the reader names it. Case matters: `hostname` is in the list, yet
// `Hostname` is refused.
const std::string kTypes =
    "one of `string`, `hostname`, `email`, `url`, `bytes`, `integer`, `boolean`, `select`, `password`, "
    "`identifier`, `path`";

// Positions count from 1 and point at different things. A missing key is reported at the start of
// the mapping that lacks it: in tcp_empty the `{` after `tcp:` is column 56. An unknown key is
// reported at the key itself, a bad value at the value. Where nothing follows `    HOST:`, nine
// characters long, the position is just past them, column 10. In the first message an empty
// `HOST:` counts as an empty mapping that lacks `type`, while a written `~` is a unit value; the
// second message is the same for both.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"config_key_outside", "config: {required: {}, extra: 1}\n",
                    "config: unknown field `extra`, expected one of `required`, `optional`, `advanced`, `wizard` at "
                    "line 4 column 24",
                    "unknown field `extra`, expected one of `required`, `optional`, `advanced`, `wizard`"},
        SectionCase{"input_empty", "config:\n  required:\n    HOST:\n",
                    "config.required.HOST: missing field `type` at line 6 column 10", "missing field `type`"},
        SectionCase{"input_null", "config: {required: {HOST: ~}}\n",
                    "config.required.HOST: invalid type: unit value, expected struct Input at line 4 column 27",
                    "missing field `type`"},
        SectionCase{"input_key_outside", "config: {optional: {A: {type: string, label: x}}}\n",
                    "config.optional.A: unknown field `label`, expected " + kInputKeys + " at line 4 column 39",
                    "unknown field `label`, expected " + kInputKeys},
        SectionCase{"type_capitalised", "config: {optional: {A: {type: Hostname}}}\n",
                    "config.optional.A.type: unknown variant `Hostname`, expected " + kTypes +
                        " at line 4 column 31",
                    "unknown variant `Hostname`, expected " + kTypes},
        SectionCase{"type_mapping", "config: {optional: {A: {type: {h: 1}}}}\n",
                    "config.optional.A.type: invalid type: map, expected a YAML tag starting with '!' at line 4 "
                    "column 31",
                    "invalid type: map, expected a Value::Tagged enum"},
        SectionCase{"type_tag_over_text", "config: {optional: {A: {type: !hostname x}}}\n",
                    "config.optional.A.type: invalid value: string \"x\", expected null at line 4 column 31",
                    "invalid type: string \"x\", expected unit"},
        SectionCase{"secret_null", "config: {optional: {A: {type: string, secret: ~}}}\n",
                    "config.optional.A.secret: invalid type: unit value, expected a boolean at line 4 column 47",
                    "invalid type: unit value, expected a boolean"},
        SectionCase{"secret_quoted", "config: {optional: {A: {type: string, secret: 'true'}}}\n",
                    "config.optional.A.secret: invalid type: string \"true\", expected a boolean at line 4 column 47",
                    "invalid type: string \"true\", expected a boolean"},
        SectionCase{"aliases_number", "config: {optional: {A: {type: string, aliases: [1]}}}\n", "<no error>",
                    "invalid type: integer `1`, expected a string"},
        SectionCase{"validation_key", "config: {optional: {A: {type: string, validation: {regex: x}}}}\n",
                    "config.optional.A.validation: unknown field `regex`, expected one of `pattern`, `min`, `max`, "
                    "`message` at line 4 column 52",
                    "unknown field `regex`, expected one of `pattern`, `min`, `max`, `message`"},
        SectionCase{"tcp_empty", "config: {optional: {A: {type: string, preflight: {tcp: {}}}}}\n",
                    "config.optional.A.preflight.tcp: missing field `host` at line 4 column 56",
                    "missing field `host`"},
        SectionCase{"tcp_without_port", "config: {optional: {A: {type: string, preflight: {tcp: {host: h}}}}}\n",
                    "config.optional.A.preflight.tcp: missing field `port` at line 4 column 56",
                    "missing field `port`"},
        SectionCase{"dns_tagged_empty", "config: {optional: {A: {type: string, preflight: {dns: !x }}}}\n",
                    "config.optional.A.preflight.dns: missing field `record` at line 4 column 56", kTextOnly},
        SectionCase{"status_at_limit",
                    "config: {optional: {A: {type: url, preflight: {http: {url: u, expected_status: 65535}}}}}\n",
                    "<no error>", "<no error>"},
        SectionCase{"status_too_large",
                    "config: {optional: {A: {type: url, preflight: {http: {url: u, expected_status: 65536}}}}}\n",
                    "config.optional.A.preflight.http.expected_status: invalid value: integer `65536`, expected u16 "
                    "at line 4 column 80",
                    "invalid value: integer `65536`, expected u16"},
        // Below 0 is out of the range of these ports on both roads.
        SectionCase{"tcp_port_negative",
                    "config: {optional: {A: {type: string, preflight: {tcp: {host: h, port: -1}}}}}\n",
                    "config.optional.A.preflight.tcp.port: invalid value: integer `-1`, expected u16 at line 4 "
                    "column 72",
                    "invalid value: integer `-1`, expected u16"},
        SectionCase{"tcp_port_fraction",
                    "config: {optional: {A: {type: string, preflight: {tcp: {host: h, port: 1.5}}}}}\n",
                    "config.optional.A.preflight.tcp.port: invalid type: floating point `1.5`, expected u16 at line "
                    "4 column 72",
                    "invalid type: floating point `1.5`, expected u16"},
        SectionCase{"preflight_key", "config: {optional: {A: {type: string, preflight: {ping: {}}}}}\n",
                    "config.optional.A.preflight: unknown field `ping`, expected one of `dns`, `http`, `tcp` at line "
                    "4 column 51",
                    "unknown field `ping`, expected one of `dns`, `http`, `tcp`"},
        SectionCase{"wizard_group_without_label", "config: {wizard: {groups: [{id: a}]}}\n",
                    "config.wizard.groups[0]: missing field `label` at line 4 column 28", "missing field `label`"},
        SectionCase{"wizard_group_empty_item", "config:\n  wizard:\n    groups:\n    -\n",
                    "config.wizard.groups[0]: missing field `id` at line 7 column 6", kTextOnly},
        SectionCase{"wizard_group_null_item", "config: {wizard: {groups: [~]}}\n",
                    "config.wizard.groups[0]: invalid type: unit value, expected struct WizardGroupDecl at line 4 "
                    "column 28",
                    "missing field `id`"},
        SectionCase{"wizard_collapsed_null", "config: {wizard: {groups: [{id: a, label: A, collapsed: ~}]}}\n",
                    "config.wizard.groups[0].collapsed: invalid type: unit value, expected a boolean at line 4 "
                    "column 57",
                    "invalid type: unit value, expected a boolean"},
        SectionCase{"wizard_layout_without_group", "config: {wizard: {layout: [{inputs: [a]}]}}\n",
                    "config.wizard.layout[0]: missing field `group` at line 4 column 28", "missing field `group`"},
        SectionCase{"wizard_key", "config: {wizard: {pages: []}}\n",
                    "config.wizard: unknown field `pages`, expected `groups` or `layout` at line 4 column 19",
                    "unknown field `pages`, expected `groups` or `layout`"}}),
    case_name);

// Input names keep their spelling and come back sorted. A name written twice is legal here and the
// later entry wins. That differs from a repeated key of a fixed record, which is an error, as
// fallback_env_twice among the needs cases shows.
TEST(Inputs, TiersByNameAndDefaults) {
    // A document that repeats a name goes through read_template_text; the documents given to
    // read_both_alike in these tests repeat no key.
    TemplateV3 t = read_template_text(kBase +
                                      "config:\n"
                                      "  required:\n"
                                      "    b_host: {type: hostname}\n"
                                      "    A_PORT: {type: integer}\n"
                                      "    a_db: {type: string}\n"
                                      "  optional:\n"
                                      "    X: {type: string, help: first}\n"
                                      "    X: {type: string, help: second}\n");
    std::vector<std::string> names;
    for (const auto& [name, input] : t.config.required) names.push_back(name);
    // b_host is written first and expected last. Order is by character code, so the capital in
    // A_PORT puts it ahead of a_db.
    EXPECT_EQ(names, (std::vector<std::string>{"A_PORT", "a_db", "b_host"}));
    // ASSERT stops the test if the two X entries did not become one, since the next check reads
    // that single entry.
    ASSERT_EQ(t.config.optional.size(), 1u);
    EXPECT_EQ(t.config.optional.at("X").help, "second");  // the later one
    const Input& only_type = t.config.required.at("a_db");
    // Holds because a default-built Input already has the type `string`. If that default changes,
    // this line fails although reading still works.
    EXPECT_EQ(only_type, Input{});  // every other member at its absent value
    // Without a `wizard` key the member is unset, which is not the same as the empty block that
    // `wizard: {}` gives in the next test.
    EXPECT_FALSE(t.config.wizard);
}

// Pins the difference between absent, null and empty values. The contents are not matched against
// the input's type: a hostname may carry an empty default, and a select may list a mapping among
// its options.
TEST(Inputs, MembersAsWritten) {
    TemplateV3 t = read_both_alike(kBase +
                                   "config:\n"
                                   "  optional:\n"
                                   "    A:\n"
                                   "      type: !hostname\n"
                                   "      default: ''\n"
                                   "      editable: ~\n"
                                   "      validation: {min: 1, max: [2]}\n"
                                   "    B:\n"
                                   "      type: select\n"
                                   "      default: ~\n"
                                   "      options: [x, {y: 1}, 2]\n"
                                   "      preflight: {dns: {record: A}, tcp: {host: h, port: 443}}\n"
                                   "  wizard: {}\n");
    const Input& a = t.config.optional.at("A");
    // A tag with nothing after it names the type just as the plain word does. With text after it,
    // the same tag fails in type_tag_over_text.
    EXPECT_EQ(a.type, InputType::hostname);
    EXPECT_EQ(a.default_value, records::YamlValue(""));  // a default whose text is empty
    // `editable: ~` is accepted, whereas `secret: ~` is an error in the table above, so the two
    // flags do not treat null alike.
    EXPECT_FALSE(a.editable);                             // unset, not false
    // Bounds stay YAML values, so the 1 is compared as a YAML number and not as text.
    EXPECT_EQ(a.validation->min, records::YamlValue(1));
    // A list as a maximum passes the reader; its shape is not checked at this stage.
    EXPECT_TRUE(a.validation->max->is_sequence());
    const Input& b = t.config.optional.at("B");
    // Compare the default of A: `''` is kept as a value, `~` is dropped.
    EXPECT_FALSE(b.default_value);  // null is no default
    // All three entries survive, though they are a text, a mapping and a number. `aliases` is
    // stricter: aliases_number expects a number to be refused in its second result.
    EXPECT_EQ(b.options.size(), 3u);
    EXPECT_EQ(b.preflight->dns->record, "A");
    EXPECT_EQ(b.preflight->tcp->port, 443);
    // One preflight block may hold several checks at once, and the one not written stays unset.
    EXPECT_FALSE(b.preflight->http);
    // An empty mapping makes the block present, with default content.
    EXPECT_EQ(t.config.wizard, WizardBlock{});
    // Null leaves the block unset without an error, while a null input such as `HOST: ~` is
    // refused.
    EXPECT_FALSE(read_both_alike(kBase + "config: {wizard: ~}\n").config.wizard);
}

}  // namespace
}  // namespace kl::playbook::v3::testing
