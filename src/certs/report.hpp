#pragma once
// One run over every certificate export directory of the host: what the
// `certs sync` command reports.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "certs/sync.hpp"
#include "records/record_fwd.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::certs {

// One export directory: its outcome, or the failure with its whole chain.
struct CertSyncItem {
    std::string dir;
    std::string host;  // the trimmed marker; empty when it could not be read
    std::optional<CertSyncStatus> feito;
    std::optional<std::string> erro;
};
KL_DECLARE_RECORD(CertSyncItem);

struct CertSyncReport {
    std::optional<std::string> acme_json;  // the store used; null when none was found
    std::vector<CertSyncItem> itens;
};
KL_DECLARE_RECORD(CertSyncReport);

// Export directories under `data_root`/apps, then `data_root`/assets (four
// levels deep each), synced from the store `find_traefik_acme_json` locates
// through `docker`.
// Those trees hold the instances' writable storage too: a marker counts only
// in one of `deployed_exports` (the same directory, by its path or by device
// and inode), the directories the deploys created for a certificate; any
// other is an item with `erro`, and
// nothing is read or written for it.
// A store that cannot be read counts as no store (its path is still
// reported). A directory whose marker cannot be read as text, or whose sync
// fails, is an item with `erro`; the others go on.
CertSyncReport sync_export_dirs(const std::filesystem::path& data_root, docker::Runtime& docker,
                                const std::set<std::filesystem::path>& deployed_exports);

}  // namespace kl::certs
