/*
 * Filters overrides through is_persistable_input and assigns them in list order, so a=1 followed
 * by a=2 keeps a=2.
 */
#include "deploy/render/persisted_inputs.hpp"

#include "deploy/inputs.hpp"

namespace kl::deploy {

std::map<std::string, std::string> select_persisted_inputs(
    const std::vector<std::pair<std::string, std::string>>& overrides, const playbook::v3::TemplateV3& tpl) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : overrides)
        if (is_persistable_input(tpl, key)) kept[key] = value;
    return kept;
}

}  // namespace kl::deploy
