// Which command-line input overrides a deploy record keeps.

#include <gtest/gtest.h>

#include "deploy/render/persisted_inputs.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"

namespace kl::deploy {
namespace {

// An input is kept when the template declares it and does not mark it secret, whether by `secret:
// true` or by the type `password`. The groups required, optional and advanced are searched alike.
TEST(PersistedInputs, OnlyDeclaredInputsThatAreNoSecrets) {
    const auto tpl = playbook::v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
        "image: app:1\n"
        "config:\n"
        "  required:\n"
        "    domain: {type: hostname}\n"
        "    both: {type: string}\n"
        "    api_token: {type: string, secret: true}\n"
        "  optional:\n"
        "    admin_password: {type: password}\n"
        "    replicas: {type: integer}\n"
        "  advanced:\n"
        "    both: {type: password}\n"
        "    tuning: {type: string}\n");
    // `replicas` comes twice and the later value, 2, wins. `both` is a string under required and a
    // password under advanced, and it is kept. `tuning` shows that an empty value is still an
    // override, and `undeclared` is dropped.
    const std::vector<std::pair<std::string, std::string>> overrides = {
        {"domain", "a.example.com"}, {"replicas", "1"},   {"api_token", "t0k3n"}, {"admin_password", "pw"},
        {"undeclared", "x"},         {"both", "kept"},    {"replicas", "2"},      {"tuning", ""},
    };
    const std::map<std::string, std::string> expected = {
        {"both", "kept"}, {"domain", "a.example.com"}, {"replicas", "2"}, {"tuning", ""}};
    EXPECT_EQ(select_persisted_inputs(overrides, tpl), expected);
    EXPECT_TRUE(select_persisted_inputs({}, tpl).empty());
}

}  // namespace
}  // namespace kl::deploy
