/*
 * Compares an observed container with the template of its species and lists the differences.
 * analyze_adoption_drift runs one comparison per dimension, and they append to a shared list
 * without reading each other's items, so their order only sets the order of the result. An item
 * has a code for the kind of difference and an anchor for the place. adopt_warnings looks at the
 * container without the template. drift_items_to_json regroups the items by dimension and blanks
 * environment values, which the items themselves still hold in clear.
 */
#include "adopt/drift.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "adopt/credential.hpp"
#include "adopt/path_tree.hpp"
#include "core/ascii.hpp"
#include "playbook/v3/template.hpp"

namespace kl::adopt {

namespace v3 = kl::playbook::v3;

namespace {

using Items = std::vector<AdoptDriftItem>;

void add(Items& items, AdoptDimension d, std::string code, std::string anchor, std::optional<std::string> local,
         std::optional<std::string> tpl) {
    // The braces fill AdoptDriftItem by position, so they follow the order of its fields, not that
    // of the parameters. Swapping anchor and code would still compile.
    items.push_back({std::move(anchor), std::move(local), std::move(tpl), std::move(code), d});
}

// Compares each volume or bind storage of the template with each local mount by path, not by name.
// One mount can relate to several storages and then gives an item for each. A mount related to at
// least one storage is marked in matched and is not reported as extra_local.
void volumes(Items& items, const ObservedSpec& observed, const v3::TemplateV3& tpl) {
    std::vector<bool> matched(observed.mounts.size(), false);
    for (const v3::Storage& s : tpl.storage) {
        if (s.kind != v3::StorageKind::volume && s.kind != v3::StorageKind::bind) continue;
        bool related = false;
        for (std::size_t i = 0; i < observed.mounts.size(); ++i) {
            const ObservedMount& m = observed.mounts[i];
            const PathRelation relation = compare_path_trees(m.target, s.mount);
            if (relation == PathRelation::unrelated) continue;
            related = true;
            matched[i] = true;
            switch (relation) {
                case PathRelation::same: {
                    // For a template volume, being a volume locally is enough and its name is not
                    // compared. A template bind must also have a host_path equal to the local
                    // source, so a bind without host_path is reported even when the local mount is
                    // a bind.
                    const bool same_kind = s.kind == v3::StorageKind::volume
                                               ? m.kind == MountKind::volume
                                               : m.kind == MountKind::bind && s.host_path && *s.host_path == m.source;
                    if (!same_kind) add(items, AdoptDimension::Volumes, "source_differs", s.mount, m.source, s.host_path);
                    break;
                }
                // The local mount lies below the template's, as /data/logs does for a template
                // mount of /data.
                case PathRelation::first_inside_second:
                    add(items, AdoptDimension::Volumes, "nested_below_template", m.target, m.source, s.mount);
                    break;
                // The reverse: a local mount of /var/lib already contains a template mount of
                // /var/lib/mysql, so the storage counts as related and is not reported as missing.
                case PathRelation::second_inside_first:
                    add(items, AdoptDimension::Volumes, "covered_by_broader_mount", s.mount, m.source, s.mount);
                    break;
                // Not reached, as unrelated pairs were skipped above; it keeps the switch complete
                // over the enum.
                case PathRelation::unrelated: break;
            }
        }
        if (!related) add(items, AdoptDimension::Volumes, "missing_locally", s.mount, std::nullopt, s.mount);
    }
    for (std::size_t i = 0; i < observed.mounts.size(); ++i)
        if (!matched[i])
            add(items, AdoptDimension::Volumes, "extra_local", observed.mounts[i].target, observed.mounts[i].source,
                std::nullopt);
}

void env(Items& items, const ObservedSpec& observed, const v3::TemplateV3& tpl) {
    static const std::map<std::string, std::string> none;
    const auto& wanted = tpl.runtime ? tpl.runtime->env : none;
    for (const auto& [name, value] : wanted) {
        // A value with a placeholder is not known until the template is rendered, so it is not
        // compared. The item appears whether or not the container sets the variable, and leaves
        // the local value out.
        if (value.find("{{") != std::string::npos || value.find("${") != std::string::npos) {
            add(items, AdoptDimension::Env, "depends_on_input", name, std::nullopt, value);
        } else if (auto it = observed.env.find(name); it != observed.env.end()) {
            if (it->second != value) add(items, AdoptDimension::Env, "value_differs", name, it->second, value);
        } else {
            add(items, AdoptDimension::Env, "template_default_available", name, std::nullopt, value);
        }
    }
    // When the template has no runtime, wanted is empty and all observed variables come out as
    // only_local.
    for (const auto& [name, value] : observed.env)
        if (!wanted.contains(name)) add(items, AdoptDimension::Env, "only_local", name, value, std::nullopt);
}

std::string replace_slug(std::string text, const std::string& slug) {
    const std::string token = "${SLUG}";
    // The search resumes after the inserted slug, so a slug that itself contained the token could
    // not make the loop run forever. With slug "main", "${SLUG}-net" becomes "main-net".
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + slug.size()))
        text.replace(at, token.size(), slug);
    return text;
}

void networks(Items& items, const ObservedSpec& observed, const v3::TemplateV3& tpl) {
    std::vector<std::string> expected;
    if (tpl.runtime && tpl.runtime->network) {
        const v3::NetworkSpec& n = *tpl.runtime->network;
        expected.push_back(replace_slug(n.name, tpl.identity.slug));
        // An unset public_attach counts as true for an asset. The test on the first name keeps
        // "public" from being listed, and reported, twice.
        if (tpl.identity.archetype == v3::Archetype::asset && n.public_attach.value_or(true) &&
            expected.front() != "public")
            expected.push_back("public");
    }
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (const std::string& name : expected)
        if (!has(observed.networks, name))
            add(items, AdoptDimension::Networks, "missing_locally", name, std::nullopt, name);
    for (const std::string& name : observed.networks)
        if (!has(expected, name)) add(items, AdoptDimension::Networks, "extra_local", name, name, std::nullopt);
}

void ports(Items& items, const ObservedSpec& observed, const v3::TemplateV3& tpl) {
    for (const v3::Route& route : tpl.routes) {
        auto it = std::find_if(observed.ports.begin(), observed.ports.end(),
                               [&](const ObservedPort& p) { return p.container_port == route.port; });
        const std::string port = std::to_string(route.port);
        if (it == observed.ports.end()) {
            add(items, AdoptDimension::Ports, "missing_locally", port, std::nullopt, port);
            continue;
        }
        // Publishing is compared only for routes that are not http and state an expose; for the
        // others the port merely has to exist.
        if (route.kind == v3::RouteKind::http || !route.expose) continue;
        const bool published = it->host_port.has_value();
        const bool wanted = *route.expose == v3::TcpExpose::host;
        if (published != wanted)
            add(items, AdoptDimension::Ports, "publish_differs", port, published ? "published" : "internal",
                wanted ? "published" : "internal");
    }
    // Independent of the routes: container port 5432 published on 15432 gives anchor "5432" and
    // local "15432". If its route wants it internal, publish_differs is reported as well.
    for (const ObservedPort& p : observed.ports)
        if (p.host_port)
            add(items, AdoptDimension::Ports, "published_port", std::to_string(p.container_port),
                std::to_string(*p.host_port), std::nullopt);
}

// Tag and repository are compared separately under the same code, so the anchor tells the two
// items apart. A plain reference without a tag yields "latest" from split_image_ref, while
// variants with no default leave tag empty and the version is then not compared.
void image(Items& items, const ObservedSpec& observed, const v3::TemplateV3& tpl) {
    std::optional<std::string> tag;
    std::string repo;
    if (const auto* plain = std::get_if<std::string>(&tpl.image.form)) {
        std::tie(repo, tag) = split_image_ref(*plain);
    } else {
        const auto& variants = std::get<v3::ImageVariants>(tpl.image.form);
        repo = variants.base;
        for (const v3::ImageVariant& v : variants.variants)
            if (v.is_default) {
                tag = v.tag;
                break;
            }
    }
    if (tag && *tag != observed.image_tag)
        add(items, AdoptDimension::Image, "version_differs", "image", observed.image_tag, *tag);
    if (repo != observed.image_repo)
        add(items, AdoptDimension::Image, "version_differs", "image_repo", observed.image_repo, repo);
}

}  // namespace

std::string_view dimension_name(AdoptDimension dimension) {
    switch (dimension) {
        case AdoptDimension::Volumes: return "Volumes";
        case AdoptDimension::Env: return "Env";
        case AdoptDimension::Networks: return "Networks";
        case AdoptDimension::Ports: return "Ports";
        case AdoptDimension::Image: return "Image";
    }
    // Reached only by a value outside the enumerators. A new dimension needs a case here and a
    // place in the list in drift_items_to_json, or its items would be left out of the JSON.
    return "";
}

std::vector<AdoptDriftItem> analyze_adoption_drift(const ObservedSpec& observed, const v3::TemplateV3& tpl) {
    Items items;
    volumes(items, observed, tpl);
    env(items, observed, tpl);
    networks(items, observed, tpl);
    ports(items, observed, tpl);
    image(items, observed, tpl);
    return items;
}

std::vector<AdoptWarning> adopt_warnings(const ObservedSpec& observed, const std::string& species) {
    std::vector<AdoptWarning> out;
    if (observed.labels.contains("kl_species") || observed.labels.contains("kl_uid"))
        out.push_back({"legacy_labels", "kl_species/kl_uid"});
    // The lambda returns the optional itself, read as "has a value", so the number does not
    // matter. One warning covers any number of published ports.
    if (std::any_of(observed.ports.begin(), observed.ports.end(), [](const ObservedPort& p) { return p.host_port; }))
        out.push_back({"published_port", "porta publicada no host"});
    // Also true for an image named without a tag, since split_image_ref fills in "latest".
    if (observed.image_tag == "latest") out.push_back({"image_tag_not_pinned", "imagem usa tag 'latest'"});
    if (observed.labels.contains("qvr.labels/asset_class"))
        out.push_back({"redundant_adoption_record",
                       "container já é descoberto via label qvr.labels/asset_class — o registro de adoção é "
                       "redundante"});
    if (admin_password_env_keys(species).empty())
        out.push_back({"admin_credential_unverified",
                       fmt::format("species '{}' sem verificação de credencial admin conhecida", species)});
    return out;
}

nlohmann::json drift_items_to_json(const std::vector<AdoptDriftItem>& items) {
    nlohmann::json out = nlohmann::json::object();
    // Going by dimension, not by item, gives each key an array even when nothing differs, and
    // keeps the items of a dimension in the order they were found.
    for (AdoptDimension d : {AdoptDimension::Volumes, AdoptDimension::Env, AdoptDimension::Networks,
                             AdoptDimension::Ports, AdoptDimension::Image}) {
        const std::string key = ascii_lower(dimension_name(d));
        nlohmann::json list = nlohmann::json::array();
        for (const AdoptDriftItem& item : items) {
            if (item.dimension != d) continue;
            // The variable's name stays visible as the anchor; only its local and template values
            // become null.
            const bool hide = d == AdoptDimension::Env;
            auto value = [&](const std::optional<std::string>& v) {
                return hide || !v ? nlohmann::json(nullptr) : nlohmann::json(*v);
            };
            list.push_back({{"anchor", item.anchor},
                            {"code", item.code},
                            {"local", value(item.local)},
                            {"template", value(item.template_value)}});
        }
        out[key] = std::move(list);
    }
    return out;
}

}  // namespace kl::adopt
