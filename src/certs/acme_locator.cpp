/*
 * Finds the host path of Traefik's ACME store from the container's arguments and binds, with a
 * fixed path as the last resort; without a container or a successful inspection both lists stay
 * empty and go through the same decision.
 */
#include "certs/acme_locator.hpp"

#include <filesystem>
#include <system_error>

#include "observe/traefik_acme.hpp"
#include "observe/traefik_container.hpp"

namespace kl::certs {

namespace {

constexpr const char* kFallbackStore = "/opt/traefik/acme.json";

}  // namespace

std::optional<std::string> locate_acme_json(const std::vector<std::string>& args,
                                            const std::vector<std::string>& binds) {
    if (auto store = observe::acme_store_from_mounts(args, binds)) return store;
    // With an error code, a failed existence check counts as false and does not throw.
    std::error_code ec;
    if (std::filesystem::exists(kFallbackStore, ec)) return std::string(kFallbackStore);
    return std::nullopt;
}

std::optional<std::string> find_traefik_acme_json(docker::Runtime& docker) {
    observe::TraefikMounts mounts;
    if (auto container = observe::find_traefik_container(docker))
        if (auto found = observe::inspect_traefik(docker, *container)) mounts = std::move(*found);
    return locate_acme_json(mounts.args, mounts.binds);
}

}  // namespace kl::certs
