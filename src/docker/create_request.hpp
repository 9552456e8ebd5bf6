#pragma once
// A container to create from already rendered texts, in the vocabulary of
// the docker command line: mount and port texts, health-check flags with
// their values. It is the one description of a container to launch: both
// back-ends take the same record (the command line passes the texts on, the
// Engine API reads them into its create body), and a ContainerLaunchConfig
// is read into one (create_request) before it is launched.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace kl::docker {

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

struct ContainerCreate {
    std::string image;
    std::string name;
    std::map<std::string, std::string> env;
    // The names of `env` in the order the request gives them (a launch
    // record's, each name at its first place), which the container's
    // environment keeps; empty: the order of `env`.
    std::vector<std::string> env_order;
    // The environment exactly as a launch record lists it, a name given
    // twice at each of its places with each of its values (an env-file that
    // overrides a setting makes such a list); when set, it is the
    // container's environment in place of `env` and `env_order`.
    KeyValueList env_list;
    std::map<std::string, std::string> labels;
    // The first is the network the container is created on (unless
    // `network_mode` is set); the caller connects the others afterwards.
    std::vector<std::string> networks;
    // The first of `networks` is the engine's default network, which the
    // launch record does not name: the container is created without naming
    // it (the command line gives no "--network"), as it would be unnamed.
    bool first_network_unnamed = false;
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
    // Reach the engine only through the Engine API: the command line starts
    // the container without them.
    std::optional<std::int64_t> memory_limit;  // bytes
    std::optional<std::int64_t> nano_cpus;     // billionths of a CPU
    // A recreation's meant document (meant_document) as JSON text: both
    // back-ends make the container from it alone (the Engine API sends it,
    // the command line gives each member its flag), the environment aside,
    // which travels as for any launch. `image_config` is the `Config` of the
    // image, whose own members the command line leaves to it; `endpoints`
    // the settings of each further network, as JSON text.
    std::optional<std::string> document;
    std::optional<std::string> image_config;
    std::map<std::string, std::string> endpoints;

    // The Engine API's create body of a launch record, written from the
    // record itself (api::launch_create_body); when set, the Engine API
    // sends it in place of the body it reads from the texts above, which the
    // command line keeps using.
    std::optional<std::string> engine_body;

    // Host mode: `network_mode` is exactly "host" (no networks, no ports).
    bool host_mode() const { return network_mode && *network_mode == "host"; }
};

// The environment of `request` in its order: `env_order`, else `env`'s own.
KeyValueList request_environment(const ContainerCreate& request);

// The payload of the error a launch step (create, start, network connect),
// or another call whose refusal is an error (the owner check's inspect, the
// network a deploy creates), raises when Docker answered with a refusal, so
// that the caller can word it. Errors without it: Docker could not be
// asked, or the request was refused before it reached Docker.
struct StepRefusal {
    long status = 0;      // the Engine API's status; 0 on the command line
    std::string message;  // docker's standard error, as the command line prints it (docker/refusal.hpp)
};

// How the failures of a launch read (Runtime::launch).
enum class LaunchTexts {
    // Each step's own refusal ("docker create failed (exit Some(1)): ...",
    // "docker start `<name>` failed ...", "docker network connect ...").
    steps,
    // The words of one whole launch: "docker run failed: <docker's standard
    // error>" for a refused create or start; a refused network "Failed to
    // connect <name> to network <network>" over "docker network connect
    // <network> <name> failed: <docker's text>"; "Failed to create
    // container" or "Failed to start container" over a cause that is no
    // refusal.
    whole,
    // What a change of a running deployment (update's recreations,
    // upgrade) reads: a refused create or start is Docker's standard error
    // alone, a refused network as a whole launch reads it, any other cause
    // as it is; nothing is logged, for the change tells its own steps.
    docker_alone,
};

// What Docker said when it refused to create a network.
struct NetworkRefusal {
    // How docker's refusal ended: "exit Some(<exit code>)", or "exit None"
    // when a signal ended it.
    std::string exit;
    std::string message;  // docker's standard error, trimmed
};

// The subnets of some networks, as Docker lists them.
struct SubnetListing {
    bool complete = false;             // every network answered
    std::vector<std::string> subnets;  // in Docker's order, IPv4 and IPv6
};

}  // namespace kl::docker
