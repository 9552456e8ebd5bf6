/*
 * Reads templates from parsed JSON values, writes them back as JSON and YAML, and checks what is
 * logged when a template fails to parse. The reader fills in absent keys from defaults but is
 * strict about the type of what is present, with `image` and `generate` as the fields that take
 * several forms. Records can be given as objects or as lists by position, and several tests read
 * both spellings side by side. The writer tests rely on the reader: they write what it produced,
 * then read the result again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/template_io.hpp"
#include "api_test_util.hpp"
#include "records/record.hpp"

namespace {

using kl::api::ApiTemplate;
using kl::api::JsonValue;
using kl::test::error_of;
using testing::HasSubstr;

// The text becomes a JsonValue before the reader sees it, so the errors checked here concern
// values and their types, not JSON syntax.
ApiTemplate read(const std::string& json) {
    return kl::api::deserialize_api_template_from_value(JsonValue::parse(json));
}

// For input that must be refused; the template itself is discarded and the error's text returned.
std::string read_error(const std::string& json) {
    return error_of([&] { read(json); });
}

TEST(ApiTemplateReader, EmptyObjectTakesEveryDefault) {
    ApiTemplate t = read("{}");
    EXPECT_EQ(t.version, "");
    EXPECT_EQ(t.kind, "");
    EXPECT_EQ(t.metadata.name, "");
    EXPECT_FALSE(t.identity);
    EXPECT_EQ(t.image.ref, "");
    // The one text default checked here that is not empty, so an absent policy can be told from an
    // empty one.
    EXPECT_EQ(t.restart_policy, "unless-stopped");
    EXPECT_FALSE(t.is_singleton);
    EXPECT_FALSE(t.components);
    EXPECT_FALSE(t.network);
    EXPECT_TRUE(t.inputs.required.empty());
    EXPECT_TRUE(t.ports.empty());
}

TEST(ApiTemplateReader, ImageForms) {
    // With variants, the one whose `default` is the boolean true supplies the tag, otherwise the
    // first: `Y` marked true gives `B:Y`, but marked with the string `"true"` it does not count
    // and `X` gives `B:X`. When no usable tag is found, because the list is missing, empty or not
    // a list, or the variant is no object or has a tag that is not text, the image is the bare
    // base.
    const std::pair<std::string, std::string> ok[] = {
        {R"({"image":null})", ""},
        {R"({"image":"nginx:1.25"})", "nginx:1.25"},
        {R"({"image":{"base":"B","variants":[{"tag":"X"},{"tag":"Y","default":true}]}})", "B:Y"},
        {R"({"image":{"base":"B","variants":[{"tag":"X"},{"tag":"Y"}]}})", "B:X"},
        {R"({"image":{"base":"B","variants":[{"tag":"X"},{"tag":"Y","default":"true"}]}})", "B:X"},
        {R"({"image":{"base":"B"}})", "B"},
        {R"({"image":{"base":"B","variants":[]}})", "B"},
        {R"({"image":{"base":"B","variants":"x"}})", "B"},
        {R"({"image":{"base":"B","variants":[5]}})", "B"},
        {R"({"image":{"base":"B","variants":[{"tag":7}]}})", "B"},
    };
    for (const auto& [json, image] : ok) EXPECT_EQ(read(json).image.ref, image) << json;

    // `base` has no such fallback: it must be there and be a string. The expected messages are in
    // Portuguese because that is what the reader emits.
    EXPECT_THAT(read_error(R"({"image":{"variants":[{"tag":"X"}]}})"), HasSubstr("image multi-variant sem `base`"));
    EXPECT_THAT(read_error(R"({"image":{}})"), HasSubstr("image multi-variant sem `base`"));
    EXPECT_THAT(read_error(R"({"image":{"base":5}})"), HasSubstr("image multi-variant sem `base`"));
    // Any other type is refused, and the message ends with the offending value written as compact
    // JSON.
    EXPECT_THAT(read_error(R"({"image":5})"),
                HasSubstr("image: esperado string ou objeto {base, variants}, veio 5"));
    EXPECT_THAT(read_error(R"({"image":[1,"a"]})"),
                HasSubstr("image: esperado string ou objeto {base, variants}, veio [1,\"a\"]"));
}

TEST(ApiTemplateReader, TopLevelValueRules) {
    // A key that may be left out may still not be null: absence takes the default, null is a value
    // of the wrong type. For a record such as `metadata` the same holds, and a list may be shorter
    // than the record but not longer. In `required_ports` one bad element fails the whole list.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"version":null})", "invalid type: null, expected a string"},
        {R"({"restart_policy":null})", "invalid type: null, expected a string"},
        {R"({"rules":null})", "invalid type: null, expected a sequence"},
        {R"({"is_singleton":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"required_ports":[80,70000]})", "invalid value: integer `70000`, expected u16"},
        {R"({"labels":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"metadata":null})", "invalid type: null, expected struct ApiMetadata"},
        {R"({"metadata":{"type":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"metadata":["a","b","c","d","e","f"]})", "invalid length 6, expected fewer elements in array"},
        {R"({"inputs":null})", "invalid type: null, expected struct ApiInputs"},
        {R"({"dependencies":null})", "invalid type: null, expected struct ApiDependencies"},
        {R"("postgres")", "invalid type: string \"postgres\", expected struct ApiTemplate"},
        {"5", "invalid type: integer `5`, expected struct ApiTemplate"},
    };
    for (const auto& [json, message] : failing) EXPECT_THAT(read_error(json), HasSubstr(message)) << json;

    // These keys are optional values, so null is the same as leaving them out. `metadata` comes as
    // a list of two, name and slug, and the fields after them keep their defaults.
    ApiTemplate t = read(R"({"served_version":null,"components":null,"network_mode":null,"identity":null,
                              "unknown":{"deep":[1,2]},"metadata":["n","s"]})");
    EXPECT_FALSE(t.served_version);
    EXPECT_FALSE(t.components);
    EXPECT_FALSE(t.identity);
    EXPECT_EQ(t.metadata.name, "n");
    EXPECT_EQ(t.metadata.slug, "s");
    EXPECT_EQ(t.metadata.type, "");
}

TEST(ApiTemplateReader, ArrayFormFillsFieldsInDeclarationOrder) {
    // A list may stop early because every field of a template has a default; two elements set
    // version and kind only.
    ApiTemplate t = read(R"(["1.2.0","Asset"])");
    EXPECT_EQ(t.version, "1.2.0");
    EXPECT_EQ(t.kind, "Asset");
    EXPECT_EQ(t.restart_policy, "unless-stopped");

    // Thirty valid values (those of an empty document) and one more.
    auto values = nlohmann::ordered_json::array();
    // An ordered_json keeps keys in the order they were written, which is the order the list form
    // expects. The plain json type would sort them by name and put the values in the wrong places.
    auto written = nlohmann::ordered_json::parse(kl::records::to_json(read("{}")));
    for (const auto& [key, value] : written.items()) {
        values.push_back(value);
        if (key == "metadata") values.push_back(nullptr);  // identity, left out of the written form
    }
    // 29 written keys and the null put in for `identity`. Without that null every later value
    // would sit one place too early.
    ASSERT_EQ(values.size(), 30u);
    // `restart_policy` comes out right only if the positions before it line up.
    EXPECT_EQ(read(values.dump()).restart_policy, "unless-stopped");
    values.push_back(1);
    EXPECT_THAT(read_error(values.dump()), HasSubstr("invalid length 31, expected fewer elements in array"));
}

TEST(ApiTemplateReader, RuntimeSections) {
    // 65535 and 4294967295 are the largest values for the port and the retries; the table below
    // tries the next number up for each and expects it to be refused.
    ApiTemplate t = read(R"({"network":{},"healthcheck":{"port":65535,"retries":4294967295},
                             "resources":{"memory":{"min":"512m"},"cpu":{"min":0.5}},
                             "config":{"required":{"b":1,"a":null}}})");
    ASSERT_TRUE(t.network);
    EXPECT_EQ(t.network->name, "");
    // An empty object still makes a network: its name is empty, while the optional driver is
    // unset.
    EXPECT_FALSE(t.network->driver);
    EXPECT_FALSE(t.network->create_network);
    EXPECT_EQ(t.healthcheck->port, 65535);
    EXPECT_EQ(t.healthcheck->retries, 4294967295u);
    // Resource amounts keep the JSON type they came with, text for memory and a number for cpu
    // here, with no conversion between them.
    EXPECT_EQ(*t.resources->memory->min, JsonValue("512m"));
    EXPECT_EQ(*t.resources->cpu->min, JsonValue(0.5));
    ASSERT_EQ(t.config->required.size(), 2u);
    // A null under a free-form map is kept as an entry, not dropped.
    EXPECT_TRUE(t.config->required.at("a").is_null());

    EXPECT_EQ(read(R"({"network":["appnet"]})").network->name, "appnet");
    EXPECT_FALSE(read(R"({"network":null})").network);
    EXPECT_FALSE(read(R"({"network":{"driver":null}})").network->driver);

    // The network list fails on its seventh element only; the six before it are acceptable. Null
    // is refused for `name`, which is plain text, though `driver` just above took it. For ports
    // neither 8080.0 nor `"8080"` is converted, although both look like a valid port.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"network":["n",null,[],[],null,null,"x"]})", "invalid length 7, expected fewer elements in array"},
        {R"({"network":{"name":null}})", "invalid type: null, expected a string"},
        {R"({"network":5})", "expected struct ApiNetwork"},
        {R"({"healthcheck":{"test":"CMD true"}})", "expected a sequence"},
        {R"({"healthcheck":{"port":65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"healthcheck":{"port":-1}})", "invalid value: integer `-1`, expected u16"},
        {R"({"healthcheck":{"port":8080.0}})", "invalid type: floating point `8080.0`, expected u16"},
        {R"({"healthcheck":{"port":"8080"}})", "invalid type: string \"8080\", expected u16"},
        {R"({"healthcheck":{"retries":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"docker_options":{"labels":{"a":1}}})", "expected a string"},
        {R"({"config":{"required":[]}})", "expected a map"},
    };
    for (const auto& [json, message] : failing) EXPECT_THAT(read_error(json), HasSubstr(message)) << json;
}

TEST(ApiTemplateReader, PortsVolumesStorageAndFiles) {
    // The same port is written as an object and as a list, and one loop checks both, so the two
    // forms must give equal results.
    ApiTemplate t = read(R"({"ports":[{"internal":8080},[8080]],
                             "volumes":[{"name":"data","path":"/d"}],
                             "storage":[{},{"backup":null},{"backup":{}},{"backup":["t1"]}],
                             "config_files":[{"path":"/etc/x"}],
                             "key_files":[{"name":"k","container_path":"/k","mode":null}]})");
    ASSERT_EQ(t.ports.size(), 2u);
    for (const auto& p : t.ports) {
        EXPECT_EQ(p.internal, 8080);
        EXPECT_FALSE(p.external);
        EXPECT_FALSE(p.protocol);
        EXPECT_TRUE(p.profiles.empty());
    }
    EXPECT_FALSE(t.volumes[0].persistent);
    // The four storage entries tell no backup from an empty one: an absent key or null gives none,
    // `{}` gives a backup without a tag, and `["t1"]` gives one with its tag.
    EXPECT_FALSE(t.storage[1].backup);
    EXPECT_FALSE(t.storage[2].backup->tag);
    EXPECT_EQ(t.storage[3].backup->tag, "t1");
    EXPECT_EQ(t.config_files[0].content, "");
    EXPECT_EQ(t.key_files[0].description, "");
    EXPECT_FALSE(t.key_files[0].mode);

    // `internal` is required, so an empty list fails for a port. The number in a too-short message
    // is the place, counted from 0, where a required element is missing, not how many were given:
    // `["k"]` holds one element but reports 2, because the one after the name has a default.
    // `persistent`, `content`, `profiles` and `examples` may be left out but not null.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"ports":[[]]})", "invalid length 0, expected struct ApiPort with 4 elements"},
        {R"({"ports":[[1,2,"tcp",{},5]]})", "invalid length 5, expected fewer elements in array"},
        {R"({"ports":[{"internal":65536}]})", "invalid value: integer `65536`, expected u16"},
        {R"({"ports":[{"internal":80.5}]})", "invalid type: floating point `80.5`, expected u16"},
        {R"({"ports":[{"internal":"80"}]})", "invalid type: string \"80\", expected u16"},
        {R"({"ports":[{"internal":80,"profiles":null}]})", "expected a map"},
        {R"({"ports":[{"internal":80,"protocol":6}]})", "expected a string"},
        {R"({"ports":null})", "invalid type: null, expected a sequence"},
        {R"({"ports":[5]})", "expected struct ApiPort"},
        {R"({"volumes":[{"name":"a","path":"/a","persistent":null}]})", "expected a boolean"},
        {R"({"volumes":[{}]})", "missing field `name`"},
        {R"({"storage":[{"backup":["a","b"]}]})", "invalid length 2, expected fewer elements in array"},
        {R"({"config_files":[{"path":"/x","content":null}]})", "expected a string"},
        {R"({"key_files":[["k"]]})", "invalid length 2, expected struct ApiKeyFile with 6 elements"},
        {R"({"key_files":[{"name":"k","container_path":"/k","examples":null}]})", "expected a sequence"},
    };
    for (const auto& [json, message] : failing) EXPECT_THAT(read_error(json), HasSubstr(message)) << json;
}

TEST(ApiTemplateReader, Dependencies) {
    // Full assets are given as an empty object, which takes the defaults, and as a list in the
    // order slug, optional.
    ApiTemplate t = read(R"({"dependencies":{"assets":["pg"],"assets_full":[{},["pg",true]],
                             "applications_full":[{"slug":"a","check":{},"exports":[{"from":"x","default":null}]}]}})");
    EXPECT_EQ(t.dependencies.assets, std::vector<std::string>{"pg"});
    ASSERT_EQ(t.dependencies.assets_full.size(), 2u);
    EXPECT_EQ(t.dependencies.assets_full[0].slug, "");
    EXPECT_FALSE(t.dependencies.assets_full[0].optional);
    EXPECT_EQ(t.dependencies.assets_full[1].slug, "pg");
    EXPECT_TRUE(t.dependencies.assets_full[1].optional);
    const auto& app = t.dependencies.applications_full.at(0);
    // `check` is present because `{}` was given, with an empty type; an absent key would leave
    // nothing to follow the arrow to.
    EXPECT_EQ(app.check->type, "");
    // A null default counts as no default at all.
    EXPECT_FALSE(app.exports.at(0).default_);
    // An empty list stands for the empty record, whereas null was refused for `dependencies` in
    // the rules for top-level values.
    EXPECT_TRUE(read(R"({"dependencies":[]})").dependencies.assets.empty());

    // One faulty dependency fails the whole template, however deep the fault lies, as with the
    // number given for `secret` inside an export. The last case has one element more than a check
    // holds.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"dependencies":{"assets_full":[{"optional":null}]}})", "expected a boolean"},
        {R"({"dependencies":{"assets_full":[{"optional":"true"}]}})", "expected a boolean"},
        {R"({"dependencies":{"assets_full":[{"exports":[{"secret":1}]}]}})", "expected a boolean"},
        {R"({"dependencies":{"assets_full":[{"check":"x"}]}})", "expected struct ApiAssetCheck"},
        {R"({"dependencies":{"assets_full":[{"check":["t",null,null,"x"]}]}})",
         "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& [json, message] : failing) EXPECT_THAT(read_error(json), HasSubstr(message)) << json;
}

TEST(ApiTemplateReader, InputsAndTheLenientGenerate) {
    // Builds a template with a single required input named `pw` and returns that input. `fields`
    // starts with a comma or is empty. The result is a copy, as a lambda's deduced return type
    // drops the reference, so it stays valid after the temporary template is gone.
    auto input = [](const std::string& fields) {
        return read(R"({"inputs":{"required":[{"name":"pw")" + fields + "}]}}").inputs.required.at(0);
    };
    auto only = input("");
    EXPECT_EQ(only.type, "string");
    EXPECT_EQ(only.description, "");
    EXPECT_FALSE(only.default_);
    EXPECT_FALSE(only.secret);
    // No `generate` key means no generation; the length 16 applies only once generation is asked
    // for.
    EXPECT_FALSE(only.generate.spec);

    // `generate` falls back to 16 on any malformed length; only a number,
    // a string or an array is refused.
    const std::pair<std::string, std::optional<std::uint64_t>> generate[] = {
        {"true", 16},           {"false", std::nullopt}, {"null", std::nullopt},
        {"{}", 16},             {R"({"length":32})", 32}, {R"({"length":"32"})", 16},
        {R"({"length":-1})", 16}, {R"({"length":3.5})", 16}, {R"({"length":32,"charset":"hex"})", 32},
    };
    // An empty optional stands for no generation, so `false` and null cannot be mistaken for the
    // fallback of 16. `{"length":32}` gives 32, while the string `"32"` is malformed and gives 16.
    for (const auto& [value, length] : generate) {
        auto spec = input(R"(,"generate":)" + value).generate.spec;
        EXPECT_EQ(spec ? std::optional<std::uint64_t>(spec->length) : std::nullopt, length) << value;
    }
    for (const std::string value : {"24", "\"yes\"", "[]"})
        EXPECT_THAT(error_of([&] { input(R"(,"generate":)" + value); }), HasSubstr("Invalid generate format")) << value;

    // `generate_options` is a plain record: strict.
    const std::pair<std::string, std::uint64_t> options[] = {
        {R"({"length":32})", 32}, {"{}", 16}, {"[]", 16}, {"[8]", 8}};
    // Leaving the length out still gives 16 here, both as `{}` and as `[]`; `[8]` sets it by
    // position.
    for (const auto& [value, length] : options)
        EXPECT_EQ(input(R"(,"generate_options":)" + value).generate_options->length, length) << value;
    // The values that `generate` turns into 16 are errors in this record, and the boolean short
    // form does not exist for it.
    const std::pair<std::string, std::string> strict[] = {
        {R"({"length":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"length":"8"})", "invalid type: string \"8\", expected usize"},
        {R"({"length":null})", "invalid type: null, expected usize"},
        {"true", "expected struct ApiGenerateSpec"},
        {"[1,2]", "invalid length 2, expected fewer elements in array"},
    };
    for (const auto& [value, message] : strict)
        EXPECT_THAT(error_of([&] { input(R"(,"generate_options":)" + value); }), HasSubstr(message)) << value;

    // The two keys are kept apart and neither overrides the other: 20 and 30 both survive.
    // `default` can be any JSON value and is stored whole, nested parts included.
    auto both = input(R"(,"generate":{"length":20},"generate_options":{"length":30},"default":[1,{"a":true}])");
    EXPECT_EQ(both.generate.spec->length, 20u);
    EXPECT_EQ(both.generate_options->length, 30u);
    EXPECT_EQ(*both.default_, JsonValue::parse(R"([1,{"a":true}])"));

    EXPECT_EQ(read(R"({"inputs":{"optional":[["only-name"]]}})").inputs.optional.at(0).name, "only-name");
    // `name` is the one field an input cannot do without. The last list is valid through its ninth
    // element and fails on the tenth.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"inputs":{"required":[{}]}})", "missing field `name`"},
        {R"({"inputs":{"required":[[]]}})", "invalid length 0, expected struct ApiInputSpec with 9 elements"},
        {R"({"inputs":{"required":[{"name":"a","type":null}]}})", "expected a string"},
        {R"({"inputs":{"required":[["a","b","c",null,false,null,null,null,null,10]]}})",
         "invalid length 10, expected fewer elements in array"},
    };
    for (const auto& [json, message] : failing) EXPECT_THAT(read_error(json), HasSubstr(message)) << json;
}

TEST(ApiTemplateWriter, WritesEveryKeyButAnAbsentIdentity) {
    ApiTemplate t = read("{}");
    std::string json = kl::records::to_json(t);
    auto parsed = nlohmann::ordered_json::parse(json);
    // A template has 30 fields, as the list form showed, and the absent `identity` is the one left
    // out.
    EXPECT_EQ(parsed.size(), 29u);
    EXPECT_FALSE(parsed.contains("identity"));
    EXPECT_EQ(parsed.begin().key(), "version");
    // Other absent records are written as null instead, so their keys are there for whoever reads
    // the output.
    for (const char* key : {"served_version", "network_mode", "config", "healthcheck", "resources", "network",
                            "docker_options", "components"})
        EXPECT_TRUE(parsed.at(key).is_null()) << key;
    // The output is compact. Searching the whole text for a space works because no default value
    // contains one.
    EXPECT_EQ(json.find(' '), std::string::npos);

    ApiTemplate with = read(R"({"identity":{},"inputs":{"required":[{"name":"a","generate":true}]},
                                "config":{"required":{"b":1,"a":2}}})");
    auto out = nlohmann::ordered_json::parse(kl::records::to_json(with));
    // An identity that is present is written with all four of its keys, even when it was read from
    // `{}`.
    EXPECT_EQ(out.at("identity").size(), 4u);
    // The short form `true` is not preserved: what is written is the record it stands for, with
    // the length filled in.
    EXPECT_EQ(out["inputs"]["required"][0]["generate"], nlohmann::ordered_json::parse(R"({"length":16})"));
    // The input lists `b` before `a`; these map entries are written sorted by key, unlike the
    // fields of a record.
    EXPECT_EQ(out["config"]["required"].begin().key(), "a");

    std::string yaml = kl::records::to_yaml(read("{}"));
    // `rfind` with position 0 can match only at the very start, so this checks a prefix. Empty
    // strings have to be quoted in YAML, since a bare `version:` would read as null.
    EXPECT_EQ(yaml.rfind("version: ''\nkind: ''\nmetadata:\n", 0), 0u) << yaml;
    EXPECT_THAT(yaml, testing::Not(HasSubstr("identity")));
    EXPECT_THAT(yaml, HasSubstr("\nnetwork: null\n"));
    EXPECT_THAT(yaml, HasSubstr("\nrestart_policy: unless-stopped\n"));

    // What is written reads back to the same document.
    ApiTemplate again = read(kl::records::to_json(with));
    // The written forms are compared, not the first input, since writing has already replaced
    // `true` and sorted the map. A second pass must change nothing more.
    EXPECT_EQ(kl::records::to_json(again), kl::records::to_json(with));
}

TEST(JsonErrorContext, TheTemplateTextReachesTheLogOnlyAtDebug) {
    // The value stands for a template that carries a password. At level info the message and
    // column are logged without it; at debug the surrounding text is logged too, secret included.
    JsonValue v = JsonValue::parse(R"({"password":"hunter2"})");
    {
        // The inner block ends this capture before the one at debug level begins, so the two
        // outputs are not mixed.
        kl::test::ClientLogCapture log(spdlog::level::info);
        kl::api::json_error_with_context("boom", 0, v);
        EXPECT_THAT(log.text(), HasSubstr("error kestrolane::api::client JSON parse error at column 0: boom"));
        EXPECT_THAT(log.text(), testing::Not(HasSubstr("hunter2")));
    }
    kl::test::ClientLogCapture log(spdlog::level::debug);
    kl::api::json_error_with_context("boom", 0, v);
    EXPECT_THAT(log.text(), HasSubstr(R"(Context: ...{"password":"hunter2"}...)"));
}

TEST(JsonErrorContext, TheWindowIsFiftyBytesEachSideOfTheColumn) {
    std::string filler(120, 'a');
    JsonValue v = filler;  // dumps as "aaa...": 122 bytes
    kl::test::ClientLogCapture log(spdlog::level::debug);
    // Around column 60 the window runs from byte 10 up to byte 110. The quotes sit at bytes 0 and
    // 121, outside it, so exactly 100 letters remain.
    kl::api::json_error_with_context("e", 60, v);
    EXPECT_THAT(log.text(), HasSubstr("Context: ..." + std::string(100, 'a') + "..."));
}

TEST(JsonErrorContext, TheWindowNeverSplitsACharacter) {
    // Dumped: a quote, 48 x, then the two bytes of an accented letter: the
    // 50-byte limit falls inside the letter, so the window stops before it.
    kl::test::ClientLogCapture log(spdlog::level::debug);
    kl::api::json_error_with_context("e", 0, JsonValue(std::string(48, 'x') + "\xc3\xa9"));
    // At column 0 nothing lies to the left, so the window starts at the opening quote, though the
    // leading dots are still printed. The newline after the closing dots makes sure that no part
    // of the letter follows.
    EXPECT_THAT(log.text(), HasSubstr("Context: ...\"" + std::string(48, 'x') + "...\n"));
}

}  // namespace
