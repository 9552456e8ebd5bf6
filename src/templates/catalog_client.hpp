#pragma once
// The catalogue client: the parsed template of a species from the template
// catalogue, for the places that need the templates of provider assets
// (needs provisioning and decommissioning, the needs checks of validate).
// It keeps an on-disk cache revalidated with entity tags and works offline
// from it. Unlike template source resolution it needs no config.yaml: the
// catalogue has an address of its own and is read without the API key.
//
// Order for one species: the caller's templates directory, then the cache
// when offline, then the network with the cache as fallback.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "playbook/v3/template.hpp"

namespace kl::roots {
struct Roots;
}

namespace kl::templates {

// Why a catalogue fetch failed; carried as the payload of the kl::Error that
// fetch_catalog_template throws, whose message is display().
struct CatalogFetchError {
    enum class Kind { network_failed, parse_failed, no_cache_and_offline, io_failed, not_configured };
    Kind kind = Kind::network_failed;
    std::string detail;
    // The catalogue answered that it has no such species (HTTP 404) and no
    // cached copy stood in for it.
    bool not_found = false;

    // "network request failed: {}", "failed to parse template YAML: {}",
    // "no cached copy and offline: {}", "io error: {}",
    // "fetcher not configured: {}".
    std::string display() const;
    // The variant's name with the detail in parentheses: "NetworkFailed(...)".
    std::string debug_form() const;
};

// Used when KESTROLANE_CATALOG_URL is not set (or not valid UTF-8).
inline constexpr std::string_view kDefaultCatalogUrl = "https://vorn.example.com/api/v1/templates";

struct CatalogOptions {
    std::filesystem::path cache_dir;  // <species>.yaml and <species>.etag
    std::string catalog_url;          // the species URL is <catalog_url>/<species>/raw
    std::chrono::milliseconds timeout{10'000};
    // When set, no exchange runs past it: callers that fetch several species
    // share one budget instead of one time limit per species. A fetch that
    // finds it passed fails like an unreachable catalogue (the cache still
    // serves).
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// KESTROLANE_CATALOG_URL when set and valid UTF-8, also when empty, else
// kDefaultCatalogUrl; every trailing '/' removed.
std::string catalog_url_from_environment();

// The cache of `roots`, the address of the environment, ten seconds.
CatalogOptions catalog_options(const roots::Roots& roots);

// The cache entry at `path` when it reads as UTF-8 and parses as a v3
// template; nothing otherwise (a broken entry counts as no cache).
std::optional<playbook::v3::TemplateV3> read_cached_template(const std::filesystem::path& path);

// The template of `species` (checked with check_species before any path or
// request is formed). Throws kl::Error with a CatalogFetchError payload; a
// network failure with a usable cache entry is not an error: the line
// "warn: template fetch failed (<reason>), serving cached copy" goes to stderr
// and the cached template is returned. Every complete 200 reply replaces the
// cache entry before it is parsed; one that does not parse fails the call
// and stays stored, where it counts as no cache.
playbook::v3::TemplateV3 fetch_catalog_template(const std::string& species,
                                                const std::optional<std::filesystem::path>& templates_dir,
                                                bool offline, const CatalogOptions& options);

}  // namespace kl::templates
