#pragma once
// The host path of Traefik's ACME store (acme.json): from the running Traefik
// container's storage flag and binds, else from files its binds expose, else
// the fixed /opt/traefik/acme.json.

#include <optional>
#include <string>
#include <vector>

namespace kl::docker {
class Runtime;
}

namespace kl::certs {

// The host path of the store, or nothing. Asks `docker` for the running
// Traefik container, its command line and its binds, then decides as
// `locate_acme_json`. Never fails: every failure only narrows the result.
std::optional<std::string> find_traefik_acme_json(docker::Runtime& docker);

// The decision once the container's arguments and binds are known (both empty
// without a container): the store they name (`acme_store_from_mounts`), else
// /opt/traefik/acme.json when it exists.
std::optional<std::string> locate_acme_json(const std::vector<std::string>& args,
                                            const std::vector<std::string>& binds);

}  // namespace kl::certs
