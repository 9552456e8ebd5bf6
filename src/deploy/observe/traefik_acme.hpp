#pragma once
// Where Traefik's ACME store lies on the host. Traefik names the file by its
// path inside its container (its storage flag); the container's bind mounts
// say which host path that is.

#include <optional>
#include <string>
#include <vector>

namespace kl::deploy {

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

}  // namespace kl::deploy
