// The written forms beyond the full template: keys left out, the JSON form
// of held values, and what JSON cannot hold.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

// Turns templates into YAML trees and JSON and checks which keys appear, in what order, and how
// values are changed on the way. Most tests start from text, write the record and inspect the
// result; several then read the YAML tree back and expect an equal template. The YAML form has to
// lose nothing, while the JSON form may turn keys into text, replace values or fail with an error.
std::vector<std::string> keys_of(const records::YamlValue& mapping) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < mapping.size(); ++i) keys.push_back(mapping.key_at(i).as_string());
    return keys;
}

// Gives the message of the error raised while writing JSON, or `<no error>` when writing succeeds.
std::string json_error(const std::string& text) {
    // Reading stays outside the try block, so text that does not read fails the test and cannot
    // pass for a JSON error.
    TemplateV3 t = read_template_text(text);
    try {
        to_json_value(t);
    } catch (const kl::Error& e) {
        return e.message();
    }
    return "<no error>";
}

// Separates two ways of writing an absent value: some keys are dropped, others stay with null. Key
// lists are compared in order, so moving a field in the writer fails here too.
TEST(Writers, KeysLeftOutOrNull) {
    TemplateV3 t = read_template_text(kBase +
                                      "storage: [{id: d, kind: volume, mount: /d}]\n"
                                      "secrets: {S: {kind: hex, providers: [random, vault]}}\n"
                                      "components: [{id: a}, {id: b, primary: true, ip: 10.0.0.1}]\n"
                                      "runtime: {}\n"
                                      "build: {}\n");
    records::YamlValue tree = to_yaml_value(t);
    // No labels or internal networks: their keys are left out; absent
    // sections are null.
    EXPECT_EQ(keys_of(tree),
              (std::vector<std::string>{"spec", "identity", "image", "build", "routes", "needs", "storage", "secrets",
                                        "config", "providers", "components", "lifecycle", "resources", "runtime",
                                        "healthcheck", "actions", "observability", "tenancy", "profiles", "provides"}));
    EXPECT_TRUE(tree.find("providers")->is_null());
    // An empty `build: {}` is written with its defaults, and keys without a value are dropped. The
    // null `build` of a template without that section is a different case.
    EXPECT_EQ(keys_of(*tree.find("build")), (std::vector<std::string>{"dockerfile", "always"}));
    const records::YamlValue& storage = tree.find("storage")->items()[0];
    // Two absent fields of one entry are treated differently: `host` disappears, `owner` stays as
    // null.
    EXPECT_FALSE(storage.find("host"));
    EXPECT_TRUE(storage.find("owner")->is_null());
    const records::YamlValue& secret = *tree["secrets"].find("S");
    EXPECT_EQ(emit_yaml(secret),
              "kind: hex\nlength: null\nvalue: null\nproviders:\n- random\n- vault\npersist: true\nrotate: null\n"
              "on_missing: fail\n");
    const auto& components = tree.find("components")->items();
    // The first component sets neither field, so both keys are dropped; the second shows that
    // `primary` is written once it is true.
    EXPECT_FALSE(components[0].find("primary"));
    EXPECT_FALSE(components[0].find("ip"));
    EXPECT_EQ(*components[1].find("primary"), records::YamlValue(true));
    EXPECT_EQ(keys_of(*tree.find("runtime")),
              (std::vector<std::string>{"command", "entrypoint", "user", "cap_add", "network_mode", "read_only_root",
                                        "tmpfs", "ulimits", "env", "conditional_env", "network", "restart_policy"}));
    nlohmann::json json = to_json_value(t);
    // The JSON object sorts its keys, so `always` comes before `dockerfile` here although the YAML
    // form has them the other way round.
    EXPECT_EQ(json["build"].dump(), R"({"always":false,"dockerfile":"Dockerfile"})");
    EXPECT_FALSE(json.contains("labels"));
    // Dropped keys and nulls must both read back as absent, or the two templates would differ.
    EXPECT_EQ(read_template_value(tree), t);
}

TEST(Writers, HeldValuesInJson) {
    TemplateV3 t = read_template_text(kBase +
                                      "config:\n"
                                      "  optional:\n"
                                      "    A: {type: string, default: {b: 1, a: .inf, 1.5: x, true: y, -2: z}}\n"
                                      "lifecycle: {pre_deploy: [{id: h, action: a, params: {db: !env main, t: !"
                                      " x}}]}\n");
    nlohmann::json json = to_json_value(t);
    // Number and boolean keys become text, and the infinite value becomes null because JSON has no
    // such number. The order is by bytes: `-2`, `1.5`, `a`, `b`, `true`.
    EXPECT_EQ(json["config"]["optional"]["A"]["default"].dump(), R"({"-2":"z","1.5":"x","a":null,"b":1,"true":"y"})");
    // A tagged value becomes an object with the tag as its single key; the bare `!` comes out as
    // `!!`.
    EXPECT_EQ(json["lifecycle"]["pre_deploy"][0]["params"].dump(), R"({"db":{"!env":"main"},"t":{"!!":"x"}})");
    // The YAML form keeps the keys and the tags as they were.
    records::YamlValue tree = to_yaml_value(t);
    const records::YamlValue& held = *tree["config"]["optional"]["A"].find("default");
    // Index 2 is the third entry as written (b, a, 1.5), and its key is still a number.
    EXPECT_EQ(held.key_at(2), records::YamlValue(1.5));
    EXPECT_TRUE(tree["lifecycle"]["pre_deploy"].items()[0]["params"].find("db")->is_tagged());
}

TEST(Writers, WhatJsonCannotHold) {
    // A null key and a tagged one have no text form; dropping the tag would
    // turn `!t k` into `k`.
    for (const char* held : {"{~: 1}", "{!t k: a}", "{x: [{!t k: a}]}", "{!!str k: {!t 1: a}}"})
        EXPECT_EQ(json_error(kBase + "config: {optional: {A: {type: string, default: " + held + "}}}\n"),
                  "key must be a string")
            << held;
    // Finite number keys are turned into text, but NaN is refused as a key, with a message of its
    // own.
    EXPECT_EQ(json_error(kBase + "config: {optional: {A: {type: string, default: {.nan: 1}}}}\n"),
              "float key must be finite (got NaN or +/-inf)");
    // The YAML form holds all of them.
    TemplateV3 t = read_template_text(kBase + "config: {optional: {A: {type: string, default: {~: 1}}}}\n");
    EXPECT_EQ(read_template_value(to_yaml_value(t)), t);
    // Two keys that give one text: the later entry is the one the JSON form
    // holds, while the YAML form keeps both.
    TemplateV3 same = read_template_text(kBase + "config: {optional: {A: {type: string, default: {1: a, '1': b}}}}\n");
    EXPECT_EQ(to_json_value(same)["config"]["optional"]["A"]["default"].dump(), R"({"1":"b"})");
    // The number 1 and the text `1` are different keys in YAML, so both entries remain.
    EXPECT_EQ(to_yaml_value(same)["config"]["optional"]["A"].find("default")->size(), 2u);
}

// Writes records on their own, without a template around them: one that was read and one built in
// code.
TEST(Writers, SingleRecords) {
    TemplateV3 t = read_template_text(kBase + "needs: {db: {class: kv, options: [r]}}\n");
    EXPECT_EQ(emit_yaml(to_yaml_value(t.needs.at("db"))),
              "class: kv\noptions:\n- r\noptional: false\nper_instance: null\nexports: []\nfallback: null\n"
              "when_present: null\n");
    Input in;
    in.type = InputType::url;
    EXPECT_EQ(to_yaml_value(in).find("type")->as_string(), "url");
}

}  // namespace
}  // namespace kl::playbook::v3::testing
