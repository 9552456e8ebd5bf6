#pragma once
// What stands beside the Docker runtime port (docker/runtime.hpp, through
// which every Docker call goes): the executable the deploy side runs, and the
// writer that feeds a password to a running `docker exec`.

#include <string>

namespace kl::docker {

// The docker executable: KESTROLANE_DOCKER_BIN when set and valid UTF-8 (even
// empty), else "docker".
std::string docker_bin();
// Writes the password and "\n" to `fd` (a child's stdin), then closes `fd`
// whatever happened and wipes the password. Meant as the body of a thread.
// Throws kl::Error when the write fails.
void write_password_to_exec_stdin(std::string password, int fd);

}  // namespace kl::docker
