#pragma once
// What a recreation carries from the container it replaces beyond its
// ports, mounts, environment and labels: its whole create-time
// configuration (every network it was on with its endpoint settings, and
// everything its Config and HostConfig hold). A change of one thing does
// not change another, and the new container is read back whole to see that
// it did not.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/launch_config.hpp"
#include "update/snapshot.hpp"

namespace kl::docker {
class ContainerDocument;
class Runtime;
}

namespace kl::update {

// Gives `config` the networks and the create document of `snapshot`:
// `main_network` (the snapshot's own when empty) with the aliases the
// container had there, each other network it was on with its own. With
// `same_image` false what the container took from its image follows
// leave_image_defaults.
void carry_container(docker::ContainerLaunchConfig& config, const ContainerSnapshot& snapshot,
                     const std::string& main_network, bool same_image);

// The main network of `config` becomes `network`: the snapshot's main
// network is left, the others are kept, and `network` takes the aliases the
// container already had there, if any.
void replace_main_network(docker::ContainerLaunchConfig& config, const ContainerSnapshot& snapshot,
                          const std::string& network);

// A container brought back from its manifest joins every network the
// manifest records it on besides its main one, in their order.
void rejoin_recorded_networks(docker::ContainerLaunchConfig& config, const std::vector<std::string>& networks);

// A recreation onto another image (`config.image`, set before): what the
// container took unchanged from the image it ran (environment entries,
// labels and exposed ports equal to that image's own, its volumes, user,
// working directory, entry point, command, health check, stop signal) is
// left for the new image to give; what the deployment set stays. Throws
// kl::Error, before anything is changed, when the configuration of the image
// it ran could not be read: what is the deployment's cannot be told then.
void leave_image_defaults(docker::ContainerLaunchConfig& config);

// The container `made` (an id or exact name) read back once: what of the
// whole create-time configuration `config` gives it the new container does
// not carry as given, or carries beyond it, by name; `why` is none when it
// carries all of it. `made_document` is the inspect document read, for the
// lines that tell the result (none when it could not be read). Nothing is
// compared when `config` is no recreation. The image's configuration is
// the one `config` holds, or, for another image, read once.
struct ReadBack {
    std::optional<std::string> why;
    std::shared_ptr<const docker::ContainerDocument> made_document;
};
ReadBack read_back(docker::Runtime& docker, const std::string& made, const docker::ContainerLaunchConfig& config);

}  // namespace kl::update
