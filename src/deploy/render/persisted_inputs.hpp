#pragma once
// The command-line input overrides a deploy record keeps for the instance's
// later deploys: never a secret, never a password, never a key the template
// does not declare.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// The persistable overrides by key (byte order); of a key given twice, its
// last value.
std::map<std::string, std::string> select_persisted_inputs(
    const std::vector<std::pair<std::string, std::string>>& overrides, const playbook::v3::TemplateV3& tpl);

}  // namespace kl::deploy
