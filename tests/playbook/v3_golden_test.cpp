// A template with every section, read from text and written into a YAML
// value and a JSON value, against forms written by hand; both read back to
// the same template.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "playbook/v3/template_io.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::playbook::v3 {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(kl::test::fixtures_dir() / "playbook" / "v3" / name);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return text.str();
}

const TemplateV3& full_template() {
    static const TemplateV3 t = read_template_text(fixture("full_template.yaml"));
    return t;
}

TEST(FullTemplate, ReadsEverySection) {
    const TemplateV3& t = full_template();
    EXPECT_EQ(t.spec, "3");
    EXPECT_EQ(t.identity.app_version, "1.10");
    EXPECT_EQ(t.identity.archetype, Archetype::multi_component_saas);
    ASSERT_TRUE(t.components);
    EXPECT_EQ(t.components->size(), 2u);
    EXPECT_EQ(t.needs.begin()->first, "cache");
    EXPECT_EQ(t.secrets.begin()->first, "NOTES_DB_PASSWORD");
    EXPECT_EQ(t.actions.parsed.size(), 3u);
    ASSERT_EQ(t.actions.rejected.size(), 1u);
    const RejectedAction& rejected = t.actions.rejected[0];
    EXPECT_EQ(rejected.error,
              "unknown field `confirm`, expected one of `slug`, `name`, `description`, `type`, `command`, "
              "`component`, `params`, `dangerous`, `requires_status`, `timeout`, `output`, `operation`, `group`, "
              "`run`");
    EXPECT_EQ(rejected.slug, "broken");
    const auto& providers = t.secrets.at("NOTES_DB_PASSWORD").providers;
    ASSERT_EQ(providers.size(), 5u);
    EXPECT_EQ(providers[2].source, (std::variant<BuiltinProvider, std::string>(BuiltinProvider::local)));
    EXPECT_EQ(providers[3].source, (std::variant<BuiltinProvider, std::string>(std::string("env:NOTES_PASS"))));
    EXPECT_EQ(providers[4].source, (std::variant<BuiltinProvider, std::string>(BuiltinProvider::random)));
}

TEST(FullTemplate, YamlValueAsWrittenByHand) {
    records::YamlValue expected = records::parse_yaml(fixture("full_template.written.yaml"));
    records::YamlValue written = to_yaml_value(full_template());
    // Compared key by key first, so that a difference names its section.
    ASSERT_TRUE(written.is_mapping());
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(written.key_at(i), expected.key_at(i)) << records::emit_yaml(written.key_at(i));
        EXPECT_TRUE(written.value_at(i) == expected.value_at(i))
            << expected.key_at(i).as_string() << " written:\n"
            << records::emit_yaml(written.value_at(i)) << "expected:\n"
            << records::emit_yaml(expected.value_at(i));
    }
}

TEST(FullTemplate, JsonValueAsWrittenByHand) {
    nlohmann::json expected = nlohmann::json::parse(fixture("full_template.json"));
    nlohmann::json written = to_json_value(full_template());
    // Texts, so that a number's kind (1 against 1.0) counts too.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(written[key].dump(2), value.dump(2)) << key;
    EXPECT_EQ(written.size(), expected.size());
}

TEST(FullTemplate, ReadsBackFromWhatItWrote) {
    // Everything but the rejected action, which the writers leave out.
    TemplateV3 t = full_template();
    records::YamlValue tree = to_yaml_value(t);
    t.actions.rejected.clear();
    EXPECT_EQ(read_template_value(tree), t);
    EXPECT_EQ(read_template_text(records::emit_yaml(tree)), t);
    // The numbers of held values keep their text on the way.
    TemplateV3 back = read_template_value(tree);
    EXPECT_EQ(back.config.optional.at("PORT").default_value->written(), "0x1F90");
}

}  // namespace
}  // namespace kl::playbook::v3
