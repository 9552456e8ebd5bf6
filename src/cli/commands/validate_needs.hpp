#pragma once
// The provider templates a `validate` run checks needs against.

#include <chrono>
#include <filesystem>
#include <optional>

#include "playbook/v3/validator/needs_checks.hpp"

namespace kl::templates {
struct CatalogOptions;
}

namespace kl::cli::validate {

// All provider species fetches of one run share this much time on the
// network, however many species there are.
inline constexpr std::chrono::milliseconds kProviderFetchBudget{10'000};

// Every species validator::provider_species names, fetched one after the
// other through the catalogue client under one deadline `budget` from now:
// a template, NotFound when the catalogue has no such species, FetchFailed
// with the error's text for every other failure (offline without a cache,
// an unreachable catalogue, the deadline passed).
validator::ProviderTemplates provider_templates_for_needs(const playbook::v3::TemplateV3& t,
                                                          const std::optional<std::filesystem::path>& templates_dir,
                                                          bool offline, kl::templates::CatalogOptions options,
                                                          std::chrono::milliseconds budget = kProviderFetchBudget);

}  // namespace kl::cli::validate
