#pragma once
// `recovery list|restore|snapshot`: instances recovered from their saved manifests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "core/waits.hpp"

namespace kl::docker {
class Runtime;
}
namespace kl::manifest {
struct ManifestHealthcheck;
}

namespace kl::cli {

// recovery
namespace recovery {
struct List {
    bool operator==(const List&) const = default;
};
struct Restore {
    std::string instance;
    bool operator==(const Restore&) const = default;
};
struct Snapshot {
    std::optional<std::string> instance;
    bool all = false;
    bool operator==(const Snapshot&) const = default;
};
}  // namespace recovery
using RecoveryCommand = std::variant<recovery::List, recovery::Restore, recovery::Snapshot>;
struct Recovery {
    RecoveryCommand command;
    bool operator==(const Recovery&) const = default;
};

namespace recovery {
void define(argparse::Command& cmd);

Answer run_list(Context& ctx, const List& args);
Answer run_restore(Context& ctx, const Restore& args);
Answer run_snapshot(Context& ctx, const Snapshot& args);

// Where a restore works and reports.
struct RestoreHost {
    std::filesystem::path home;
    docker::Runtime& docker;
    // The directory holding each asset container's key-files directory
    // (manifest::kAssetsRoot in a real run).
    std::filesystem::path key_files_root;
    // Every line of the procedure (standard error in a real run).
    std::function<void(std::string_view)> err;
    // How long the new container runs before its state is read (the run's
    // restore_settle).
    std::chrono::milliseconds settle = kl::Waits{}.restore_settle;
};

struct RestoredContainer {
    std::string name;
    std::string id;
};

// Recreates the container of `instance` from its saved manifest. Everything
// is prepared before Docker is changed; a container already holding the name
// is renamed aside (refused when its kl_uid label names another instance),
// removed once the new one runs, and put back when the restore fails.
RestoredContainer restore_from_manifest(RestoreHost& host, const std::string& instance);

// The `docker create` health-check arguments of a saved health check.
std::vector<std::string> healthcheck_run_args(const manifest::ManifestHealthcheck& healthcheck);

// "<key file>:<container path>:ro" for each key file of `container` under
// `assets_root` that has a readable ".meta.json" partner naming its
// "container_path", in directory order (the update command's reading);
// none for a missing directory. Throws when the directory cannot be listed
// or is reached through a symbolic link.
std::vector<std::string> key_file_mounts(const std::filesystem::path& assets_root, const std::string& container);

}  // namespace recovery

}  // namespace kl::cli
