/*
 * Builds JSON rows lazily from a list held by reference, which must outlive the walk; a saved
 * position carries it between calls.
 */
#include "actions/rows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kl::actions {

std::optional<nlohmann::json> ManualActionRows::next() {
    while (pos_ < actions_.size()) {
        // Advancing before the test keeps `continue` from retrying the same definition: with only
        // items 0 and 2 manual, the second call starts at 1 and leaves pos_ at 3.
        const playbook::ActionSpec& a = actions_[pos_++];
        if (std::find(a.lifecycle.begin(), a.lifecycle.end(), playbook::Lifecycle::manual) == a.lifecycle.end())
            continue;
        // nlohmann::json objects are std::map based: keys come out in byte order.
        nlohmann::json row = nlohmann::json::object();
        row["action_type"] = a.type;
        row["dangerous"] = a.dangerous;
        row["description"] = a.description;
        row["lifecycle"] = playbook::lifecycles_to_json(a.lifecycle);
        row["name"] = a.name;
        row["params"] = playbook::action_params_to_json(a.params);
        row["slug"] = a.slug;
        return row;
    }
    // pos_ is not reset, so a new walk needs a new object.
    return std::nullopt;
}

}  // namespace kl::actions
