#pragma once
// The per-instance deploy lock: an exclusive, non-blocking flock on
// <root>/manifests/<uid>/.lock. Held by whatever changes an instance (deploy,
// undeploy, env, manifests delete); a second holder fails at once.

#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"

namespace kl::manifest {

class DeployLock {
public:
    // Takes the lock or throws kl::Error; when another holder has it the
    // message is "instância travada: outro deploy de `{uid}` está em andamento".
    static DeployLock acquire(const std::filesystem::path& root, const std::string& uid);
    // The same for an instance directory that must already exist: nullopt
    // when it does not (or stopped existing while the lock was taken).
    static std::optional<DeployLock> acquire_existing(const std::filesystem::path& root, const std::string& uid);

    const std::filesystem::path& path() const { return path_; }

private:
    DeployLock(std::filesystem::path path, kl::FileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    kl::FileLock lock_;
};

}  // namespace kl::manifest
