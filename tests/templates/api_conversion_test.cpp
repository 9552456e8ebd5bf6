// Server templates brought into the legacy document: identity, defaults the
// server leaves out, placeholder files, network and Docker options, and the
// free-form lists read leniently.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "api/template_io.hpp"
#include "support/log_capture.hpp"
#include "templates/api_conversion.hpp"

namespace {

using kl::playbook::GenerateOptionsRaw;
using kl::playbook::KeyFileSpec;
using kl::playbook::Lifecycle;
using kl::playbook::Template;
using kl::records::YamlValue;
using kl::templates::convert_api_template;
using testing::ElementsAre;

// Each test feeds JSON text through the API deserializer and then the converter, and compares
// fields of the resulting Template with hand-written values. No state passes between tests, since
// each converts its own JSON. The tests that check logging capture this one target before they
// convert and compare debug lines literally, so the wording and order of those lines are pinned
// along with the data. The last test carries a converted document through YAML and back.
const std::string kTarget = "kestrolane::api::client";

// Runs both steps, so a default seen in a test may come from the deserializer or from the
// converter. Malformed JSON throws from `parse`, which fails the test instead of giving an empty
// template.
Template convert(const std::string& json) {
    return convert_api_template(kl::api::deserialize_api_template_from_value(nlohmann::json::parse(json)));
}

// The rows pin precedence. The species takes metadata before identity, as row two shows, where the
// metadata slug beats both the metadata name and the identity slug. The family takes the metadata
// category before the identity family, and an empty string counts as unfilled.
TEST(ApiConversion, IdentityFromWhicheverNamingFieldsAreFilled) {
    struct Case {
        std::string json;
        std::string species, family, kingdom, id, version;
    };
    // The id is "tpl_", the species, "_v" and the version with its dots turned into underscores:
    // "pg" at "3.0.1" gives "tpl_pg_v3_0_1". In that row the empty family ends up as the
    // archetype, "asset". With neither slug nor name the species is empty, and with no version
    // nothing follows the "v", hence "tpl__v". Lowercasing reaches beyond ASCII, so "ÉLAN Vital"
    // becomes "élan-vital".
    const std::vector<Case> cases = {
        {R"({"version": "1.2", "metadata": {"name": "My App"}})", "my-app", "database", "", "tpl_my-app_v1_2", "1.2"},
        // A slug is used as written; only the name fallbacks are folded.
        {R"({"version": "2", "metadata": {"slug": "My Slug", "name": "x"}, "identity": {"slug": "other"}})",
         "My Slug", "database", "", "tpl_My Slug_v2", "2"},
        {R"({"version": "3.0.1", "identity": {"slug": "pg", "family": "", "archetype": "asset"}})", "pg", "asset",
         "asset", "tpl_pg_v3_0_1", "3.0.1"},
        {R"({"metadata": {"type": "app", "category": "cms"}, "identity": {"name": "ÉLAN Vital", "family": "f"}})",
         "élan-vital", "cms", "app", "tpl_élan-vital_v", ""},
        {R"({"metadata": {"category": ""}, "identity": {"family": "notes", "archetype": "application"}})", "",
         "notes", "application", "tpl__v", ""},
    };
    for (const Case& c : cases) {
        Template t = convert(c.json);
        EXPECT_EQ(t.taxonomy.species, c.species) << c.json;
        // The container name is set even when the species is empty: the last row expects an
        // optional holding "", not an unset one.
        EXPECT_EQ(t.defaults.container_name, std::optional<std::string>(c.species)) << c.json;
        EXPECT_EQ(t.taxonomy.family, c.family) << c.json;
        EXPECT_EQ(t.taxonomy.kingdom, c.kingdom) << c.json;
        EXPECT_EQ(t.template_.id, c.id) << c.json;
        EXPECT_EQ(t.template_.version, c.version) << c.json;
    }
}

// The specimen marks one conversion, while the id depends on the template alone. Adding anything
// random to the id would break the last check.
TEST(ApiConversion, EachConversionDrawsItsOwnSpecimen) {
    const std::string json = R"({"version": "1", "metadata": {"slug": "redis"}})";
    Template a = convert(json);
    Template b = convert(json);
    // `FullMatch` anchors both ends, so a suffix of seven or nine digits, or one with uppercase
    // hex, fails.
    EXPECT_TRUE(RE2::FullMatch(a.taxonomy.specimen, "redis_[0-9a-f]{8}")) << a.taxonomy.specimen;
    EXPECT_TRUE(RE2::FullMatch(b.taxonomy.specimen, "redis_[0-9a-f]{8}")) << b.taxonomy.specimen;
    EXPECT_NE(a.taxonomy.specimen, b.taxonomy.specimen);
    EXPECT_EQ(a.template_.id, b.template_.id);
}

// Optional sections must stay unset, not become present but empty, while plain lists are just
// empty. The input also sets `is_singleton`, which must produce neither constraints nor traits.
TEST(ApiConversion, WholeDocumentWithNothingOptional) {
    Template t = convert(R"({"version": "1", "metadata": {"slug": "s"}, "image": "busybox:1",
                             "restart_policy": "always", "labels": {"a": "b"}, "is_singleton": true})");
    EXPECT_EQ(t.defaults.image, "busybox:1");
    EXPECT_TRUE(t.defaults.ports.empty());
    EXPECT_TRUE(t.defaults.volumes.empty());
    EXPECT_TRUE(t.defaults.volumes_if_persistent.empty());
    EXPECT_FALSE(t.defaults.healthcheck);
    EXPECT_FALSE(t.defaults.resources);
    EXPECT_FALSE(t.inputs);
    EXPECT_FALSE(t.network_provisioning);
    EXPECT_FALSE(t.docker);  // the top-level restart policy and labels are not carried
    EXPECT_FALSE(t.components);
    EXPECT_FALSE(t.constraints);
    EXPECT_FALSE(t.traits);
    EXPECT_FALSE(t.command);
    EXPECT_FALSE(t.environment);
    EXPECT_FALSE(t.dependencies);
    EXPECT_TRUE(t.key_files.empty());
    EXPECT_TRUE(t.actions.empty());
    EXPECT_TRUE(t.rules.empty());
}

TEST(ApiConversion, Inputs) {
    // Three empty groups count as no inputs at all, so the section is left out.
    Template none = convert(R"({"inputs": {"required": [], "optional": [], "advanced": []}})");
    EXPECT_FALSE(none.inputs);

    Template t = convert(R"({"inputs": {"optional": [
        {"name": "A", "type": "", "description": "d", "default": {"k": [1, true, null]}, "secret": true,
         "validation": "^x$", "depends_on": "B", "generate": {"length": 16}, "generate_options": {"length": 4}},
        {"name": "B", "generate_options": {"length": 8}},
        {"name": "C", "default": 9223372036854775807},
        {"name": "D", "generate": {"length": 0}}
    ]}})");
    ASSERT_TRUE(t.inputs);
    // Once one group has an entry the section exists, and the groups missing from the JSON are
    // empty lists in it.
    EXPECT_TRUE(t.inputs->required.empty());
    EXPECT_TRUE(t.inputs->advanced.empty());
    ASSERT_EQ(t.inputs->optional.size(), 4u);
    const auto& a = t.inputs->optional[0];
    EXPECT_EQ(a.name, "A");
    // An empty type that was sent is kept as it is. Only a missing one becomes "string", as input
    // B shows further down.
    EXPECT_EQ(a.type, "");
    EXPECT_EQ(a.description, "d");
    // A structured default is converted at every depth: the object becomes a mapping, the array a
    // sequence, and JSON null a default-constructed YamlValue inside the list.
    YamlValue expected_default = YamlValue::mapping();
    YamlValue list = YamlValue::sequence();
    list.push_back(YamlValue(1));
    list.push_back(YamlValue(true));
    list.push_back(YamlValue());
    expected_default.insert("k", list);
    EXPECT_EQ(a.default_, std::optional<YamlValue>(expected_default));
    EXPECT_EQ(a.validation, std::optional<std::string>("^x$"));
    EXPECT_EQ(a.depends_on, std::optional<std::string>("B"));
    EXPECT_TRUE(a.options.empty());
    EXPECT_TRUE(a.examples.empty());
    // The length comes from `generate` when both are given.
    const auto generated = [](std::uint64_t n) {
        return std::optional<kl::playbook::GenerateField>(
            kl::playbook::GenerateField{GenerateOptionsRaw{n, "alphanumeric", std::nullopt}});
    };
    // Input A gives 16 in `generate` and 4 in `generate_options`, and 16 wins. B has only
    // `generate_options`, so its 8 is used.
    EXPECT_EQ(a.generate, generated(16));
    EXPECT_EQ(t.inputs->optional[1].generate, generated(8));
    EXPECT_EQ(t.inputs->optional[1].type, "string");
    EXPECT_FALSE(t.inputs->optional[2].generate);
    // This is the largest signed 64-bit integer. A detour through double would round it to 2^63,
    // so the check shows that integers keep their exact value.
    EXPECT_EQ(t.inputs->optional[2].default_, std::optional<YamlValue>(YamlValue(9223372036854775807LL)));
    // A length of zero is still a request to generate, and must not be taken for a missing one.
    EXPECT_EQ(t.inputs->optional[3].generate, generated(0));
}

TEST(ApiConversion, PortsAreLoggedAndGetTheirFallbacks) {
    // The capture has to exist before the conversion runs, or the lines would be missed.
    kl::test::LogCapture log({kTarget});
    Template t = convert(R"({"ports": [{"internal": 80}, {"internal": 53, "external": 5353, "protocol": "udp"}]})");
    ASSERT_EQ(t.defaults.ports.size(), 2u);
    // A missing external port becomes 0 and a missing protocol "tcp". The log for the same port
    // still says None for both, because it prints the values as the server sent them.
    EXPECT_EQ(t.defaults.ports[0], (kl::playbook::TemplatePortSpec{80, 0, "tcp", std::nullopt}));
    EXPECT_EQ(t.defaults.ports[1], (kl::playbook::TemplatePortSpec{53, 5353, "udp", std::nullopt}));
    // The whole text is compared, so an extra debug line under this target fails the test as
    // surely as a missing one.
    EXPECT_EQ(log.text(),
              "debug kestrolane::api::client API template has 2 ports\n"
              "debug kestrolane::api::client   ApiPort[0]: internal=80, external=None, protocol=None\n"
              "debug kestrolane::api::client   ApiPort[1]: internal=53, external=Some(5353), protocol=Some(\"udp\")\n"
              "debug kestrolane::api::client Converted to 2 TemplatePortSpec\n");

    // A second capture is opened while the first still lives, and its text must hold only the
    // lines of the second conversion. The two count lines appear even with no ports.
    kl::test::LogCapture empty({kTarget});
    convert("{}");
    EXPECT_EQ(empty.text(),
              "debug kestrolane::api::client API template has 0 ports\n"
              "debug kestrolane::api::client Converted to 0 TemplatePortSpec\n");
}

TEST(ApiConversion, VolumesAndHealthCheck) {
    Template t = convert(R"({"volumes": [{"name": "data", "path": "/var/lib/x", "persistent": true, "backup": true}],
                             "healthcheck": {"test": ["CMD", "true"]}})");
    ASSERT_EQ(t.defaults.volumes.size(), 1u);
    // The two unset members are optional volume fields that this JSON leaves out. They stay unset,
    // while both flags carry over as true.
    EXPECT_EQ(t.defaults.volumes[0], (kl::playbook::TemplateVolumeSpec{"data", "/var/lib/x", std::nullopt,
                                                                       std::nullopt, true, true}));
    ASSERT_TRUE(t.defaults.healthcheck);
    EXPECT_THAT(t.defaults.healthcheck->test, ElementsAre("CMD", "true"));
    // The server's fallbacks, not the legacy reader's 10s/5s.
    EXPECT_EQ(t.defaults.healthcheck->interval, "30s");
    EXPECT_EQ(t.defaults.healthcheck->timeout, "10s");
    EXPECT_EQ(t.defaults.healthcheck->retries, 3u);
    EXPECT_FALSE(t.defaults.healthcheck->start_period);

    // Every field is given here, so no fallback may replace a value. The empty `test` list does
    // not make the health check disappear.
    Template full = convert(R"({"healthcheck": {"test": [], "interval": "1s", "timeout": "2s", "retries": 7,
        "start_period": "5s", "mode": "http", "path": "/h", "port": 8080, "tcp": 81, "stable_seconds": 4}})");
    // The values are positional, so reordering the fields of the struct would change what this
    // line expects.
    kl::playbook::TemplateHealthCheck expected{{}, "1s", "2s", 7, "5s", "http", "/h", 8080, 81, 4};
    EXPECT_EQ(full.defaults.healthcheck, std::optional(expected));
}

// Of ten entries three survive: k5, k6 and my-app.conf. Four key files and two config files are
// skipped with a log line, and one config file gives way to the key file at the same path. The
// name "keep" without a dot is an ordinary file, unlike ".keep".
TEST(ApiConversion, KeyFilesAndConfigFiles) {
    kl::test::LogCapture log({kTarget});
    Template t = convert(R"({
        "key_files": [
            {"name": "k1", "container_path": "/etc/x/.keep", "template": "t"},
            {"name": "k2", "container_path": ".gitkeep", "template": "t"},
            {"name": "k3", "container_path": "/etc/x/empty.conf", "template": ""},
            {"name": "k4", "container_path": "/etc/x/none.conf"},
            {"name": "k5", "description": "main", "container_path": "/etc/x/keep",
             "template": "pw={{DB_PASSWORD}} {{ inputs.a }} {{ PORT | default(1) }}",
             "examples": [{"name": "e", "content": "c"}]},
            {"name": "k6", "container_path": "/etc/x/rw.conf", "mode": "rw", "template": "x"}
        ],
        "config_files": [
            {"path": "/etc/x/keep", "content": "shadowed"},
            {"path": "/etc/app/empty.yml", "content": ""},
            {"path": "/etc/app/.gitkeep", "content": "x"},
            {"path": "/etc/app/my-app.conf", "content": "host={{HOST}}"}
        ]})");
    ASSERT_EQ(t.key_files.size(), 3u);
    // A bare placeholder gains the `inputs.` prefix and loses the space after its braces, while a
    // filter behind it is kept. One that already has the prefix is left untouched, inner spaces
    // included. The missing mode becomes "ro".
    KeyFileSpec k5{"k5", "main", "/etc/x/keep", "ro",
                   "pw={{inputs.DB_PASSWORD}} {{ inputs.a }} {{inputs.PORT | default(1) }}", {{"e", "c"}}};
    EXPECT_EQ(t.key_files[0], k5);
    EXPECT_EQ(t.key_files[1].mode, "rw");
    // A config file has no name of its own, so one is made from the last part of its path, with
    // "-" and "." turned into "_".
    KeyFileSpec config{"my_app_conf", "", "/etc/app/my-app.conf", "ro", "host={{inputs.HOST}}", {}};
    EXPECT_EQ(t.key_files[2], config);
    const std::string p = "debug kestrolane::api::client ";
    // A substring is enough because the conversion logs its port lines to the same target. Within
    // it the six skips must be adjacent and in document order, key files before config files.
    EXPECT_THAT(log.text(), testing::HasSubstr(
                                p + "Skipping git placeholder key_file: /etc/x/.keep\n" +
                                p + "Skipping git placeholder key_file: .gitkeep\n" +
                                p + "Skipping empty-template key_file: /etc/x/empty.conf\n" +
                                p + "Skipping empty-template key_file: /etc/x/none.conf\n" +
                                p + "Skipping placeholder config_file (no content / dir keeper): /etc/app/empty.yml\n" +
                                p + "Skipping placeholder config_file (no content / dir keeper): /etc/app/.gitkeep\n"));
    // The shadowed config file is dropped without a log line. The path searched for next does not
    // match the logged "/etc/x/.keep", which has a dot before "keep".
    EXPECT_EQ(log.text().find("shadowed"), std::string::npos);
    EXPECT_EQ(log.text().find("/etc/x/keep"), std::string::npos);
}

TEST(ApiConversion, NetworkAndDockerOptions) {
    struct Case {
        std::string json;
        std::optional<std::string> provisioned;  // network_name when provisioned
        std::optional<std::string> driver;
        bool docker;
        std::vector<std::string> networks;
        std::optional<std::string> mode;
        std::string restart = "unless-stopped";
    };
    // A network object always yields provisioning, even with an empty name, but only a non-empty
    // name puts a network in the Docker section. `create_network` supplies name and driver when
    // the name is empty; otherwise the network's own win. For the mode, `docker_options` comes
    // before the top-level field, which comes before the network's own.
    const std::vector<Case> cases = {
        {"{}", std::nullopt, std::nullopt, false, {}, std::nullopt},
        {R"({"network": {"name": "backend", "join": ["edge"]}})", "backend", std::nullopt, true, {"backend"},
         std::nullopt},
        {R"({"network": {"name": ""}})", "", std::nullopt, false, {}, std::nullopt},
        {R"({"network": {"name": "", "create_network": {"name": "made", "driver": "overlay"}}})", "made", "overlay",
         true, {"made"}, std::nullopt},
        {R"({"network": {"name": "n", "driver": "macvlan", "create_network": {"name": "m", "driver": "overlay"}}})",
         "n", "macvlan", true, {"n"}, std::nullopt},
        // A restart policy alone makes no section.
        {R"({"docker_options": {"restart_policy": "always"}})", std::nullopt, std::nullopt, false, {}, std::nullopt},
        {R"({"docker_options": {"restart_policy": "always", "labels": {"a": "b"}}})", std::nullopt, std::nullopt, true,
         {}, std::nullopt, "always"},
        {R"({"network_mode": "host", "network": {"name": "", "mode": "bridge"}})", "", std::nullopt, true, {}, "host"},
        {R"({"network": {"name": "", "mode": "bridge"}})", "", std::nullopt, true, {}, "bridge"},
        {R"({"network_mode": "host", "docker_options": {"network_mode": "none"}})", std::nullopt, std::nullopt, true,
         {}, "none"},
    };
    for (const Case& c : cases) {
        Template t = convert(c.json);
        // A failed ASSERT leaves the whole test, so later rows go unchecked. It is needed here
        // because the next block dereferences the optional.
        ASSERT_EQ(t.network_provisioning.has_value(), c.provisioned.has_value()) << c.json;
        if (c.provisioned) {
            const auto& n = *t.network_provisioning;
            EXPECT_EQ(n.network_name, c.provisioned) << c.json;
            EXPECT_EQ(n.network_driver, c.driver) << c.json;
            EXPECT_FALSE(n.owner) << c.json;
            EXPECT_TRUE(n.creates_network);
            EXPECT_TRUE(n.attachable);
            // The primary entry says "bridge" in every row, also where the network driver is
            // "overlay" or "macvlan".
            EXPECT_EQ(n.primary, std::optional(kl::playbook::NetworkPrimary{*c.provisioned, true, false, "bridge", true}))
                << c.json;
        }
        ASSERT_EQ(t.docker.has_value(), c.docker) << c.json;
        if (c.docker) {
            EXPECT_EQ(t.docker->networks, c.networks) << c.json;
            EXPECT_EQ(t.docker->network_mode, c.mode) << c.json;
            EXPECT_EQ(t.docker->restart_policy, c.restart) << c.json;
        }
    }
    // Joined networks are kept in the provisioning section. The "backend" row above shows that
    // they are not added to the Docker networks.
    Template joined = convert(R"({"network": {"name": "backend", "join": ["edge", "db"], "aliases": ["x"]}})");
    EXPECT_THAT(joined.network_provisioning->join, ElementsAre("edge", "db"));
}

// A bind is matched by its container path, the part after the first colon, with or without a
// trailing option such as ":ro". The entry "/etc/app/app.yml" has no colon, so it binds nothing
// from the host and stays.
TEST(ApiConversion, DockerVolumesThatBindAConfigFileAreDropped) {
    Template t = convert(R"({
        "config_files": [{"path": "/etc/app/app.yml", "content": ""}],
        "docker_options": {"volumes": ["/srv/conf:/etc/app/app.yml:ro", "data:/var/lib/app", "/etc/app/app.yml",
                                       "x:/etc/app/app.yml"], "labels": {"l": "v"}}})");
    ASSERT_TRUE(t.docker);
    // The config file itself is skipped (no content), yet its binds go.
    EXPECT_THAT(t.docker->volumes, ElementsAre("data:/var/lib/app", "/etc/app/app.yml"));
    EXPECT_EQ(t.docker->labels, (kl::playbook::TextMap{{"l", "v"}}));
    EXPECT_TRUE(t.key_files.empty());
}

// List entries are judged one by one: one that cannot be read is left out, and its neighbours
// still count.
TEST(ApiConversion, HooksActionsComponentsAndRulesReadLeniently) {
    Template t = convert(R"({
        "pre_deploy": ["text", {"name": "no action"}, {"name": "Backup", "action": "exec", "command": "dump",
                       "retries": 2}],
        "post_deploy": [{"name": "Warm", "action": "exec"}],
        "actions": [{"slug": "restart", "type": "docker_op", "lifecycle": []}, {"name": "no slug", "type": "exec"},
                    "text"],
        "components": [{"name": "web", "replicas": 2}, {"replicas": "many"}],
        "rules": [{"name": "r", "when": {"all": ["a"]}, "then": {}}, {"name": "bad"}]})");
    // Hooks do not stay in their own lists. They become actions whose lifecycle says when they
    // run.
    EXPECT_TRUE(t.pre_deploy.empty());
    EXPECT_TRUE(t.post_deploy.empty());
    ASSERT_EQ(t.actions.size(), 3u);
    // Declared actions first, then the hooks in order.
    EXPECT_EQ(t.actions[0].slug, "restart");
    // With no name given, one is made from the slug, "restart" becoming "Restart". The empty
    // lifecycle list falls back to manual.
    EXPECT_EQ(t.actions[0].name, "Restart");
    EXPECT_THAT(t.actions[0].lifecycle, ElementsAre(Lifecycle::manual));
    EXPECT_EQ(t.actions[1].name, "Backup");
    EXPECT_THAT(t.actions[1].lifecycle, ElementsAre(Lifecycle::pre_deploy));
    // A command given as one string becomes a list of one element and is not split.
    EXPECT_THAT(t.actions[1].command, ElementsAre("dump"));
    // A key the action has no field for, here `retries`, is kept in `extra` with its numeric type.
    EXPECT_EQ(t.actions[1].extra.at("retries"), YamlValue(2));
    EXPECT_EQ(t.actions[2].name, "Warm");
    EXPECT_THAT(t.actions[2].lifecycle, ElementsAre(Lifecycle::post_deploy));
    ASSERT_TRUE(t.components);
    ASSERT_EQ(t.components->size(), 1u);
    EXPECT_EQ((*t.components)[0].replicas, 2u);
    // An empty `then` object is enough for a rule, but the entry with only a name is dropped.
    ASSERT_EQ(t.rules.size(), 1u);
    EXPECT_EQ(t.rules[0].name, "r");

    // When no component can be read the section is unset, not an empty list. An explicit null
    // gives the same result.
    EXPECT_FALSE(convert(R"({"components": [{"replicas": "many"}, 3]})").components);
    EXPECT_FALSE(convert(R"({"components": null})").components);
    EXPECT_TRUE(convert(R"({"pre_deploy": ["a", {"name": "n"}]})").actions.empty());
}

// The input fills several sections at once, including `generate` as a plain `true`, a form the
// inputs test does not use.
TEST(ApiConversion, ConvertedTemplateWritesAndReadsBack) {
    Template t = convert(R"({"version": "1.0", "metadata": {"slug": "pg", "type": "assets", "category": "database"},
        "image": "postgres:16", "ports": [{"internal": 5432, "external": 5432}],
        "inputs": {"required": [{"name": "DB_PASSWORD", "secret": true, "generate": true}]},
        "healthcheck": {"test": ["CMD", "pg_isready"]}, "network": {"name": "db"},
        "pre_deploy": [{"name": "Init", "action": "exec", "command": ["psql", "-c", "select 1"]}]})");
    // The result is compared with the same `t`, not with a second conversion, which would draw
    // another specimen.
    Template back = Template::from_yaml(t.to_yaml());
    EXPECT_EQ(back, t);
}

}  // namespace
