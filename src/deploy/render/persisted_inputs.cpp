#include "deploy/render/persisted_inputs.hpp"

#include "playbook/v3/template.hpp"

namespace kl::deploy {

bool is_persistable_input(const playbook::v3::TemplateV3& tpl, const std::string& key) {
    for (const auto* tier : {&tpl.config.required, &tpl.config.optional, &tpl.config.advanced}) {
        auto it = tier->find(key);
        if (it != tier->end()) return !it->second.secret && it->second.type != playbook::v3::InputType::password;
    }
    return false;
}

std::map<std::string, std::string> select_persisted_inputs(
    const std::vector<std::pair<std::string, std::string>>& overrides, const playbook::v3::TemplateV3& tpl) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : overrides)
        if (is_persistable_input(tpl, key)) kept[key] = value;
    return kept;
}

}  // namespace kl::deploy
