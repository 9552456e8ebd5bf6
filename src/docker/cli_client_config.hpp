#pragma once
// The docker program's client configuration (config.json in DOCKER_CONFIG,
// else ~/.docker): docker adds its `proxies` to the environment of every
// container it creates. A container gets what its record or the change asks
// for and nothing else, so the command line creates containers under a copy
// of that configuration without them, everything else kept (credentials,
// the current context, TLS files beside it).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kl::docker::cli {

// The configuration text `text` without its proxies, as docker reads it:
// every member of the first JSON object whose name folds to "proxies"
// (docker matches member names without regard to case) removed, every other
// member kept as it was written. None when there is nothing to remove: no
// such member, an empty text, a value other than an object, or a text
// docker cannot read (it then warns and takes no proxies, nor anything else,
// from it, and is handed it unchanged).
std::optional<std::string> configuration_without_proxies(std::string_view text);

// Where docker reads its client configuration: DOCKER_CONFIG when set, else
// ".docker" in the home directory (HOME, else the user's entry).
std::filesystem::path client_configuration_dir();

// A directory standing in for the client configuration of one docker run
// that creates a container, removed when destroyed: every entry of the
// configuration directory linked, config.json its copy without proxies
// (mode 0600, in a directory only the user reads). Empty when the
// configuration has no proxies docker would read: the run then uses it as
// it is.
class ConfigurationWithoutProxies {
public:
    // Throws kl::Error naming the configuration file when docker reads it
    // but it is larger than a copy is made of, and naming the temporary
    // directory when the copy cannot be made there.
    ConfigurationWithoutProxies();
    ~ConfigurationWithoutProxies();
    ConfigurationWithoutProxies(const ConfigurationWithoutProxies&) = delete;
    ConfigurationWithoutProxies& operator=(const ConfigurationWithoutProxies&) = delete;

    // The directory to hand docker as DOCKER_CONFIG; none when not needed.
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

private:
    std::optional<std::filesystem::path> dir_;
};

// Makes the configuration the next creation of this process is handed, in
// place of one made earlier: a change that stops a container asks for it
// first, so that what keeps it from being made changes nothing. Throws what
// its making throws.
void prepare_configuration_for_creation();
// The configuration prepared for this creation (taken: the next one makes
// its own), else one made now.
std::unique_ptr<ConfigurationWithoutProxies> configuration_for_creation();

}  // namespace kl::docker::cli
