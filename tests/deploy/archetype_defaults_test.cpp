// Merging archetype defaults into a template value: the template always
// wins, nulls are filled, new keys go at the end, sequences and tagged
// mappings are left alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/archetype_defaults.hpp"
#include "records/record.hpp"

namespace kl::deploy {
namespace {

using kl::records::emit_yaml;
using kl::records::parse_yaml;

TEST(MergeYamlDefaults, TemplateValuesWinAndGapsAreFilled) {
    struct Case {
        const char* name;
        const char* base;
        const char* defaults;
        const char* merged;
    };
    const std::vector<Case> cases = {
        {"null base takes the defaults", "~", "{a: 1}", "a: 1\n"},
        {"tagged null counts as null", "!x ~", "{a: 1}", "a: 1\n"},
        {"set value wins", "{restart_policy: always}", "{restart_policy: unless-stopped}", "restart_policy: always\n"},
        {"null value is filled in place", "{restart_policy: ~, network: n}", "{restart_policy: unless-stopped}",
         "restart_policy: unless-stopped\nnetwork: n\n"},
        {"new keys at the end, in the defaults' order", "{b: 1}", "{c: 2, a: 3}", "b: 1\nc: 2\na: 3\n"},
        {"nested mappings merge", "{healthcheck: {mode: http}}", "{healthcheck: {mode: none, interval: 30s}}",
         "healthcheck:\n  mode: http\n  interval: 30s\n"},
        {"sequences are never extended", "{routes: [a]}", "{routes: [b, c]}", "routes:\n- a\n"},
        {"scalar base is kept against a mapping", "{runtime: x}", "{runtime: {network: public}}", "runtime: x\n"},
        {"tagged mapping base is kept", "{runtime: !keep {a: 1}}", "{runtime: {b: 2}}", "runtime: !keep\n  a: 1\n"},
        {"empty mapping takes every default", "{runtime: {}}", "{runtime: {network: public}}",
         "runtime:\n  network: public\n"},
    };
    for (const auto& c : cases) {
        auto base = parse_yaml(c.base);
        merge_yaml_defaults(base, parse_yaml(c.defaults));
        EXPECT_EQ(base, parse_yaml(c.merged)) << c.name << "\n" << emit_yaml(base);
    }
}

}  // namespace
}  // namespace kl::deploy
