#pragma once
// Which deployment an upgrade's TARGET names: an instance uid or container
// name first, a species only when neither matches, among the local
// manifests and the deploy records of the home directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/local_manifest.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::update {

enum class DeploymentOrigin { manifest, deploy_record };

struct UpgradeCandidate {
    std::string uid;
    std::string species;
    std::string container;
    std::optional<std::string> version;  // deploy records only
    DeploymentOrigin origin = DeploymentOrigin::manifest;
};

struct CurrentDeployment {
    std::string uid;
    std::string species;
    std::string version;
    std::string image;
    std::string container;
    DeploymentOrigin origin = DeploymentOrigin::manifest;
    std::optional<manifest::LocalManifest> manifest;  // manifest origin only
};

struct TargetNotFound {
    std::optional<std::string> listing_note;  // why the manifest listing failed
};
struct TargetAmbiguous {
    std::vector<std::string> uids;  // in candidate order
};
struct TargetWithoutVersion {
    std::string uid;
};

using TargetResolution = std::variant<CurrentDeployment, TargetNotFound, TargetAmbiguous, TargetWithoutVersion>;

// Every deployment of the home directory as a candidate: the manifests
// (newest first), then the deploy records by uid. An unreadable deploy
// record costs only its candidate, with one line handed to `warn`.
std::vector<UpgradeCandidate> upgrade_candidates(const std::filesystem::path& home, docker::Runtime& docker,
                                                 const std::function<void(std::string_view)>& warn,
                                                 std::optional<std::string>& listing_note);

// The deployment a local manifest records.
CurrentDeployment manifest_deployment(manifest::LocalManifest m);

// Throws kl::Error only when the manifest of the one matching candidate
// cannot be loaded.
TargetResolution resolve_upgrade_target(const std::string& target, const std::filesystem::path& home,
                                        docker::Runtime& docker, const std::function<void(std::string_view)>& warn);

}  // namespace kl::update
