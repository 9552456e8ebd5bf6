#pragma once
// The command-line back-end: the same operations as the Engine API back-end,
// each through one or more runs of the docker executable (`docker_bin`).

#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/launch_config.hpp"

namespace kl::docker::cli {

// Runs the docker executable with `args`: stdin closed, both streams
// captured, no time limit. Throws kl::Error when it cannot be started.
kl::ProcessResult run_docker(const std::vector<std::string>& args);

// The arguments of `docker run` for a launch. Environment values never
// appear: they travel in `env_file` (see env_file_text). `cid_file` is where
// docker writes the id of the container it created.
std::vector<std::string> run_args(const ContainerLaunchConfig& config, const std::string& env_file,
                                  const std::string& cid_file);
// The env-file content, one "KEY=VALUE" line per pair. Throws kl::Error
// naming the key (never the value) for a pair the format cannot carry.
std::string env_file_text(const KeyValueList& env);
// The "--health-*" / "--no-healthcheck" arguments of a health check.
std::vector<std::string> health_args(const LaunchHealthcheck& health);
// "-p" value: [bind:]host:container[/protocol].
std::string port_text(const PortMapping& port);
// `args` quoted for a POSIX shell where needed, joined by spaces.
std::string shell_join(const std::vector<std::string>& args);

// Pull (a failure only warns), run detached, connect further networks. A
// container whose start or network connection fails is removed again.
std::string create_and_start(ContainerLaunchConfig config);
// The engine's version, asked of the daemon ("docker version").
std::string version();
bool container_exists(const std::string& name);
void remove(const std::string& name);

}  // namespace kl::docker::cli
