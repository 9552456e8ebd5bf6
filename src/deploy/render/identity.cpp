/*
 * Turns a template's identity block into the labels and the name of one container.
 * insert_identity_labels gathers the values, going through archetype_type, archetype_name and
 * asset_class_of_family for the derived ones. with_slug fills the slug into a text, and
 * default_network_name builds on it. The functions share no mutable state and can be called in any
 * order.
 */
#include "deploy/render/identity.hpp"

#include <fmt/core.h>

#include "playbook/v3/template.hpp"
#include "records/record.hpp"

namespace kl::deploy {

using playbook::v3::Archetype;

std::string archetype_name(Archetype archetype) {
    return std::string(records::enum_name(archetype));
}

std::string archetype_type(Archetype archetype) {
    switch (archetype) {
        case Archetype::application:
        case Archetype::multi_component_saas: return "application";
        case Archetype::asset: return "asset";
        case Archetype::static_site: return "static";
        case Archetype::worker: return "worker";
        case Archetype::network_appliance: return "infrastructure";
    }
    // Reached only by a value outside the listed enumerators.
    return "application";
}

std::string asset_class_of_family(std::string_view family) {
    // The transparent std::less<> lets find take the string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> classes = {
        {"blob", "blob"},           {"cache", "kv"},         {"queue", "queue"},       {"search", "search"},
        {"database", "relational"}, {"columnar", "relational"}, {"document", "document"},
    };
    auto it = classes.find(family);
    return it == classes.end() ? "unknown" : it->second;
}

std::string with_slug(std::string name, std::string_view slug) {
    constexpr std::string_view slug_ref = "${SLUG}";
    // The search resumes behind the inserted slug, so a slug that itself holds "${SLUG}" cannot
    // loop forever.
    for (auto at = name.find(slug_ref); at != std::string::npos; at = name.find(slug_ref, at + slug.size()))
        name.replace(at, slug_ref.size(), slug);
    return name;
}

std::string default_network_name(const playbook::v3::TemplateV3& tpl) {
    return with_slug(tpl.runtime && tpl.runtime->network ? tpl.runtime->network->name : "public", tpl.identity.slug);
}

// Labels are only set, never erased: without a component, or for a non-asset, a component or
// asset_class label already in the map stays.
void insert_identity_labels(std::map<std::string, std::string>& labels, const playbook::v3::TemplateV3& tpl,
                            std::string_view instance_uid, const std::optional<std::string>& component,
                            std::string_view network) {
    const auto& id = tpl.identity;
    labels["qvr.labels/uid"] = std::string(instance_uid);
    if (component) labels["qvr.labels/component"] = *component;
    labels["qvr.labels/project"] = id.slug;
    labels["qvr.labels/type"] = archetype_type(id.archetype);
    labels["qvr.labels/archetype"] = archetype_name(id.archetype);
    labels["qvr.labels/version"] = id.app_version;
    labels["qvr.labels/spec"] = tpl.spec;
    labels["qvr.labels/species"] = id.slug;
    if (id.archetype == Archetype::asset) labels["qvr.labels/asset_class"] = asset_class_of_family(id.family);
    labels["qvr.labels/network"] = std::string(network);
}

std::string container_name(std::string_view instance_uid, const std::optional<std::string>& component, bool primary) {
    // With uid "u1", component "db" gives "u1_db", while the primary "web" gives "u1".
    if (!component || primary) return std::string(instance_uid);
    return fmt::format("{}_{}", instance_uid, *component);
}

}  // namespace kl::deploy
