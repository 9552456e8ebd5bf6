#pragma once
// A Traefik stand-in in the private engine: a busybox container whose name
// contains "traefik", serving HTTP with its command line carrying
// --certificatesresolvers.le.acme.storage=/le/acme.json and the host
// directory `store_dir` bound at /le. Tests that start one belong to a suite
// whose name contains "TraefikStandin": such suites hold the ctest lock
// "traefik", since the lookups take the first Traefik-like container.

#include <filesystem>
#include <string>

#include "support/docker_engine_support.hpp"

namespace kl::test {

// Starts the stand-in (removed with `litter`); creates `store_dir`. Returns
// the container's name. Fails the calling test when docker refuses.
std::string start_traefik_standin(EngineLitter& litter, const std::filesystem::path& store_dir);

}  // namespace kl::test
