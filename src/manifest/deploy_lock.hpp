#pragma once
// The per-instance deploy lock: an exclusive, non-blocking flock on
// <root>/manifests/<uid>/.lock. Held by whatever changes an instance or its
// container (deploy, undeploy, env, manifests delete, update, upgrade,
// replace, recovery, verify --fix); a second holder fails at once.
//
// The lock file itself stays empty. Beside it, ".lock.holder" names the
// command and process that hold the lock, so that a refused run can say who
// is in its way.

#include <filesystem>
#include <optional>
#include <string>

#include "core/files.hpp"

namespace kl::manifest {

// The holder's note beside a lock it holds: written when the lock is
// taken, removed (while it is still this holder's) when it is released.
class LockHolderNote {
public:
    LockHolderNote() = default;
    // Writes the note for the lock at `lock_path` when this process has a
    // holder name (name_lock_holder); nothing otherwise.
    static LockHolderNote write(const std::filesystem::path& lock_path);
    LockHolderNote(LockHolderNote&& other) noexcept;
    LockHolderNote& operator=(LockHolderNote&& other) noexcept;
    LockHolderNote(const LockHolderNote&) = delete;
    LockHolderNote& operator=(const LockHolderNote&) = delete;
    ~LockHolderNote();

private:
    void remove_if_ours();
    std::filesystem::path path_;
    std::string text_;
};

class DeployLock {
public:
    // Takes the lock or throws kl::Error; when another holder has it the
    // message is "instância travada: outro deploy de `{uid}` está em
    // andamento", followed by " — em uso por `{command}` (pid {pid})" when
    // the holder left its note.
    static DeployLock acquire(const std::filesystem::path& root, const std::string& uid);
    // The same for an instance directory that must already exist: nullopt
    // when it does not (or stopped existing while the lock was taken).
    static std::optional<DeployLock> acquire_existing(const std::filesystem::path& root, const std::string& uid);

    const std::filesystem::path& path() const { return path_; }
    // The descriptor the lock is held on: a child process of this run that
    // must run under the lock is handed it (child_lock_variable).
    int descriptor() const { return lock_.descriptor(); }

private:
    DeployLock(std::filesystem::path path, kl::FileLock lock, LockHolderNote note)
        : path_(std::move(path)), lock_(std::move(lock)), note_(std::move(note)) {}
    std::filesystem::path path_;
    kl::FileLock lock_;
    // Declared after the lock: the note goes while the lock is still held.
    LockHolderNote note_;
};

// Names what this process's notes say holds a lock: its command ("upgrade",
// "replace cut"). Set once by the dispatcher of a real run; a process that
// never names itself writes no notes.
void name_lock_holder(std::string command);

// The variable that tells a child process which of its descriptors (3)
// holds its parent's lock of the instance it works on.
inline constexpr const char* child_lock_variable = "KESTROLANE_DEPLOY_LOCK_FD";

// Takes over the lock a parent run handed down, once at start-up before any
// child process starts: the variable goes from the environment and the
// descriptor closes on exec. The next acquire of that instance's lock then
// holds it through the parent's description instead of being refused by
// it; an acquire of any other lock is not concerned.
void take_inherited_lock();

}  // namespace kl::manifest
