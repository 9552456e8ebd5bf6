// Pieces of server templates, read leniently: component objects (JSON, then
// the YAML fallback), rules and hook lists. What does not read is left out
// with a warning that says where and why, never the value.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "playbook/legacy_template.hpp"
#include "support/log_capture.hpp"

namespace kl::playbook {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "kestrolane::api::client";

struct Converted {
    std::optional<ComponentSpec> spec;
    std::string log;
};

Converted convert(const std::string& value) {
    kl::test::LogCapture log({kTarget});
    std::optional<ComponentSpec> spec = parse_component_spec_json(json::parse(value));
    return {std::move(spec), log.text()};
}

std::string fallback_warning(const std::string& reason) {
    return "warning kestrolane::api::client component JSON parse failed: " + reason +
           "; falling back to YAML round-trip\n";
}

TEST(ComponentJson, ReadsDirectlyWithoutAWord) {
    Converted web = convert(R"({"name": "web", "image": "ignored"})");
    ComponentSpec expected;
    expected.name = "web";
    EXPECT_EQ(web.spec, expected);
    EXPECT_EQ(web.log, "");

    Converted positional = convert(R"(["web", "metrics", "job", 0, true, null, ["8080:80"]])");
    ASSERT_TRUE(positional.spec.has_value());
    EXPECT_EQ(positional.spec->lifecycle, "job");
    EXPECT_EQ(positional.spec->replicas, 0u);
    EXPECT_EQ(positional.spec->ports, (std::vector<TemplatePortSpec>{{80, 8080, "tcp", std::nullopt}}));
    EXPECT_EQ(positional.log, "");
}

TEST(ComponentJson, HealthChecksAndResourcesByKeyOrPosition) {
    Converted c = convert(
        R"({"name": "w", "healthcheck": [["CMD", "true"], "30s"],
            "resources": {"memory": ["64m", "128m"], "cpu": {"min": 1, "recommended": 2}}})");
    ASSERT_TRUE(c.spec.has_value());
    EXPECT_EQ(c.spec->healthcheck->test, (std::vector<std::string>{"CMD", "true"}));
    EXPECT_EQ(c.spec->healthcheck->interval, "30s");
    EXPECT_EQ(c.spec->healthcheck->timeout, "5s");
    EXPECT_EQ(c.spec->healthcheck->retries, 3u);
    EXPECT_EQ(c.spec->resources->memory, (ResourceLimit{"64m", "128m"}));
    EXPECT_EQ(c.spec->resources->cpu, (CpuLimit{1.0, 2.0}));
    EXPECT_EQ(c.log, "");
    EXPECT_FALSE(convert(R"({"name": "w", "healthcheck": null})").spec->healthcheck.has_value());
}

struct FallbackCase {
    std::string value;
    std::string reason;  // of the direct reading, as warned
    bool read_by_fallback;
};

TEST(ComponentJson, FallsBackToYamlOnceWithAWarning) {
    const FallbackCase cases[] = {
        {R"({"name": "web", "environment": {"PORT": 8080}})",
         "environment.PORT: invalid type: integer, expected a string", true},
        {R"({"name": "web", "lifecycle": null})", "lifecycle: invalid type: null, expected a string", true},
        // Members are read in name order: `cap_add` before `name`.
        {R"({"name": 5, "cap_add": [true, 1.5]})", "cap_add[0]: invalid type: boolean, expected a string", true},
        {R"({"name": "web", "replicas": "2"})", "replicas: invalid type: string, expected u32", false},
        {R"({"name": "web", "replicas": -1})", "replicas: invalid value: integer, expected u32", false},
        {"{}", "missing field `name`", false},
        {"[]", "invalid length 0, expected struct ComponentSpec with 16 elements", false},
        {R"(["w", null, "persistent", 1, false, null, [], null, [], {}, {}, null, [], null, null, [], 1])",
         "invalid length 17, expected fewer elements in array", false},
        {R"("web")", "invalid type: string, expected struct ComponentSpec", false},
        {"5", "invalid type: integer, expected struct ComponentSpec", false},
        {"null", "invalid type: null, expected struct ComponentSpec", false},
        {R"({"name": "w", "healthcheck": "curl"})", "healthcheck: invalid type: string, expected struct TemplateHealthCheck",
         false},
        {R"({"name": "w", "resources": {"cpu": [1]}})",
         "resources.cpu: invalid length 1, expected struct CpuLimit with 2 elements", false},
        {R"({"name": "w", "resources": {"cpu": [1, 2, 3]}})",
         "resources.cpu: invalid length 3, expected fewer elements in array", false},
        {R"({"name": "w", "host_ports": [65536]})", "host_ports[0]: invalid value: integer, expected u16", false},
    };
    for (const FallbackCase& c : cases) {
        Converted got = convert(c.value);
        EXPECT_EQ(got.log, fallback_warning(c.reason)) << c.value;
        EXPECT_EQ(got.spec.has_value(), c.read_by_fallback) << c.value;
    }
    Converted port = convert(R"({"name": "web", "environment": {"PORT": 8080}, "labels": {"on": true}})");
    EXPECT_EQ(port.spec->environment.at("PORT"), "8080");
    EXPECT_EQ(port.spec->labels.at("on"), "true");
    // Null stays a text where a text is required, and none where it is optional.
    Converted lifecycle = convert(R"({"name": "web", "lifecycle": null, "role": null})");
    EXPECT_EQ(lifecycle.spec->lifecycle, "null");
    EXPECT_FALSE(lifecycle.spec->role.has_value());
}

TEST(ComponentJson, WarningsNeverShowTheValues) {
    Converted c = convert(R"({"name": "db", "environment": {"DB_PASSWORD": 918273645, "OTHER": {"x": "s3cr3t"}}})");
    EXPECT_EQ(c.log.find("918273645"), std::string::npos) << c.log;
    EXPECT_EQ(c.log.find("s3cr3t"), std::string::npos) << c.log;
    EXPECT_NE(c.log.find("environment.DB_PASSWORD: invalid type: integer, expected a string"), std::string::npos);
    Converted s = convert(R"({"name": "db", "replicas": "hunter2"})");
    EXPECT_EQ(s.log.find("hunter2"), std::string::npos) << s.log;
}

std::vector<json> list(const std::string& text) { return json::parse(text).get<std::vector<json>>(); }

TEST(RulesJson, RulesThatDoNotReadAreSkippedWithTheirPlace) {
    kl::test::LogCapture log({kTarget});
    std::vector<Rule> rules = read_rules_json(list(R"([
        {"name": "a", "when": {"all": ["x"]}, "then": {"set": {"n": 1, "s": "t"}, "continue_after": false}},
        "not a rule",
        ["b", "y", {}],
        ["c", "z"],
        {"name": 7, "when": "w", "then": {}},
        {"name": "d", "when": {"any": ["q"]}, "then": ["go", null, null, null, [["Keep"], ["Set", null, {"k": [1]}, ["text"]]]]},
        {"name": "e", "when": {"all": [1]}, "then": {}},
        {"name": "f", "when": "w", "then": {"pre_deploy": [{"name": 1, "action": "x"}]}},
        ["g", "w", {}, null]
    ])"));
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].name, "a");
    EXPECT_EQ(std::get<ConditionAll>(rules[0].when.form).all, std::vector<std::string>{"x"});
    EXPECT_FALSE(rules[0].then.continue_after);
    EXPECT_EQ(rules[0].then.set->at("n"), records::YamlValue(1));
    EXPECT_EQ(rules[1].name, "b");
    EXPECT_EQ(std::get<std::string>(rules[1].when.form), "y");
    EXPECT_EQ(rules[1].then, RuleAction{});
    EXPECT_EQ(rules[2].then.action, std::optional<std::string>("go"));
    ASSERT_EQ(rules[2].then.options.size(), 2u);
    EXPECT_EQ(rules[2].then.options[0].label, "Keep");
    EXPECT_EQ(rules[2].then.options[1].input, (RuleInputSpec{"text", std::nullopt}));
    EXPECT_TRUE(rules[2].then.continue_after);

    const std::string skipped = "warning kestrolane::api::client server template rule ";
    EXPECT_EQ(log.text(),
              skipped + "[1] skipped: invalid type: string, expected struct Rule\n" +
              skipped + "[3] skipped: invalid length 2, expected struct Rule with 3 elements\n" +
              skipped + "[4] skipped: name: invalid type: integer, expected a string\n" +
              skipped + "[6] skipped: when: data did not match any variant of untagged enum RuleCondition\n" +
              skipped + "[7] skipped: then.pre_deploy[0].name: invalid type: integer, expected a string\n" +
              skipped + "[8] skipped: invalid length 4, expected fewer elements in array\n");
}

TEST(HooksJson, ServerListsKeepTheHooksThatRead) {
    kl::test::LogCapture log({kTarget});
    std::vector<PreDeployAction> pre = read_pre_deploy_json(list(R"([
        {"name": "first", "action": "shell", "retries": 2, "args": ["a"]},
        {"action": "no-name"},
        "text",
        12,
        {"name": "no-action"},
        ["positional", "x"],
        {"name": "third", "action": "exec"}
    ])"));
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0].name, "first");
    EXPECT_EQ(pre[0].extra.at("retries"), records::YamlValue(2));
    EXPECT_TRUE(pre[0].extra.at("args").is_sequence());
    EXPECT_EQ(pre[1].name, "third");
    std::vector<PostDeployAction> post = read_post_deploy_json(list(R"([{"name": "p", "action": "a"}, {"name": 1}])"));
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0].action, "a");

    const std::string pre_skipped = "warning kestrolane::api::client server template pre_deploy hook ";
    EXPECT_EQ(log.text(),
              pre_skipped + "[1] skipped: missing field `name`\n" +
              pre_skipped + "[2] skipped: invalid type: string, expected struct PreDeployAction\n" +
              pre_skipped + "[3] skipped: invalid type: integer, expected struct PreDeployAction\n" +
              pre_skipped + "[4] skipped: missing field `action`\n" +
              pre_skipped + "[5] skipped: invalid type: sequence, expected struct PreDeployAction\n" +
              "warning kestrolane::api::client server template post_deploy hook [1] skipped: name: invalid type: "
              "integer, expected a string\n");
    EXPECT_TRUE(read_pre_deploy_json({}).empty());
}

}  // namespace
}  // namespace kl::playbook
