// Operator actions: each item read on its own by the rules of values,
// whichever road the template came by; an item that does not read is kept
// as a rejected action and the template still loads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

const std::string kOpActionKeys =
    "one of `slug`, `name`, `description`, `type`, `command`, `component`, `params`, `dangerous`, "
    "`requires_status`, `timeout`, `output`, `operation`, `group`, `run`";

TemplateActions actions_of(const std::string& items) { return read_template_text(kBase + "actions:\n" + items).actions; }

// The error an action item is rejected with, read from text and from a
// value alike; "<read>" when it reads.
std::string rejection(const std::string& item) {
    TemplateActions from_text = actions_of("- " + item + "\n");
    EXPECT_EQ(read_template_value(records::parse_yaml(kBase + "actions:\n- " + item + "\n")).actions, from_text)
        << item;
    if (from_text.rejected.empty()) return "<read>";
    return from_text.rejected[0].error;
}

struct ItemCase {
    const char* name;
    std::string item;
    std::string error;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

class ActionItems : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ActionItems, RejectedWithTheExactMessage) { EXPECT_EQ(rejection(GetParam().item), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionItems,
    ::testing::ValuesIn(std::vector<ItemCase>{
        ItemCase{"docker_op", "{slug: restart, type: docker_op, operation: restart}", "<read>"},
        ItemCase{"without_slug", "{type: exec}", "missing field `slug`"},
        ItemCase{"null_item", "~", "missing field `slug`"},
        ItemCase{"text_item", "restart", "invalid type: string \"restart\", expected struct OpAction"},
        ItemCase{"unknown_key", "{slug: a, confirm: true}", "unknown field `confirm`, expected " + kOpActionKeys},
        ItemCase{"type_shell", "{slug: a, type: shell}",
                 "unknown variant `shell`, expected one of `exec`, `docker_op`, `secret_op`, `display`"},
        ItemCase{"type_tagged", "{slug: a, type: !docker_op }", "<read>"},
        ItemCase{"type_tag_over_text", "{slug: a, type: !docker_op restart}",
                 "invalid type: string \"restart\", expected unit"},
        ItemCase{"type_null", "{slug: a, type: ~}", "invalid type: unit value, expected a Value::Tagged enum"},
        ItemCase{"timeout_number", "{slug: a, timeout: 30}", "invalid type: integer `30`, expected a string"},
        ItemCase{"timeout_text", "{slug: a, timeout: 30s}", "<read>"},
        ItemCase{"command_text", "{slug: a, command: notes}", "invalid type: string \"notes\", expected a sequence"},
        ItemCase{"command_number_item", "{slug: a, command: [run, 5]}", "invalid type: integer `5`, expected a string"},
        ItemCase{"param_without_type", "{slug: a, params: [{name: p}]}", "missing field `type`"},
        ItemCase{"param_without_name", "{slug: a, params: [{}]}", "missing field `name`"},
        ItemCase{"param_null_item", "{slug: a, params: [~]}", "missing field `name`"},
        ItemCase{"run_empty", "{slug: a, run: {}}", "missing field `argv`"},
        ItemCase{"run_sequence", "{slug: a, run: [x]}", "invalid type: sequence, expected struct RunSpec"},
        ItemCase{"argv_number", "{slug: a, run: {argv: [5]}}", "data did not match any variant of untagged enum ArgvElem"},
        ItemCase{"argv_prefix_only", "{slug: a, run: {argv: [{prefix: x}]}}",
                 "data did not match any variant of untagged enum ArgvElem"},
        ItemCase{"argv_sequence", "{slug: a, run: {argv: [[x]]}}",
                 "data did not match any variant of untagged enum ArgvElem"},
        ItemCase{"argv_tagged", "{slug: a, run: {argv: [!lit x]}}",
                 "untagged and internally tagged enums do not support enum input"},
        ItemCase{"credential_without_env", "{slug: a, run: {argv: [x], credential: {secret: s}}}",
                 "missing field `env`"},
        ItemCase{"credential_empty", "{slug: a, run: {argv: [x], credential: {}}}", "missing field `secret`"},
        ItemCase{"engine_sqlite", "{slug: a, run: {argv: [x], stdin: {engine: sqlite}}}",
                 "unknown variant `sqlite`, expected one of `mysql`, `mariadb`, `postgresql`"},
        ItemCase{"line_key", "{slug: a, run: {argv: [x], stdin: {lines: [{slot: s, extra: 1}]}}}",
                 "unknown field `extra`, expected `slot`"},
        ItemCase{"min_length_negative", "{slug: a, params: [{name: p, type: string, min_length: -1}]}",
                 "invalid value: integer `-1`, expected usize"},
        ItemCase{"max_fraction", "{slug: a, params: [{name: p, type: integer, max: 1.5}]}",
                 "invalid type: floating point `1.5`, expected i64"},
        ItemCase{"max_size_number", "{slug: a, output: {max_size: 1024}}",
                 "invalid type: integer `1024`, expected a string"},
        ItemCase{"output_sequence", "{slug: a, output: []}", "invalid type: sequence, expected struct ActionOutput"},
        ItemCase{"dangerous_text", "{slug: a, dangerous: 'no'}", "invalid type: string \"no\", expected a boolean"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Actions, ItemsReadWithTheirDefaults) {
    TemplateActions a = actions_of(
        "- {slug: restart, type: docker_op, operation: restart}\n"
        "- slug: dump-database\n"
        "  type: exec\n"
        "  dangerous: false\n"
        "  output: {capture: true}\n"
        "  params: ~\n"
        "  command: ~\n"
        "  run: ~\n");
    ASSERT_EQ(a.parsed.size(), 2u);
    OpAction restart{.slug = "restart"};
    restart.type = OpActionType::docker_op;
    restart.operation = "restart";
    EXPECT_EQ(a.parsed[0], restart);
    const OpAction& dump = a.parsed[1];
    EXPECT_EQ(dump.output, (ActionOutput{.capture = true}));  // columns empty, every other member absent
    EXPECT_TRUE(dump.params.empty());
    EXPECT_FALSE(dump.command || dump.run);
    EXPECT_EQ(actions_of("- {slug: x}\n").parsed[0].type, OpActionType::exec);
}

TEST(Actions, ArgumentsAndParameters) {
    TemplateActions a = actions_of(
        "- slug: q\n"
        "  params:\n"
        "  - {name: n, type: select, options: [x, {value: v, fragment: --v}, 3, true], default: 3, min: -5}\n"
        "  run:\n"
        "    argv: [psql, {slot: n, prefix: --db=}, {fragment: n}, {slot: n, fragment: ignored}]\n"
        "    stdin: {script: 'SELECT 1', engine: ~}\n");
    ASSERT_EQ(a.parsed.size(), 1u) << (a.rejected.empty() ? "" : a.rejected[0].error);
    const OpAction& q = a.parsed[0];
    const ActionParam& n = q.params.at(0);
    EXPECT_EQ(n.options.size(), 4u);
    EXPECT_EQ(n.default_value, records::YamlValue(3));
    EXPECT_EQ(n.min, -5);
    const auto& argv = q.run->argv;
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(std::get<std::string>(argv[0].form), "psql");
    EXPECT_EQ(std::get<ArgvSlot>(argv[1].form), (ArgvSlot{"n", "--db="}));
    EXPECT_EQ(std::get<ArgvFragment>(argv[2].form), (ArgvFragment{"n", std::nullopt}));
    EXPECT_EQ(std::get<ArgvSlot>(argv[3].form), (ArgvSlot{"n", std::nullopt}));
    EXPECT_FALSE(q.run->standard_input->engine);
    EXPECT_TRUE(q.run->standard_input->lines.empty());
    // A tagged null given for a record is an empty mapping: its required key fails.
    EXPECT_EQ(a.rejected.size(), 0u);
    EXPECT_EQ(rejection("{slug: c, run: {argv: [x], credential: !c }}"), "missing field `secret`");
}

TEST(Actions, RejectedItemsKeepTheirSlugInOrder) {
    TemplateActions a = actions_of(
        "- {slug: good}\n"
        "- {slug: bad, confirm: 1}\n"
        "- {type: exec}\n"
        "- {slug: 7}\n"
        "- {slug: '', bogus: 1}\n"
        "- !x {slug: !y tagged, bogus: 1}\n"
        "- {slug: fine}\n");
    ASSERT_EQ(a.parsed.size(), 2u);
    EXPECT_EQ(a.parsed[1].slug, "fine");
    ASSERT_EQ(a.rejected.size(), 5u);
    EXPECT_EQ(a.rejected[0].slug, "bad");
    EXPECT_FALSE(a.rejected[1].slug);  // no slug
    EXPECT_FALSE(a.rejected[2].slug);  // a number is no slug
    EXPECT_EQ(a.rejected[3].slug, "");  // present and empty
    EXPECT_EQ(a.rejected[4].slug, "tagged");
    // The error never carries a path or a position.
    EXPECT_EQ(a.rejected[1].error, "missing field `slug`");
}

// A merge writes the template into a YAML value and reads it back: only the
// actions that read are written, so the merged template holds no rejected
// item, while the template read from its text still does.
TEST(Actions, RejectedItemsAreNotWritten) {
    TemplateV3 t = read_template_text(kBase +
                                      "actions:\n"
                                      "- {slug: one}\n"
                                      "- {slug: two, confirm: 1}\n"
                                      "- {slug: three}\n");
    ASSERT_EQ(t.actions.rejected.size(), 1u);
    EXPECT_EQ(t.actions.rejected[0].slug, "two");
    records::YamlValue tree = to_yaml_value(t);
    const records::YamlValue& items = *tree.find("actions");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.items()[0].find("slug")->as_string(), "one");
    EXPECT_EQ(items.items()[1].find("slug")->as_string(), "three");
    TemplateV3 back = read_template_value(tree);
    EXPECT_EQ(back.actions.parsed, t.actions.parsed);
    EXPECT_TRUE(back.actions.rejected.empty());
    nlohmann::json json = to_json_value(t);
    ASSERT_EQ(json["actions"].size(), 2u);
    EXPECT_EQ(json["actions"][1]["slug"], "three");
}

TEST(Actions, ListItself) {
    EXPECT_EQ(actions_of(""), TemplateActions{});
    EXPECT_EQ(read_template_value(records::parse_yaml(kBase + "actions: ~\n")).actions, TemplateActions{});
    // A syntax error in an item is the document's, not the item's.
    std::string syntax = text_error(kBase + "actions:\n- {slug: a, name: [x}\n");
    EXPECT_NE(syntax.find("line 5"), std::string::npos) << syntax;
}

// An item that cannot be held as a value, because a mapping in it repeats a
// key, fails the whole template instead of being rejected, at the mapping
// that repeats it.
TEST(Actions, AnItemRepeatingAKeyFailsTheTemplate) {
    EXPECT_EQ(text_error(kBase + "actions:\n- {slug: a}\n- {slug: b, name: x, name: y}\n"),
              "actions[1]: duplicate entry with key \"name\" at line 6 column 3");
    EXPECT_EQ(text_error(kBase +
                         "actions:\n"
                         "- slug: a\n"
                         "  params:\n"
                         "  - {name: p, type: string, default: {k: 1, k: 2}}\n"),
              "actions[0].params[0].default: duplicate entry with key \"k\" at line 7 column 38");
}

}  // namespace
}  // namespace kl::playbook::v3::testing
