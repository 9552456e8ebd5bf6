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
        "- {slug: bad-param, type: exec, params: [{type: string}]}\n"
        "- {slug: op, type: exec, operation: !!null x}\n"
        "- {slug: out, type: exec, output: !!null x}\n"
        "- {slug: save, type: exec, output: {save_to: !!null x}}\n"
        "- {slug: par, type: exec, params: [{name: p, default: !!null x}]}\n"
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
        {5, "actions[5].params[0]: missing field `name` at line 10 column 42"},
        // An optional value under the null tag that is not null, at its own
        // place.
        {6, "actions[6].operation: invalid value: string \"x\", expected null at line 11 column 37"},
        {7, "actions[7].output: invalid value: string \"x\", expected null at line 12 column 35"},
        {8, "actions[8].output.save_to: invalid value: string \"x\", expected null at line 13 column 46"},
        {9, "actions[9].params[0].default: invalid value: string \"x\", expected null at line 14 column 55"},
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

// Unknown keys are kept as read: a value with a local tag, at the top or
// deep inside, keeps it on the text and the value road alike, is written
// back with it, and shows in the JSON form as the program shows every
// tagged value.
TEST(ActionsInTemplate, TaggedValuesOfKeptKeysAreKeptWithTheirTags) {
    kl::test::LogCapture log({"kestrolane::playbook::legacy_template"});
    Template t = with_actions(
        "- {slug: s, type: exec, xx: !t {a: 1}, deep: [1, !secret admin], core: !!str 5}\n");
    EXPECT_TRUE(t.dropped_actions.empty());
    EXPECT_EQ(log.text().find("action skipped"), std::string::npos) << log.text();
    ASSERT_EQ(t.actions.size(), 1u);
    const ActionSpec& a = t.actions[0];
    YamlValue inner = YamlValue::mapping();
    inner.insert("a", YamlValue(static_cast<unsigned long long>(1)));
    EXPECT_EQ(a.extra.at("xx"), YamlValue::tagged("!t", inner));
    ASSERT_TRUE(a.extra.at("deep").is_sequence());
    EXPECT_EQ(a.extra.at("deep").items().at(1), YamlValue::tagged("!secret", YamlValue("admin")));
    // A core-schema tag only types its scalar.
    EXPECT_EQ(a.extra.at("core"), YamlValue("5"));

    // Written back and read again, on both roads: the same definition.
    const std::string written = t.to_yaml();
    EXPECT_NE(written.find("!t"), std::string::npos) << written;
    EXPECT_EQ(Template::from_yaml(written).actions, t.actions);
    const YamlValue value = parse(written);
    const YamlValue* actions = value.find("actions");
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions_from_yaml_value(*actions), t.actions);
    std::vector<DroppedItem> dropped;
    EXPECT_EQ(read_actions_value(*actions, dropped), t.actions);
    EXPECT_TRUE(dropped.empty());

    const nlohmann::json json = t.to_json_value()["actions"][0];
    EXPECT_EQ(json["xx"], nlohmann::json::parse(R"({"!t":{"a":1}})"));
    EXPECT_EQ(json["deep"], nlohmann::json::parse(R"([1,{"!secret":"admin"}])"));
}

TEST(ActionsValue, ReadItemByItemWithTheValueRules) {
    std::vector<DroppedItem> dropped;
    std::vector<ActionSpec> actions = read_actions_value(parse(
        "- {slug: ok, type: exec, lifecycle: ~, params: ~, command: ~}\n"
        "- {slug: number, type: exec, timeout: 30}\n"
        "- {slug: param, type: exec, params: [{name: n, default: 4}]}\n"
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
                           {6, "invalid type: integer `5`, expected struct ActionSpec"},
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

// The three reading roads of one definition: YAML text (inside a template),
// a YAML value (actions_from_yaml_value) and a JSON value (the server's and
// the daemon's). Each case gives the definition once per road where the
// roads agree, and the expected error or nothing.
TEST(ActionDefinitionRoads, AliasesDuplicatesMissingFieldsAndKinds) {
    struct Case {
        std::string yaml;     // one flow mapping
        std::string json;     // the same as JSON; empty: not on that road
        std::string error;    // expected message start; empty: reads
    };
    const Case cases[] = {
        {"{slug: s, kind: exec}", R"({"slug":"s","kind":"exec"})", ""},
        {"{slug: s, action: exec}", R"({"slug":"s","action":"exec"})", ""},
        {"{slug: s, type: exec, kind: exec}", R"({"slug":"s","type":"exec","kind":"exec"})", "duplicate field `type`"},
        {"{name: n}", R"({"name":"n"})", "missing field `slug`"},
        {"{slug: s}", R"({"slug":"s"})", "missing field `type`"},
        {"{slug: s, type: exec, lifecycle: manual}", R"({"slug":"s","type":"exec","lifecycle":"manual"})",
         "invalid type"},
        {"{slug: s, type: exec, lifecycle: [daily]}", R"({"slug":"s","type":"exec","lifecycle":["daily"]})",
         "unknown variant `daily`, expected one of `pre_deploy`, `post_deploy`, `upgrade`, `manual`"},
        {"{slug: s, type: exec, params: [{type: int}]}", R"({"slug":"s","type":"exec","params":[{"type":"int"}]})",
         "missing field `name`"},
    };
    for (const Case& c : cases) {
        auto expect = [&](const std::string& got, const std::string& road) {
            if (c.error.empty()) EXPECT_EQ(got, "<no error>") << road << ": " << c.yaml;
            else EXPECT_EQ(got.find(c.error), 0u) << road << ": " << c.yaml << " gave " << got;
        };
        // The value road, through the whole-list reader.
        expect(kl::test::error_message([&] { actions_from_yaml_value(parse("[" + c.yaml + "]")); }), "value");
        if (!c.json.empty())
            expect(kl::test::error_message([&] { ActionSpec::from_json_value(nlohmann::json::parse(c.json)); }),
                   "json");
    }
}

TEST(ActionDefinitionRoads, WhereTheRoadsDiffer) {
    // A plain 30 is text in YAML text, and no text on the value and JSON
    // roads. Only YAML text can repeat a key.
    Template t = with_actions("- {slug: s, type: exec, timeout: 30}\n- {slug: s, slug: t, type: exec}\n");
    ASSERT_EQ(t.actions.size(), 1u);
    EXPECT_EQ(t.actions[0].timeout, "30");
    ASSERT_EQ(t.dropped_actions.size(), 1u);
    EXPECT_EQ(t.dropped_actions[0].reason.rfind("actions[1]: duplicate field `slug`", 0), 0u);
    EXPECT_EQ(kl::test::error_message([] { actions_from_yaml_value(parse("[{slug: s, type: exec, timeout: 30}]")); }),
              "invalid type: integer `30`, expected a string");
    EXPECT_EQ(kl::test::error_message([] {
                  ActionSpec::from_json_value(nlohmann::json::parse(R"({"slug":"s","type":"exec","timeout":30})"));
              }),
              "invalid type: integer `30`, expected a string");

    // JSON: parameters and output as arrays of their members in order, a
    // lifecycle as a one-key object; the record itself only as an object.
    ActionSpec j = ActionSpec::from_json_value(nlohmann::json::parse(
        R"({"slug":"s","type":"exec","lifecycle":[{"post_deploy":null},"manual"],
            "params":[["db"],["n","int","d",true,"7","^[0-9]+$",true]],"output":[true],"x":{"k":[1,null]}})"));
    EXPECT_EQ(j.lifecycle, (std::vector<Lifecycle>{Lifecycle::post_deploy, Lifecycle::manual}));
    ASSERT_EQ(j.params.size(), 2u);
    EXPECT_EQ(j.params[0].name, "db");
    EXPECT_EQ(j.params[0].type, "string");
    EXPECT_EQ(j.params[1], (ActionParam{"n", "int", "d", true, "7", "^[0-9]+$", true}));
    EXPECT_EQ(j.output, (ActionOutput{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(j.extra.at("x"), parse("{k: [1, ~]}"));
    EXPECT_EQ(kl::test::error_message([] {
                  ActionSpec::from_json_value(nlohmann::json::parse(R"({"slug":"s","type":"exec","params":[[]]})"));
              }),
              "invalid length 0, expected struct ActionParam with 7 elements");
    EXPECT_EQ(kl::test::error_message([] { ActionSpec::from_json_value(nlohmann::json::parse(R"(["s","exec"])")); }),
              "invalid type: sequence, expected struct ActionSpec");
    // A lifecycle item that is neither a name nor a one-key object naming
    // one: the message is the bare reading error, as for every other member.
    const std::pair<const char*, const char*> lifecycle_items[] = {
        {R"({"manual":null,"upgrade":null})", "invalid value: map, expected map with a single key"},
        {R"({"manual":"x"})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"null", "invalid type: unit value, expected string or map"},
        {R"(["manual"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& [item, error] : lifecycle_items)
        EXPECT_EQ(kl::test::error_message([item = std::string(item)] {
                      ActionSpec::from_json_value(nlohmann::json::parse(
                          R"({"slug":"s","type":"exec","lifecycle":[)" + item + "]}"));
                  }),
                  error)
            << item;

    // Value road: null, a tagged list, and a null item read as an empty record.
    EXPECT_TRUE(actions_from_yaml_value(YamlValue()).empty());
    EXPECT_EQ(actions_from_yaml_value(parse("!list [{slug: s, type: exec}]")).size(), 1u);
    EXPECT_EQ(kl::test::error_message([] { actions_from_yaml_value(parse("[~]")); }), "missing field `slug`");
    EXPECT_EQ(kl::test::error_message([] { actions_from_yaml_value(parse("{slug: s}")); }),
              "invalid type: map, expected a sequence");
    // Defaults; an explicit empty lifecycle and timeout stay empty.
    ActionSpec d = actions_from_yaml_value(parse("[{slug: s, type: exec, lifecycle: [], timeout: '', output: {}}]"))[0];
    EXPECT_TRUE(d.lifecycle.empty());
    EXPECT_EQ(d.timeout, "");
    EXPECT_EQ(d.requires_status, "running");
    EXPECT_EQ(d.output, ActionOutput{});
}

TEST(ActionDefinitionRoads, WrittenFieldReadsBackEqual) {
    ActionSpec a;
    a.slug = "30";           // texts that would read as other kinds
    a.type = "exec";
    a.name = "true";
    a.description = "~";
    a.timeout = "";
    a.lifecycle = {};
    a.command = {"echo", "null", "1.5"};
    a.user = "0";
    a.params = {ActionParam{"p", "string", std::nullopt, true, "no", std::nullopt, false}};
    a.output = ActionOutput{false, "yes", std::nullopt};
    a.extra["group"] = YamlValue("admin");
    ActionSpec b;
    b.slug = "b";
    b.type = "docker_op";
    b.operation = "backup_volume";
    b.volume = "data";
    YamlValue doc = YamlValue::mapping();
    serialize_actions_field(doc, {a, b});
    std::string text = records::emit_yaml(doc);
    // Every declared key is written, in order, absent ones as null; the kept
    // key comes after `component`.
    EXPECT_NE(text.find("component: null\n  group: admin"), std::string::npos) << text;
    EXPECT_EQ(text.find("kind"), std::string::npos);
    YamlValue back = parse(text);
    EXPECT_EQ(actions_from_yaml_value(*back.find("actions")), (std::vector<ActionSpec>{a, b})) << text;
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
