// The contract document: its reading rules, its errors, and the content the
// program carries.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "playbook/v3/validator/rules.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::validator {
namespace {

using nlohmann::json;
using kl::test::error_chain;

// The one message of a failed read, or "" when it reads.
std::string read_failure(const std::string& text) {
    // error_chain gives an empty chain when the read succeeds, so "" stands for success. Only the
    // outermost message is returned here; that a failed read has just that one is checked in
    // ErrorsDisplayAndConvertWithTheirCause.
    auto chain = error_chain([&] { read_contract(text); });
    return chain.empty() ? "" : chain.front();
}

TEST(ContractDocument, EmptyObjectReadsToAnEmptyContract) {
    ContractIr c = read_contract("{}");
    // Equality alone would still hold if a default changed, because both sides would change
    // together. The checks after it pin down what the defaults are.
    EXPECT_EQ(c, ContractIr{});
    EXPECT_TRUE(c.spec_target.empty());
    EXPECT_FALSE(c.meta.has_value());
    EXPECT_TRUE(c.archetypes.empty());
    EXPECT_TRUE(c.extra.empty());
}

TEST(ContractDocument, AbsentKeysTakeTheirDefaults) {
    ContractIr c = read_contract(R"({
      "archetypes": {"a": {}, "b": {"required_blocks": [{"path": "routes"}],
                                   "prohibited": [{"path": "x", "rule": {"max_count": 0}, "severity": "warn"}],
                                   "curation": null, "description": null}},
      "_meta": {"port_allocation": {"pools": {"p": {"base": 1, "max_offset": 2}}}}
    })");
    const ArchetypeIr& a = c.archetypes.at("a");
    // The raw JSON members, such as defaults and rule, show absence as a JSON null, while the
    // typed ones next to them are empty optionals. Callers have to test each in its own way.
    EXPECT_TRUE(a.defaults.is_null());
    EXPECT_TRUE(a.required_blocks.empty());
    EXPECT_FALSE(a.scaffold_template.has_value());
    EXPECT_FALSE(a.curation.has_value());

    const ArchetypeIr& b = c.archetypes.at("b");
    EXPECT_FALSE(b.curation.has_value());  // null gives none
    EXPECT_FALSE(b.description.has_value());
    // A rule may consist of its path alone. It then counts as an error, so a contract has to ask
    // for a milder severity explicitly, as the prohibited rule of "b" does with "warn".
    const RuleIr& bare = b.required_blocks.at(0);
    EXPECT_EQ(bare.severity, Severity::error);
    EXPECT_TRUE(bare.rule.is_null());
    EXPECT_FALSE(bare.id.has_value());
    EXPECT_EQ(b.prohibited.at(0).severity, Severity::warn);

    // This must be an ASSERT, because the lines below dereference both optionals.
    ASSERT_TRUE(c.meta && c.meta->port_allocation);
    EXPECT_FALSE(c.meta->cert_resolver_aliases.has_value());
    EXPECT_EQ(c.meta->port_allocation->collision_strategy, CollisionStrategy::offset);
    EXPECT_TRUE(c.meta->port_allocation->pools.at("p").family_offsets.empty());

    // A null section reads like an absent one, but the `_meta` object around it still exists,
    // which is why meta is dereferenced without a check.
    ContractIr null_pool = read_contract(R"({"_meta": {"port_allocation": null}})");
    EXPECT_FALSE(null_pool.meta->port_allocation.has_value());
}

TEST(ContractDocument, UnknownKeysAreKeptAtTheTopAndInMetaAndSkippedElsewhere) {
    ContractIr c = read_contract(R"({
      "schema_version": "1.0", "zz": [1, {"b": null}],
      "_meta": {"note": {"x": 1}, "cert_resolver_aliases": {"canonical": {"le": ["a", "le"]}, "other": 1}},
      "archetypes": {"a": {"color": "red", "prohibited": [{"path": "p", "hint": [1, 2]}]}},
      "check_catalog": {"en": {"c": {"title": "T", "extra": {"deep": true}}}}
    })");
    // Of the five top-level keys, `_meta`, `archetypes` and `check_catalog` have fields of their
    // own, which leaves `schema_version` and `zz`. Their values are kept as whole JSON trees, down
    // to the null inside `zz`.
    EXPECT_EQ(c.extra.size(), 2u);
    EXPECT_EQ(c.extra.at("schema_version").get(), json("1.0"));
    EXPECT_EQ(c.extra.at("zz").get(), json::parse(R"([1, {"b": null}])"));
    EXPECT_EQ(c.meta->extra.at("note").get(), json::parse(R"({"x": 1})"));
    // The skipped keys `other`, `color`, `hint` and `extra` stand beside known ones, some with
    // nested arrays or objects as values. These checks show that skipping such a value leaves its
    // neighbours readable.
    EXPECT_EQ(c.meta->cert_resolver_aliases->canonical.at("le"), (std::vector<std::string>{"a", "le"}));
    EXPECT_EQ(c.archetypes.at("a").prohibited.at(0).path, "p");
    EXPECT_EQ(c.check_catalog.at("en").at("c").title, "T");
}

TEST(ContractDocument, RepeatedMapKeysKeepTheLaterValueButRepeatedFieldsFail) {
    ContractIr c = read_contract(R"({"archetypes": {"a": {"examples": ["first"]}, "a": {"examples": ["second"]}}})");
    // The later entry replaces the earlier one as a whole. Merging the two would give "first" and
    // "second" here.
    EXPECT_EQ(c.archetypes.at("a").examples, std::vector<std::string>{"second"});
    // The difference lies in the kind of key: "a" is a free name in a map, while `archetypes` is a
    // field of the contract itself. The reported position is the opening brace of the object
    // holding the repeated field, not the second key.
    EXPECT_EQ(read_failure(R"({"archetypes": {}, "archetypes": {}})"),
              "failed to parse contract IR JSON: duplicate field `archetypes` at line 1 column 1");
}

TEST(ContractDocument, ReadErrorsNameWhatIsWrongAndWhere) {
    // One unreadable document and the text its error must end with, position included.
    struct Case {
        const char* text;
        const char* message;  // after "failed to parse contract IR JSON: "
    };
    // A bad value is reported at its own first character: in the first row `"warning"` starts at
    // column 35. A missing field has no place of its own, so the opening brace of its object is
    // named, column 22 in the second row. The value 70000 fails because a u16 ends at 65535, and
    // -1 because it has no sign. Changing the spacing in a text moves the expected column.
    const Case cases[] = {
        {R"({"universal_rules": [{"severity": "warning", "path": "p"}]})",
         "unknown variant `warning`, expected one of `error`, `warn`, `info` at line 1 column 35"},
        {R"({"universal_rules": [{"rule": {}}]})", "missing field `path` at line 1 column 22"},
        {R"({"_meta": {"port_allocation": {"pools": {"p": {"max_offset": 1}}}}})",
         "missing field `base` at line 1 column 47"},
        {R"({"_meta": {"port_allocation": {"pools": {"p": {"base": 70000, "max_offset": 1}}}}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 56"},
        {R"({"_meta": {"port_allocation": {"pools": {"p": {"base": -1, "max_offset": 1}}}}})",
         "invalid value: integer `-1`, expected u16 at line 1 column 56"},
        {R"({"_meta": {"port_allocation": {"collision_strategy": "Offset"}}})",
         "unknown variant `Offset`, expected one of `offset`, `retry`, `abort` at line 1 column 54"},
        {R"({"spec_target": null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"archetypes": {"a": {"examples": null}}})",
         "invalid type: null, expected a sequence at line 1 column 35"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 1"},
    };
    // The document is printed on failure, since the cases share this one line and could not be
    // told apart otherwise.
    for (const auto& c : cases)
        EXPECT_EQ(read_failure(c.text), std::string("failed to parse contract IR JSON: ") + c.message) << c.text;
    EXPECT_EQ(read_failure("{}\n \t\r\n"), "");  // only white space may follow
}

TEST(ContractDocument, ErrorsDisplayAndConvertWithTheirCause) {
    // message() puts a prefix chosen by the kind before the text, while debug_form() writes the
    // name of the kind with the text in quotes.
    ContractIrError parse{ContractIrError::Kind::IrParseFailed, "x"};
    EXPECT_EQ(parse.message(), "failed to parse contract IR JSON: x");
    EXPECT_EQ(parse.debug_form(), "IrParseFailed(\"x\")");
    // These kinds share the text "t", so a mismatch can only come from the prefix.
    const struct {
        ContractIrError::Kind kind;
        const char* message;
    } kinds[] = {
        {ContractIrError::Kind::IrFileNotFound, "contract IR file not found or unreadable: t"},
        {ContractIrError::Kind::PathResolutionFailed, "failed to resolve path: t"},
        {ContractIrError::Kind::UnknownPredicate, "unknown predicate key: t"},
        {ContractIrError::Kind::PredicateEvalFailed, "predicate evaluation failed: t"},
    };
    for (const auto& k : kinds) EXPECT_EQ((ContractIrError{k.kind, "t"}.message()), k.message);

    // Conversion wraps the error in a context line. The chain runs from the outside in: first what
    // was being attempted, then the cause.
    kl::Error loaded = contract_ir_load_context(parse);
    EXPECT_EQ(loaded.chain(), (std::vector<std::string>{"failed to load bundled contract IR",
                                                        "failed to parse contract IR JSON: x"}));
    // The typed error stays reachable after conversion, so a caller can branch on its kind instead
    // of comparing messages. The pointer is checked first because the next line dereferences it.
    ASSERT_NE(loaded.payload<ContractIrError>(), nullptr);
    EXPECT_EQ(loaded.payload<ContractIrError>()->text, "x");

    DefaultsMergeError missing{DefaultsMergeError::Kind::ArchetypeNotInIr, "worker"};
    EXPECT_EQ(missing.message(), "archetype `worker` not present in contract IR \u2014 no defaults to merge");
    EXPECT_EQ(missing.debug_form(), "ArchetypeNotInIr(\"worker\")");
    EXPECT_EQ((DefaultsMergeError{DefaultsMergeError::Kind::SerializationFailed, "e"}.message()),
              "serialization roundtrip failed: e");
    EXPECT_EQ((DefaultsMergeError{DefaultsMergeError::Kind::DeserializationFailed, "e"}.message()),
              "deserialization failed: e");
    EXPECT_EQ(archetype_defaults_context(missing).chain().front(), "failed to apply archetype defaults");

    // Only the prefix is compared, which leaves the parser's wording for an unclosed array open.
    // The size of one shows that read_contract adds no context line of its own; that comes from
    // contract_ir_load_context.
    auto chain = error_chain([] { read_contract("[1"); });
    ASSERT_EQ(chain.size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // "begins with". The same idiom is used further down for links and scaffolds.
    EXPECT_EQ(chain.front().rfind("failed to parse contract IR JSON: ", 0), 0u);
}

TEST(ContractDocument, KnownTopLevelKeysAreTheTemplateKeysOnly) {
    const std::set<std::string> keys = known_top_level_keys();
    // The exact count catches keys that the samples below do not name. A new top-level template
    // key has to raise it.
    EXPECT_EQ(keys.size(), 22u);
    for (const char* key : {"spec", "internal_networks", "profiles", "provides"}) EXPECT_TRUE(keys.count(key)) << key;
    // Matching is exact in case and spelling. `scope` is worth noting: the defaults of the "asset"
    // archetype carry it although it is no template key, so code that merges defaults has to tell
    // the two apart.
    for (const char* key : {"network", "restart_policy", "scope", "Spec", ""}) EXPECT_FALSE(keys.count(key)) << key;
}

// ---------------------------------------------------------------------------
// The embedded contract.

TEST(EmbeddedContract, LoadsIndependentEqualCopies) {
    ContractIr first = load_embedded_contract();
    ContractIr second = load_embedded_contract();
    EXPECT_EQ(first, second);
    // The change is made deep inside the JSON tree, where two copies sharing their data would both
    // show it. The second contract must still say "singleton".
    first.archetypes.at("asset").defaults.get()["scope"] = "changed";
    EXPECT_NE(first, second);
    EXPECT_EQ(second.archetypes.at("asset").defaults.get().at("scope"), "singleton");
    // The text ends with one line break, which a reader must accept.
    EXPECT_EQ(embedded_contract_text().back(), '\n');
}

TEST(EmbeddedContract, CarriesSixArchetypesTheirRulesAndTheCatalogue) {
    const ContractIr c = load_embedded_contract();
    // These values are pinned to the embedded text, so an edit of the contract that touches them
    // has to be repeated here.
    EXPECT_EQ(c.spec_target, "3");
    EXPECT_EQ(c.contract_file_version, "3.0");
    EXPECT_EQ(c.last_updated, "2026-06-11");
    // Only the form is checked, 64 lower-case hex digits. The hash is not computed again from the
    // content.
    EXPECT_EQ(c.content_sha256.size(), 64u);
    EXPECT_EQ(c.content_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);

    std::vector<std::string> names;
    for (const auto& [name, _] : c.archetypes) names.push_back(name);
    // The names are compared as a list, so the order in which the archetypes are visited counts as
    // well; it is alphabetical.
    EXPECT_EQ(names, (std::vector<std::string>{"application", "asset", "multi_component_saas", "network_appliance",
                                               "static", "worker"}));

    // without_message keeps running through the universal rules further down, so its total can
    // only be compared after both loops.
    std::size_t required = 0, prohibited = 0, without_message = 0;
    std::vector<std::string> not_error;
    for (const auto& [name, a] : c.archetypes) {
        required += a.required_blocks.size();
        prohibited += a.prohibited.size();
        // The loop goes over pointers because a braced list of the vectors themselves would copy
        // them.
        for (const auto* list : {&a.required_blocks, &a.prohibited}) {
            for (const auto& r : *list) {
                if (!r.message) ++without_message;
                if (r.severity != Severity::error) not_error.push_back(name + " " + r.path);
                EXPECT_FALSE(r.id.has_value());
            }
        }
    }
    EXPECT_EQ(required, 14u);
    EXPECT_EQ(prohibited, 12u);
    // One archetype rule is milder than an error. The list names it by archetype and path, so a
    // second one shows up by name and not just as a changed count.
    EXPECT_EQ(not_error, std::vector<std::string>{"network_appliance routes"});

    ASSERT_EQ(c.universal_rules.size(), 4u);
    std::vector<Severity> universal_severities;
    for (const auto& r : c.universal_rules) {
        universal_severities.push_back(r.severity);
        if (!r.message) ++without_message;
    }
    // The list also fixes the order of the universal rules: the third is the one that only warns.
    EXPECT_EQ(universal_severities, (std::vector<Severity>{Severity::error, Severity::error, Severity::warn, Severity::error}));
    EXPECT_EQ(without_message, 4u);  // two `max_count` component rules and universal rules 1 and 2

    ASSERT_EQ(c.check_catalog.size(), 1u);
    const auto& en = c.check_catalog.at("en");
    EXPECT_EQ(en.size(), 9u);
    for (const auto& [code, entry] : en) {
        EXPECT_TRUE(entry.title && entry.description_markdown && entry.why_it_matters && entry.example_fix) << code;
        // The link is asserted before the next line dereferences it; the other fields are only
        // tested for presence.
        ASSERT_TRUE(entry.doc_url) << code;
        EXPECT_EQ(entry.doc_url->rfind("/docs/spec/v3/", 0), 0u) << code;
    }
    EXPECT_EQ(en.at("universal.identity_slug_regex").example_fix,
              "# Bad: identity.slug: \"MyApp_v2\"\n# Good:\nidentity:\n  slug: my-app-v2\n");

    ASSERT_TRUE(c.meta && c.meta->cert_resolver_aliases && c.meta->port_allocation);
    for (const auto& [canonical, names_for_it] : c.meta->cert_resolver_aliases->canonical)
        EXPECT_EQ(names_for_it.back(), canonical);  // each list ends with the name itself
    EXPECT_EQ(c.meta->port_allocation->pools.size(), 3u);
    EXPECT_EQ(c.meta->port_allocation->pools.at("database").family_offsets.at("mariadb"), 3306);

    std::vector<std::string> extra_keys;
    for (const auto& [key, _] : c.extra) extra_keys.push_back(key);
    // These two keys have no field in ContractIr and therefore land in extra. Giving either one a
    // field would take it out of this list.
    EXPECT_EQ(extra_keys, (std::vector<std::string>{"rule_dsl", "schema_version"}));
    EXPECT_EQ(c.extra.at("rule_dsl").get(),
              json::parse(R"({"path_grammar": {"format": "dotted_with_subscripts"}, "predicates": [], "version": "0.1"})"));
}

TEST(EmbeddedContract, EveryRuleObjectCompilesToKnownKeywords) {
    const ContractIr c = load_embedded_contract();
    // The pointers lead into `c`, which is const and outlives them, so they stay valid without
    // copying the rules.
    std::vector<const RuleIr*> rules;
    for (const auto& r : c.universal_rules) rules.push_back(&r);
    for (const auto& [_, a] : c.archetypes) {
        for (const auto& r : a.required_blocks) rules.push_back(&r);
        for (const auto& r : a.prohibited) rules.push_back(&r);
    }
    for (const RuleIr* r : rules) {
        // An unsupported keyword is looked for in the compiled predicates, so a misspelt one in
        // the contract is reported here with the path of its rule.
        CompiledRule compiled = compile_rule(r->rule.get());
        for (const auto& p : compiled.predicates) EXPECT_NE(p.keyword, Keyword::unsupported) << r->path << ": " << p.text;
    }
}

TEST(EmbeddedContract, CurationOrdersTheArchetypesWithoutGaps) {
    const ContractIr c = load_embedded_contract();
    // Keying by order makes mistakes visible: two archetypes with the same number would overwrite
    // each other and leave five entries, and a gap would put a key outside 1 to 6.
    std::map<int, std::string> by_order;
    std::vector<std::string> featured;
    for (const auto& [name, a] : c.archetypes) {
        ASSERT_TRUE(a.curation.has_value()) << name;
        // Curation is untyped JSON. A missing `order` or `featured`, or one of the wrong type,
        // throws and so fails the test.
        const json& cur = a.curation->get();
        by_order[cur.at("order").get<int>()] = name;
        // The list follows the order of the archetype names, not the curation order.
        if (cur.at("featured").get<bool>()) featured.push_back(name);
        EXPECT_TRUE(a.description && !a.examples.empty()) << name;
    }
    EXPECT_EQ(by_order, (std::map<int, std::string>{{1, "application"},
                                                    {2, "asset"},
                                                    {3, "static"},
                                                    {4, "worker"},
                                                    {5, "multi_component_saas"},
                                                    {6, "network_appliance"}}));
    EXPECT_EQ(featured, (std::vector<std::string>{"application", "asset", "multi_component_saas"}));
}

// The thirteen placeholders of a scaffold filled the way the scaffold
// generator fills them, longest key first, for the species "demo-app".
std::string fill_scaffold(std::string text) {
    // ARCHETYPE gets "unused" on purpose: a scaffold that took its archetype from the placeholder,
    // instead of naming it outright, would fail the identity check below.
    const std::pair<const char*, const char*> values[] = {
        {"PROVISION_ACTION", "REPLACE_ME_provision_action"},
        {"PRIMARY_PORT", "8080"},
        {"APP_VERSION", "0.1.0"},
        {"LISTEN_PORT", "5432"},
        {"SLUG_UPPER", "DEMO_APP"},
        {"SOURCE_URL", "https://github.com/REPLACE_ME/demo-app"},
        {"ARCHETYPE", "unused"},
        {"DATA_PATH", "/data"},
        {"WEB_PORT", "8080"},
        {"FAMILY", "uncategorized"},
        {"IMAGE", "REPLACE_ME/demo-app:latest"},
        {"SLUG", "demo-app"},
        {"NAME", "Demo App"},
    };
    for (const auto& [key, value] : values) {
        // The closing brace is part of the search text, so `${SLUG}` does not match the start of
        // `${SLUG_UPPER}`.
        const std::string placeholder = std::string("${") + key + "}";
        // The search resumes behind the inserted value. Inserted text is therefore not scanned
        // again for the same key, and the loop ends even if a value contains its own placeholder.
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + std::strlen(value)))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

// A scaffold is a starting point for an author, not a finished template: it
// is YAML whose top-level keys are template keys, naming its own archetype,
// and its rules and the universal ones accept it.
TEST(EmbeddedContract, EveryScaffoldFillsToATemplateOfItsArchetypeThatItsRulesAccept) {
    const ContractIr c = load_embedded_contract();
    const std::set<std::string> template_keys = known_top_level_keys();
    for (const auto& [name, a] : c.archetypes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(a.scaffold_template.has_value());
        const std::string& scaffold = *a.scaffold_template;
        // The version has to be quoted. A plain 3 would read as a YAML number and no longer equal
        // the string compared below.
        EXPECT_EQ(scaffold.rfind("spec: \"3\"\n", 0), 0u);
        EXPECT_EQ(scaffold.back(), '\n');

        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own, and the document is needed afterwards.
        records::YamlValue doc;
        ASSERT_NO_THROW(doc = records::parse_yaml(fill_scaffold(scaffold)));
        ASSERT_TRUE(doc.is_mapping());
        for (std::size_t i = 0; i < doc.size(); ++i)
            EXPECT_TRUE(template_keys.count(doc.key_at(i).as_string())) << doc.key_at(i).as_string();
        EXPECT_EQ(doc["spec"], records::YamlValue("3"));
        EXPECT_EQ(doc["identity"]["archetype"], records::YamlValue(name));
        // This is the value fill_scaffold gives SLUG, which ties the scaffold's slug to the
        // species name.
        EXPECT_EQ(doc["identity"]["slug"], records::YamlValue("demo-app"));

        // apply_rule works on JSON, so the parsed YAML is converted once and then shared by the
        // universal and the archetype rules, which all append to one list of findings.
        json as_json;
        records::yaml_to_json(doc, as_json);
        std::vector<ValidationFinding> findings;
        for (const auto& r : c.universal_rules) apply_rule(as_json, r, "universal", findings);
        for (const auto* list : {&a.required_blocks, &a.prohibited})
            for (const auto& r : *list) apply_rule(as_json, r, "archetype." + name, findings);
        // Findings of lower severity are let through, since a scaffold may leave something for its
        // author to complete. Only an error fails the test.
        for (const auto& f : findings)
            EXPECT_NE(f.severity, Severity::error) << f.rule_id << ": " << f.message;
    }
}

// The smallest template of an archetype that the template reader accepts.
std::string minimal_template(const std::string& archetype) {
    // The version '1' is quoted to stay a string, while `demo:1` needs no quotes because a colon
    // without a following space does not start a mapping value.
    return "spec: \"3\"\n"
           "identity: {slug: demo, name: Demo, archetype: " + archetype + ", app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/demo'}}\n"
           "image: demo:1\n";
}

TEST(EmbeddedContract, DefaultsAreObjectsWhoseTemplateSectionsReadAsTemplateSections) {
    const ContractIr c = load_embedded_contract();
    const std::set<std::string> template_keys = known_top_level_keys();
    for (const auto& [name, a] : c.archetypes) {
        SCOPED_TRACE(name);
        const json& defaults = a.defaults.get();
        ASSERT_TRUE(defaults.is_object());
        EXPECT_FALSE(defaults.empty());
        // Each template section of the defaults, put into a template of the
        // archetype, reads back as that section; the other members are the
        // deploy's to place.
        records::YamlValue doc = playbook::v3::to_yaml_value(playbook::v3::read_template_text(minimal_template(name)));
        // Counts the defaults that really were placed in the template. Without the check after the
        // loop, an archetype whose keys were all skipped would pass with nothing tested.
        std::size_t sections = 0;
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            EXPECT_FALSE(it->is_null()) << it.key();
            // Defaults such as the `scope` of "asset" are not template sections and would not
            // belong in a template document.
            if (!template_keys.count(it.key())) continue;
            doc.insert(records::YamlValue(it.key()), records::json_to_yaml(*it));
            ++sections;
        }
        EXPECT_GT(sections, 0u);
        playbook::v3::TemplateV3 merged;
        ASSERT_NO_THROW(merged = playbook::v3::read_template_value(doc));
        // minimal_template writes no labels, so this one shows that the section from the defaults
        // survived the merge and the second read.
        EXPECT_EQ(merged.labels.count("kl_layer"), 1u);
    }
}

}  // namespace
}  // namespace kl::validator
