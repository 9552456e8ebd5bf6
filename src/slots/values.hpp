#pragma once
// The operator's values for one operator command: each declared parameter's
// value checked against its type and limits and reduced to what may reach
// the command (a text, a chosen option, a boolean with its fragment). Every
// refused value is reported, at most one failure per parameter.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/v3/actions.hpp"
#include "records/yaml_value.hpp"

namespace kl::slots {

// One `options` entry of a parameter.
struct ParamOption {
    std::string value;
    std::optional<std::string> label;
    std::optional<std::string> fragment;
};

// A boolean "true"/"false", a number as its text, a string unchanged;
// nothing for null, sequences, mappings and tagged values.
std::optional<std::string> yaml_scalar_text(const records::YamlValue& v);

// A plain scalar is the option's value; a mapping gives `value`, `label`
// and `fragment` through yaml_scalar_text; anything else an empty value.
ParamOption read_param_option(const records::YamlValue& v);

// The text a JSON value stands for: strings unchanged, booleans, integers
// in decimal, fractions in their shortest form (1e300, 2.5, 1.0); nothing
// for null, arrays and objects.
std::optional<std::string> slot_value_to_text(const nlohmann::json& v);

// Message of a value slot_value_to_text does not take.
inline constexpr const char* kUnexpectedValueKind = "tipo de valor inesperado (esperado texto)";

struct SlotValue {
    enum class Kind { text, choice, boolean };
    Kind kind = Kind::text;
    // The text; the chosen option's value; "true" or "false".
    std::string text;
    // choice and boolean: the option's fragment; choice: its label.
    std::optional<std::string> fragment;
    std::optional<std::string> label;

    const std::string& plain() const { return text; }
    bool operator==(const SlotValue&) const = default;
};

// By parameter name; a parameter without value nor default has no entry.
using SlotValues = std::map<std::string, SlotValue>;

struct SlotValueError {
    std::string field;
    std::string message;
    bool operator==(const SlotValueError&) const = default;
};

struct ValidatedValues {
    SlotValues values;
    std::vector<SlotValueError> errors;  // empty when every value passed
};

// Checks the values object (a JSON object) against the declared parameters:
// undeclared keys first (in key order), then each parameter in declaration
// order.
ValidatedValues validate_slot_values(const std::vector<playbook::v3::ActionParam>& params,
                                     const nlohmann::json& values);

// Whether a parameter's value must never be shown: declared secret, or a
// password.
bool is_secret_param(const playbook::v3::ActionParam& p);

}  // namespace kl::slots
