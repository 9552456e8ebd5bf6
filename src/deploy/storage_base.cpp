/*
 * Builds an instance's data path under the resolved data root, keeping applications apart from
 * other archetypes, whose path also carries the species.
 */
#include "deploy/storage_base.hpp"

#include <fmt/core.h>

#include "api/config_file.hpp"

namespace kl::deploy {

std::string compute_storage_base(const kl::roots::Roots& roots, std::string_view archetype, std::string_view species, std::string_view instance_uid) {
    std::string root = kl::api::resolve_data_root(roots);
    if (archetype == "application") return fmt::format("{}/apps/{}", root, instance_uid);
    return fmt::format("{}/assets/{}/{}", root, species, instance_uid);
}

}  // namespace kl::deploy
