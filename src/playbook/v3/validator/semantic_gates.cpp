/*
 * Judges what a template means and returns what it finds as values, so a bad template yields a
 * list, not an exception. The main function turns the template into JSON, collects the declared
 * and the gated input names, then runs seven numbered gates that append to one vector. The gates
 * on references, unused inputs and double braces walk the strings of that JSON and are skipped
 * when it could not be built; the others read the typed template. Names are held in ordered maps
 * and sets, which keeps the order of findings the same from run to run.
 */
#include "playbook/v3/validator/semantic_gates.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "eval/reflang/lex.hpp"
#include "eval/reflang/parse.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/wizard_inputs.hpp"
#include "wizard/inputs.hpp"
#include "wizard/order.hpp"

namespace kl::validator {

namespace {

using playbook::v3::Config;
using playbook::v3::Input;
using playbook::v3::TemplateV3;

// Shares its index with tier_map: 0, 1 and 2 must mean the same tier in both, or the paths of
// findings name the wrong one.
constexpr std::string_view kTiers[] = {"required", "optional", "advanced"};

// Any index above 1 gives the advanced tier, so callers stop below 3. The result refers into the
// config and is not a copy.
const std::map<std::string, Input>& tier_map(const Config& config, std::size_t tier) {
    return tier == 0 ? config.required : tier == 1 ? config.optional : config.advanced;
}

// Segments and location keep their defaults here; locate_finding can fill them later from the
// path.
ValidationFinding gate(std::string rule_id, Severity severity, std::string path, std::string message,
                       std::string fix) {
    ValidationFinding f;
    f.rule_id = std::move(rule_id);
    f.severity = severity;
    f.path = std::move(path);
    f.message = std::move(message);
    f.suggested_fix = std::move(fix);
    return f;
}

// The hint for one double-brace token, by what its inner text names.
std::string legacy_brace_fix(const std::string& token) {
    // All braces are stripped, not just two on each side: the caller ends a token at the first
    // closing pair, so "{{{x}}}" arrives here as "{{{x}}".
    std::string_view inner = token;
    while (inner.starts_with('{')) inner.remove_prefix(1);
    while (inner.ends_with('}')) inner.remove_suffix(1);
    inner = kl::trim_unicode_whitespace(inner);
    // This text goes through fmt, where a doubled brace prints one. The plain literals returned
    // further down are not formatted and therefore carry single braces.
    const std::string generic = fmt::format("rewrite `{}` using Reflang `${{...}}` syntax", token);
    if (inner.empty()) return generic;
    if (inner.starts_with('/') || inner.starts_with('#'))
        return fmt::format(
            "`{}` is a handlebars block helper — express conditionals via `when:`/`conditional_env:` in v3 instead",
            token);
    // Either spelling is rewritten to the singular one: "{{ inputs.db }}" is hinted as
    // "${input.db}". What follows the prefix is copied unchanged.
    for (std::string_view prefix : {std::string_view("inputs."), std::string_view("input.")}) {
        if (inner.starts_with(prefix))
            return fmt::format("rewrite `{}` as `${{input.{}}}`", token, inner.substr(prefix.size()));
    }
    // The evaluator knows when an instance was deployed, not when its record
    // was created, and names the instance by its uid.
    if (inner == "timestamp") return "rewrite as `${instance.deployed_at}` (or a literal)";
    if (inner == "instance_id" || inner == "instance.id" || inner == "instance.uid") return "rewrite as `${instance.uid}`";
    return generic;
}

// Route ids name containers, labels and variables with '-' and '.' turned
// into '_', so two ids that differ only there would overwrite each other.
std::string normalised_route_id(const std::string& id) {
    // For example, "my-app.web" and "my_app-web" both become "my_app_web".
    std::string out = id;
    for (char& c : out)
        if (c == '-' || c == '.') c = '_';
    return out;
}

// An empty result means the unit parses. The parser needs the lexer's tokens, so a lexer error
// returns first, converted to a ParseError so that both kinds of failure are worded by the same
// type.
std::string unit_error(std::string_view unit) {
    auto lexed = eval::reflang::lex(unit);
    if (!lexed.ok) return eval::reflang::ParseError::from_lex(lexed.error).message();
    auto parsed = eval::reflang::parse(lexed.tokens);
    if (!parsed.ok) return parsed.error.message();
    return {};
}

}  // namespace

// Numbers, booleans and nulls are passed over, and object keys are not visited, only their values.
// The string handed to the visitor is a reference into the JSON, so a visitor that keeps it must
// copy it.
void walk_json_strings(const nlohmann::json& value, const std::string& path, const StringVisitor& visit) {
    if (value.is_string()) {
        visit(path, value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        // Counts every item, not only strings: after a leading number, the string next to it is
        // still "[1]".
        std::size_t i = 0;
        for (const auto& item : value) walk_json_strings(item, fmt::format("{}[{}]", path, i++), visit);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            walk_json_strings(member, path.empty() ? key : path + "." + key, visit);
    }
}

// The last tier is not checked, so a name declared nowhere also reads as "advanced". Pass only
// names taken from the config.
std::string_view input_tier_name(const Config& config, const std::string& name) {
    if (config.required.contains(name)) return kTiers[0];
    if (config.optional.contains(name)) return kTiers[1];
    return kTiers[2];
}

// The units are views into the text, which must outlive them. Scanning resumes after each unit, so
// a "${" nested in another is part of the outer unit and not listed again. "x${a{b}}y" gives the
// single unit "${a{b}}".
std::vector<std::string_view> reflang_units(std::string_view text) {
    std::vector<std::string_view> units;
    if (text.size() < 2) return units;
    std::size_t at = 0;
    while ((at = text.find("${", at)) != std::string_view::npos) {
        std::size_t depth = 0;
        // Stays at the end of the text when no brace closes the unit; the next search then starts
        // there, finds nothing and ends the loop.
        std::size_t end = text.size();
        // Starts on the brace of "${" itself, so depth is 1 before a closing brace can be met and
        // the unsigned counter cannot wrap below zero.
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '{') ++depth;
            else if (text[i] == '}' && --depth == 0) {
                end = i + 1;
                break;
            }
        }
        units.push_back(text.substr(at, end - at));
        at = end;
    }
    return units;
}

std::vector<ValidationFinding> run_semantic_gates(const TemplateV3& t) {
    std::vector<ValidationFinding> findings;
    const Config& config = t.config;

    // Stays empty when serialization throws kl::Error, which turns off gates 2, 3 and 5. Other
    // exceptions pass through to the caller.
    std::optional<nlohmann::json> json;
    try {
        json = playbook::v3::to_json_value(t);
    } catch (const kl::Error&) {
        // The string-walking gates are skipped; the core reports the failure.
    }

    // 1. Derive graph.
    if (auto error = wizard::check_derive_graph(wizard::build_derive_graph(playbook::v3::wizard_inputs(config))))
        findings.push_back(gate("semantic.derive_cycle", Severity::warn, "config",
                                "invalid derive dependency graph: " + error->message(),
                                "break the cycle: a derived input cannot (transitively) derive from itself"));

    std::set<std::string> declared;
    std::set<std::string> conditional;
    for (std::size_t tier = 0; tier < 3; ++tier) {
        for (const auto& [name, input] : tier_map(config, tier)) {
            declared.insert(name);
            // Aliases count as declared, so a reference that uses one is not reported as
            // undeclared.
            declared.insert(input.aliases.begin(), input.aliases.end());
            // Either field gates an input, matching the wizard's view, where "condition" stands in
            // when "when" is absent.
            if (input.when || input.condition) conditional.insert(name);
        }
    }

    if (json) {
        // 2. Undeclared and conditional references, first path of each name.
        std::map<std::string, std::string> undeclared;
        std::map<std::string, std::string> gated;
        // emplace leaves an existing entry alone, so ten uses of one missing input give one
        // finding, at the first use in walk order. The findings are written after the walk, sorted
        // by name.
        walk_json_strings(*json, "", [&](const std::string& path, const std::string& text) {
            for (const auto& name : wizard::collect_input_refs(text)) {
                // Every name in "conditional" is also in "declared", so a name can enter only one
                // of the two maps.
                if (!declared.contains(name)) undeclared.emplace(name, path);
                else if (conditional.contains(name)) gated.emplace(name, path);
            }
        });
        for (const auto& [name, path] : undeclared)
            findings.push_back(gate(
                "semantic.undeclared_input_ref", Severity::warn, path,
                fmt::format("reference `${{input.{}}}` points at an input that is not declared in `config:` "
                            "(required/optional/advanced)",
                            name),
                fmt::format("declare `{}` under config.required/optional/advanced, or fix the reference name", name)));
        for (const auto& [name, path] : gated)
            findings.push_back(gate(
                "semantic.conditional_input_ref", Severity::warn, path,
                fmt::format("reference `${{input.{}}}` targets an input gated by `when`/`condition` and may be empty "
                            "at runtime",
                            name),
                fmt::format("ensure the consuming expression degrades gracefully when `{}` is invisible (soft/empty)",
                            name)));

        // 3. Dead inputs.
        std::set<std::string> referenced;
        // A reference counts wherever it stands in the JSON. Undeclared names land in the set too,
        // without effect, because it is only asked about declared ones.
        walk_json_strings(*json, "", [&](const std::string&, const std::string& text) {
            for (auto& name : wizard::collect_input_refs(text)) referenced.insert(std::move(name));
        });
        for (std::size_t tier = 0; tier < 3; ++tier) {
            for (const auto& [name, input] : tier_map(config, tier)) {
                bool used = referenced.contains(name);
                // A use through an alias keeps the input alive: "db" with the alias "database" is
                // used even if only "${input.database}" appears.
                for (const auto& alias : input.aliases) used = used || referenced.contains(alias);
                if (used) continue;
                findings.push_back(gate(
                    "semantic.dead_input", Severity::warn,
                    fmt::format("config.{}.{}", input_tier_name(config, name), name),
                    fmt::format("input `{}` is declared but never referenced (env/route/derive/secret/storage/labels)",
                                name),
                    fmt::format("reference `${{input.{}}}` somewhere, or remove the unused declaration", name)));
            }
        }
    }

    // 4. A second hostname input that is neither gated nor derived.
    std::optional<std::string> primary;
    for (std::size_t tier = 0; tier < 3; ++tier) {
        for (const auto& [name, input] : tier_map(config, tier)) {
            if (input.type != playbook::v3::InputType::hostname) continue;
            // The first hostname, by tier and then by name, is what the rest are compared with,
            // even if it is gated itself. With "domain" and "extra" required and "host" optional,
            // all ungated and underived, "extra" and "host" are each reported against "domain".
            if (!primary) {
                primary = name;
                continue;
            }
            // Having a derive expression is enough; what it derives from is not looked at here.
            if (input.when || input.condition || input.derive) continue;
            findings.push_back(gate(
                "semantic.hostname_duplicate", Severity::warn, fmt::format("config.{}.{}", kTiers[tier], name),
                fmt::format("input `{}` is a second `type: hostname` not linked to `{}` via `when`/`derive` — "
                            "probable domain duplication",
                            name, *primary),
                fmt::format("derive `{0}` from `{1}` (e.g. `derive: \"sub.${{input.{1}}}\"`) or gate it with `when`",
                            name, *primary)));
        }
    }

    // 5. Double-brace tokens, once per path and token.
    if (json) {
        std::set<std::pair<std::string, std::string>> seen;
        walk_json_strings(*json, "", [&](const std::string& path, const std::string& text) {
            if (text.size() < 2) return;
            std::size_t at = 0;
            while ((at = text.find("{{", at)) != std::string::npos) {
                // Searching two characters on skips the opening pair, so "{{}}" closes at once and
                // forms a four-character token, which gets the generic hint.
                const std::size_t close = text.find("}}", at + 2);
                if (close == std::string::npos) {
                    // Without this step the same opening pair would be found forever. Later
                    // openings cannot close either, so the rest of the text yields nothing.
                    ++at;
                    continue;
                }
                std::string token = text.substr(at, close + 2 - at);
                // Must move on before the duplicate test below, whose continue would otherwise
                // find the same token again.
                at = close + 2;
                if (!seen.emplace(path, token).second) continue;
                findings.push_back(gate("semantic.legacy_brace_syntax", Severity::warn, path,
                                        fmt::format("legacy `{{{{...}}}}` template syntax `{}` found — v3 uses "
                                                    "Reflang `${{...}}`",
                                                    token),
                                        legacy_brace_fix(token)));
            }
        });
    }

    // 6. Expressions of the inputs and routes that do not parse.
    std::vector<std::pair<std::string, const std::string*>> expressions;
    // Holds pointers to the strings inside the template instead of copies, which works because
    // nothing here changes the template while the list is in use.
    for (std::size_t tier = 0; tier < 3; ++tier) {
        for (const auto& [name, input] : tier_map(config, tier)) {
            const std::pair<const char*, const std::optional<std::string>*> fields[] = {
                {"derive", &input.derive}, {"when", &input.when}, {"condition", &input.condition}};
            // "value" points at the optional: one dereference tests it, and two reach the string
            // whose address is kept.
            for (const auto& [field, value] : fields)
                if (*value) expressions.emplace_back(fmt::format("config.{}.{}.{}", kTiers[tier], name, field), &**value);
        }
    }
    // Paths name the route by id here, as in "routes[web].host". Routes with the same id share a
    // path, so an identical bad unit in both is reported once.
    for (const auto& route : t.routes) {
        if (route.when) expressions.emplace_back(fmt::format("routes[{}].when", route.id), &*route.when);
        if (route.host) expressions.emplace_back(fmt::format("routes[{}].host", route.id), &*route.host);
    }
    std::set<std::pair<std::string, std::string>> seen_units;
    for (const auto& [path, text] : expressions) {
        // Only the "${...}" units are parsed. Text around them is ignored, and an expression
        // without any unit produces no finding.
        for (std::string_view unit : reflang_units(*text)) {
            std::string error = unit_error(unit);
            if (error.empty() || !seen_units.emplace(path, std::string(unit)).second) continue;
            findings.push_back(gate(
                "semantic.unparseable_expression", Severity::error, path,
                fmt::format("expression `{}` does not parse as Reflang: {}", unit, error),
                "fix the expression syntax — string literals use single or double quotes, functions are "
                "`name(arg, ...)`, refs are `${namespace.path}`"));
        }
    }

    // 7. Route ids that name the same route once normalised.
    // Located by index: the route's id is the very thing in question.
    std::map<std::string, const std::string*> by_normalised;
    for (std::size_t i = 0; i < t.routes.size(); ++i) {
        const auto& route = t.routes[i];
        // The first id of each normalised form stays in the map, and later ones are compared with
        // it. Ids "a-b", "a.b" and "a_b" give two findings, both naming "a-b". Exact repeats of
        // that first id are passed over.
        auto [first, fresh] = by_normalised.emplace(normalised_route_id(route.id), &route.id);
        if (fresh || *first->second == route.id) continue;
        // The dotted index has the form the source map records, so the finding can be placed at
        // the id's own key.
        findings.push_back(gate(
            "semantic.route_id_collision", Severity::error, fmt::format("routes.{}.id", i),
            fmt::format("route id `{}` collides with route id `{}`: both become `{}` where `-` and `.` are "
                        "normalised to `_`",
                        route.id, *first->second, first->first),
            "give each route an id that stays distinct when `-` and `.` become `_`"));
    }
    return findings;
}

}  // namespace kl::validator
