#pragma once
// A container to pull, create and start, in structured fields (the update,
// the upgrade and the playbook assets build these). It is launched as the
// ContainerCreate create_request reads from it, through the one launch of
// Runtime::launch; memory and CPU limits reach the engine only through the
// Engine API.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "docker/create_request.hpp"

namespace kl::docker {

// One published port.
struct PortMapping {
    std::uint16_t host_port = 0;       // the port on the host
    std::uint16_t container_port = 0;  // the port inside the container
    std::string protocol = "tcp";      // used unchanged ("tcp", "udp", ...)
    std::optional<std::string> bind;   // host address; absent: every address
};

// One mount: `source` is a host path when it begins with "/", otherwise the
// name of a Docker volume.
struct VolumeMount {
    std::string source;
    std::string target;
    bool read_only = false;
};

// The container's health check; `test` is in Docker's test form
// ("CMD-SHELL", "<shell command>"), ("CMD", argv...) or ("NONE").
struct LaunchHealthcheck {
    std::vector<std::string> test;
    std::uint64_t interval_secs = 0;
    std::uint64_t timeout_secs = 0;
    std::uint64_t start_period_secs = 0;
    std::uint32_t retries = 0;
};

struct ContainerLaunchConfig {
    std::optional<std::int64_t> memory_limit;  // bytes
    std::optional<std::int64_t> nano_cpus;     // billionths of a CPU
    std::string name;
    std::string image;  // full reference, tag included
    KeyValueList env;   // in order; a repeated key: the later value wins
    std::vector<VolumeMount> volumes;
    std::vector<PortMapping> ports;
    KeyValueList labels;  // in order; a repeated key: the later value wins
    std::string restart_policy;  // "no", "always", "unless-stopped", "on-failure[:N]"
    // All of them on `network` (unless it is host/none/container); the first
    // one alone on every entry of `extra_networks`.
    std::vector<std::string> network_aliases;
    std::vector<std::string> extra_networks;  // connected after the start, in order
    std::vector<std::string> cap_add;
    std::optional<LaunchHealthcheck> healthcheck;
    std::optional<std::vector<std::string>> command;  // absent keeps the image's default
    std::optional<std::string> network;               // the network the container starts on
    // The aliases of each entry of `extra_networks` that has its own (a
    // recreation's, as the old container had them there).
    std::map<std::string, std::vector<std::string>> extra_network_aliases;
    // A recreation: the create document of the container it replaces
    // (create_document_of), which the new one is made from whole, the fields
    // above written over it where they say otherwise (meant_document).
    std::optional<std::string> document;
    // The `Config` of the image the new container is made from, as JSON
    // text, when known: what the command line leaves to the image, and what
    // the read-back expects Docker to add from it.
    std::optional<std::string> image_config;
};

// The create request of a launch record: its mounts, ports and health check
// as the command line writes them ("source:target[:ro]", a mount without a
// source an anonymous volume; "[bind:]host:container[/protocol]", a repeated
// binding once); `network` the first network, or the network mode when it
// names one; every alias on it where it takes aliases, the first alone on
// each further network. Throws kl::Error for a health check test form
// Docker has no flag for.
ContainerCreate create_request(const ContainerLaunchConfig& config);

// Whether `network` names a network mode ("host", "none", "container" or
// "container:<name>") rather than a network: it takes no endpoint settings.
bool is_network_mode(const std::string& network);
// Whether the container may carry aliases on `network`: only user-defined
// networks take them (the engine refuses aliases on the default bridge).
bool takes_aliases(const std::string& network);

// A mount has one meaning on both back-ends: docker's "-v SOURCE:TARGET[:ro]"
// (the Engine API sends the same text as a bind). Why `source` cannot be
// one: neither an absolute host path nor a volume name Docker takes (a
// relative path such as "./data" would bind the working directory's on the
// command line alone), or a host path holding ":", which the text cannot
// carry. None when it can; an empty source is an anonymous volume.
std::optional<std::string> mount_source_refusal(const std::string& source);
// Why `target` cannot be one: not an absolute path, or holding ":".
std::optional<std::string> mount_target_refusal(const std::string& target);
// Throws the first refusal of the mounts of `volumes`, before anything runs.
void require_carried_mounts(const std::vector<VolumeMount>& volumes);

}  // namespace kl::docker
