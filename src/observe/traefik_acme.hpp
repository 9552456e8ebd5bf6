#pragma once
// Where Traefik's ACME store lies on the host. Traefik names the file by its
// path inside its container (its storage flag); the container's bind mounts
// say which host path that is, or at least which host files could be it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {
class Runtime;
}

namespace kl::observe {

// The host path of the store named by the first argument that, ASCII
// lower-cased, starts with "--certificatesresolvers." and contains
// ".acme.storage=" (the path is the text after its first "="), mapped through
// the first bind ("source:destination[:options]") whose destination is that
// path (the source as written) or a directory above it (the source, "/", the
// rest of the path). Later storage flags are not looked at; binds whose source
// is not an absolute path (named volumes) map nothing. Nothing when there is
// no storage flag, no bind maps the path, or the path has a ".." segment (the
// result must stay inside the bind that maps it). The file need not exist.
std::optional<std::string> acme_storage_host_path(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& binds);

// The candidate store files the binds expose, in bind order: a source that is
// a regular file named exactly "acme.json", or a source directory holding a
// regular file "acme.json" (links followed). Sources that are not absolute
// paths are volume names and give nothing.
std::vector<std::string> acme_paths_from_binds(const std::vector<std::string>& binds);

// The store named by Traefik's arguments and binds: the storage flag mapped
// through the binds (the file need not exist), else the first bind candidate
// that can be read and holds a certificate, else the first candidate.
// Nothing when neither gives a path.
std::optional<std::string> acme_store_from_mounts(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& binds);

// Where the deploy looks for the store when no running Traefik names one.
inline constexpr std::string_view kDefaultAcmeStore = "/opt/traefik/letsencrypt/acme.json";

// The host path of the running Traefik's store, asked of `docker` (the
// listing, then the inspect of the first Traefik-like container; both must
// succeed),
// decided as `acme_store_from_mounts`, else `kDefaultAcmeStore`. Never fails;
// whether the file exists is left to the caller.
std::string locate_traefik_acme(docker::Runtime& docker);

}  // namespace kl::observe
