#include "manifest/deploy_lock.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "manifest/paths.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

DeployLock DeployLock::acquire(const fs::path& root, const std::string& uid) {
    fs::path path = lock_path(root, uid);
    fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("criando dir do lock {}", dir.string()));

    std::optional<kl::FileLock> lock;
    try {
        lock = kl::FileLock::try_acquire(path);
    } catch (Error& e) {
        const FileStep* step = e.payload<FileStep>();
        if (step && *step == FileStep::lock) throw e.context(fmt::format("flock {}", path.string()));
        throw e.context(fmt::format("abrindo lockfile {}", path.string()));
    }
    if (!lock) {
        std::string name = dir.filename().string();
        if (name.empty() || !kl::is_valid_utf8(name)) name = "?";
        throw Error(fmt::format("instância travada: outro deploy de `{}` está em andamento", name));
    }
    return DeployLock(std::move(path), std::move(*lock));
}

}  // namespace kl::manifest
