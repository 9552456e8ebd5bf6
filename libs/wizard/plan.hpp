#pragma once
// The wizard plan: for every input, its group, its value so far and where it
// came from, whether it is shown, required and editable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/context.hpp"
#include "wizard/inputs.hpp"
#include "wizard/order.hpp"

namespace kl::wizard {

enum class ValueSource : std::uint8_t { Unset = 0, Answer = 1, Derived = 2, Default = 3 };

const char* value_source_name(ValueSource source);

struct InputState {
    std::string value;
    std::vector<std::string> derived_from;
    ValueSource source = ValueSource::Unset;
};

struct WizardGroup {
    std::string id;
    std::string label;
    std::uint32_t order = 0;
    bool collapsed = false;
};

struct WizardItem {
    std::string name;
    std::string group;
    std::string value;
    std::vector<std::string> options;
    std::vector<std::string> derived_from;
    std::optional<std::string> help;
    std::optional<InputValidation> validation;
    std::uint32_t position = 0;
    bool visible = true;
    bool required = false;
    bool editable = true;
    bool secret = false;
    ValueSource source = ValueSource::Unset;
    InputType type = InputType::String;
};

inline constexpr std::string_view kWizardEngineVersion = "3.1";

struct WizardPlan {
    std::string plan_id;
    std::string engine_version;
    std::vector<WizardGroup> groups;
    std::vector<WizardItem> items;
    bool complete = true;
};

struct PlanResult {
    std::optional<WizardPlan> plan;
    std::optional<WizardError> error;  // an undeclared reference or a cycle
};

// Seeds each input from `answers`, else its default; evaluates derived inputs
// in dependency order, each seeing the values derived before it; groups the
// inputs by name prefix; and evaluates `when` conditions. The caller's
// context is not changed.
PlanResult build_wizard_plan(const std::vector<FlatInput>& inputs, const std::map<std::string, std::string>& answers,
                             const eval::EvalContext& ctx);

}  // namespace kl::wizard
