/*
 * Applies contract rules to a JSON template: a path selects values and the rule's keywords test
 * them. apply_rule compiles the rule and then takes one of three routes: a conditional rule, a
 * lone should_be_true_if judged value by value, or a list of predicates evaluated until one fails.
 * Failures go through finding_from_rule into the caller's vector. Matches are pointers into the
 * root value, so it must stay alive and unchanged while a rule is applied. Rules that cannot be
 * compiled become unsupported predicates, not exceptions.
 */
#include "playbook/v3/validator/rules.hpp"

#include <nlohmann/json.hpp>

#include "eval/text.hpp"
#include "playbook/v3/validator/predicates.hpp"

namespace kl::validator {

using nlohmann::json;

namespace {

// A whole JSON number of zero or more; anything else counts as 0.
std::uint64_t count_operand(const json& v) {
    // Unsigned numbers go first because is_number_integer also accepts them, and reading one above
    // the signed range as int64_t would change its value.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // Reached by -1, 3.0 and "3" alike.
    return 0;
}

// The text is either the unknown key itself or a note on the operand's wrong shape. Keeping it as
// a predicate lets the rule's other keywords still be compiled.
Predicate unsupported(std::string text) {
    Predicate p;
    p.keyword = Keyword::unsupported;
    p.text = std::move(text);
    return p;
}

Predicate compile_keyword(const std::string& key, const json& operand) {
    struct Entry {
        std::string_view key;
        Keyword keyword;
    };
    static constexpr Entry table[] = {
        {"must_exist", Keyword::must_exist},
        {"not_exists", Keyword::not_exists},
        {"min_count", Keyword::min_count},
        {"max_count", Keyword::max_count},
        {"exactly", Keyword::exactly},
        {"exactly_one", Keyword::exactly_one},
        {"must_contain", Keyword::must_contain},
        {"must_contain_type", Keyword::must_contain_type},
        {"must_contain_value", Keyword::must_contain_value},
        {"must_not_contain", Keyword::must_not_contain},
        {"equals", Keyword::equals},
        {"not_value", Keyword::not_value},
        {"one_of", Keyword::one_of},
        {"regex", Keyword::regex},
        {"warn_if_present", Keyword::warn_if_present},
        {"must_be_code_host", Keyword::must_be_code_host},
        {"should_be_true_if", Keyword::should_be_true_if},
        {"must_exist_per_component", Keyword::must_exist_per_component},
        {"each_route_references_component", Keyword::each_route_references_component},
    };
    const Entry* found = nullptr;
    for (const auto& e : table)
        if (e.key == key) found = &e;
    if (!found) return unsupported(key);

    Predicate p;
    p.keyword = found->keyword;
    // Each keyword fills only the field its test reads: flag, count, text or operand. The others
    // keep their defaults.
    switch (p.keyword) {
        case Keyword::must_exist:
        case Keyword::must_be_code_host:
        case Keyword::must_exist_per_component:
        case Keyword::each_route_references_component:
            // Only a literal false switches these keywords off; an operand of another type counts
            // as true.
            p.flag = operand.is_boolean() ? operand.get<bool>() : true;
            break;
        case Keyword::min_count:
        case Keyword::max_count:
        case Keyword::exactly: p.count = count_operand(operand); break;
        case Keyword::must_contain:
        case Keyword::must_not_contain:
            // An operand of the wrong shape turns the whole keyword into an unsupported one, so an
            // object is guaranteed wherever p.operand is used for these two keywords.
            if (!operand.is_object()) return unsupported(key + " expected object");
            p.operand = operand;
            break;
        case Keyword::one_of:
            if (!operand.is_array()) return unsupported("one_of expected array");
            p.operand = operand;
            break;
        case Keyword::must_contain_type:
        case Keyword::regex:
            if (operand.is_string()) p.text = operand.get<std::string>();
            break;
        case Keyword::must_contain_value:
        case Keyword::equals:
        case Keyword::not_value:
        case Keyword::should_be_true_if: p.operand = operand; break;
        // These test the reached values alone, so whatever operand the rule writes is not read.
        case Keyword::not_exists:
        case Keyword::exactly_one:
        case Keyword::warn_if_present:
        case Keyword::unsupported: break;
    }
    return p;
}

// Whether a rule is still evaluated when its path reaches nothing.
bool requires_presence(const std::vector<Predicate>& predicates) {
    // One demanding predicate keeps the whole rule alive. With nothing reached, {"min_count": 1,
    // "one_of": [...]} is evaluated, while one_of alone is passed over.
    for (const auto& p : predicates) {
        switch (p.keyword) {
            case Keyword::must_exist:
            case Keyword::must_exist_per_component:
            case Keyword::each_route_references_component:
                if (p.flag) return true;
                break;
            case Keyword::min_count:
            case Keyword::exactly:
                // A count of 0 is already met by an empty result, so it does not demand presence.
                if (p.count > 0) return true;
                break;
            case Keyword::exactly_one: return true;
            default: break;
        }
    }
    return false;
}

bool when_holds(const json& when, const json& actual) {
    // A non-empty object is read as a set of operators that must all hold. Anything else,
    // including an empty object, is a literal to compare with, so `when: "web"` means equality.
    if (when.is_object() && !when.empty()) {
        for (auto it = when.begin(); it != when.end(); ++it)
            if (!condition_operator_holds(it.key(), *it, actual, ConditionUse::when)) return false;
        return true;
    }
    return json_equal(actual, when);
}

// A `when` condition on the values at the rule's path, and what its
// `requires` then asks to find elsewhere in the template.
void apply_conditional(const json& root, const RuleIr& rule, const CompiledRule& compiled, std::string_view prefix,
                       std::vector<ValidationFinding>& findings) {
    const json& requires_ = compiled.requires_.get();
    const std::vector<RuleMatch> matches = resolve_rule_matches(root, rule.path);
    if (!requires_.is_object()) return;
    auto path_it = requires_.find("path");
    // Without a text path there is nothing to look for, so the rule gives no findings.
    if (path_it == requires_.end() || !path_it->is_string()) return;
    const std::string required_path = path_it->get<std::string>();

    std::optional<std::string> action;
    // If no usable action is given, action stays unset and the rule only asks that required_path
    // reach something.
    if (auto a = requires_.find("contains_action"); a != requires_.end() && a->is_string() && !a->get_ref<const std::string&>().empty())
        action = a->get<std::string>();
    auto binding_it = requires_.find("with_component");
    const bool binding = binding_it != requires_.end() && binding_it->is_string() && *binding_it == "same";

    for (const auto& m : matches) {
        if (!when_holds(compiled.when.get(), *m.value)) continue;
        // The required path starts at the root again, not at the match, so its result is the same
        // for each match. Only the component binding below ties it to one.
        const std::vector<const json*> reached = resolve_rule_values(root, required_path);
        if (reached.empty()) {
            findings.push_back(finding_from_rule(
                rule, prefix, "`" + required_path + "` not found, but required by condition on `" + rule.path + "`"));
            // Moving on to the next match, not returning, gives each value that meets the
            // condition its own finding.
            continue;
        }
        if (!action) continue;
        std::optional<std::string> component;
        // The context is the element opened by the last "[]" of rule.path. For "components[].type"
        // it is the component whose type was tested, so its id names the component the action must
        // belong to.
        if (binding && m.context->is_object()) {
            auto id = m.context->find("id");
            if (id != m.context->end() && id->is_string()) component = id->get<std::string>();
        }
        // Points into this iteration's component; null means that no component id is passed on to
        // the test.
        const std::string* wanted = component ? &*component : nullptr;
        bool met = false;
        for (const json* v : reached) {
            if (entry_is_action(*v, *action, wanted)) met = true;
            // A required path may stop at the list or expand it, so both the value itself and, for
            // an array, its entries are tried.
            if (v->is_array())
                for (const auto& entry : *v)
                    if (entry_is_action(entry, *action, wanted)) met = true;
        }
        if (met) continue;
        std::string message = "`" + required_path + "` does not contain action `" + *action + "`";
        // With a binding but no text id in the context, the message says "<unknown>".
        if (binding) message += " for component `" + component.value_or("<unknown>") + "`";
        findings.push_back(finding_from_rule(rule, prefix, std::move(message)));
    }
}

}  // namespace

CompiledRule compile_rule(const json& rule) {
    CompiledRule out;
    if (!rule.is_object()) {
        out.predicates.push_back(unsupported("non-object rule"));
        return out;
    }
    // Like the case above, this leaves one predicate behind, so an unconditional rule never
    // compiles to an empty list that would check nothing.
    if (rule.empty()) {
        out.predicates.push_back(unsupported("empty rule"));
        return out;
    }
    auto when = rule.find("when");
    auto requires_ = rule.find("requires");
    // Both members are needed, and any others in the rule are then ignored. A lone `when` or
    // `requires` falls through to the loop, where it becomes an unsupported keyword.
    if (when != rule.end() && requires_ != rule.end()) {
        out.conditional = true;
        out.when = *when;
        out.requires_ = *requires_;
        return out;
    }
    // Members in key order: min_count before must_contain, and so on.
    for (auto it = rule.begin(); it != rule.end(); ++it) out.predicates.push_back(compile_keyword(it.key(), *it));
    return out;
}

std::vector<RuleMatch> resolve_rule_matches(const json& root, std::string_view path) {
    const std::string_view trimmed = kl::eval::trim_unicode_whitespace(path);
    // The walk starts with the root as both value and context. For "components[].type" over two
    // components, the first segment yields both components, each as its own context, and the
    // second yields their types with those contexts kept.
    std::vector<RuleMatch> current{{&root, &root}};
    if (trimmed.empty() || trimmed == "$") return current;
    std::size_t start = 0;
    // The `<=` is safe because the last segment sets start to size + 1, which ends the loop. A
    // trailing dot only adds one empty segment, which changes nothing.
    while (start <= trimmed.size()) {
        std::size_t dot = trimmed.find('.', start);
        if (dot == std::string_view::npos) dot = trimmed.size();
        std::string_view name = trimmed.substr(start, dot - start);
        start = dot + 1;
        const bool expands = name.size() >= 2 && name.substr(name.size() - 2) == "[]";
        if (expands) name.remove_suffix(2);
        // An empty name leaves the matches as they are, so a bare "[]" expands the current values
        // and "a..b" resolves like "a.b".
        if (!name.empty()) {
            std::vector<RuleMatch> next;
            for (const auto& m : current) {
                // Values that are not objects, or lack the key, drop out silently, so the result
                // may hold fewer matches than there were elements.
                if (!m.value->is_object()) continue;
                auto it = m.value->find(std::string(name));
                // A named step keeps the context, which lets a deep value still be traced to its
                // enclosing element.
                if (it != m.value->end()) next.push_back({&*it, m.context});
            }
            current = std::move(next);
        }
        if (expands) {
            std::vector<RuleMatch> next;
            for (const auto& m : current) {
                // Iterating a scalar in nlohmann::json yields the scalar itself, so without this
                // test it would pass as its own element. Objects are expanded to their member
                // values.
                if (!m.value->is_array() && !m.value->is_object()) continue;
                // Each element becomes its own context, so with nested expansions the innermost
                // one wins.
                for (const auto& item : *m.value) next.push_back({&item, &item});
            }
            current = std::move(next);
        }
    }
    return current;
}

std::vector<const json*> resolve_rule_values(const json& root, std::string_view path) {
    std::vector<const json*> out;
    for (const auto& m : resolve_rule_matches(root, path)) out.push_back(m.value);
    return out;
}

ValidationFinding finding_from_rule(const RuleIr& rule, std::string_view prefix, std::string computed_message) {
    ValidationFinding f;
    // Without an id, prefix "contract" and path "runtime.image" give "contract.runtime.image".
    f.rule_id = rule.id ? *rule.id : std::string(prefix) + "." + rule.path;
    // A message written in the rule replaces the computed one entirely, including the details of
    // what failed.
    f.message = rule.message ? *rule.message : std::move(computed_message);
    // This is the path as the rule writes it, with "[]" unexpanded, so findings for different
    // elements share it.
    f.path = rule.path;
    f.severity = rule.severity;
    return f;
}

void apply_rule(const json& root, const RuleIr& rule, std::string_view prefix, std::vector<ValidationFinding>& findings) {
    const CompiledRule compiled = compile_rule(rule.rule.get());
    if (compiled.conditional) return apply_conditional(root, rule, compiled, prefix, findings);

    const std::vector<RuleMatch> matches = resolve_rule_matches(root, rule.path);
    // This route needs should_be_true_if to stand alone; combined with other keywords it goes
    // through evaluate_predicate and gives at most one message.
    if (compiled.predicates.size() == 1 && compiled.predicates.front().keyword == Keyword::should_be_true_if) {
        // One finding per reached value whose context meets the condition.
        for (const auto& m : matches)
            if (auto failure = should_be_true_if_failure(compiled.predicates.front().operand.get(), m, rule.path))
                findings.push_back(finding_from_rule(rule, prefix, std::move(*failure)));
        return;
    }
    // A path that reaches nothing passes unless a predicate demands presence, so a regex on an
    // optional field does not fail when the field is absent.
    if (matches.empty() && !requires_presence(compiled.predicates)) return;
    for (const auto& p : compiled.predicates) {
        if (auto failure = evaluate_predicate(p, matches, root, rule.path)) {
            findings.push_back(finding_from_rule(rule, prefix, std::move(*failure)));
            // Stopping at the first failure limits the rule to one finding. When nothing is
            // reached, a min_count of 1 is reported and a must_contain after it is not tried.
            return;
        }
    }
}

}  // namespace kl::validator
