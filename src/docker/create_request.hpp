#pragma once
// A container to create (not start) from already rendered texts, in the
// vocabulary of the docker command line: mount and port texts, health-check
// flags with their values. Both back-ends take the same record: the command
// line passes the texts on, the Engine API reads them into its create body.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kl::docker {

struct ContainerCreate {
    std::string image;
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> labels;
    // The first is the network the container is created on (unless
    // `network_mode` is set); the caller connects the others afterwards.
    std::vector<std::string> networks;
    std::map<std::string, std::vector<std::string>> network_aliases;  // per network
    std::vector<std::string> volumes;  // "source:target[:mode]"
    std::vector<std::string> ports;    // "[ip:]host:container[/protocol]" or "container[/protocol]"
    // The first element replaces the image's entrypoint; the others come
    // after the image, before `command`.
    std::optional<std::vector<std::string>> entrypoint;
    std::optional<std::vector<std::string>> command;
    std::optional<std::string> restart_policy;
    std::optional<std::string> network_mode;
    std::optional<std::string> ip;  // on the first network
    std::vector<std::string> dns;
    std::vector<std::string> tmpfs;  // "path" or "path:options"
    std::optional<std::string> user;
    std::vector<std::string> cap_add;
    // "--health-cmd", "--health-interval", "--health-timeout",
    // "--health-retries" and "--health-start-period", each followed by its
    // value.
    std::vector<std::string> health_flags;

    // Host mode: `network_mode` is exactly "host" (no networks, no ports).
    bool host_mode() const { return network_mode && *network_mode == "host"; }
};

// What Docker said when it refused to create a network.
struct NetworkRefusal {
    // How the refusal ended: "Some(<exit code>)" or "None" (ended by a
    // signal) for the command line, "status <code>" for the Engine API.
    std::string exit;
    std::string message;  // Docker's own message, trimmed
};

// The subnets of some networks, as Docker lists them.
struct SubnetListing {
    bool complete = false;             // every network answered
    std::vector<std::string> subnets;  // in Docker's order, IPv4 and IPv6
};

}  // namespace kl::docker
