/*
 * Turns Traefik's command-line arguments and bind strings into a host path by text work alone. The
 * storage flag yields a path inside the container, a path with a ".." segment is refused, and the
 * binds are then tried in order until one covers it.
 */
#include "deploy/observe/traefik_acme.hpp"

#include <algorithm>
#include <string_view>

namespace kl::deploy {

namespace {

constexpr std::string_view kFlagPrefix = "--certificatesresolvers.";
constexpr std::string_view kStorageKey = ".acme.storage=";

// Used only for matching the flag. The path itself is cut from the original argument, because
// lowering it would change a case-sensitive file name.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Compares whole segments, so "/data/../x" is refused while "/data/a..b" passes.
bool has_parent_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::optional<std::string> storage_path(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        const std::string lower = ascii_lower(arg);
        // With "--certificatesresolvers.le.acme.storage=/data/acme.json" the result is
        // "/data/acme.json".
        if (lower.starts_with(kFlagPrefix) && lower.find(kStorageKey) != std::string::npos)
            return arg.substr(arg.find('=') + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> acme_storage_host_path(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& binds) {
    const auto path = storage_path(args);
    // A ".." segment would let the flag point the result outside the host
    // directory that the bind exposes.
    if (!path || has_parent_segment(*path)) return std::nullopt;
    for (const std::string& bind : binds) {
        const std::size_t colon = bind.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view source = std::string_view(bind).substr(0, colon);
        // A named volume has no host path the flag could be mapped to.
        if (!source.starts_with('/')) continue;
        std::string_view destination = std::string_view(bind).substr(colon + 1);
        // Drops the options: "/data:ro" becomes "/data", and a destination without options stays
        // whole.
        destination = destination.substr(0, destination.find(':'));
        if (destination == *path) return std::string(source);
        // The closing slash keeps "/data" from matching "/database/acme.json". With the bind
        // "/srv/traefik:/data:ro", the path "/data/acme.json" loses the prefix "/data/" and
        // becomes "/srv/traefik/acme.json". A destination of "/" gives the prefix "/", which
        // covers every absolute path.
        const std::string prefix = std::string(without_trailing_slashes(destination)) + "/";
        if (path->starts_with(prefix))
            return std::string(without_trailing_slashes(source)) + "/" + path->substr(prefix.size());
    }
    return std::nullopt;
}

}  // namespace kl::deploy
