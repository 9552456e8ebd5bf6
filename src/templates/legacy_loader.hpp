#pragma once
// Legacy templates from a templates directory: the file of a species and
// version, one file read in either layout (the newer flat layout translated
// first), and the legacy deploy hooks moved into the template's actions.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "playbook/legacy_template.hpp"

namespace kl::templates {

// The legacy deploy hooks of `t` appended to its actions as pre_deploy and
// post_deploy actions (the hook lists left empty); then every action without
// a lifecycle gets `manual`, and one with a blank name the name of its slug.
// Running it again changes nothing.
void migrate_legacy_actions(playbook::Template& t);

// One hook as an action: the keys `slug`, `command`, `timeout`, `condition`,
// `component`, `dangerous` and `one_shot` taken out of `extra` (used when of
// the right kind), the rest left in the action's `extra`.
playbook::ActionSpec deploy_action_to_action_spec(std::string name, std::string action,
                                                  std::map<std::string, records::YamlValue> extra,
                                                  playbook::Lifecycle origin);

// One template file, in the legacy or the newer layout, with its actions
// migrated. Errors name the file: "Failed to read template file: {}",
// "Failed to parse template YAML: {}", "Failed to translate new-format
// template: {}", "Failed to parse legacy template YAML: {}", each over its
// cause.
playbook::Template load_template_file(const std::filesystem::path& path);

// The template of a species (and version) in `dir`, or the versions to
// choose from when none was asked and several files exist.
using TemplateLookup = std::variant<playbook::Template, std::vector<std::string>>;
TemplateLookup load_template_by_species(const std::filesystem::path& dir, const std::string& species,
                                        const std::optional<std::string>& version);

}  // namespace kl::templates
