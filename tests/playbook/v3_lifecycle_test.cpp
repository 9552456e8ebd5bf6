// Lifecycle hooks, the upgrade and the uninstall.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

// Checks how the `lifecycle` section is read: which mistakes in hooks, networks and the upgrade
// are refused and with what message, and what a good section turns into. The error rows run
// through the SectionErrors test shared by these suites, and one plain test reads a document that
// mixes hooks with the upgrade and uninstall declarations. The list of hook keys serves both
// messages of hook_key, so a new key is added once for the two.
const std::string kHookKeys =
    "one of `id`, `action`, `component`, `command`, `condition`, `params`, `timeout`, `settle`, `observe`, "
    "`network`, `target`, `interval`";

// `action` and the network's `operation` are free text to the reader: `restart` and `delete` pass,
// so code that uses them must expect unknown words. The upgrade's `strategy` is a closed set, and
// `canary` is refused. In pre_deploy_null and params_null the two sides differ: a written `~` is
// an error in the result with a position and no error in the other. Paths number the hooks from 0.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"hook_without_action", "lifecycle: {pre_deploy: [{id: h}]}\n",
                    "lifecycle.pre_deploy[0]: missing field `action` at line 4 column 26", "missing field `action`"},
        SectionCase{"hook_empty_item", "lifecycle:\n  post_deploy:\n  -\n",
                    "lifecycle.post_deploy[0]: missing field `id` at line 6 column 4", kTextOnly},
        SectionCase{"hook_key", "lifecycle: {pre_deploy: [{id: h, action: shell, retries: 3}]}\n",
                    "lifecycle.pre_deploy[0]: unknown field `retries`, expected " + kHookKeys + " at line 4 column 49",
                    "unknown field `retries`, expected " + kHookKeys},
        SectionCase{"hook_unknown_action", "lifecycle: {pre_deploy: [{id: h, action: restart}]}\n", "<no error>",
                    "<no error>"},
        SectionCase{"network_without_name",
                    "lifecycle: {pre_deploy: [{id: h, action: docker_network, network: {operation: create}}]}\n",
                    "lifecycle.pre_deploy[0].network: missing field `name` at line 4 column 67",
                    "missing field `name`"},
        SectionCase{"network_without_operation",
                    "lifecycle: {pre_deploy: [{id: h, action: docker_network, network: {name: n}}]}\n",
                    "lifecycle.pre_deploy[0].network: missing field `operation` at line 4 column 67",
                    "missing field `operation`"},
        SectionCase{"network_delete",
                    "lifecycle: {pre_deploy: [{id: h, action: docker_network, network: {operation: delete, name: n}}]}\n",
                    "<no error>", "<no error>"},
        SectionCase{"upgrade_empty", "lifecycle: {upgrade: {}}\n",
                    "lifecycle.upgrade: missing field `strategy` at line 4 column 22", "missing field `strategy`"},
        SectionCase{"strategy_canary", "lifecycle: {upgrade: {strategy: canary}}\n",
                    "lifecycle.upgrade.strategy: unknown variant `canary`, expected one of `replace`, `rolling`, "
                    "`blue_green` at line 4 column 33",
                    "unknown variant `canary`, expected one of `replace`, `rolling`, `blue_green`"},
        SectionCase{"strategy_tag_with_content", "lifecycle: {upgrade: {strategy: !rolling now}}\n",
                    "lifecycle.upgrade.strategy: invalid value: string \"now\", expected null at line 4 column 33",
                    "invalid type: string \"now\", expected unit"},
        SectionCase{"pre_deploy_null", "lifecycle: {pre_deploy: ~}\n",
                    "lifecycle.pre_deploy: invalid type: unit value, expected a sequence at line 4 column 25",
                    "<no error>"},
        SectionCase{"params_null", "lifecycle: {pre_deploy: [{id: h, action: a, params: ~}]}\n",
                    "lifecycle.pre_deploy[0].params: invalid type: unit value, expected a map at line 4 column 53",
                    "<no error>"}}),
    case_name);

TEST(Lifecycle, HooksAndDeclarations) {
    // Hooks keep their written order, so a, b and c are read below at 0, 1 and 2. `command: ~` on
    // a and `command: []` on b are there to be told apart.
    TemplateV3 t = read_both_alike(kBase +
                                   "lifecycle:\n"
                                   "  pre_deploy:\n"
                                   "  - {id: a, action: shell, command: ~}\n"
                                   "  - {id: b, action: shell, command: [], params: {b: 1, a: [x]}}\n"
                                   "  - id: c\n"
                                   "    action: docker_network\n"
                                   "    network: {operation: create, name: n, attachable: false}\n"
                                   "  upgrade: {strategy: !blue_green }\n"
                                   "  on_uninstall: {}\n");
    const Lifecycle& l = *t.lifecycle;
    // Built with the two required keys alone. Comparing whole hooks also proves that `command: ~`
    // left the command unset.
    Hook only_required;
    only_required.id = "a";
    only_required.action = "shell";
    EXPECT_EQ(l.pre_deploy.at(0), only_required);  // params empty, every other member absent
    // ASSERT stops the test if the command is absent, because the next line dereferences it.
    ASSERT_TRUE(l.pre_deploy.at(1).command);
    EXPECT_TRUE(l.pre_deploy.at(1).command->empty());  // present and empty, not absent
    // The params are written b, then a, and come out ordered by name.
    EXPECT_EQ(l.pre_deploy.at(1).params.begin()->first, "a");
    EXPECT_EQ(l.pre_deploy.at(2).network->attachable, false);
    EXPECT_TRUE(l.post_deploy.empty());
    // The bare tag `!blue_green` selects the variant; a tag followed by a word is refused in
    // strategy_tag_with_content.
    EXPECT_EQ(l.upgrade->strategy, UpgradeStrategy::blue_green);
    EXPECT_EQ(l.on_uninstall, UninstallSpec{});
    // No key of the section is required, so `{}` is valid and gives a present Lifecycle with
    // defaults, not an unset one.
    EXPECT_EQ(read_both_alike(kBase + "lifecycle: {}\n").lifecycle, Lifecycle{});
}

}  // namespace
}  // namespace kl::playbook::v3::testing
