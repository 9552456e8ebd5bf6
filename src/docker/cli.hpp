#pragma once
// The command-line back-end: the same operations as the Engine API back-end,
// each through one or more runs of the docker executable (`docker_bin`).

#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "docker/api.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"

namespace kl::docker::cli {

// Runs the docker executable with `args`: stdin closed, both streams
// captured. Throws kl::Error when it cannot be started, and an error carrying
// NoAnswer when it does not finish within `limit` (it is then killed).
kl::ProcessResult run_docker(const std::vector<std::string>& args, std::chrono::milliseconds limit);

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

// One `docker inspect` / `docker volume|image|network inspect`: present,
// absent when docker says there is no such object, unknown otherwise. Throws
// only when docker did not finish in time (an error carrying NoAnswer).
ContainerState container_state(const std::string& name);
// `docker ps --filter label=<label> --format {{json .}}`, each line handed to
// `visit` (see Runtime::list_running_with_label).
void list_running_with_label(const std::string& label, const std::function<void(const ListedContainer&)>& visit);
// The labels of a listing line ("k=v,k2=v2"): pieces trimmed, those without
// "=" skipped, a later key replacing an earlier one.
std::map<std::string, std::string> parse_label_list(std::string_view text);
Presence presence(api::ObjectKind kind, const std::string& name);

// `docker inspect --format <format> <container>`, its output trimmed; the
// exit status is not examined (an unknown container gives the empty text).
std::string inspect_format(const std::string& container, const std::string& format);
// The state of one container with one line of advice.
ContainerDiagnosis diagnose_container(const std::string& name);
// The last `lines` lines of a container's logs: its output, then its error
// output; Docker's own message when it has none ("No logs available" when
// both are empty).
std::string container_logs(const std::string& name, std::uint64_t lines);

}  // namespace kl::docker::cli
