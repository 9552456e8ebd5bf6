#pragma once
// The ACME certificate resolvers the local Traefik defines, so that routing
// labels never name one it lacks (Traefik would then ignore the router's TLS).

#include <string>
#include <vector>

namespace kl::docker {
class Runtime;
}

namespace kl::certs {

// The resolver names of the running Traefik container's command line, asked
// of `docker` on first use. Computed once and shared,
// read-only, by every later use in the process (concurrent first uses wait
// for the one computation). Empty when no Traefik container or no ACME
// resolver is found. Never fails.
const std::vector<std::string>& traefik_acme_resolvers(docker::Runtime& docker);

// One uncached computation of the above.
std::vector<std::string> discover_acme_resolvers(docker::Runtime& docker);

// The names of ACME resolvers set on a command line: for each argument that,
// ASCII lower-cased, starts with "--certificatesresolvers." and continues with
// a name followed by ".acme", that name as written. Without duplicates
// (ASCII case-insensitive), first spelling kept, in order of first appearance.
std::vector<std::string> acme_resolver_names(const std::vector<std::string>& args);

}  // namespace kl::certs
