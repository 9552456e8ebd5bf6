#pragma once
// What a deployed container is, told by its labels and its name: every
// reader (readiness, drift, undeploy, garbage collection, adoption, asset
// discovery) finds containers through these, never through lists of its own.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kl::playbook::v3 {
struct TemplateV3;
enum class Archetype;
}  // namespace kl::playbook::v3

namespace kl::deploy {

// "application", "asset", "static", "worker", "multi_component_saas" or
// "network_appliance".
std::string archetype_name(playbook::v3::Archetype archetype);
// The `qvr.labels/type`: multi_component_saas counts as an application and a
// network appliance as infrastructure.
std::string archetype_type(playbook::v3::Archetype archetype);
// The `qvr.labels/asset_class` of a family, "unknown" for any family outside
// the known ones (compared exactly).
std::string asset_class_of_family(std::string_view family);

// `name` with every "${SLUG}" replaced by `slug`.
std::string with_slug(std::string name, std::string_view slug);

// The template runtime's network name, or "public", with "${SLUG}" replaced
// by the slug: the network a container lives on unless told otherwise.
std::string default_network_name(const playbook::v3::TemplateV3& tpl);

// The `qvr.labels/` identity of one container, written over any label of
// the same key. `component` is the component's id when the template has
// components; `network` the container's network.
void insert_identity_labels(std::map<std::string, std::string>& labels, const playbook::v3::TemplateV3& tpl,
                            std::string_view instance_uid, const std::optional<std::string>& component,
                            std::string_view network);

// The instance uid for the single container and the primary component;
// "<uid>_<component id>" for every other component.
std::string container_name(std::string_view instance_uid, const std::optional<std::string>& component, bool primary);

}  // namespace kl::deploy
