#pragma once
// The configuration an image gives the containers made from it (its
// `Config`: user, working directory, entry point, command, health check,
// stop signal), as JSON text: what a recreation reads to tell the settings
// a container was given from those it took from its image.

#include <optional>
#include <string>
#include <utility>

namespace kl::docker::api {
class Engine;
// GET /images/<image>/json's `Id` and `Config`; none when the engine answers with no
// such image or no readable document. Throws when the engine does not answer.
std::optional<std::pair<std::string, std::string>> image_config(Engine& engine, const std::string& image);
}  // namespace kl::docker::api

namespace kl::docker::cli {
// `docker image inspect`'s `Config`, as above.
std::optional<std::pair<std::string, std::string>> image_config(const std::string& image);
}  // namespace kl::docker::cli
