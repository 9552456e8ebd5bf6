/*
 * Fetches the provider templates and turns a `kl::Error` from a fetch into a map entry, so one
 * failing species neither ends the loop nor hides the others.
 */
#include "cli/commands/validate_needs.hpp"

#include "core/error.hpp"
#include "templates/catalog_client.hpp"

namespace kl::cli::validate {

validator::ProviderTemplates provider_templates_for_needs(const playbook::v3::TemplateV3& t,
                                                          const std::optional<std::filesystem::path>& templates_dir,
                                                          bool offline, kl::templates::CatalogOptions options,
                                                          std::chrono::milliseconds budget) {
    // Set once, before the loop, on the by-value copy of the options. If the first fetch takes
    // 7,000 of 10,000 ms, about 3,000 remain for the rest.
    options.deadline = std::chrono::steady_clock::now() + budget;
    validator::ProviderTemplates providers;
    for (const auto& species : validator::provider_species(t)) {
        try {
            providers.emplace(species, kl::templates::fetch_catalog_template(species, templates_dir, offline, options));
        } catch (const kl::Error& e) {
            // An error without this payload also counts as a failed fetch.
            const auto* failure = e.payload<kl::templates::CatalogFetchError>();
            if (failure && failure->not_found) providers.emplace(species, validator::ProviderNotFound{});
            else providers.emplace(species, validator::ProviderFetchFailed{e.message()});
        }
    }
    return providers;
}

}  // namespace kl::cli::validate
