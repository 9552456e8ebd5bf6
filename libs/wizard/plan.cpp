/*
 * Turns input declarations and the user's answers into a plan of groups and items. Each input
 * first gets a starting state, then derived inputs are rendered in dependency order against a
 * private copy of the context. Only after that are groups assigned and visibility conditions
 * evaluated, because conditions may read derived values. A failed ordering returns just the error,
 * without a plan.
 */
#include "wizard/plan.hpp"

#include <unordered_map>

#include "eval/condition.hpp"
#include "eval/eval.hpp"
#include "eval/text.hpp"

namespace kl::wizard {

const char* value_source_name(ValueSource source) {
    switch (source) {
        case ValueSource::Unset: return "unset";
        case ValueSource::Answer: return "answer";
        case ValueSource::Derived: return "derived";
        case ValueSource::Default: return "default";
    }
    return "unset";
}

namespace {

// The group is the text before the first underscore: "db_host" belongs to "db", while "host" and
// "_host" both fall into "general".
std::string group_id(const std::string& name) {
    const std::size_t underscore = name.find('_');
    if (underscore == std::string::npos || underscore == 0) return "general";
    return name.substr(0, underscore);
}

}  // namespace

PlanResult build_wizard_plan(const std::vector<FlatInput>& inputs, const std::map<std::string, std::string>& answers,
                             const eval::EvalContext& ctx) {
    PlanResult result;

    std::unordered_map<std::string, InputState> states;
    std::unordered_map<std::string, const FlatInput*> by_name;
    for (const auto& in : inputs) {
        InputState state;
        // Being present is what counts, not being filled in: an empty answer still has the source
        // Answer, so it blocks both the default and the derivation.
        if (const auto it = answers.find(in.name); it != answers.end()) {
            state.value = it->second;
            state.source = ValueSource::Answer;
        } else if (in.default_value) {
            state.value = *in.default_value;
            state.source = ValueSource::Default;
        }
        states[in.name] = std::move(state);
        // The pointer refers into the caller's vector, which stays unchanged for the whole call.
        // If a name is listed twice, the later declaration wins both here and in states.
        by_name[in.name] = &in;
    }

    OrderResult order = order_derived_inputs(build_derive_graph(inputs));
    if (order.error) {
        result.error = std::move(order.error);
        return result;
    }

    // Derived inputs see the values derived before them, as a deploy does:
    // a derive of a derive must find its source already computed. The
    // caller's context stays untouched; the plan works on its own copy.
    eval::EvalContext working = ctx;
    for (const auto& name : order.order) {
        const FlatInput& in = *by_name.at(name);
        if (!in.derive) continue;
        InputState& state = states[name];
        // Answers and defaults are not written to the working context here, so expressions see
        // them only as far as the caller's context already holds them.
        if (state.source == ValueSource::Answer) continue;
        eval::RenderOutcome r = eval::render_reflang(working, *in.derive);
        // A derive expression outranks a default: if it fails or renders to nothing, the input
        // ends up unset, even when a default was seeded earlier.
        if (r.ok && !r.text.empty()) {
            state.value = std::move(r.text);
            state.source = ValueSource::Derived;
            state.derived_from = collect_input_refs(*in.derive);
            working.inputs[name] = state.value;
        } else {
            state.value.clear();
            state.source = ValueSource::Unset;
            state.derived_from.clear();
        }
    }

    WizardPlan plan;
    plan.engine_version = std::string(kWizardEngineVersion);
    std::unordered_map<std::string, std::uint32_t> members;
    std::vector<std::string> groups_of(inputs.size());
    std::vector<std::uint32_t> positions(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string id = group_id(inputs[i].name);
        // try_emplace reports whether the id is new, so groups appear in order of first use, and
        // the counter numbers the members. For db_host, web_port, db_user the groups are db and
        // web, and the positions are 0, 0, 1.
        const auto [it, first] = members.try_emplace(id, 0);
        if (first) {
            WizardGroup g;
            g.id = id;
            g.label = eval::upper_first(id);
            g.order = static_cast<std::uint32_t>(plan.groups.size());
            plan.groups.push_back(std::move(g));
        }
        positions[i] = it->second++;
        groups_of[i] = std::move(id);
    }

    // Conditions see the derived values too, for the same reason.
    std::unordered_map<std::string, bool> when_cache;
    // Results are cached by expression text, which holds because the working context no longer
    // changes at this point. A condition that fails to render hides its input.
    const auto visible = [&](const FlatInput& in) {
        if (!in.when) return true;
        const auto cached = when_cache.find(*in.when);
        if (cached != when_cache.end()) return cached->second;
        const eval::RenderOutcome r = eval::render_reflang(working, *in.when);
        const bool shown = r.ok && eval::condition_is_true(r.text);
        when_cache.emplace(*in.when, shown);
        return shown;
    };

    plan.items.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const FlatInput& in = *by_name.at(inputs[i].name);
        const InputState& state = states.at(in.name);
        WizardItem item;
        item.name = inputs[i].name;
        item.group = groups_of[i];
        item.value = state.value;
        item.options = in.options;
        item.derived_from = state.derived_from;
        item.help = in.help;
        item.validation = in.validation;
        item.position = positions[i];
        item.visible = visible(in);
        // Visibility must be settled first, since a hidden input is not required and so cannot
        // make the plan incomplete.
        item.required = item.visible && in.tier == InputTier::Required;
        item.editable = in.editable.value_or(true);
        item.secret = in.secret;
        item.source = state.source;
        item.type = in.type;
        // The flag starts out true and is only ever lowered, so one required item without a value
        // is enough. An empty answer counts as missing here, and validation patterns are passed
        // along without being checked.
        if (item.required && item.value.empty()) plan.complete = false;
        plan.items.push_back(std::move(item));
    }
    result.plan = std::move(plan);
    return result;
}

}  // namespace kl::wizard
