#pragma once
// What a container was created with beyond its image, ports, mounts,
// environment and labels: the user it runs as, how it was hardened, its
// limits, name resolution, health check, logging and stop. A recreation
// reads these from the old container's inspect document and creates the new
// one with the same, on either back-end, then reads them back from the new
// container to see that nothing was lost or added on the way.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kl::docker {

struct CarriedUlimit {
    std::string name;
    std::int64_t soft = 0;
    std::int64_t hard = 0;
    bool operator==(const CarriedUlimit&) const = default;
};

struct CarriedDevice {
    std::string host_path;
    std::string container_path;
    std::string permissions;  // "rwm" and the like
    bool operator==(const CarriedDevice&) const = default;
};

// A health check as the engine keeps it: durations in nanoseconds, 0 where
// the container takes Docker's default.
struct CarriedHealthcheck {
    std::vector<std::string> test;
    std::int64_t interval = 0;
    std::int64_t timeout = 0;
    std::int64_t start_period = 0;
    std::int64_t start_interval = 0;
    std::int64_t retries = 0;
    bool operator==(const CarriedHealthcheck&) const = default;
};

// The image's own defaults the container may have taken unchanged (user,
// working directory, entry point, command, health check, stop signal): an
// absent one is left to the image the new container is made from.
struct ImageDefaults {
    std::optional<std::string> user;
    std::optional<std::string> working_dir;
    std::optional<std::vector<std::string>> entrypoint;
    std::optional<std::vector<std::string>> command;
    std::optional<CarriedHealthcheck> healthcheck;  // a `test` of {"NONE"}: none at all
    std::optional<std::string> stop_signal;
    // Read against the image's own configuration: what is set here the
    // container was given, and a new image does not change it.
    bool told_apart = false;
    bool operator==(const ImageDefaults&) const = default;
};

struct CarriedSettings {
    ImageDefaults image_defaults;
    std::optional<std::int64_t> stop_timeout;  // seconds
    bool read_only = false;
    bool privileged = false;
    std::optional<bool> init;
    std::vector<std::string> cap_add;
    std::vector<std::string> cap_drop;
    std::vector<std::string> security_opt;
    std::vector<std::string> group_add;
    // Resource limits; 0 (or empty) is Docker's "not set".
    std::int64_t memory = 0;
    std::int64_t memory_reservation = 0;
    std::int64_t memory_swap = 0;
    std::int64_t nano_cpus = 0;
    std::int64_t cpu_shares = 0;
    std::int64_t cpu_period = 0;
    std::int64_t cpu_quota = 0;
    std::string cpuset_cpus;
    std::string cpuset_mems;
    std::int64_t pids_limit = 0;
    std::int64_t shm_size = 0;
    std::vector<CarriedUlimit> ulimits;
    std::vector<CarriedDevice> devices;
    std::map<std::string, std::string> tmpfs;  // path -> options
    std::vector<std::string> extra_hosts;      // "name:address"
    std::vector<std::string> dns;
    std::vector<std::string> dns_search;
    std::vector<std::string> dns_options;
    std::string log_driver;
    std::map<std::string, std::string> log_options;
    std::map<std::string, std::string> sysctls;
    bool operator==(const CarriedSettings&) const = default;
};

// One network a container is attached to and the aliases it answers to
// there (the ones given to it: its own short id, which the engine adds, is
// left out).
struct NetworkAttachment {
    std::string network;
    std::vector<std::string> aliases;
    bool operator==(const NetworkAttachment&) const = default;
};

// The settings an inspect document tells. `image_config` is the `Config` of
// the image the container was made from, when it is known: an image default
// the container kept unchanged is then left to the image; without it every
// one is carried as the container has it. Throws kl::Error naming the field
// when a present field is not of the form the engine writes.
CarriedSettings carried_settings_from(const nlohmann::json& document, const nlohmann::json* image_config);

// The networks an inspect document tells, in Docker's order (ascending
// name), each with its given aliases.
std::vector<NetworkAttachment> network_attachments_from(const nlohmann::json& document);

// The settings in which `made` differs from `meant`, by name ("user",
// "memory limit", ...), in a fixed order; an image default absent from
// `meant` is not compared.
std::vector<std::string> differing_settings(const CarriedSettings& meant, const CarriedSettings& made);

// The `docker create` flags that carry `settings`, in a fixed order. Throws
// kl::Error naming the setting that the command line cannot carry as it is
// (an entry point of more than one element, a health check in exec form,
// a seccomp profile given by its content).
std::vector<std::string> carried_settings_flags(const CarriedSettings& settings);

// Writes `settings` into an Engine API create body (its top level and its
// `HostConfig`); the body is an nlohmann::ordered_json object.
void add_carried_settings(nlohmann::ordered_json& body, const CarriedSettings& settings);

}  // namespace kl::docker
