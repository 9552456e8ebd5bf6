#pragma once
// What each keyword of a contract rule checks and what it reports, and the
// matchers and condition operators the rule engine shares with it. Pure
// functions over JSON values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/v3/validator/rules.hpp"

namespace kl::validator {

// Nothing when the predicate holds over the reached values, else the message.
// `rule_path` is quoted by should_be_true_if.
std::optional<std::string> evaluate_predicate(const Predicate& predicate, const std::vector<RuleMatch>& matches,
                                              const nlohmann::json& root, std::string_view rule_path);

// should_be_true_if on one match: the message when its context meets the
// condition and its value is not truthy.
std::optional<std::string> should_be_true_if_failure(const nlohmann::json& condition, const RuleMatch& match,
                                                     std::string_view rule_path);

// Compact JSON text of a value, as messages quote values.
std::string compact_json(const nlohmann::json& value);

// Structural equality in which an integer never equals a number written
// with a fraction or exponent.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// The truthiness should_be_true_if asks of a value: null, false, 0 and empty
// texts, arrays and objects are false.
bool json_truthy(const nlohmann::json& value);

bool matches_key_spec(const nlohmann::json& value, const nlohmann::json& spec);
bool any_matches_key_spec(const std::vector<const nlohmann::json*>& values, const nlohmann::json& spec);
bool entry_has_type(const nlohmann::json& value, std::string_view type);
bool value_contains(const nlohmann::json& value, const nlohmann::json& wanted);
bool entry_is_action(const nlohmann::json& entry, std::string_view action, const std::string* component);
std::vector<std::string> component_ids(const nlohmann::json& components);
std::optional<std::string> check_route_component(const std::vector<std::string>& ids, const nlohmann::json& entry);

// The condition operators of conditional and should_be_true_if rules. Each
// accepts only the operators of its own list; any other fails the condition.
enum class ConditionUse { when, should_be_true_if };
bool condition_operator_holds(std::string_view op, const nlohmann::json& operand, const nlohmann::json& actual,
                              ConditionUse use);

// The public code-hosting domains a repository link must point into, in the
// order messages list them.
const std::vector<std::string>& code_host_domains();

}  // namespace kl::validator
