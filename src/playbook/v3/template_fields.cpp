// The field tables of the document's top level and of its identity.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// The strings are the document's spelling and may differ from the enumerator, as `static` does for
// `static_site`. Changing one changes which templates can be read.
KL_DEFINE_ENUM(Archetype, "Archetype", {Archetype::application, "application"}, {Archetype::asset, "asset"},
        {Archetype::static_site, "static"}, {Archetype::worker, "worker"},
        {Archetype::multi_component_saas, "multi_component_saas"},
        {Archetype::network_appliance, "network_appliance"});
KL_DEFINE_ENUM(Scope, "Scope", {Scope::shared, "shared"}, {Scope::singleton, "singleton"}, {Scope::user, "user"});
KL_DEFINE_ENUM(TemplateStatus, "TemplateStatus", {TemplateStatus::published, "published"},
        {TemplateStatus::draft, "draft"}, {TemplateStatus::registered, "registered"},
        {TemplateStatus::deprecated, "deprecated"}, {TemplateStatus::needs_multi_service, "needs_multi_service"});

// `repo` is the one required link: reading a `links` mapping without it fails with a missing field
// error.
KL_DEFINE_RECORD(Links, "Links",
    KL_FIELD("repo", repo),
    KL_FIELD("docs", docs),
    KL_FIELD("homepage", homepage),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(Description, "Description",
    KL_FIELD("short", short_text),
    KL_FIELD("long", long_text),
    KL_REJECT_UNKNOWN);

// `aliases` falls back to an empty list, and an empty list is still written. `scope`,
// `description` and `status` may be absent and are then written as null.
KL_DEFINE_RECORD(Identity, "Identity",
    KL_FIELD("slug", slug),
    KL_FIELD("name", name),
    KL_FIELD("archetype", archetype),
    KL_FIELD("app_version", app_version),
    KL_FIELD("family", family),
    KL_FIELD("scope", scope),
    KL_FIELD("links", links),
    KL_FIELD("description", description),
    KL_FIELD("aliases", aliases).with_default(),
    KL_FIELD("status", status),
    KL_REJECT_UNKNOWN);

// Three kinds of member meet here. `spec`, `identity` and `image` are required; those marked
// `with_default` start empty or default when their key is missing; the remaining optionals stay
// absent. On writing, an absent optional appears as null, except `build`, which is dropped, just
// as empty `labels` and `internal_networks` are. `secrets` also passes through
// `check_secret_lengths`. Keep the entries in the order of the struct's members, as the written
// keys are promised in declaration order.
KL_DEFINE_RECORD(TemplateV3, "TemplateV3",
    KL_FIELD("spec", spec),
    KL_FIELD("identity", identity),
    KL_FIELD("image", image),
    KL_FIELD("build", build).omit_if_absent(),
    KL_FIELD("routes", routes).with_default(),
    KL_FIELD("needs", needs).with_default(),
    KL_FIELD("storage", storage).with_default(),
    KL_FIELD("secrets", secrets).with_default().check(&detail::check_secret_lengths),
    KL_FIELD("config", config).with_default(),
    KL_FIELD("providers", providers),
    KL_FIELD("components", components),
    KL_FIELD("lifecycle", lifecycle),
    KL_FIELD("resources", resources),
    KL_FIELD("runtime", runtime),
    KL_FIELD("healthcheck", healthcheck),
    KL_FIELD("actions", actions).with_default(),
    KL_FIELD("observability", observability),
    KL_FIELD("tenancy", tenancy),
    KL_FIELD("profiles", profiles).with_default(),
    KL_FIELD("provides", provides),
    KL_FIELD("labels", labels).with_default().omit_if_empty(),
    KL_FIELD("internal_networks", internal_networks).with_default().omit_if_empty(),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
