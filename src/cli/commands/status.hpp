#pragma once
// `status`: the managed containers and their state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "records/record_fwd.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::manifest {
struct ManifestSummary;
}

namespace kl::cli {

struct Status {
    bool operator==(const Status&) const = default;
};

namespace status {

struct StatusTemplateRef {
    std::string id;
    std::string version;
};
struct VolumeStatus {
    std::string name;
    std::string docker_name;
    std::string container_path;
    std::string volume_type;
    bool exists = false;
    std::optional<std::uint64_t> size_bytes;
    bool persistent = false;
};
struct NetworkStatus {
    std::string name;
    std::vector<std::string> attached;
    std::vector<std::string> missing;
};
struct PortStatus {
    std::uint16_t container_port = 0;
    std::optional<std::uint16_t> host_port;
    std::string protocol;
    bool accessible = false;
};
struct StatusIssue {
    std::string severity;
    std::string code;
    std::string message;
    std::optional<std::string> suggested_action;
};
struct InstanceStatus {
    std::string instance_id;
    std::string species;
    std::string container_name;
    std::string status;
    std::optional<std::string> health;
    std::string image;
    StatusTemplateRef template_;
    std::vector<VolumeStatus> volumes;
    NetworkStatus network;
    std::vector<PortStatus> ports;
    bool recovery_possible = false;
    std::vector<StatusIssue> issues;
    std::optional<std::string> created_at;
    std::optional<std::string> state_changed_at;
};
struct StatusSummary {
    std::uint32_t total = 0;
    std::uint32_t running_healthy = 0;
    std::uint32_t running_unhealthy = 0;
    std::uint32_t stopped = 0;
    std::uint32_t missing = 0;
};
// The payload of the "status" envelope.
struct StatusData {
    StatusSummary summary;
    std::vector<InstanceStatus> assets;
    bool docker_available = false;
};
KL_DECLARE_RECORD(StatusTemplateRef);
KL_DECLARE_RECORD(VolumeStatus);
KL_DECLARE_RECORD(NetworkStatus);
KL_DECLARE_RECORD(PortStatus);
KL_DECLARE_RECORD(StatusIssue);
KL_DECLARE_RECORD(InstanceStatus);
KL_DECLARE_RECORD(StatusSummary);
KL_DECLARE_RECORD(StatusData);

// What one status run collects while it examines the instances: the
// suggested `update` runs (container name, reason) and four counters.
struct StatusTally {
    std::vector<std::pair<std::string, std::string>> actions;
    std::uint32_t running_healthy = 0;
    std::uint32_t running_unhealthy = 0;
    std::uint32_t stopped = 0;
    std::uint32_t missing = 0;
};

// The status of one listed instance, its container inspected afresh (its
// existence as the listing found it, asked again only when Docker could not
// answer the listing); never throws: what cannot be observed degrades the
// record.
InstanceStatus collect_instance_status(const std::filesystem::path& home, const manifest::ManifestSummary& entry,
                                       docker::Runtime& docker, StatusTally& tally);

// Docker's port bindings reading ("80/tcp=8080 443/tcp= "): one entry per
// token that names a port, in order.
std::vector<PortStatus> parse_port_bindings(std::string_view text);
// Docker's mounts reading ("volume|data|/var/lib|/src "): one entry per piece
// of at least four fields.
std::vector<VolumeStatus> parse_status_mounts(std::string_view text);

// The human report of a run with instances; `records_hint` (the line about
// instances with a deploy record, or "") goes before its closing empty line.
std::string render_report(const StatusData& data, const StatusTally& tally, const std::string& records_hint = "");

Answer run(Context& ctx, const Status& args);

}  // namespace status
}  // namespace kl::cli
