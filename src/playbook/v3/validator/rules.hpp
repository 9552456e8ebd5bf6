#pragma once
// The contract rule engine: applies one contract rule (a path into the
// template's JSON form and a rule object of keyword predicates) and appends
// the findings it produces. Nothing here fails: a rule the engine cannot
// read becomes a finding where its path reaches a value.
//
// Paths are keys joined by "."; a key followed by "[]" stands for every
// element of the collection there (every member value of an object), and the
// rest of the path applies to each. Pieces are never read as indexes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/v3/validator/contract.hpp"
#include "playbook/v3/validator/findings.hpp"
#include "records/json_box.hpp"

namespace kl::validator {

enum class Keyword : std::uint8_t {
    must_exist,
    not_exists,
    min_count,
    max_count,
    exactly,
    exactly_one,
    must_contain,
    must_contain_type,
    must_contain_value,
    must_not_contain,
    equals,
    not_value,
    one_of,
    regex,
    warn_if_present,
    must_be_code_host,
    should_be_true_if,
    must_exist_per_component,
    each_route_references_component,
    unsupported,  // a key the engine does not know, or an operand it cannot use
};

// One keyword with its operand, as the rule object gave it.
struct Predicate {
    Keyword keyword = Keyword::unsupported;
    bool flag = true;          // must_exist, must_be_code_host, must_exist_per_component, each_route_references_component
    std::uint64_t count = 0;   // min_count, max_count, exactly
    std::string text;          // must_contain_type, regex; the unsupported rule's text
    records::JsonBox operand;  // key specs, values, the allowed list, the condition
};

// A rule object compiled: either a conditional (`when` with `requires`) or
// one or more predicates applied in key order.
struct CompiledRule {
    bool conditional = false;
    records::JsonBox when;
    records::JsonBox requires_;
    std::vector<Predicate> predicates;
};

CompiledRule compile_rule(const nlohmann::json& rule);

// A value reached by a path, and its context: the innermost item reached
// through a "[]" piece, or the root when the path has none.
struct RuleMatch {
    const nlohmann::json* value = nullptr;
    const nlohmann::json* context = nullptr;
};

std::vector<RuleMatch> resolve_rule_matches(const nlohmann::json& root, std::string_view path);
std::vector<const nlohmann::json*> resolve_rule_values(const nlohmann::json& root, std::string_view path);

// One finding for a rule: its id (or the prefix, ".", and its path), its
// message (or the computed one), its path and severity.
ValidationFinding finding_from_rule(const RuleIr& rule, std::string_view prefix, std::string computed_message);

// Applies a rule to the template's JSON value; `prefix` is "universal" or
// "archetype.<name>".
void apply_rule(const nlohmann::json& root, const RuleIr& rule, std::string_view prefix,
                std::vector<ValidationFinding>& findings);

}  // namespace kl::validator
