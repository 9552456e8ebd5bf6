#pragma once
// Storage of local manifests: <home>/manifests/<uid>/manifest.yaml, with its
// secret files under <uid>/secrets/. Listing refreshes each manifest's state
// from its live container; rewrites are atomic.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/runtime.hpp"
#include "manifest/local_manifest.hpp"
#include "records/record_fwd.hpp"

namespace kl::manifest {

// A manifest reduced to what listings show; `state` refreshed from Docker.
struct ManifestSummary {
    ManifestContainer container;
    ManifestInstance instance;
    ManifestTemplate template_;
    ManifestState state;
    ManifestConnection connection;
    std::vector<ManifestVolume> volumes;
    // What the one probe of the container said, for listings that show it
    // themselves (unknown: Docker could not be asked).
    docker::Presence live = docker::Presence::unknown;
    // That probe's look at the container, kept for what else the command
    // shows of it (never null from the listing).
    std::shared_ptr<const docker::ContainerLook> look{};
};

// A change set; each present field replaces its whole target. A record: a
// change not yet written rides in the record of the container set aside for
// it, until the manifest holds it.
struct ManifestConfigUpdate {
    std::optional<std::vector<ManifestPort>> ports;
    std::optional<std::vector<ManifestVolume>> volumes;
    // The one network the container now runs on: the connection's, the
    // first created network's name and the container's network list.
    std::optional<std::string> network;
    std::optional<std::string> restart_policy;
    // The image the container now runs.
    std::optional<std::string> image;
    std::optional<std::string> container_id;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<std::string> template_id;
    std::optional<std::string> template_version;
    bool operator==(const ManifestConfigUpdate&) const = default;
};
KL_DECLARE_RECORD(ManifestConfigUpdate);

// What the recovery command hands over after recreating a container.
struct RestoredContainer {
    std::string name;
    std::string id;
};

struct VolumeAvailability {
    std::string name;
    bool exists = false;
    bool operator==(const VolumeAvailability&) const = default;
};

struct RecoveryAssessment {
    std::vector<std::string> available_secrets;
    std::vector<std::string> available_key_files;
    std::vector<VolumeAvailability> volumes;
    bool secrets_available = false;
    bool key_files_available = false;
    bool image_available = false;
    bool network_available = false;
    std::uint8_t score = 0;
};

// Every function takes the home directory (roots::Roots::home) the
// manifests live under.

// The largest manifest.yaml that is read.
inline constexpr std::size_t manifest_file_max_bytes = 4 * 1024 * 1024;

// <home>/manifests, created (mode 0700) when missing.
std::filesystem::path manifests_dir(const std::filesystem::path& home);
// Throws "Manifest not found: {uid}", or "Failed to read manifest file" /
// "Failed to parse manifest" over the cause. Reading refuses an instance
// directory or manifest.yaml that is a symbolic link, a file that is not
// regular or larger than manifest_file_max_bytes, and text that is not UTF-8.
LocalManifest load_manifest(const std::filesystem::path& home, const std::string& uid);
// Writes manifest.yaml of `uid` atomically (0600, fsync, rename, directory
// fsync).
void write_manifest(const std::filesystem::path& home, const std::string& uid, const LocalManifest& manifest);
// Every readable manifest, newest created_at first, each with one probe of
// its container. Docker is not asked at all when there is no manifest.
std::vector<ManifestSummary> list_manifests_with_status(const std::filesystem::path& home, docker::Runtime& docker);
// The same manifests in the same order, without asking Docker: `state` as
// the file stored it, no look (for a command that looks only at the one
// container it finds among them).
std::vector<ManifestSummary> list_manifests(const std::filesystem::path& home);
void update_manifest_after_restore(const std::filesystem::path& home, const std::string& uid,
                                   const RestoredContainer& restored);
void update_manifest_config(const std::filesystem::path& home, const std::string& uid, ManifestConfigUpdate changes);
// Input name to the text a container environment receives; inputs without a
// text are left out.
std::map<std::string, std::string> resolve_manifest_secrets(const std::filesystem::path& home,
                                                            const LocalManifest& manifest);
// Where the key files of asset containers live on a real host; tests and
// callers that must not touch the host's tree pass a root of their own.
inline constexpr const char* kAssetsRoot = "/data/assets";

// Key files are looked for under `assets_root`.
RecoveryAssessment assess_recovery_resources(const std::filesystem::path& home, const LocalManifest& manifest,
                                             docker::Runtime& docker,
                                             const std::filesystem::path& assets_root = kAssetsRoot);

// The recovery score of an assessment's findings (30 to 100).
std::uint8_t recovery_score(bool secrets, std::size_t volumes_total, std::size_t volumes_existing, bool image,
                            bool network, bool key_files);

// The key files directory of an asset container: <assets_root>/<name>/key-files
// (the name must be one safe path component).
std::filesystem::path key_files_dir(const std::string& container_name);
std::filesystem::path key_files_dir(const std::filesystem::path& assets_root, const std::string& container_name);

}  // namespace kl::manifest
