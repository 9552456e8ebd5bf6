// Action definitions on both reading roads: inside a legacy template (YAML
// text), and from a template's `actions` value as the action commands read
// it; item by item on both, and their JSON forms.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::playbook {
namespace {

using records::DroppedItem;
using records::YamlValue;

const std::string kHead =
    "template: {id: t, version: '1'}\n"
    "taxonomy: {kingdom: k, family: f, species: s, specimen: x}\n"
    "defaults: {image: i}\n";

Template with_actions(const std::string& actions) { return Template::from_yaml(kHead + "actions:\n" + actions); }

TEST(ActionsInTemplate, BadDefinitionsAreDroppedOneByOne) {
    kl::test::LogCapture log({"kestrolane::playbook::legacy_template"});
    Template t = with_actions(
        "- {slug: first, type: exec}\n"
        "- {type: exec}\n"
        "- {slug: no-type}\n"
        "- {slug: twice, type: exec, action: docker_op}\n"
        "- {slug: when, type: exec, lifecycle: [nightly]}\n"
        "- {slug: tagged, type: exec, group: !secret admin}\n"
        "- {slug: bad-param, type: exec, params: [{type: string}]}\n"
        "- {slug: last, kind: docker_op}\n");
    ASSERT_EQ(t.actions.size(), 2u);
    EXPECT_EQ(t.actions[0].slug, "first");
    EXPECT_EQ(t.actions[1].slug, "last");
    EXPECT_EQ(t.actions[1].type, "docker_op");
    const std::vector<DroppedItem> expected = {
        {1, "actions[1]: missing field `slug` at line 6 column 3"},
        {2, "actions[2]: missing field `type` at line 7 column 3"},
        {3, "actions[3]: duplicate field `type` at line 8 column 3"},
        {4, "actions[4].lifecycle[0]: unknown variant `nightly`, expected one of `pre_deploy`, `post_deploy`, "
            "`upgrade`, `manual` at line 9 column 40"},
        {5, "actions[5].group: untagged and internally tagged enums do not support enum input at line 10 column 37"},
        {6, "actions[6].params[0]: missing field `name` at line 11 column 42"},
    };
    EXPECT_EQ(t.dropped_actions, expected);
    std::string text = log.text();
    for (const DroppedItem& d : expected)
        EXPECT_NE(text.find("warning kestrolane::playbook::legacy_template action skipped: " + d.reason), std::string::npos)
            << text;
    // What was dropped is not written back.
    EXPECT_EQ(Template::from_yaml(t.to_yaml()).actions, t.actions);
}

TEST(ActionsInTemplate, DefaultsAliasesAndKeptKeys) {
    Template t = with_actions(
        "- {slug: s, type: exec}\n"
        "- {slug: k, kind: exec, group: admin, run: {argv: [psql]}, timeout: 30, lifecycle: []}\n"
        "- {slug: a, action: docker_op, lifecycle: [pre_deploy, !manual ~]}\n"
        "- slug: p\n"
        "  type: exec\n"
        "  params: [{name: table, label: ignored}]\n"
        "  output: {capture: true, mode: ignored}\n");
    ASSERT_EQ(t.actions.size(), 4u);
    ActionSpec plain;
    plain.slug = "s";
    plain.type = "exec";
    EXPECT_EQ(t.actions[0], plain);

    const ActionSpec& kept = t.actions[1];
    EXPECT_EQ(kept.type, "exec");
    EXPECT_TRUE(kept.lifecycle.empty());
    EXPECT_EQ(kept.timeout, "30");
    EXPECT_EQ(kept.extra.size(), 2u);
    EXPECT_EQ(kept.extra.at("group"), YamlValue("admin"));
    EXPECT_TRUE(kept.extra.at("run").is_mapping());

    EXPECT_EQ(t.actions[2].lifecycle, (std::vector<Lifecycle>{Lifecycle::pre_deploy, Lifecycle::manual}));

    ActionParam param;
    param.name = "table";
    EXPECT_EQ(t.actions[3].params, std::vector<ActionParam>{param});
    EXPECT_EQ(t.actions[3].output, (ActionOutput{true, std::nullopt, std::nullopt}));
}

YamlValue parse(const std::string& yaml) { return records::parse_yaml(yaml); }

TEST(ActionsValue, ReadItemByItemWithTheValueRules) {
    std::vector<DroppedItem> dropped;
    std::vector<ActionSpec> actions = read_actions_value(parse(
        "- {slug: ok, type: exec, lifecycle: ~, params: ~, command: ~}\n"
        "- {slug: number, type: exec, timeout: 30}\n"
        "- {slug: param, type: exec, params: [{name: n, default: 4}]}\n"
        "- {slug: tagged, type: exec, group: !g x}\n"
        "- !wrapped {slug: v3-style, group: admin, run: {argv: [id]}}\n"
        "- {slug: out, type: exec, output: !o ~}\n"
        "- {slug: op, type: docker_op, output: ~}\n"
        "- 5\n"),
        dropped);
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_TRUE(actions[0].lifecycle.empty());
    EXPECT_EQ(actions[1].slug, "v3-style");
    EXPECT_EQ(actions[1].type, "exec");
    EXPECT_EQ(actions[1].extra.count("run"), 1u);
    EXPECT_EQ(actions[2].output, ActionOutput{});
    EXPECT_EQ(actions[3].type, "docker_op");
    EXPECT_FALSE(actions[3].output.has_value());
    EXPECT_EQ(dropped, (std::vector<DroppedItem>{
                           {1, "invalid type: integer `30`, expected a string"},
                           {2, "invalid type: integer `4`, expected a string"},
                           {3, "untagged and internally tagged enums do not support enum input"},
                           {7, "invalid type: integer `5`, expected struct ActionSpec"},
                       }));
}

TEST(ActionsValue, NoListIsNoActionsAndOtherValuesAreReported) {
    std::vector<DroppedItem> dropped;
    EXPECT_TRUE(read_actions_value(YamlValue(), dropped).empty());
    try {
        read_actions_value(parse("{slug: s}"), dropped);
        FAIL();
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "invalid type: map, expected a sequence");
    }
}

TEST(ActionsValue, ATemplateWrittenAndReadBackGivesItsActions) {
    Template t = Template::from_yaml(
        kl::read_file(kl::test::fixtures_dir() / "playbook" / "legacy_full.yaml"));
    YamlValue written = parse(t.to_yaml());
    const YamlValue* actions = written.find("actions");
    ASSERT_NE(actions, nullptr);
    std::vector<DroppedItem> dropped;
    EXPECT_EQ(read_actions_value(*actions, dropped), t.actions);
    EXPECT_TRUE(dropped.empty());
}

TEST(ActionsJson, ParametersAndLifecycles) {
    ActionParam db;
    db.name = "db";
    EXPECT_EQ(action_params_to_json({db}).dump(),
              R"([{"default":null,"description":null,"name":"db","required":false,"secret":false,)"
              R"("type":"string","validation":null}])");
    EXPECT_EQ(lifecycles_to_json(ActionSpec{}.lifecycle).dump(), R"(["manual"])");
    EXPECT_EQ(lifecycles_to_json({}).dump(), "[]");
    EXPECT_EQ(lifecycles_to_json({Lifecycle::pre_deploy, Lifecycle::post_deploy, Lifecycle::upgrade}).dump(),
              R"(["pre_deploy","post_deploy","upgrade"])");
}

}  // namespace
}  // namespace kl::playbook
