// The runtime and the components of a multi-container template.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

const std::string kComponentKeys =
    "one of `id`, `image`, `primary`, `command`, `routes`, `runtime`, `resources`, `healthcheck`, `networks`, "
    "`labels`, `cap_add`, `ip`, `env`";
const std::string kRuntimeKeys =
    "one of `command`, `entrypoint`, `user`, `cap_add`, `dns`, `network_mode`, `read_only_root`, `tmpfs`, "
    "`ulimits`, `env`, `conditional_env`, `network`, `networks`, `restart_policy`";
const std::string kPolicies = "one of `no`, `always`, `on-failure`, `unless-stopped`";

INSTANTIATE_TEST_SUITE_P(
    Components, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"without_id", "components: [{primary: true}]\n",
                    "components[0]: missing field `id` at line 4 column 14", "missing field `id`"},
        SectionCase{"empty_item", "components:\n-\n", "components[0]: missing field `id` at line 5 column 2",
                    kTextOnly},
        SectionCase{"key_outside", "components: [{id: a, name: b}]\n",
                    "components[0]: unknown field `name`, expected " + kComponentKeys + " at line 4 column 22",
                    "unknown field `name`, expected " + kComponentKeys},
        SectionCase{"key_twice", "components: [{id: a, id: b}]\n",
                    "components[0]: duplicate field `id` at line 4 column 14", kTextOnly},
        SectionCase{"primary_yes", "components: [{id: a, primary: yes}]\n",
                    "components[0].primary: invalid type: string \"yes\", expected a boolean at line 4 column 31",
                    "invalid type: string \"yes\", expected a boolean"},
        SectionCase{"primary_null", "components: [{id: a, primary: ~}]\n",
                    "components[0].primary: invalid type: unit value, expected a boolean at line 4 column 31",
                    "invalid type: unit value, expected a boolean"},
        SectionCase{"env_value_number", "components: [{id: a, env: {PORT: 8080}}]\n", "<no error>",
                    "invalid type: integer `8080`, expected a string"},
        SectionCase{"runtime_key", "runtime: {privileged: true}\n",
                    "runtime: unknown field `privileged`, expected " + kRuntimeKeys + " at line 4 column 11",
                    "unknown field `privileged`, expected " + kRuntimeKeys},
        SectionCase{"policy_unknown", "runtime: {restart_policy: sometimes}\n",
                    "runtime.restart_policy: unknown variant `sometimes`, expected " + kPolicies +
                        " at line 4 column 27",
                    "unknown variant `sometimes`, expected " + kPolicies},
        SectionCase{"policy_capitalised", "runtime: {restart_policy: Always}\n",
                    "runtime.restart_policy: unknown variant `Always`, expected " + kPolicies + " at line 4 column 27",
                    "unknown variant `Always`, expected " + kPolicies},
        SectionCase{"policy_underscore", "runtime: {restart_policy: on_failure}\n",
                    "runtime.restart_policy: unknown variant `on_failure`, expected " + kPolicies +
                        " at line 4 column 27",
                    "unknown variant `on_failure`, expected " + kPolicies},
        SectionCase{"policy_mapping", "runtime: {restart_policy: {always: 1}}\n",
                    "runtime.restart_policy: invalid type: map, expected a YAML tag starting with '!' at line 4 "
                    "column 27",
                    "invalid type: map, expected a Value::Tagged enum"},
        SectionCase{"policy_number", "runtime: {restart_policy: 5}\n",
                    "runtime.restart_policy: unknown variant `5`, expected " + kPolicies + " at line 4 column 27",
                    "invalid type: integer `5`, expected a Value::Tagged enum"},
        SectionCase{"ulimit_negative", "runtime: {ulimits: {nofile: -1}}\n",
                    "runtime.ulimits.nofile: invalid type: integer `-1`, expected u64 at line 4 column 29",
                    "invalid value: integer `-1`, expected u64"},
        SectionCase{"ulimit_fraction", "runtime: {ulimits: {nofile: 1.5}}\n",
                    "runtime.ulimits.nofile: invalid type: floating point `1.5`, expected u64 at line 4 column 29",
                    "invalid type: floating point `1.5`, expected u64"},
        SectionCase{"network_without_name", "runtime: {network: {aliases: [a]}}\n",
                    "runtime.network: missing field `name` at line 4 column 20", "missing field `name`"},
        SectionCase{"network_key", "runtime: {network: {name: n, driver: d}}\n",
                    "runtime.network: unknown field `driver`, expected one of `name`, `public_attach`, `aliases` at "
                    "line 4 column 30",
                    "unknown field `driver`, expected one of `name`, `public_attach`, `aliases`"},
        SectionCase{"tmpfs_text_item", "runtime: {tmpfs: [/tmp]}\n",
                    "runtime.tmpfs[0]: invalid type: string \"/tmp\", expected struct Tmpfs at line 4 column 19",
                    "invalid type: string \"/tmp\", expected struct Tmpfs"},
        SectionCase{"tmpfs_key", "runtime: {tmpfs: [{mount: /t, mode: x}]}\n",
                    "runtime.tmpfs[0]: unknown field `mode`, expected `mount` or `size` at line 4 column 31",
                    "unknown field `mode`, expected `mount` or `size`"},
        SectionCase{"conditional_env_empty", "runtime: {conditional_env: [{}]}\n",
                    "runtime.conditional_env[0]: missing field `when` at line 4 column 29", "missing field `when`"},
        SectionCase{"conditional_env_without_cases", "runtime: {conditional_env: [{when: x}]}\n",
                    "runtime.conditional_env[0]: missing field `cases` at line 4 column 29", "missing field `cases`"},
        SectionCase{"dns_null", "runtime: {dns: ~}\n",
                    "runtime.dns: invalid type: unit value, expected a sequence at line 4 column 16", "<no error>"}}),
    case_name);

TEST(Components, OnlyIdTakesTheDefaults) {
    TemplateV3 t = read_both_alike(kBase + "components: [{id: a}, {id: b, command: [], primary: true}]\n");
    const Component& a = t.components->at(0);
    EXPECT_EQ(a, Component{.id = "a"});
    const Component& b = t.components->at(1);
    ASSERT_TRUE(b.command);
    EXPECT_TRUE(b.command->empty());  // an empty command, not the runtime's
    EXPECT_TRUE(b.primary);
}

TEST(Components, MapsAndRuntime) {
    TemplateV3 t = read_template_text(kBase +
                                      "components:\n"
                                      "- id: a\n"
                                      "  env: {B: x, A: 8080, B: y}\n"
                                      "runtime:\n"
                                      "  restart_policy: no\n"
                                      "  ulimits: {nofile: 65536}\n"
                                      "  conditional_env:\n"
                                      "  - when: ${input.ENV}\n"
                                      "    cases: {prod: {A: '1'}, dev: {}}\n");
    const auto& env = t.components->at(0).env;
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "8080"}, {"B", "y"}}));
    EXPECT_EQ(t.runtime->restart_policy, RestartPolicy::no);  // the word, not a flag
    EXPECT_EQ(t.runtime->ulimits.at("nofile"), 65536u);
    EXPECT_EQ(t.runtime->conditional_env.at(0).cases.begin()->first, "dev");
    EXPECT_EQ(read_both_alike(kBase + "runtime: {restart_policy: !always }\n").runtime->restart_policy,
              RestartPolicy::always);
    EXPECT_EQ(read_both_alike(kBase + "runtime: {restart_policy: on-failure}\n").runtime->restart_policy,
              RestartPolicy::on_failure);
    EXPECT_FALSE(read_both_alike(kBase + "runtime: {restart_policy: ~}\n").runtime->restart_policy);
    EXPECT_EQ(read_both_alike(kBase + "runtime: {}\n").runtime, Runtime{});
    EXPECT_FALSE(read_both_alike(kBase + "runtime:\n").runtime);
    NetworkSpec n = *read_both_alike(kBase + "runtime: {network: {name: n}}\n").runtime->network;
    EXPECT_EQ(n, NetworkSpec{.name = "n"});  // public_attach stays unset
}

}  // namespace
}  // namespace kl::playbook::v3::testing
