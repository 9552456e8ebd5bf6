/*
 * Defines plain value types that LocalManifest holds by value, with no behaviour beyond memberwise
 * equality. Members with an initialiser hold that value until something sets them, and
 * std::optional keeps "not given" apart from zero or empty text. Key names and the rules for
 * missing keys are in the field tables of local_manifest.cpp, so a member added here also needs an
 * entry there to be read and written.
 */
#pragma once
// The records inside a local manifest (manifest.yaml) of the older command
// family: identity, template, connection, container settings, networks,
// volumes and the last observed state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kl::manifest {

std::string default_restart_policy();  // "unless-stopped"
std::string default_port_protocol();   // "tcp"
std::string default_volume_mode();     // "rw"

struct ManifestInstance {
    std::string id;
    std::string name;
    // Times are kept as text, so equality compares spelling: the same instant written two ways
    // counts as different.
    std::string created_at;
    std::string updated_at;
    bool operator==(const ManifestInstance&) const = default;
};

struct ManifestTemplate {
    std::string id;
    std::string version;
    bool operator==(const ManifestTemplate&) const = default;
};

struct ManifestConnection {
    std::string host;
    std::uint16_t port = 0;
    std::string network;
    bool operator==(const ManifestConnection&) const = default;
};

struct ManifestPort {
    // Sixteen bits hold exactly the port range, 0 to 65535.
    std::uint16_t container_port = 0;
    std::uint16_t host_port = 0;
    std::string host_ip;
    std::string protocol = default_port_protocol();
    bool operator==(const ManifestPort&) const = default;
};

struct ManifestHealthcheck {
    std::vector<std::string> test;
    // Nanoseconds need 64 bits: 30 seconds is 30000000000, beyond a 32-bit integer.
    std::optional<std::int64_t> interval_ns;
    std::optional<std::int64_t> timeout_ns;
    std::optional<std::int64_t> start_period_ns;
    std::optional<std::int64_t> retries;
    bool operator==(const ManifestHealthcheck&) const = default;
};

struct ManifestContainer {
    std::string id;
    std::string name;
    std::string image;
    std::vector<ManifestPort> ports;
    std::map<std::string, std::string> labels;
    std::string restart_policy = default_restart_policy();
    std::vector<std::string> networks;
    std::optional<ManifestHealthcheck> healthcheck;
    bool operator==(const ManifestContainer&) const = default;
};

struct NetworkInfo {
    std::string name;
    std::optional<std::string> id;
    bool operator==(const NetworkInfo&) const = default;
};

struct ManifestNetworks {
    std::vector<NetworkInfo> created;
    std::vector<std::string> joined;
    bool operator==(const ManifestNetworks&) const = default;
};

enum class VolumeType { named, bind, tmpfs };

struct ManifestVolume {
    std::string name;
    std::string host_path;
    std::string container_path;  // also read under "mount_path"
    std::string docker_volume;
    VolumeType volume_type = VolumeType::named;
    std::string mode = default_volume_mode();
    bool persistent = false;
    // Empty means no size is known, which differs from a size of 0.
    std::optional<std::uint64_t> size_bytes;
    bool operator==(const ManifestVolume&) const = default;
};

struct ManifestState {
    std::string status;
    std::string health;
    std::string last_check;
    bool operator==(const ManifestState&) const = default;
};

}  // namespace kl::manifest
