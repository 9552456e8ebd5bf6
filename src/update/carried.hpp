#pragma once
// What a recreation carries from the container it replaces beyond its
// ports, mounts, environment and labels: every network it was on with its
// aliases, and how it was made (user, hardening, limits, name resolution,
// health check, logging, stop). A change of one thing does not change
// another, and the new container is read back to see that it did not.

#include <optional>
#include <string>
#include <vector>

#include "docker/launch_config.hpp"
#include "update/snapshot.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::update {

// Gives `config` the networks and settings of `snapshot`: `main_network`
// (the snapshot's own when empty) with the aliases the container had there,
// each other network it was on with its own. With `same_image` false the
// image's defaults (user, working directory, entry point, command, health
// check, stop signal) follow leave_image_defaults.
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

// The image's defaults of `config` come from the image it names (a
// recreation onto a new image), unless they were told apart from the old
// image's: then they are the container's own and stay.
void leave_image_defaults(docker::ContainerLaunchConfig& config);

// What of the networks, aliases and settings `config` gives the container
// `made` it does not carry as given, or carries beyond them, by name; none
// when it carries them all. Nothing is compared when `config` carries no
// settings (a launch that is no recreation).
std::optional<std::string> settings_not_carried(docker::Runtime& docker, const std::string& made,
                                                const docker::ContainerLaunchConfig& config);

}  // namespace kl::update
