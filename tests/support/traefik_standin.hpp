#pragma once
// A Traefik stand-in in the private engine: the test image tagged
// kl-test/traefik-stub:1, serving HTTP on 127.0.0.1:80 with its command line
// carrying --certificatesresolvers.le.acme.storage=/le/acme.json, the host
// directory `store_dir` bound at /le and the engine's socket bound as a
// proxy's would be. Tests that start one belong to a suite whose name
// contains "TraefikStandin": such suites hold the ctest lock "traefik",
// since the lookups take the first Traefik-like container.

#include <filesystem>
#include <optional>
#include <string>

#include "support/docker_engine_support.hpp"

namespace kl::test {

// The stand-in's image.
inline constexpr const char* kTraefikStubImage = "kl-test/traefik-stub:1";

// Starts the stand-in (removed with `litter`); creates `store_dir`. Returns
// the container's name, or nothing when port 80 of 127.0.0.1 is taken: the
// calling test is then marked skipped with a message and must return. Fails
// the calling test when docker refuses for another reason.
std::optional<std::string> start_traefik_standin(EngineLitter& litter, const std::filesystem::path& store_dir);

}  // namespace kl::test
