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

// Whether the template declares `key` as an input that may be stored: the
// first of `required`, `optional` and `advanced` that holds it decides, and
// it must be neither `secret` nor of type password.
bool is_persistable_input(const playbook::v3::TemplateV3& tpl, const std::string& key);

// The persistable overrides by key (byte order); of a key given twice, its
// last value.
std::map<std::string, std::string> select_persisted_inputs(
    const std::vector<std::pair<std::string, std::string>>& overrides, const playbook::v3::TemplateV3& tpl);

}  // namespace kl::deploy
