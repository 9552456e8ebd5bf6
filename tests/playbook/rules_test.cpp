// The contract rule engine and its predicates, applied to small fixture
// templates: the finding code, severity, message and place of every keyword
// and every rule shape.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "playbook/v3/validator/predicates.hpp"
#include "playbook/v3/validator/rules.hpp"
#include "playbook/v3/validator/source_map.hpp"
#include "records/record.hpp"

namespace kl::validator {
namespace {

using nlohmann::json;

// Lines are numbered for the expected positions below.
const char* const kTemplate =
    "identity:\n"                                                      // 1
    "  slug: MyApp\n"                                                  // 2
    "  scope: singleton\n"                                             // 3
    "  links:\n"                                                       // 4
    "    repo: git@github.com:me/app.git\n"                            // 5
    "routes:\n"                                                        // 6
    "  - id: web\n"                                                    // 7
    "    kind: http\n"                                                 // 8
    "    component: web\n"                                             // 9
    "  - id: admin\n"                                                  // 10
    "    kind: tcp\n"                                                  // 11
    "components:\n"                                                    // 12
    "  - id: web\n"                                                    // 13
    "    primary: true\n"                                              // 14
    "    healthcheck:\n"                                               // 15
    "      mode: skip\n"                                               // 16
    "  - id: worker\n"                                                 // 17
    "    primary: false\n"                                             // 18
    "secrets:\n"                                                       // 19
    "  A: {kind: hex, providers: [local], persist: false}\n"           // 20
    "  B: {kind: password, providers: [vault], persist: true}\n"       // 21
    "config:\n"                                                        // 22
    "  required:\n"                                                    // 23
    "    DOMAIN: {type: hostname}\n"                                   // 24
    "lifecycle:\n"                                                     // 25
    "  post_deploy:\n"                                                 // 26
    "    - {id: s, action: assert_stable_state, component: worker}\n"; // 27

// Findings of one rule on a template, each as "rule_id|severity|message|line:column".
std::vector<std::string> rule_findings_of(const std::string& rule_json, const std::string& yaml = kTemplate) {
    // Goes straight from YAML to JSON without the template reader. Fixtures can therefore be
    // incomplete (`kTemplate` has no `spec` or `image`), and a key that is absent from the text
    // stays absent from the tree the rule sees.
    const json root = [&] {
        json j;
        records::yaml_to_json(records::parse_yaml(yaml), j);
        return j;
    }();
    // The rule is read from JSON text. A rule without `severity` reports as an error, and one
    // without `id` gets its id from the scope given below and its path, as in
    // `archetype.test.routes`.
    const RuleIr rule = records::read_json<RuleIr>(rule_json);
    // Built from the YAML text, because the JSON tree no longer knows lines and columns.
    const SourceMap map = build_source_map(yaml);
    std::vector<ValidationFinding> found;
    // `archetype.test` is the scope that begins each computed rule id; a rule with its own `id`,
    // such as `routes.too_many`, replaces the whole of it.
    apply_rule(root, rule, "archetype.test", found);
    std::vector<std::string> out;
    for (const auto& raw : found) {
        ValidationFinding f = locate_finding(raw, &map);
        EXPECT_FALSE(f.suggested_fix.has_value()) << "contract rules carry no suggested fix";
        // A path that exists nowhere in the text has no location and is written as `-`.
        std::string where = f.location ? std::to_string(f.location->line) + ":" + std::to_string(f.location->column) : "-";
        out.push_back(f.rule_id + "|" + std::string(severity_name(f.severity)) + "|" + f.message + "|" + where);
    }
    return out;
}

// An empty `findings` list means that the rule holds. The type serves both the parameterised suite
// and the table of conditional rules further down.
struct Case {
    const char* name;
    const char* rule;
    std::vector<std::string> findings;
};

// GoogleTest finds this overload by the argument's type. The suite below passes no name generator,
// so its tests are merely numbered, and this is what lets a failure show which case it was.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Keywords : public ::testing::TestWithParam<Case> {};

// Each case runs against `kTemplate`, so a line added to or moved within that text shifts the
// positions expected here.
TEST_P(Keywords, FindingsOnTheFixtureTemplate) { EXPECT_EQ(rule_findings_of(GetParam().rule), GetParam().findings); }

// The message repeats the full list in this order, so a change to the accepted hosts has to be
// made here too.
const std::string kHosts =
    "github.com, gitlab.com, bitbucket.org, codeberg.org, sr.ht, gitea.com, launchpad.net, sourceforge.net, "
    "framagit.org, notabug.org";

// A path that reaches one list counts its items, so `routes` gives 2, and `routes[]` reaches two
// objects and gives 2 as well. `exactly_one` counts flags by their value: `primary` is true and
// false, which makes one. A limit that is not a whole number from zero up is taken as 0, hence "at
// most 0" for 1.5. JSON objects keep their keys sorted, so with `min_count` 3 and `max_count` 5
// the upper limit is tried first, holds for 2 items, and the lower one reports.
INSTANTIATE_TEST_SUITE_P(
    Rules, Keywords,
    ::testing::ValuesIn(std::vector<Case>{
        // must_exist / not_exists
        Case{"must_exist_absent", R"({"path": "provides", "rule": {"must_exist": true}})",
             {"archetype.test.provides|error|expected value to exist|-"}},
        Case{"must_exist_present", R"({"path": "identity.slug", "rule": {"must_exist": "yes"}})", {}},
        Case{"must_exist_false", R"({"path": "identity.slug", "rule": {"must_exist": false}})",
             {"archetype.test.identity.slug|error|expected value to NOT exist|2:3"}},
        Case{"not_exists", R"({"path": "identity.scope", "rule": {"not_exists": "ignored"}})",
             {"archetype.test.identity.scope|error|expected path to not exist|3:3"}},
        Case{"not_exists_absent", R"({"path": "tenancy", "rule": {"not_exists": true}})", {}},
        // counts: one reached list counts its items, several reached values count themselves
        Case{"min_count", R"({"path": "routes", "rule": {"min_count": 3}})",
             {"archetype.test.routes|error|expected at least 3 item(s), found 2|6:1"}},
        Case{"min_count_expanded", R"({"path": "routes[]", "rule": {"min_count": 2}})", {}},
        Case{"min_count_absent", R"({"path": "needs", "rule": {"min_count": 1}})",
             {"archetype.test.needs|error|expected at least 1 item(s), found 0|-"}},
        Case{"min_count_negative_is_zero", R"({"path": "needs", "rule": {"min_count": -4}})", {}},
        Case{"max_count", R"({"path": "routes", "rule": {"max_count": 1}})",
             {"archetype.test.routes|error|expected at most 1 item(s), found 2|6:1"}},
        Case{"max_count_fraction_is_zero", R"({"path": "identity.slug", "rule": {"max_count": 1.5}})",
             {"archetype.test.identity.slug|error|expected at most 0 item(s), found 1|2:3"}},
        Case{"exactly", R"({"path": "components", "rule": {"exactly": 1}})",
             {"archetype.test.components|error|expected exactly 1 item(s), found 2|12:1"}},
        // exactly_one
        Case{"exactly_one_flags", R"({"path": "components[].primary", "rule": {"exactly_one": true}})", {}},
        Case{"exactly_one_texts", R"({"path": "routes[].id", "rule": {"exactly_one": true}})",
             {"archetype.test.routes[].id|error|expected exactly one, found 2|7:5"}},
        Case{"exactly_one_list", R"({"path": "components", "rule": {"exactly_one": true}})",
             {"archetype.test.components|error|expected exactly one, found 2|12:1"}},
        Case{"exactly_one_absent", R"({"path": "tenancy", "rule": {"exactly_one": true}})",
             {"archetype.test.tenancy|error|expected exactly one, found 0|-"}},
        // must_contain
        Case{"must_contain_in_list", R"({"path": "routes", "rule": {"must_contain": {"kind": "http"}}})", {}},
        Case{"must_contain_missing", R"({"path": "routes", "rule": {"must_contain": {"kind": "udp"}}})",
             {"archetype.test.routes|error|missing required keys [\"kind\"]|6:1"}},
        Case{"must_contain_any_secret",
             R"({"path": "secrets[]", "rule": {"must_contain": {"kind": {"one_of": ["uuid", "password"]}, "persist": true}}})",
             {}},
        Case{"must_contain_no_secret",
             R"({"path": "secrets[]", "rule": {"must_contain": {"kind": {"one_of": ["uuid"]}, "persist": true}}})",
             {"archetype.test.secrets[]|error|no entry matches required keys [\"kind\", \"persist\"]|19:1"}},
        Case{"must_contain_operators",
             R"({"path": "routes[]", "rule": {"must_contain": {"id": {"regex": "^ad", "not_in": ["web"]}, "kind": {"not_value": "http"}}}})",
             {}},
        Case{"must_contain_absent_alone", R"({"path": "needs", "rule": {"must_contain": {"kind": "http"}}})", {}},
        Case{"must_contain_after_count", R"({"path": "needs", "rule": {"must_contain": {"kind": "x"}, "min_count": 1}})",
             {"archetype.test.needs|error|expected at least 1 item(s), found 0|-"}},
        Case{"must_contain_not_object", R"({"path": "routes", "rule": {"must_contain": ["kind"]}})",
             {"archetype.test.routes|error|rule key not yet implemented: must_contain expected object|6:1"}},
        // must_contain_type / must_contain_value / must_not_contain
        Case{"must_contain_type", R"({"path": "config.required", "rule": {"must_contain_type": "hostname"}})", {}},
        Case{"must_contain_type_missing", R"({"path": "config.required", "rule": {"must_contain_type": "email"}})",
             {"archetype.test.config.required|error|no entry with type `email` found|23:3"}},
        Case{"must_contain_value", R"({"path": "lifecycle", "rule": {"must_contain_value": "assert_stable_state"}})", {}},
        Case{"must_contain_value_missing", R"({"path": "lifecycle", "rule": {"must_contain_value": 7}})",
             {"archetype.test.lifecycle|error|no entry containing value 7 found|25:1"}},
        Case{"must_not_contain_list_is_not_opened", R"({"path": "routes", "rule": {"must_not_contain": {"kind": "http"}}})",
             {}},
        Case{"must_not_contain", R"({"path": "routes[]", "rule": {"must_not_contain": {"kind": "http", "id": {}}}})", {}},
        Case{"must_not_contain_match", R"({"path": "routes[]", "rule": {"must_not_contain": {"kind": "http"}}})",
             {"archetype.test.routes[]|error|must not contain keys [\"kind\"]|7:5"}},
        Case{"must_not_contain_not_object", R"({"path": "routes", "rule": {"must_not_contain": 1}})",
             {"archetype.test.routes|error|rule key not yet implemented: must_not_contain expected object|6:1"}},
        // equals / not_value / one_of
        Case{"equals", R"({"path": "identity.slug", "rule": {"equals": "x"}})",
             {"archetype.test.identity.slug|error|expected value to equal \"x\"|2:3"}},
        Case{"equals_nothing", R"({"path": "tenancy", "rule": {"equals": 1, "exactly_one": true}})",
             {"archetype.test.tenancy|error|no values to compare against equals|-"}},
        Case{"equals_every_value", R"({"path": "routes[].kind", "rule": {"equals": "http"}})",
             {"archetype.test.routes[].kind|error|expected value to equal \"http\"|8:5"}},
        Case{"not_value", R"({"path": "identity.scope", "rule": {"not_value": "singleton"}})",
             {"archetype.test.identity.scope|error|value must not be \"singleton\"|3:3"}},
        Case{"one_of", R"({"path": "routes[].kind", "rule": {"one_of": ["http", "udp"]}})",
             {"archetype.test.routes[].kind|error|value not in allowed set|8:5"}},
        Case{"one_of_not_array", R"({"path": "identity.slug", "rule": {"one_of": "MyApp"}})",
             {"archetype.test.identity.slug|error|rule key not yet implemented: one_of expected array|2:3"}},
        // regex
        Case{"regex_slug", R"({"path": "identity.slug", "rule": {"regex": "^[a-z][a-z0-9-]*$"}})",
             {"archetype.test.identity.slug|error|value `MyApp` does not match regex `^[a-z][a-z0-9-]*$`|2:3"}},
        Case{"regex_unanchored", R"({"path": "identity.slug", "rule": {"regex": "yA"}})", {}},
        Case{"regex_invalid", R"({"path": "identity.slug", "rule": {"regex": "(a"}})",
             {"archetype.test.identity.slug|error|invalid regex `(a`: missing ): (a|2:3"}},
        Case{"regex_non_string", R"({"path": "routes", "rule": {"regex": "x"}})",
             {"archetype.test.routes|error|non-string value cannot match regex `x`|6:1"}},
        // warn_if_present
        Case{"warn_if_present", R"({"path": "routes", "rule": {"warn_if_present": true}, "severity": "warn"})",
             {"archetype.test.routes|warn|value is present (warn-if-present)|6:1"}},
        Case{"warn_if_present_absent", R"({"path": "tenancy", "rule": {"warn_if_present": true}})", {}},
        // must_be_code_host: a short repository form has no URL host, and the
        // text before its first "/" still holds the user and the colon part
        Case{"code_host_short_form", R"({"path": "identity.links.repo", "rule": {"must_be_code_host": true}})",
             {"archetype.test.identity.links.repo|error|host `git@github.com:me` is not a known code host (expected one "
              "of: " + kHosts + ")|5:5"}},
        Case{"code_host_off", R"({"path": "identity.links.repo", "rule": {"must_be_code_host": false}})", {}},
        // per component and per route
        Case{"must_exist_per_component",
             R"({"path": "components[].healthcheck", "rule": {"must_exist_per_component": true}})",
             {"archetype.test.components[].healthcheck|error|1 of 2 component(s) missing the required field|15:5"}},
        Case{"each_route_references_component",
             R"({"path": "routes", "rule": {"each_route_references_component": true}})",
             {"archetype.test.routes|error|route missing `component:` field|6:1"}},
        // should_be_true_if: one finding per value whose context meets the condition
        Case{"should_be_true_if",
             R"({"path": "secrets[].persist", "severity": "warn",
                 "rule": {"should_be_true_if": {"providers": {"contains_any_of": ["local"]}}}})",
             {"archetype.test.secrets[].persist|warn|value at `secrets[].persist` should be truthy when condition "
              "{\"providers\":{\"contains_any_of\":[\"local\"]}} holds, got false|19:1"}},
        Case{"should_be_true_if_plain_value",
             R"({"path": "secrets[].persist", "rule": {"should_be_true_if": {"kind": "hex", "providers": {}}}})",
             {"archetype.test.secrets[].persist|error|value at `secrets[].persist` should be truthy when condition "
              "{\"kind\":\"hex\",\"providers\":{}} holds, got false|19:1"}},
        Case{"should_be_true_if_unknown_operator",
             R"({"path": "secrets[].persist", "rule": {"should_be_true_if": {"kind": {"exists_not": true}}}})", {}},
        Case{"should_be_true_if_not_object", R"({"path": "secrets[].persist", "rule": {"should_be_true_if": true}})",
             {}},
        // unsupported rules report only where their path reaches a value
        Case{"non_object_rule", R"({"path": "identity.slug", "rule": "regex"})",
             {"archetype.test.identity.slug|error|rule key not yet implemented: non-object rule|2:3"}},
        Case{"missing_rule", R"({"path": "identity.slug"})",
             {"archetype.test.identity.slug|error|rule key not yet implemented: non-object rule|2:3"}},
        Case{"empty_rule", R"({"path": "identity.slug", "rule": {}})",
             {"archetype.test.identity.slug|error|rule key not yet implemented: empty rule|2:3"}},
        Case{"unknown_keyword", R"({"path": "identity.slug", "rule": {"must_be_lowercase": true}})",
             {"archetype.test.identity.slug|error|rule key not yet implemented: must_be_lowercase|2:3"}},
        Case{"when_alone", R"({"path": "identity.slug", "rule": {"when": {"equals": "MyApp"}}})",
             {"archetype.test.identity.slug|error|rule key not yet implemented: when|2:3"}},
        Case{"unknown_keyword_absent", R"({"path": "tenancy", "rule": {"must_be_lowercase": true}})", {}},
        // combinations run in key order, the first failure reports
        Case{"combination_order", R"({"path": "routes", "rule": {"min_count": 3, "max_count": 5}})",
             {"archetype.test.routes|error|expected at least 3 item(s), found 2|6:1"}},
        Case{"combination_second", R"({"path": "routes", "rule": {"min_count": 1, "must_contain": {"kind": "udp"}}})",
             {"archetype.test.routes|error|missing required keys [\"kind\"]|6:1"}},
        // the contract's own id and message replace the computed ones
        Case{"id_and_message",
             R"({"path": "routes", "id": "routes.too_many", "message": "At most one.", "severity": "info",
                 "rule": {"max_count": 1}})",
             {"routes.too_many|info|At most one.|6:1"}},
        // paths: "$" is the root, digits are member names and never indexes
        Case{"root_path", R"({"path": " $ ", "rule": {"must_contain_value": "MyApp"}})", {}},
        Case{"digit_piece", R"({"path": "routes.0", "rule": {"must_exist": true}})",
             {"archetype.test.routes.0|error|expected value to exist|7:5"}},
        Case{"object_expansion", R"({"path": "secrets[].kind", "rule": {"one_of": ["hex", "password"]}})", {}}}));

// The embedded contract's universal rules and the rules of the template's
// archetype, over the JSON form the template writer produces, each finding
// placed in the template text and the list sorted as a report sorts it.
std::vector<std::string> contract_findings(const std::string& text, const std::string& archetype) {
    const ContractIr contract = load_embedded_contract();
    // The text goes through the template reader and back out as JSON, so the rules see what the
    // writer produces. That can differ from the text: the writer adds `routes` even where the text
    // has none.
    const json root = playbook::v3::to_json_value(playbook::v3::read_template_text(text));
    // Positions refer to the text as it was written, not to the JSON form made above.
    const SourceMap map = build_source_map(text);
    ValidationReport report;
    // Universal rules apply whatever the archetype; the scope passed here is what tells the two
    // groups apart in the rule ids.
    for (const auto& r : contract.universal_rules) apply_rule(root, r, "universal", report.findings);
    // `at` makes an archetype name that the contract does not know fail loudly, where a plain
    // lookup could pass with no archetype rules applied.
    const ArchetypeIr& a = contract.archetypes.at(archetype);
    // Both lists hold rules of the same shape and share one scope, so an id does not tell which
    // list a finding came from.
    for (const auto* list : {&a.required_blocks, &a.prohibited})
        for (const auto& r : *list) apply_rule(root, r, "archetype." + archetype, report.findings);
    for (auto& f : report.findings) f = locate_finding(f, &map);
    // The order of the expected lists comes from this call: errors stand before warnings, and
    // within the errors the paths are in alphabetical order. That is why a universal finding can
    // stand before or between those of the archetype.
    sort_and_count_findings(report);
    std::vector<std::string> out;
    for (const auto& f : report.findings) {
        std::string where = f.location ? std::to_string(f.location->line) + ":" + std::to_string(f.location->column) : "-";
        out.push_back(f.rule_id + "|" + std::string(severity_name(f.severity)) + "|" + f.message + "|" + where);
    }
    return out;
}

// The text is a readable template, so each finding comes from the contract. The slug has a capital
// and an underscore, `provides` and `storage` are absent, and `routes` and `tenancy` are present
// where an asset may not have them. The single secret draws two findings through `persist: false`:
// an error from the archetype, which wants a persisted credential, and a universal warning about
// local secrets.
TEST(ContractRules, AnAssetTemplateThatBreaksItsArchetype) {
    const std::string text =
        "spec: \"3\"\n"                                                            // 1
        "identity:\n"                                                                // 2
        "  slug: Bad_Slug\n"                                                         // 3
        "  name: Store\n"                                                            // 4
        "  archetype: asset\n"                                                       // 5
        "  app_version: '1'\n"                                                       // 6
        "  family: database\n"                                                       // 7
        "  links: {repo: 'https://gitlab.com/me/store'}\n"                           // 8
        "image: store:1\n"                                                           // 9
        "routes:\n"                                                                  // 10
        "  - {id: admin, kind: http, port: 8080}\n"                                  // 11
        "secrets:\n"                                                                 // 12
        "  ROOT: {kind: password, length: 24, providers: [local], persist: false}\n" // 13
        "tenancy: {mode: single}\n";                                                 // 14
    // `provides` and `storage` have no position, since there is no line to point to, yet they are
    // sorted among the others by path.
    EXPECT_EQ(contract_findings(text, "asset"),
              (std::vector<std::string>{
                  "universal.identity.slug|error|value `Bad_Slug` does not match regex `^[a-z][a-z0-9-]*$`|3:3",
                  "archetype.asset.provides|error|Asset archetype must declare a `provides:` block (provision_action, "
                  "root_credentials, etc.) so consumers can use needs[].per_instance.|-",
                  "archetype.asset.routes|error|Assets must not expose public routes. Consumers reach them via the "
                  "asset's own network.|10:1",
                  "archetype.asset.secrets[]|error|Asset archetype must declare at least one persisted admin/root "
                  "credential.|12:1",
                  "archetype.asset.storage|error|Asset archetype must declare its data volume.|-",
                  "archetype.asset.tenancy|error|Tenancy is a per-instance application concept. Assets are shared "
                  "infrastructure.|14:1",
                  "universal.secrets[].persist|warn|Secrets stored locally without persist: true regenerate on every "
                  "deploy and break idempotency.|12:1",
              }));
}

// Each component plays one part. `web` is complete, `worker` skips its check while the only
// `assert_stable_state` entry names `web`, and `mailer` has no healthcheck at all. The second
// route names `api`, which is not a component.
TEST(ContractRules, MultiComponentTemplateWithASkippedHealthcheck) {
    const std::string text =
        "spec: \"3\"\n"                                                                  // 1
        "identity: {slug: suite, name: Suite, archetype: multi_component_saas, app_version: '1', family: tools,\n"
        "           links: {repo: 'https://codeberg.org/me/suite'}}\n"                     // 3
        "image: suite:1\n"                                                                 // 4
        "components:\n"                                                                    // 5
        "  - {id: web, primary: true, healthcheck: {mode: external_tcp, port: 80}}\n"      // 6
        "  - {id: worker, healthcheck: {mode: skip}}\n"                                    // 7
        "  - {id: mailer}\n"                                                               // 8
        "routes:\n"                                                                        // 9
        "  - {id: web, kind: http, port: 80, component: web}\n"                            // 10
        "  - {id: api, kind: http, port: 81, component: api}\n"                            // 11
        "lifecycle:\n"                                                                     // 12
        "  post_deploy:\n"                                                                 // 13
        "    - {id: s, action: assert_stable_state, component: web}\n";                    // 14
    // The two healthcheck findings stand at 6:30 and 6:44, the keys `healthcheck` and `mode` of
    // the first component, although they are about `mailer` and `worker`: a path with `[]` is
    // placed at the first item of the list.
    EXPECT_EQ(contract_findings(text, "multi_component_saas"),
              (std::vector<std::string>{
                  "archetype.multi_component_saas.components[].healthcheck|error|Every component must declare its own "
                  "healthcheck.mode (skip is allowed but requires a paired post_deploy.assert_stable_state).|6:30",
                  "universal.components[].healthcheck.mode|error|healthcheck.mode: skip requires a paired "
                  "assert_stable_state action on the same component.|6:44",
                  "archetype.multi_component_saas.routes|error|Routes must reference a component by id "
                  "(route.component: <name>).|9:1",
              }));
}

TEST(ContractRules, TheAppliancesRoutesWarningSpeaksOnlyForARoute) {
    // The writer always writes `routes`, an empty list included: an empty
    // list declares no route and draws no warning.
    const std::string text =
        "spec: \"3\"\n"
        "identity: {slug: edge, name: Edge, archetype: network_appliance, app_version: '1', family: vpn,\n"
        "           scope: singleton, links: {repo: 'https://github.com/me/edge'}}\n"
        "image: edge:1\n"
        "runtime: {network_mode: host, cap_add: [NET_ADMIN]}\n";
    EXPECT_EQ(contract_findings(text, "network_appliance"), std::vector<std::string>{});
    // An empty list in the text and no list at all must give the same result.
    EXPECT_EQ(contract_findings(text + "routes: []\n", "network_appliance"), std::vector<std::string>{});
    // The lines can simply be appended because the base text ends with a complete top-level entry
    // and a line break.
    const auto routed = contract_findings(text + "routes:\n  - {id: web, kind: http, port: 80, host: e.example}\n",
                                          "network_appliance");
    // Fatal, because the next check reads the first element.
    ASSERT_EQ(routed.size(), 1u);
    // `rfind` with start 0 can match only at the beginning, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(routed[0].rfind("archetype.network_appliance.routes|warn|Network appliances usually don't sit ", 0), 0u)
        << routed[0];
}

TEST(ConditionalRules, SkipHealthcheckNeedsAPairedActionOnTheSameComponent) {
    const std::string rule =
        R"({"path": "components[].healthcheck.mode", "severity": "error",
            "rule": {"when": {"equals": "skip"},
                     "requires": {"contains_action": "assert_stable_state", "path": "lifecycle.post_deploy",
                                  "with_component": "same"}}})";
    // The fixture's only entry is for the worker, not for the skipping web component.
    EXPECT_EQ(rule_findings_of(rule),
              std::vector<std::string>{"archetype.test.components[].healthcheck.mode|error|`lifecycle.post_deploy` does "
                                       "not contain action `assert_stable_state` for component `web`|16:7"});
    // The fixture ends inside the `post_deploy` list, so a line with the same indent becomes its
    // second entry. A block added to the end of `kTemplate` would break this.
    std::string paired = kTemplate;
    paired += "    - {id: t, action: assert_stable_state, component: web}\n";
    EXPECT_EQ(rule_findings_of(rule, paired), std::vector<std::string>{});

    // Without the binding any entry naming the action will do.
    EXPECT_EQ(rule_findings_of(R"({"path": "components[].healthcheck.mode", "rule": {"when": "skip",
            "requires": {"contains_action": "assert_stable_state", "path": "lifecycle.post_deploy"}}})"),
              std::vector<std::string>{});
    // An entry names its action by `action`, else `slug`, else `type`.
    EXPECT_EQ(rule_findings_of(R"({"path": "components[].healthcheck.mode", "rule": {"when": "skip",
            "requires": {"contains_action": "worker", "path": "lifecycle.post_deploy"}}})"),
              std::vector<std::string>{"archetype.test.components[].healthcheck.mode|error|`lifecycle.post_deploy` does "
                                       "not contain action `worker`|16:7"});
}

// A requirement counts only when the condition holds and the requirement can be read; otherwise
// the rule is silent.
TEST(ConditionalRules, ConditionsRequirementsAndTheirEdges) {
    // Where `when` has several operators all must hold: `^sk` matches `skip`, but `not_value`
    // rejects it, so nothing is required. An operator that `when` does not know makes the
    // condition fail, and the path `nowhere` is never asked for. An empty `contains_action` asks
    // only that the path exists. `identity.scope` lies outside `components`, so `same` has no
    // component to refer to, and the message says `<unknown>`.
    const std::vector<Case> cases = {
        {"required_path_missing",
         R"({"path": "components[].healthcheck.mode", "rule": {"when": {"one_of": ["skip"]},
             "requires": {"path": "lifecycle.pre_deploy"}}})",
         {"archetype.test.components[].healthcheck.mode|error|`lifecycle.pre_deploy` not found, but required by "
          "condition on `components[].healthcheck.mode`|16:7"}},
        {"present_and_no_action_wanted",
         R"({"path": "components[].healthcheck.mode", "rule": {"when": {"exists": true},
             "requires": {"path": "lifecycle.post_deploy", "contains_action": ""}}})",
         {}},
        {"requires_without_path",
         R"({"path": "components[].healthcheck.mode", "rule": {"when": "skip", "requires": {"contains_action": "x"}}})",
         {}},
        {"requires_not_object", R"({"path": "components[].healthcheck.mode", "rule": {"when": "skip", "requires": "x"}})",
         {}},
        {"condition_does_not_hold",
         R"({"path": "components[].healthcheck.mode", "rule": {"when": {"regex": "^sk", "not_value": "skip"},
             "requires": {"path": "nowhere"}}})",
         {}},
        {"unknown_operator_fails_the_condition",
         R"({"path": "components[].healthcheck.mode", "rule": {"when": {"contains_any_of": ["skip"]},
             "requires": {"path": "nowhere"}}})",
         {}},
        {"binding_without_component_context",
         R"({"path": "identity.scope", "rule": {"when": {"exists": "anything"},
             "requires": {"contains_action": "restart", "path": "lifecycle.post_deploy", "with_component": "same"}}})",
         {"archetype.test.identity.scope|error|`lifecycle.post_deploy` does not contain action `restart` for "
          "component `<unknown>`|3:3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_findings_of(c.rule), c.findings) << c.name;
}

// A route entry is tested in steps: it must be an object, it must name a component, and the name
// must be among the declared ids if there are components.
TEST(RoutePredicates, RoutesNameKnownComponents) {
    // The calls that use this rule each bring a small template of their own, mostly on one line,
    // which is why their positions are 1:1 or 2:1.
    const char* rule = R"({"path": "routes", "rule": {"each_route_references_component": true}})";
    EXPECT_EQ(rule_findings_of(rule, "components: [{id: web}, {id: worker}]\nroutes: [{id: a, component: api}]\n"),
              std::vector<std::string>{"archetype.test.routes|error|route references unknown component `api` (known: "
                                       "[\"web\", \"worker\"])|2:1"});
    // Without components any named component passes, but a route must still name one.
    EXPECT_EQ(rule_findings_of(rule, "routes: [{id: a, component: api}]\n"), std::vector<std::string>{});
    // An empty name counts as no name, and this is asked even when no components are declared.
    EXPECT_EQ(rule_findings_of(rule, "routes: [{id: a, component: ''}]\n"),
              std::vector<std::string>{"archetype.test.routes|error|route missing `component:` field|1:1"});
    // A bare text in place of a route object gets its own message and not the one about a missing
    // field.
    EXPECT_EQ(rule_findings_of(rule, "routes: [web]\n"),
              std::vector<std::string>{"archetype.test.routes|error|non-object route entry|1:1"});
    // The same malformed entry passes here, because the value `false` switches the rule off.
    EXPECT_EQ(rule_findings_of(R"({"path": "routes", "rule": {"each_route_references_component": false}})",
                          "routes: [web]\n"),
              std::vector<std::string>{});
    // With no components declared the per-component rule holds; the presence
    // rule runs even where the path reaches nothing.
    EXPECT_EQ(rule_findings_of(R"({"path": "components[].healthcheck", "rule": {"must_exist_per_component": true}})",
                          "routes: []\n"),
              std::vector<std::string>{});
}

// On its own, `must_contain` says nothing about a path that reaches nothing, as the case
// `must_contain_absent_alone` shows. Pairing a keyword with the presence rule makes the engine go
// on and evaluate it with no values. Keys run in sorted order, so `equals` and `must_contain` come
// before `must_exist_per_component`, and `one_of` and `regex` after it.
TEST(EmptyPaths, PredicatesAfterAPassingPresenceRuleReportTheEmptyPath) {
    // Without components the per-component rule holds, so the keyword before
    // or after it meets a path that reached nothing.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"must_contain_type": "t", "must_exist_per_component": true})", "expected entry with type `t` but path empty"},
        {R"({"must_contain": {"a": 1}, "must_exist_per_component": true})",
         "expected container to include keys, but path missing"},
        {R"({"equals": 1, "must_exist_per_component": true})", "no values to compare against equals"},
        {R"({"must_exist_per_component": true, "one_of": []})", "no values for one_of check"},
        {R"({"must_exist_per_component": true, "regex": "("})", "invalid regex `(`: missing ): ("},
        {R"({"must_exist_per_component": true, "regex": "x", "warn_if_present": 1})", nullptr},
    };
    // A null message stands for no finding. The last two cases differ in their expression: `(` is
    // reported although there is no value to match, so the expression is compiled first, while `x`
    // compiles and finds nothing to object to.
    for (const auto& [rule, message] : cases) {
        std::vector<std::string> want;
        // The path `x` occurs nowhere in the template, so the finding has no position.
        if (message) want.push_back(std::string("archetype.test.x|error|") + message + "|-");
        EXPECT_EQ(rule_findings_of(std::string(R"({"path": "x", "rule": )") + rule + "}", "routes: []\n"), want) << rule;
    }
}

// Calls the predicate directly instead of going through a rule and a template. The link reaches it
// exactly as written here, so neither YAML quoting nor the path search can alter a backslash or a
// blank.
TEST(CodeHosts, LinksMustPointIntoAKnownCodeHostingDomain) {
    // `link` is a JSON value and not a text, so that numbers and lists can be tried too.
    struct HostCase {
        json link;
        std::string failure;  // "" when accepted
    };
    // Blanks around the link and the case of the host are ignored. A listed domain matches whole
    // or after a dot: `git.sr.ht` belongs to `sr.ht`, but `notgithub.com` only ends in the same
    // letters and `github.com.evil.io` only begins with them. `?ref=main` has nothing before its
    // query, so there is no host to compare.
    const HostCase cases[] = {
        {"https://github.com/me/app", ""},
        {"  https://GitHub.com/me/app  ", ""},
        {"ssh://git@gitlab.com/me/app.git", ""},
        {"https://git.sr.ht/~me/app", ""},        // a subdomain of a listed domain
        {"codeberg.org/me/app", ""},              // no URL: the text before the first "/"
        {"https://notgithub.com/me/app", "host `notgithub.com` is not a known code host (expected one of: " + kHosts + ")"},
        {"https://github.com.evil.io/x", "host `github.com.evil.io` is not a known code host (expected one of: " + kHosts + ")"},
        {"git@github.com:me/app.git", "host `git@github.com:me` is not a known code host (expected one of: " + kHosts + ")"},
        {"   ", "cannot parse host from `   `"},
        {"?ref=main", "cannot parse host from `?ref=main`"},
        // A backslash before the path: the host could be either side of it.
        {R"(https://evil.com\@github.com/x)", R"(cannot parse host from `https://evil.com\@github.com/x`)"},
        {R"(evil.com\.github.com/x)", R"(cannot parse host from `evil.com\.github.com/x`)"},
        {R"(https://github.com/me/app\x)", ""},  // one inside the path leaves the host alone
        {R"(github.com/me/app?from=https://e\x)", ""},  // so does one after a "://" in the query
        // Fewer or more slashes after the scheme than "//": one parser finds
        // github.com behind the backslash, another evil.com before it.
        {R"(https:/evil.com\@github.com/x)", R"(cannot parse host from `https:/evil.com\@github.com/x`)"},
        {R"(https:/\evil.com\@github.com)", R"(cannot parse host from `https:/\evil.com\@github.com`)"},
        {R"(https:/\github.com/me/app)", R"(cannot parse host from `https:/\github.com/me/app`)"},
        {42, "non-string value cannot be a code host: 42"},
        {json::array({"https://github.com/x"}), "non-string value cannot be a code host: [\"https://github.com/x\"]"},
    };
    // The keyword is all that is set, and one predicate serves the whole table; how the value
    // `false` switches it off is covered by the case `code_host_off`.
    Predicate p;
    p.keyword = Keyword::must_be_code_host;
    for (const auto& c : cases) {
        const json root = json::object();
        // A match holds pointers to the value and to its surrounding object. Both have to outlive
        // the call, so `root` is a named variable and the cases are taken by reference.
        const std::vector<RuleMatch> matches{{&c.link, &root}};
        // An empty result means that the predicate holds; `value_or` maps it to the empty text
        // used in the table.
        EXPECT_EQ(evaluate_predicate(p, matches, root, "identity.links.repo").value_or(""), c.failure) << c.link.dump();
    }
}

// Tests the small comparison helpers alone, where a failure points to the helper and not to a rule
// that uses it.
TEST(Matchers, EqualityTruthinessAndTypes) {
    EXPECT_TRUE(json_equal(json::parse("[1, {\"a\": -2}]"), json::parse("[1, {\"a\": -2}]")));
    // The `==` of the JSON library would call these equal, because it converts between whole and
    // floating numbers; `json_equal` keeps them apart.
    EXPECT_FALSE(json_equal(json(1), json(1.0)));
    // Signed and unsigned storage of the same whole number must not matter, since a parser and a
    // literal in code may choose differently.
    EXPECT_TRUE(json_equal(json(3u), json(3)));
    // Equality goes both ways: a member that only the second object has is enough to make them
    // differ.
    EXPECT_FALSE(json_equal(json::parse("{\"a\": 1}"), json::parse("{\"a\": 1, \"b\": 2}")));

    // Null, false, zero and anything empty count as false. The content is not interpreted further:
    // the text `0` and a list holding a zero are both true, because neither is empty.
    const std::pair<json, bool> truth[] = {
        {nullptr, false}, {false, false}, {0, false},  {0.0, false}, {"", false}, {json::array(), false},
        {json::object(), false}, {true, true}, {-1, true}, {0.5, true}, {"0", true}, {json::array({0}), true},
    };
    for (const auto& [value, truthy] : truth) EXPECT_EQ(json_truthy(value), truthy) << value.dump();

    // The search goes down through objects and lists, so a `type` three levels deep is found.
    EXPECT_TRUE(entry_has_type(json::parse(R"({"a": {"b": [{"type": "hostname"}]}})"), "hostname"));
    // The value of `type` must be the text itself; a list that contains the text does not count.
    EXPECT_FALSE(entry_has_type(json::parse(R"({"type": ["hostname"]})"), "hostname"));
    EXPECT_TRUE(value_contains(json::parse(R"({"a": [1, {"b": "x"}]})"), json("x")));
    // An empty specification asks for nothing, so any object meets it, whatever its members; the
    // next line shows that a value which is not an object still fails.
    EXPECT_TRUE(matches_key_spec(json::parse(R"({"a": 1})"), json::object()));
    EXPECT_FALSE(matches_key_spec(json::array(), json::object()));
    // An empty object as expected value is compared by equality.
    EXPECT_FALSE(matches_key_spec(json::parse(R"({"a": {"b": 1}})"), json::parse(R"({"a": {}})")));

    // Kept in a variable because the component is passed by pointer, where null means that any
    // component will do.
    const std::string worker = "worker";
    EXPECT_TRUE(entry_is_action(json::parse(R"({"slug": "x", "component": "worker"})"), "x", &worker));
    // The first of the naming keys that is present decides, even with a null value, so `slug` is
    // not consulted here.
    EXPECT_FALSE(entry_is_action(json::parse(R"({"action": null, "slug": "x"})"), "x", nullptr));
    // The action matches through `type`, but the entry belongs to `web`, so the binding to
    // `worker` fails.
    EXPECT_FALSE(entry_is_action(json::parse(R"({"type": "x", "component": "web"})"), "x", &worker));
    // Entries that are not objects and ids that are not text are passed over without an error, and
    // the others keep their order.
    EXPECT_EQ(component_ids(json::parse(R"([{"id": "a"}, {"id": 2}, "b", {"id": "c"}])")),
              (std::vector<std::string>{"a", "c"}));
}

// The arguments are the operator's name, the operand written in the rule, the value found in the
// template, and the kind of rule asking. The last one decides which operators are known, and an
// unknown operator does not hold.
TEST(Matchers, ConditionOperatorsBelongToTheirOwnRules) {
    const json list = json::array({"local", "vault"});
    EXPECT_TRUE(condition_operator_holds("contains_any_of", json::array({"vault"}), list, ConditionUse::should_be_true_if));
    // The operand and the value are those of the line above; only the kind of rule has changed.
    EXPECT_FALSE(condition_operator_holds("contains_any_of", json::array({"vault"}), list, ConditionUse::when));
    // An empty list shares no item with the operand, so there is nothing that could satisfy it.
    EXPECT_FALSE(condition_operator_holds("contains_any_of", json::array({"x"}), json::array(), ConditionUse::should_be_true_if));
    // Null stands for an absent value here, and the operand `false` asks for absence.
    EXPECT_TRUE(condition_operator_holds("exists", false, nullptr, ConditionUse::when));
    // An operand other than `false` need not be `true` to ask for presence: the text `x` does so
    // too, and null fails it.
    EXPECT_FALSE(condition_operator_holds("exists", "x", nullptr, ConditionUse::when));
    EXPECT_TRUE(condition_operator_holds("regex", 5, "any text", ConditionUse::when));  // a non-text operand is the empty expression
    // An expression that does not compile makes the condition fail and throws nothing, so a rule
    // with such a `when` stays silent.
    EXPECT_FALSE(condition_operator_holds("regex", "(", "x", ConditionUse::when));
    // A number is not turned into text for matching.
    EXPECT_FALSE(condition_operator_holds("regex", "x", 5, ConditionUse::when));
    // The allowed values may be of mixed types, and one equal entry is enough.
    EXPECT_TRUE(condition_operator_holds("one_of", json::array({1, "a"}), "a", ConditionUse::when));
    // The text `a` is certainly not in an empty list, so the result comes from the operator:
    // `must_contain` accepts `not_in`, but `when` does not know it.
    EXPECT_FALSE(condition_operator_holds("not_in", json::array(), "a", ConditionUse::when));
}

}  // namespace
}  // namespace kl::validator
