#include "manifest/deploy_lock.hpp"

#include <fmt/core.h>

#include <system_error>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "manifest/paths.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

namespace {

std::optional<kl::FileLock> take(const fs::path& path) {
    try {
        return kl::FileLock::try_acquire(path);
    } catch (Error& e) {
        const FileStep* step = e.payload<FileStep>();
        if (step && *step == FileStep::lock) throw e.context(fmt::format("flock {}", path.string()));
        throw e.context(fmt::format("abrindo lockfile {}", path.string()));
    }
}

Error held_elsewhere(const fs::path& dir) {
    std::string name = dir.filename().string();
    if (name.empty() || !kl::is_valid_utf8(name)) name = "?";
    return Error(fmt::format("instância travada: outro deploy de `{}` está em andamento", name));
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

DeployLock DeployLock::acquire(const fs::path& root, const std::string& uid) {
    fs::path path = lock_path(root, uid);
    fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("criando dir do lock {}", dir.string()));
    std::optional<kl::FileLock> lock = take(path);
    if (!lock) throw held_elsewhere(dir);
    return DeployLock(std::move(path), std::move(*lock));
}

std::optional<DeployLock> DeployLock::acquire_existing(const fs::path& root, const std::string& uid) {
    fs::path path = lock_path(root, uid);
    fs::path dir = path.parent_path();
    if (!entry_exists(dir)) return std::nullopt;
    std::optional<kl::FileLock> lock;
    try {
        lock = take(path);
    } catch (const Error&) {
        // Removed (or renamed aside) between the look and the lock.
        if (!entry_exists(dir)) return std::nullopt;
        throw;
    }
    if (!lock) throw held_elsewhere(dir);
    return DeployLock(std::move(path), std::move(*lock));
}

}  // namespace kl::manifest
