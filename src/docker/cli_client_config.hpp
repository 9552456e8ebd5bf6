#pragma once
// The docker program's client configuration (config.json in DOCKER_CONFIG,
// else ~/.docker): docker adds its `proxies` to the environment of every
// container it creates. A container gets what its record or the change asks
// for and nothing else, so the command line creates containers under a copy
// of that configuration without them, everything else kept (credentials,
// the current context, TLS files beside it).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kl::docker::cli {

// The configuration text `text` without its proxies, as docker reads it:
// every member of the first JSON object whose name folds to "proxies"
// (docker matches member names without regard to case) removed. None when
// it has no such member, is empty, or is a value other than an object
// (docker then takes no proxies from it). Throws kl::Error when it is no
// JSON text, which docker might still read in part.
std::optional<std::string> configuration_without_proxies(std::string_view text);

// Where docker reads its client configuration: DOCKER_CONFIG when set, else
// ".docker" in the home directory (HOME, else the user's entry).
std::filesystem::path client_configuration_dir();

// A directory standing in for the client configuration of one docker run
// that creates a container, removed when destroyed: every entry of the
// configuration directory linked, config.json its copy without proxies
// (mode 0600, in a directory only the user reads). Empty when the
// configuration has no proxies: the run then uses it as it is.
class ConfigurationWithoutProxies {
public:
    // Throws kl::Error naming the configuration file when it cannot be read.
    ConfigurationWithoutProxies();
    ~ConfigurationWithoutProxies();
    ConfigurationWithoutProxies(const ConfigurationWithoutProxies&) = delete;
    ConfigurationWithoutProxies& operator=(const ConfigurationWithoutProxies&) = delete;

    // The directory to hand docker as DOCKER_CONFIG; none when not needed.
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

private:
    std::optional<std::filesystem::path> dir_;
};

}  // namespace kl::docker::cli
