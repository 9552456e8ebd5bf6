#pragma once
// The semantic gates: what a template means, beyond the shape the contract
// rules check. Derived inputs that form a cycle, references to inputs that
// are not declared or may be invisible, inputs nothing refers to, a second
// hostname input, text in the older double-brace syntax, `${...}` units of
// the inputs and routes that do not parse, and route ids that become one
// name once normalised. Every gate reports findings; none of them fails.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/v3/validator/findings.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
struct Config;
}  // namespace kl::playbook::v3

namespace kl::validator {

// Called with the path of a string ("config.required.db.derive",
// "routes[0].host") and the string itself.
using StringVisitor = std::function<void(const std::string& path, const std::string& text)>;

// Every string of `value`, depth first: array items as "{path}[{i}]", object
// members in key order as "{path}.{key}" (the key alone at the top).
void walk_json_strings(const nlohmann::json& value, const std::string& path, const StringVisitor& visit);

// "required", "optional" or "advanced": the first tier declaring `name`.
std::string_view input_tier_name(const playbook::v3::Config& config, const std::string& name);

// The `${...}` units of a text: from each "${" to the brace that closes it,
// or to the end of the text when none does.
std::vector<std::string_view> reflang_units(std::string_view text);

// The gates' findings, gate by gate, with rule id, message, path, suggested
// fix and severity set.
std::vector<ValidationFinding> run_semantic_gates(const playbook::v3::TemplateV3& t);

}  // namespace kl::validator
