#include "update/carried.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "docker/container_document.hpp"
#include "docker/runtime.hpp"

namespace kl::update {

namespace {

std::vector<std::string> aliases_on(const ContainerSnapshot& snapshot, const std::string& network) {
    for (const auto& a : snapshot.networks)
        if (a.network == network) return a.aliases;
    return {};
}

// The networks `config` puts the container on, each with its aliases.
std::map<std::string, std::vector<std::string>> meant_networks(const docker::ContainerLaunchConfig& config) {
    std::map<std::string, std::vector<std::string>> out;
    if (config.network) {
        if (docker::is_network_mode(*config.network)) {
            // "host" and "none" are attachments too; a container's network
            // mode is not looked at here.
            if (*config.network == "host" || *config.network == "none") out[*config.network] = {};
        } else {
            out[*config.network] = docker::takes_aliases(*config.network) ? config.network_aliases
                                                                          : std::vector<std::string>{};
        }
    }
    for (const auto& network : config.extra_networks) {
        auto it = config.extra_network_aliases.find(network);
        out[network] = it != config.extra_network_aliases.end() && docker::takes_aliases(network)
                           ? it->second
                           : std::vector<std::string>{};
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

void carry_container(docker::ContainerLaunchConfig& config, const ContainerSnapshot& snapshot,
                     const std::string& main_network, bool same_image) {
    const std::string main = main_network.empty() ? snapshot.network : main_network;
    config.network_aliases = aliases_on(snapshot, main);
    config.extra_networks.clear();
    config.extra_network_aliases.clear();
    for (const auto& a : snapshot.networks) {
        if (a.network == main) continue;
        config.extra_networks.push_back(a.network);
        config.extra_network_aliases[a.network] = a.aliases;
    }
    config.carried = snapshot.settings;
    if (!same_image) leave_image_defaults(config);
}

void replace_main_network(docker::ContainerLaunchConfig& config, const ContainerSnapshot& snapshot,
                          const std::string& network) {
    config.network = network;
    config.network_aliases = aliases_on(snapshot, network);
    std::erase_if(config.extra_networks, [&](const std::string& n) { return n == snapshot.network || n == network; });
    config.extra_network_aliases.erase(snapshot.network);
    config.extra_network_aliases.erase(network);
}

void rejoin_recorded_networks(docker::ContainerLaunchConfig& config, const std::vector<std::string>& networks) {
    for (const auto& network : networks)
        if (network != config.network.value_or("") &&
            std::find(config.extra_networks.begin(), config.extra_networks.end(), network) == config.extra_networks.end())
            config.extra_networks.push_back(network);
}

void leave_image_defaults(docker::ContainerLaunchConfig& config) {
    if (config.carried && !config.carried->image_defaults.told_apart) config.carried->image_defaults = {};
}

std::optional<std::string> settings_not_carried(docker::Runtime& docker, const std::string& made,
                                                const docker::ContainerLaunchConfig& config) {
    if (!config.carried) return std::nullopt;
    const auto document = docker.inspect_container(made);
    if (!document) return "the new container cannot be read back";
    std::vector<std::string> wrong;
    try {
        for (const auto& name : docker::differing_settings(*config.carried,
                                                           docker::carried_settings_from(document->json(), nullptr)))
            wrong.push_back(name);
        std::map<std::string, std::vector<std::string>> on;
        for (const auto& a : docker::network_attachments_from(document->json())) on[a.network] = sorted(a.aliases);
        for (const auto& [network, aliases] : meant_networks(config)) {
            auto it = on.find(network);
            if (it == on.end()) wrong.push_back(fmt::format("network `{}`", terminal_safe(network)));
            else if (it->second != sorted(aliases))
                wrong.push_back(fmt::format("the aliases on network `{}`", terminal_safe(network)));
            if (it != on.end()) on.erase(it);
        }
        for (const auto& [network, aliases] : on)
            wrong.push_back(fmt::format("network `{}`, which it was not to join", terminal_safe(network)));
    } catch (const Error& e) {
        return fmt::format("the new container cannot be read back: {}", e.message());
    }
    if (wrong.empty()) return std::nullopt;
    return fmt::format("the new container is not made as the old one was: {}", fmt::join(wrong, ", "));
}

}  // namespace kl::update
