// Merging archetype defaults into a template value: the template always
// wins, nulls are filled, new keys go at the end, sequences and tagged
// mappings are left alone; the contract's flat keys move to their places in
// the template and its labels never reach it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "deploy/archetype_defaults.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "records/record.hpp"

namespace kl::deploy {
namespace {

using kl::records::emit_yaml;
using kl::records::parse_yaml;

// Each row merges `defaults` into `base` and compares the outcome with `merged`. The merge changes
// its first argument in place.
TEST(MergeYamlDefaults, TemplateValuesWinAndGapsAreFilled) {
    struct Case {
        const char* name;
        const char* base;
        const char* defaults;
        const char* merged;
    };
    // A null counts as a gap, with or without a tag, whereas a scalar, a sequence or a tagged
    // mapping counts as a set value and blocks the default entirely. Only plain mappings are
    // entered key by key: `{mode: http}` against `{mode: none, interval: 30s}` keeps http and
    // gains the interval.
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
        // Both sides are compared as parsed values, so quoting and layout in the expected text do
        // not matter. The emitted YAML is there only to make a failure readable.
        EXPECT_EQ(base, parse_yaml(c.merged)) << c.name << "\n" << emit_yaml(base);
    }
}

}  // namespace
}  // namespace kl::deploy

namespace kl::deploy {
namespace {

using kl::playbook::v3::HealthMode;
using kl::playbook::v3::RestartPolicy;
using kl::playbook::v3::Scope;
using kl::playbook::v3::TemplateV3;

// A bare template of `archetype` with `extra` top-level YAML appended.
TemplateV3 bare(const std::string& archetype, const std::string& extra = "") {
    // `extra` is joined straight after the image line, so it has to start at column zero and bring
    // its own line ending.
    return kl::playbook::v3::read_template_text(
        "spec: \"3\"\n"
        "identity: {slug: app, name: App, archetype: " + archetype + ", app_version: '1', family: tools,\n"
        "           links: {repo: 'https://example.com/app'}}\n"
        "image: app:1\n" + extra);
}

// Takes the template by value, so the merge works on a copy and the caller's own object keeps its
// gaps.
TemplateV3 with_defaults(TemplateV3 t) {
    apply_archetype_defaults(t, kl::validator::load_embedded_contract());
    return t;
}

// Runs the embedded contract over a template that sets none of these fields, so each value checked
// here comes from the defaults. The network arrives as a mapping with a name under `runtime`, and
// the scope goes under `identity`.
TEST(ArchetypeDefaults, ContractKeysLandWhereTheTemplateKeepsThem) {
    const auto t = with_defaults(bare("application"));
    // The optionals are asserted first because the checks below dereference them.
    ASSERT_TRUE(t.runtime && t.runtime->network);
    EXPECT_EQ(t.runtime->network->name, "public");
    EXPECT_EQ(t.runtime->restart_policy, RestartPolicy::unless_stopped);
    EXPECT_EQ(t.identity.scope, Scope::shared);
    ASSERT_TRUE(t.healthcheck);
    EXPECT_EQ(t.healthcheck->mode, HealthMode::external_http);
    EXPECT_EQ(t.healthcheck->path, "/");
    EXPECT_EQ(t.healthcheck->retries, 5u);
    EXPECT_EQ(t.healthcheck->start_period, "30s");
    ASSERT_TRUE(t.observability && t.observability->logs);
    EXPECT_EQ(t.observability->logs->format, kl::playbook::v3::LogFormat::text);
    // The archetype's own labels are the contract's, never the template's.
    EXPECT_TRUE(t.labels.empty());
    // A label the template sets itself comes through alone, with no archetype label added beside
    // it.
    EXPECT_EQ(with_defaults(bare("application", "labels: {team: web}\n")).labels,
              (std::map<std::string, std::string>{{"team", "web"}}));
}

// Each row pairs an archetype and some extra YAML with a check of the merged template, so a row
// looks only at the fields it is about.
TEST(ArchetypeDefaults, TemplateValuesWinAndOnlyGapsAreFilled) {
    struct Case {
        const char* name;
        const char* archetype;
        const char* extra;
        std::function<void(const TemplateV3&)> check;
    };
    const std::vector<Case> cases = {
        {"set restart policy stays", "application", "runtime: {restart_policy: always}\n",
         [](const TemplateV3& t) { EXPECT_EQ(t.runtime->restart_policy, RestartPolicy::always); }},
        {"null restart policy is filled", "application", "runtime: {restart_policy: ~}\n",
         [](const TemplateV3& t) { EXPECT_EQ(t.runtime->restart_policy, RestartPolicy::unless_stopped); }},
        {"network of an asset is the slug reference", "asset", "",
         [](const TemplateV3& t) { EXPECT_EQ(t.runtime->network->name, "${SLUG}"); }},
        {"network of a worker is the slug reference", "worker", "",
         [](const TemplateV3& t) { EXPECT_EQ(t.runtime->network->name, "${SLUG}"); }},
        {"own network stays", "asset", "runtime: {network: {name: backend}}\n",
         [](const TemplateV3& t) { EXPECT_EQ(t.runtime->network->name, "backend"); }},
        {"appliance keeps the contract's runtime block and gains the moved keys", "network_appliance", "",
         [](const TemplateV3& t) {
             EXPECT_EQ(t.runtime->network_mode, "host");
             EXPECT_EQ(t.runtime->network->name, "public");
             EXPECT_EQ(t.runtime->restart_policy, RestartPolicy::unless_stopped);
             // The default scope depends on the archetype: `application` yields shared, this one
             // singleton.
             EXPECT_EQ(t.identity.scope, Scope::singleton);
         }},
        {"a healthcheck with only its mode keeps it and gains the rest", "application",
         "healthcheck: {mode: external_tcp}\n",
         [](const TemplateV3& t) {
             // The healthcheck is merged key by key, so setting the mode alone does not block the
             // interval and retries from being filled in.
             EXPECT_EQ(t.healthcheck->mode, HealthMode::external_tcp);
             EXPECT_EQ(t.healthcheck->interval, "30s");
             EXPECT_EQ(t.healthcheck->retries, 5u);
         }},
    };
    for (const auto& c : cases) {
        // Names the row in any failure reported from inside its check, which otherwise would show
        // only the lambda's line.
        SCOPED_TRACE(c.name);
        c.check(with_defaults(bare(c.archetype, c.extra)));
    }
    // `bare` already writes the identity block and `extra` can add only top-level YAML, so the
    // scope is set on the parsed template instead.
    auto singleton = bare("application");
    singleton.identity.scope = Scope::singleton;
    EXPECT_EQ(with_defaults(singleton).identity.scope, Scope::singleton);
}

TEST(ArchetypeDefaults, ListsAreNeverExtendedAndUnknownKeysAreDropped) {
    auto contract = kl::validator::load_embedded_contract();
    // These defaults replace the archetype's real ones. The route would show up as a second entry
    // if lists were joined, and `bogus_section` has no place in a template, so it must vanish
    // without raising an error.
    contract.archetypes["application"].defaults = nlohmann::json::parse(
        R"({"routes": [{"id": "extra", "kind": "http", "port": 81}], "bogus_section": {"a": 1}})");
    auto t = bare("application", "routes: [{id: web, kind: http, port: 80}]\n");
    apply_archetype_defaults(t, contract);
    // Stops the test before `routes[0]` is read if the list is empty.
    ASSERT_EQ(t.routes.size(), 1u);
    EXPECT_EQ(t.routes[0].id, "web");

    // Nor is an empty list a gap to fill.
    auto empty = bare("application");
    apply_archetype_defaults(empty, contract);
    EXPECT_TRUE(empty.routes.empty());
}

// Each row damages its own contract in one way, then checks the error's kind, the start of its
// message and that the template is still equal to the original.
TEST(ArchetypeDefaults, FailuresNameTheirKindAndLeaveTheTemplateAlone) {
    const auto original = bare("application");
    struct Case {
        const char* name;
        std::function<void(kl::validator::ContractIr&)> change;
        kl::validator::DefaultsMergeError::Kind kind;
        const char* message_start;
    };
    using Kind = kl::validator::DefaultsMergeError::Kind;
    const std::vector<Case> cases = {
        {"archetype missing", [](auto& c) { c.archetypes.erase("application"); }, Kind::ArchetypeNotInIr,
         "archetype `application` not present in contract IR \u2014 no defaults to merge"},
        {"defaults that do not read back", [](auto& c) {
             // This is valid JSON, but `sometimes` is no health mode, so the trouble appears only
             // when the merged value is read back as a template.
             c.archetypes["application"].defaults = nlohmann::json::parse(R"({"healthcheck": {"mode": "sometimes"}})");
         },
         Kind::SerializationFailed, "serialization roundtrip failed: "},
        {"defaults that cannot be written", [](auto& c) {
             // The byte 0xff never occurs in valid UTF-8, and the JSON library by default refuses
             // to write out a string that holds it.
             c.archetypes["application"].defaults = nlohmann::json{{"scope", std::string("\xff")}};
         },
         Kind::DeserializationFailed, "deserialization failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded again for each row, since `change` edits the contract and the damage would
        // otherwise carry into the next one.
        auto contract = kl::validator::load_embedded_contract();
        c.change(contract);
        // The merge gets a copy, so the comparison after the catch can reveal a half-applied
        // change.
        auto t = original;
        try {
            apply_archetype_defaults(t, contract);
            // Reached only if the merge did not throw. It records the failure without leaving the
            // loop, so the comparison below still runs.
            ADD_FAILURE() << "no error";
        } catch (const kl::Error& e) {
            const auto* payload = e.payload<kl::validator::DefaultsMergeError>();
            ASSERT_NE(payload, nullptr);
            EXPECT_EQ(payload->kind, c.kind);
            // `rfind` with position 0 succeeds only at the very start, which makes this a prefix
            // test. Two of the expected texts end in a colon, and what follows them is left open.
            EXPECT_EQ(e.message().rfind(c.message_start, 0), 0u) << e.message();
        }
        EXPECT_EQ(t, original);
    }

    // An archetype without defaults changes nothing.
    auto contract = kl::validator::load_embedded_contract();
    // A default-constructed JSON value is null, not an empty object, so this covers an archetype
    // that has no defaults at all.
    contract.archetypes["application"].defaults = nlohmann::json();
    auto t = original;
    apply_archetype_defaults(t, contract);
    EXPECT_EQ(t, original);
}

}  // namespace
}  // namespace kl::deploy
