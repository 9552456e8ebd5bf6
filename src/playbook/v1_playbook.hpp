#pragma once
// The v1 playbook: how the server describes running one asset of its
// manifest as one container. Read from the reply of the playbook endpoint
// (JSON); never written back. Durations and memory sizes stay the texts the
// server sent; `apply` interprets them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "playbook/legacy_template.hpp"
#include "records/record_fwd.hpp"

namespace kl::playbook::v1 {

struct PlaybookMetadata {
    std::string name;
    std::string slug;
    std::string type;
    std::string category;
    std::string description;
    bool operator==(const PlaybookMetadata&) const = default;
};
KL_DECLARE_RECORD(PlaybookMetadata);

// One variable the asset needs; its name is the key of its map.
struct EnvVarSpec {
    std::string description;
    std::optional<std::string> default_;  // key "default"
    bool secret = false;
    std::optional<std::string> validation;  // a pattern the value must match
    bool operator==(const EnvVarSpec&) const = default;
};
KL_DECLARE_RECORD(EnvVarSpec);

struct EnvironmentSpec {
    std::map<std::string, EnvVarSpec> required;
    std::map<std::string, EnvVarSpec> optional;
    bool operator==(const EnvironmentSpec&) const = default;
};
KL_DECLARE_RECORD(EnvironmentSpec);

struct VolumeSpec {
    std::string name;
    std::string path;
    bool persistent = false;
    bool operator==(const VolumeSpec&) const = default;
};
KL_DECLARE_RECORD(VolumeSpec);

struct PortSpec {
    std::uint16_t internal = 0;
    std::uint16_t external = 0;
    std::string protocol = "tcp";
    bool operator==(const PortSpec&) const = default;
};
KL_DECLARE_RECORD(PortSpec);

struct HealthCheckSpec {
    std::vector<std::string> test;
    std::string interval = "10s";
    std::string timeout = "5s";
    std::uint32_t retries = 3;
    std::optional<std::string> start_period;
    bool operator==(const HealthCheckSpec&) const = default;
};
KL_DECLARE_RECORD(HealthCheckSpec);

struct NetworkSpec {
    std::string mode = "bridge";
    std::vector<std::string> aliases;
    bool operator==(const NetworkSpec&) const = default;
};
KL_DECLARE_RECORD(NetworkSpec);

struct Playbook {
    std::string version;
    std::string kind;
    PlaybookMetadata metadata;
    std::string image;
    EnvironmentSpec environment;
    std::vector<VolumeSpec> volumes;
    std::vector<PortSpec> ports;
    std::optional<HealthCheckSpec> healthcheck;
    std::optional<ResourceSpec> resources;
    std::map<std::string, std::string> labels;
    std::optional<NetworkSpec> network;
    std::optional<std::vector<std::string>> command;
    std::string restart_policy = "unless-stopped";
    bool operator==(const Playbook&) const = default;
};
KL_DECLARE_RECORD(Playbook);

}  // namespace kl::playbook::v1
