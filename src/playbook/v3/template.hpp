/*
 * Holds a whole v3 template in memory as one value type, built from the section records of the
 * included headers. template_io.cpp fills it from YAML text or a YAML value and writes it back
 * out, guided by the field tables in template_fields.cpp. Comparison is memberwise all the way
 * down, so two templates are equal only when every section is.
 */
#pragma once
// The v3 template document: one species of application, its identity and
// its 22 sections. Each section's records live in a header of their own.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "playbook/v3/actions.hpp"
#include "playbook/v3/build.hpp"
#include "playbook/v3/components.hpp"
#include "playbook/v3/health.hpp"
#include "playbook/v3/image.hpp"
#include "playbook/v3/inputs.hpp"
#include "playbook/v3/lifecycle.hpp"
#include "playbook/v3/needs.hpp"
#include "playbook/v3/observability.hpp"
#include "playbook/v3/profiles.hpp"
#include "playbook/v3/providers.hpp"
#include "playbook/v3/provides.hpp"
#include "playbook/v3/routes.hpp"
#include "playbook/v3/secrets.hpp"
#include "playbook/v3/storage.hpp"
#include "playbook/v3/tenancy.hpp"
#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

// `static_site` stands for the written value `static`, which is a C++ keyword and cannot be an
// enumerator.
enum class Archetype { application, asset, static_site, worker, multi_component_saas, network_appliance };
enum class Scope { shared, singleton, user };
enum class TemplateStatus { published, draft, registered, deprecated, needs_multi_service };

struct Links {
    std::string repo;
    std::optional<std::string> docs;
    std::optional<std::string> homepage;
    friend bool operator==(const Links&, const Links&) = default;
};

// `short` and `long` are C++ keywords too, hence the suffix on both members.
struct Description {
    std::string short_text;  // key `short`
    std::optional<std::string> long_text;  // key `long`
    friend bool operator==(const Description&, const Description&) = default;
};

struct Identity {
    std::string slug;  // its form is the validator's to check
    std::string name;
    // This initial value only keeps a fresh record defined; a document has to name its archetype,
    // since the field table gives the key no default.
    Archetype archetype = Archetype::application;
    std::string app_version;  // as written: 1.10 stays "1.10"
    std::string family;
    std::optional<Scope> scope;
    Links links;
    std::optional<Description> description;
    std::vector<std::string> aliases;
    std::optional<TemplateStatus> status;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// A new section needs a member here, a line in the field table, and its key in
// `known_top_level_keys` in contract.cpp. Lists such as `routes` and `storage` keep the order of
// their items, whereas the `std::map` sections iterate in key order, whatever order the document
// used.
struct TemplateV3 {
    std::string spec;  // "3"; not checked on reading
    Identity identity;
    Image image;
    std::optional<Build> build;
    std::vector<Route> routes;
    std::map<std::string, Need> needs;
    std::vector<Storage> storage;
    std::map<std::string, Secret> secrets;
    Config config;
    std::optional<ProvidersBlock> providers;
    std::optional<std::vector<Component>> components;  // absent differs from empty
    std::optional<Lifecycle> lifecycle;
    std::optional<Resources> resources;
    std::optional<Runtime> runtime;
    std::optional<Healthcheck> healthcheck;
    TemplateActions actions;
    std::optional<Observability> observability;
    std::optional<Tenancy> tenancy;
    std::map<std::string, Profile> profiles;
    std::optional<Provides> provides;
    std::map<std::string, std::string> labels;
    std::vector<InternalNetwork> internal_networks;
    friend bool operator==(const TemplateV3&, const TemplateV3&) = default;
};

// These declarations let the generic reader and writer find the tables for the types above; each
// needs its matching definition in template_fields.cpp.
KL_DECLARE_ENUM(Archetype);
KL_DECLARE_ENUM(Scope);
KL_DECLARE_ENUM(TemplateStatus);
KL_DECLARE_RECORD(Links);
KL_DECLARE_RECORD(Description);
KL_DECLARE_RECORD(Identity);
KL_DECLARE_RECORD(TemplateV3);

}  // namespace kl::playbook::v3
