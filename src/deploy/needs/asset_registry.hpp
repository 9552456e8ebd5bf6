#pragma once
// The asset registry: the running provider assets, found by their Docker
// labels and by adoption records, and the choice of the single one that
// serves a need. Every call lists afresh; nothing is cached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {
class Error;
}
namespace kl::docker {
class Runtime;
}

namespace kl::deploy::needs {

// One running candidate.
struct DiscoveredAsset {
    std::string container_name;
    std::string container_id;
    std::string species;
    std::string version;
    std::string network;
    std::string deployed_at;
    std::string uid;
    bool operator==(const DiscoveredAsset&) const = default;
};

// Why no asset could be chosen. Raised as the payload of a kl::Error whose
// message is message().
struct AssetMatchError {
    enum class Kind {
        docker_command,           // detail: what failed
        docker_ps_parse,          // detail: "line N: <parser message>"
        missing_label,            // detail: the label
        ambiguous,                // class_name, option, candidates
        pin_not_found,            // pin, uids
        pin_species_not_allowed,  // pin, species, options
    };
    Kind kind = Kind::docker_command;
    std::string detail;
    std::string class_name;
    std::string option;
    std::string pin;
    std::string species;
    std::vector<DiscoveredAsset> candidates;
    std::vector<std::string> uids;
    std::vector<std::string> options;

    static AssetMatchError listing(Kind kind, std::string detail);  // the first three kinds
    static AssetMatchError ambiguous(std::string class_name, std::string option,
                                     std::vector<DiscoveredAsset> candidates);
    static AssetMatchError pin_not_found(std::string pin, std::vector<std::string> uids);
    static AssetMatchError pin_species_not_allowed(std::string pin, std::string species,
                                                   std::vector<std::string> options);

    std::string message() const;
    kl::Error to_error() const;
};

// Every running asset, each uid once, in candidate order: Docker's labelled
// containers (a later one with a uid seen before replaces it), then the
// running containers of adoption records under `adopted_root` whose uid no
// label claims; sorted by uid, then stably by container name. Throws the
// AssetMatchError of a failed listing or a labelled asset without its uid
// or name. Stale and stopped adoption records only warn.
std::vector<DiscoveredAsset> list_assets(kl::docker::Runtime& docker, const std::filesystem::path& adopted_root);

// The one candidate that serves a need of `class_name` whose acceptable
// species are `options` (in preference order), or nullopt when none runs.
// A pin names the uid the operator chose; it must run and be of an
// acceptable species. Throws the AssetMatchError of an ambiguous choice or a
// pin that does not hold.
std::optional<DiscoveredAsset> select_asset(const std::vector<DiscoveredAsset>& candidates,
                                            std::string_view class_name, const std::vector<std::string>& options,
                                            const std::optional<std::string>& pin);

// list_assets, then select_asset.
std::optional<DiscoveredAsset> discover_assets(kl::docker::Runtime& docker, const std::filesystem::path& adopted_root,
                                               std::string_view class_name, const std::vector<std::string>& options,
                                               const std::optional<std::string>& pin);

}  // namespace kl::deploy::needs
