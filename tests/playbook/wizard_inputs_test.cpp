// The wizard's view of a template's inputs, taken from a template read from
// text, and the wizard plan built on it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eval/context.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/wizard_inputs.hpp"
#include "wizard/plan.hpp"

namespace kl::playbook::v3 {
namespace {

using Names = std::vector<std::string>;

Config config_of(const std::string& config_section) {
    return read_template_text("spec: '3'\n"
                              "identity: {slug: a, name: A, archetype: application, app_version: '1', family: web, "
                              "links: {repo: r}}\n"
                              "image: nginx\n"
                              "config:\n" +
                              config_section)
        .config;
}

TEST(WizardInputs, TiersInOrderAndNamesByByteOrder) {
    Config config = config_of(
        "  required: {b: {type: string}, a: {type: string}, Z: {type: string}}\n"
        "  advanced: {c: {type: string}}\n"
        "  optional: {b: {type: string}}\n");  // the same name in another tier stays a second input
    const auto flat = wizard_inputs(config);
    std::vector<std::pair<std::string, wizard::InputTier>> got;
    for (const auto& f : flat) got.emplace_back(f.name, f.tier);
    const std::vector<std::pair<std::string, wizard::InputTier>> expected = {{"Z", wizard::InputTier::Required},
                                                                             {"a", wizard::InputTier::Required},
                                                                             {"b", wizard::InputTier::Required},
                                                                             {"b", wizard::InputTier::Optional},
                                                                             {"c", wizard::InputTier::Advanced}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(wizard_inputs(Config{}).empty());
}

TEST(WizardInputs, CarriesEveryFieldTheWizardReads) {
    Config config = config_of(
        "  optional:\n"
        "    x:\n"
        "      type: password\n"
        "      help: the help\n"
        "      derive: ${input.a}\n"
        "      validation: {pattern: '^[a-z]+$', min: 1}\n"
        "      secret: true\n"
        "      editable: false\n"
        "      condition: ${input.c}\n"
        "    y: {type: path, condition: '${input.c}', when: '${input.w}'}\n"
        "    z: {type: select}\n");
    const auto flat = wizard_inputs(config);
    ASSERT_EQ(flat.size(), 3u);
    const wizard::FlatInput& x = flat[0];
    EXPECT_EQ(x.type, wizard::InputType::Password);
    EXPECT_EQ(x.help, "the help");
    EXPECT_EQ(x.derive, "${input.a}");
    EXPECT_EQ(x.validation, (wizard::InputValidation{"^[a-z]+$", std::nullopt}));
    EXPECT_TRUE(x.secret);
    EXPECT_EQ(x.editable, false);
    EXPECT_EQ(x.when, "${input.c}");  // the condition stands in for a missing when
    EXPECT_EQ(x.default_value, std::nullopt);
    EXPECT_EQ(flat[1].when, "${input.w}");
    EXPECT_EQ(flat[1].type, wizard::InputType::Path);
    EXPECT_EQ(flat[2].when, std::nullopt);
    EXPECT_EQ(flat[2].editable, std::nullopt);
    EXPECT_EQ(flat[2].validation, std::nullopt);
}

// A default or option stands as its text form, numbers as they were
// written: 1.10 is a version, not 1.1.
TEST(WizardInputs, DefaultsAndOptionsAsWritten) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"8080", "8080"},   {"-3", "-3"},     {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},   {"word", "word"}, {"''", ""},
        {"1.10", "1.10"},   {"0x1F", "0x1F"}, {"1e3", "1e3"},
        {".inf", ".inf"},   {"'1.10'", "1.10"}, {"[a]", std::nullopt},
        {"{a: 1}", std::nullopt}, {"!env HOME", std::nullopt},
    };
    for (const auto& [written, text] : cases) {
        Config config = config_of("  required:\n    x: {type: string, default: " + written + "}\n");
        EXPECT_EQ(wizard_inputs(config).at(0).default_value, text) << written;
    }
    // A null default is no default.
    EXPECT_EQ(wizard_inputs(config_of("  required:\n    x: {type: string, default: ~}\n")).at(0).default_value,
              std::nullopt);
    Config options = config_of("  required:\n    x: {type: select, options: [word, 1, 2.50, null, [n], {m: 1}]}\n");
    EXPECT_EQ(wizard_inputs(options).at(0).options, (Names{"word", "1", "2.50", ""}));
}

// Values that came from a value, not from text (a merge), have the shortest
// form that reads back as the same number.
TEST(WizardInputs, NumbersBuiltFromValues) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},       {0.5, "0.5"},     {-0.0, "-0.0"},         {1e21, "1e21"},
        {1e-7, "1e-7"},     {0.0001, "0.0001"}, {12345678901234567.0, "1.2345678901234568e16"},
        {std::numeric_limits<double>::infinity(), ".inf"}, {std::nan(""), ".nan"},
    };
    for (const auto& [number, text] : cases) {
        Config config;
        config.required["x"].default_value = records::YamlValue(number);
        EXPECT_EQ(wizard_inputs(config).at(0).default_value, text) << text;
    }
}

// The plan runs on a real template: defaults seed the values, derived inputs
// are evaluated after the inputs they refer to.
TEST(WizardInputs, PlanOfATemplate) {
    Config config = config_of(
        "  required:\n"
        "    APP_DOMAIN: {type: hostname, default: notes.example.org}\n"
        "  optional:\n"
        "    ADMIN: {type: email, derive: 'admin@${input.APP_DOMAIN}'}\n"
        "    PORT: {type: integer, default: 0x1F90}\n");
    const auto inputs = wizard_inputs(config);
    eval::EvalContext ctx;
    ctx.inputs["APP_DOMAIN"] = "notes.example.org";  // as a deploy seeds it
    wizard::PlanResult result = wizard::build_wizard_plan(inputs, {}, ctx);
    ASSERT_TRUE(result.plan) << result.error->message();
    std::map<std::string, std::string> values;
    for (const auto& item : result.plan->items) values[item.name] = item.value;
    EXPECT_EQ(values["APP_DOMAIN"], "notes.example.org");
    EXPECT_EQ(values["ADMIN"], "admin@notes.example.org");
    EXPECT_EQ(values["PORT"], "0x1F90");
}

}  // namespace
}  // namespace kl::playbook::v3
