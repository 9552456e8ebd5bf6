#include "certs/report.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "certs/acme_locator.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "observe/acme_store.hpp"

namespace kl::certs {

namespace fs = std::filesystem;

namespace {

constexpr int kSearchDepth = 4;

// A host name is at most 253 characters; the marker may add blank lines.
constexpr std::size_t kMarkerMaxBytes = 4096;

// The marker sits among an instance's data, which its container may write:
// it is read as a file of its own, never through a link a container planted
// (the linked file's text would be copied into the marker and a
// certificate).
std::string marker_host(const fs::path& dir) {
    const fs::path marker = dir / kMarkerFile;
    std::string text = with_context(fmt::format("lendo {}", marker.string()), [&] {
        auto content = read_regular_file_not_linked(marker, kMarkerMaxBytes);
        if (!content) throw Error(std::strerror(ENOENT));
        return std::move(*content);
    });
    if (!is_valid_utf8(text)) throw Error(fmt::format("o marcador {} não é texto UTF-8", marker.string()));
    return std::string(trim_unicode_whitespace(text));
}

// Whether `dir` is one of `deployed_exports`: the same directory, however
// each is spelled (the data root reached through a link, say).
bool is_deployed_export(const fs::path& dir, const std::set<fs::path>& deployed_exports) {
    if (deployed_exports.contains(dir.lexically_normal())) return true;
    return std::any_of(deployed_exports.begin(), deployed_exports.end(), [&](const fs::path& exported) {
        std::error_code ec;
        return fs::equivalent(dir, exported, ec);
    });
}

std::optional<std::string> read_store(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    try {
        return read_file(*path, observe::acme_store_max_bytes);
    } catch (const Error&) {
        // An unreadable store is no store: every directory keeps its pair or
        // gets a provisional one.
        return std::nullopt;
    }
}

}  // namespace

CertSyncReport sync_export_dirs(const fs::path& data_root, docker::Runtime& docker,
                                const std::set<fs::path>& deployed_exports) {
    std::vector<fs::path> dirs;
    find_cert_export_dirs(data_root / "apps", kSearchDepth, dirs);
    find_cert_export_dirs(data_root / "assets", kSearchDepth, dirs);

    CertSyncReport report;
    report.acme_json = find_traefik_acme_json(docker);
    const std::optional<std::string> store = read_store(report.acme_json);

    for (const fs::path& dir : dirs) {
        CertSyncItem item;
        item.dir = utf8_lossy(dir.string());
        if (!is_deployed_export(dir, deployed_exports)) {
            // A container can write a marker into its own storage: naming
            // another host there would hand it that host's private key.
            item.erro = utf8_lossy(fmt::format(
                "o diretório {} não é o export de certificado de nenhuma instância implantada", dir.string()));
            report.itens.push_back(std::move(item));
            continue;
        }
        try {
            // An unreadable marker fails the item before anything is written:
            // syncing it as an empty host would empty the marker.
            item.host = marker_host(dir);
            item.feito = sync_traefik_certs(dir, item.host, store);
        } catch (const Error& e) {
            item.erro = utf8_lossy(chain_text(e));
        }
        report.itens.push_back(std::move(item));
    }
    return report;
}

}  // namespace kl::certs
