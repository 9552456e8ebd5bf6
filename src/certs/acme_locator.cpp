#include "certs/acme_locator.hpp"

#include <filesystem>
#include <system_error>

#include "certs/traefik_container.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "deploy/acme_store.hpp"
#include "docker/docker.hpp"
#include "deploy/observe/traefik_acme.hpp"

namespace kl::certs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFallbackStore = "/opt/traefik/acme.json";

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool holds_certificates(const std::string& path) {
    try {
        auto text = read_file_if_exists(path);
        return text && deploy::count_acme_certificates(*text) > 0;
    } catch (const Error&) {
        // An unreadable candidate cannot be the one that holds certificates.
        return false;
    }
}

}  // namespace

std::vector<std::string> acme_paths_from_binds(const std::vector<std::string>& binds) {
    std::vector<std::string> candidates;
    for (const std::string& bind : binds) {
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

std::optional<std::string> locate_acme_json(const std::vector<std::string>& args,
                                            const std::vector<std::string>& binds) {
    if (auto mapped = deploy::acme_storage_host_path(args, binds)) return mapped;
    const auto candidates = acme_paths_from_binds(binds);
    if (!candidates.empty()) {
        for (const auto& candidate : candidates)
            if (holds_certificates(candidate)) return candidate;
        return candidates.front();
    }
    std::error_code ec;
    if (fs::exists(kFallbackStore, ec)) return std::string(kFallbackStore);
    return std::nullopt;
}

std::optional<std::string> find_traefik_acme_json() {
    const std::string docker = docker::docker_bin();
    std::vector<std::string> args, binds;
    if (auto container = find_traefik_container(docker)) {
        const auto parts =
            inspect_text_arrays(docker, *container, "{{json .Config.Cmd}}\t{{json .Args}}\t{{json .HostConfig.Binds}}");
        if (parts) {
            for (std::size_t i = 0; i < parts->size(); ++i) {
                auto& into = i < 2 ? args : binds;
                into.insert(into.end(), (*parts)[i].begin(), (*parts)[i].end());
            }
        }
    }
    return locate_acme_json(args, binds);
}

}  // namespace kl::certs
