/*
 * Works out which host file holds Traefik's ACME store. The running container is asked for its
 * arguments and binds; the storage flag translated through a bind comes first, then files found
 * behind the binds, then the fixed default path. The translation is text work only, while the
 * search behind the binds looks at the file system. No state is kept between calls.
 */
#include "observe/traefik_acme.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "observe/acme_store.hpp"
#include "observe/traefik_container.hpp"

namespace kl::observe {

namespace {

constexpr std::string_view kFlagPrefix = "--certificatesresolvers.";
constexpr std::string_view kStorageKey = ".acme.storage=";

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The lower-cased copy serves the match only; the value is cut from the original argument, so the
// path keeps its case: "--certificatesresolvers.le.acme.storage=/Certs/acme.json" gives
// "/Certs/acme.json".
std::optional<std::string> storage_path(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        const std::string lower = ascii_lower(arg);
        if (lower.starts_with(kFlagPrefix) && lower.find(kStorageKey) != std::string::npos)
            return arg.substr(arg.find('=') + 1);
    }
    return std::nullopt;
}

// The error_code overload keeps a missing or unreachable path from throwing; it counts as no
// regular file.
bool regular_file_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

bool holds_certificates(const std::string& path) {
    try {
        // The proxy's container writes the store: read within its bound.
        auto text = read_file_if_exists(path, acme_store_max_bytes);
        // An absent file and a store without certificates both give false.
        return text && count_acme_certificates(*text) > 0;
    } catch (const Error&) {
        // An unreadable candidate cannot be the one that holds certificates.
        return false;
    }
}

}  // namespace

std::optional<std::string> acme_storage_host_path(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& binds) {
    const auto path = storage_path(args);
    // A ".." segment would let the flag point the result outside the host
    // directory that the bind exposes.
    if (!path || has_parent_component(*path)) return std::nullopt;
    for (const std::string& bind : binds) {
        const std::size_t colon = bind.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view source = std::string_view(bind).substr(0, colon);
        // A named volume has no host path the flag could be mapped to.
        if (!source.starts_with('/')) continue;
        std::string_view destination = std::string_view(bind).substr(colon + 1);
        // Cuts off the bind's options: "/letsencrypt:ro" leaves "/letsencrypt".
        destination = destination.substr(0, destination.find(':'));
        if (destination == *path) return std::string(source);
        // The closing slash makes the match end at a whole segment: a bind to "/data" maps
        // "/data/acme.json" but not "/database/acme.json". A destination of "/" is stripped to
        // nothing and gives the prefix "/", which fits every absolute path.
        const std::string prefix = std::string(without_trailing_slashes(destination)) + "/";
        if (path->starts_with(prefix))
            return std::string(without_trailing_slashes(source)) + "/" + path->substr(prefix.size());
    }
    return std::nullopt;
}

std::vector<std::string> acme_paths_from_binds(const std::vector<std::string>& binds) {
    namespace fs = std::filesystem;
    std::vector<std::string> candidates;
    for (const std::string& bind : binds) {
        // Without a colon find gives npos and the whole text is taken as the source.
        const fs::path source = bind.substr(0, bind.find(':'));
        // A source that is not absolute names a volume, not a host path; read
        // as a path it would be looked up in the current directory.
        if (!source.is_absolute()) continue;
        if (regular_file_at(source) && source.filename() == "acme.json") {
            candidates.push_back(source.string());
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(source, ec) && regular_file_at(source / "acme.json"))
            candidates.push_back((source / "acme.json").string());
    }
    return candidates;
}

std::optional<std::string> acme_store_from_mounts(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& binds) {
    if (auto mapped = acme_storage_host_path(args, binds)) return mapped;
    const auto candidates = acme_paths_from_binds(binds);
    // Certificates decide between several candidates. A store that has none yet is still reported,
    // through the first bind that exposes one.
    if (candidates.empty()) return std::nullopt;
    for (const auto& candidate : candidates)
        if (holds_certificates(candidate)) return candidate;
    return candidates.front();
}

std::string locate_traefik_acme(docker::Runtime& docker) {
    // With must_succeed a failed docker run counts as no answer in both steps, so partial output
    // cannot pick a path and the default is returned.
    const auto container = find_traefik_container(docker, DockerExit::must_succeed);
    if (!container) return std::string(kDefaultAcmeStore);
    const auto mounts = inspect_traefik(docker, *container, DockerExit::must_succeed);
    if (!mounts) return std::string(kDefaultAcmeStore);
    return acme_store_from_mounts(mounts->args, mounts->binds).value_or(std::string(kDefaultAcmeStore));
}

}  // namespace kl::observe
