#pragma once
// The one entry through which the program works with Docker. Each operation
// picks its back-end per call: the Engine API over the unix socket when the
// engine answers, else the docker command line. Nothing is kept between calls.

#include <cstdint>
#include <string>

#include "docker/diagnosis.hpp"
#include "docker/launch_config.hpp"

namespace kl::docker {

// Whether a Docker engine answers: the Engine API ping, else the daemon's
// version through the command line. Never throws.
bool is_available();
// The engine's version text: the Engine API first, then the command line.
// Throws kl::Error when neither yields one.
std::string version();
// Whether a container named exactly `name` exists, running or not.
bool container_exists(const std::string& name);
// Launches one container; returns its name. The back-end is chosen by the
// ping and a failure of it is returned as it is (the other is not tried).
std::string create_and_start(ContainerLaunchConfig config);
// Stops (10 s grace) and removes one container.
void remove(const std::string& name);

// The state of one container with one line of advice; always the command line.
ContainerDiagnosis diagnose_container(const std::string& name);
// The last `lines` lines of a container's logs: its output, then its error
// output; Docker's own message when it has none ("No logs available" when
// both are empty).
std::string container_logs(const std::string& name, std::uint64_t lines);

// The docker executable: KESTROLANE_DOCKER_BIN when set and valid UTF-8 (even
// empty), else "docker".
std::string docker_bin();
// Whether `docker network inspect` knows the network. Never throws.
bool network_exists(const std::string& name);
// `docker inspect --format <format> <container>`, trimmed; the empty text when
// docker cannot be started. Never throws.
std::string docker_inspect_format(const std::string& container, const std::string& format);
// Writes the password and "\n" to `fd` (a child's stdin), then closes `fd`
// whatever happened and wipes the password. Meant as the body of a thread.
// Throws kl::Error when the write fails.
void write_password_to_exec_stdin(std::string password, int fd);

}  // namespace kl::docker
