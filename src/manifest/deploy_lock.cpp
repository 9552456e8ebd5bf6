#include "manifest/deploy_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/error.hpp"
#include "core/replaced_file.hpp"
#include "core/utf8.hpp"
#include "manifest/paths.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

namespace {

// A command name and a pid: anything longer was not written by a holder.
constexpr std::size_t kNoteMaxBytes = 256;

std::string& holder_command() {
    static std::string command;
    return command;
}

int& inherited_descriptor() {
    static int fd = -1;
    return fd;
}

fs::path note_path(const fs::path& lock_path) { return lock_path.parent_path() / ".lock.holder"; }

bool is_command_text(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// " — em uso por `upgrade` (pid 4242)" from the note of whoever holds the
// lock; empty when there is no note or it does not read as one (the note
// only informs: it never decides anything). A link in its place is not the
// note: it is never followed to whatever it names.
std::string holder_of(const fs::path& lock_path) {
    std::optional<std::string> text;
    try {
        text = read_regular_file_not_linked(note_path(lock_path), kNoteMaxBytes);
    } catch (const Error&) {
        return "";  // unreadable: the refusal is told without its holder
    }
    if (!text) return "";
    const auto first = text->find('\n');
    if (first == std::string::npos) return "";
    const std::string_view command = std::string_view(*text).substr(0, first);
    std::string_view pid = std::string_view(*text).substr(first + 1);
    if (!pid.empty() && pid.back() == '\n') pid.remove_suffix(1);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    if (!is_command_text(command) || pid.empty() || ec != std::errc() || end != pid.data() + pid.size()) return "";
    return fmt::format(" — em uso por `{}` (pid {})", command, value);
}

std::optional<kl::FileLock> take(const fs::path& path) {
    try {
        return kl::FileLock::try_acquire(path);
    } catch (Error& e) {
        const FileFailure* failure = e.payload<FileFailure>();
        if (failure && failure->step == FileStep::lock) throw e.context(fmt::format("flock {}", path.string()));
        throw e.context(fmt::format("abrindo lockfile {}", path.string()));
    }
}

// The lock a parent run handed down, when it is this one's.
std::optional<kl::FileLock> take_inherited(const fs::path& path) {
    int& fd = inherited_descriptor();
    if (fd < 0) return std::nullopt;
    auto lock = kl::FileLock::adopt(fd, path);
    if (lock) fd = -1;
    return lock;
}

Error held_elsewhere(const fs::path& lock_path) {
    std::string name = lock_path.parent_path().filename().string();
    if (name.empty() || !kl::is_valid_utf8(name)) name = "?";
    return Error(
        fmt::format("instância travada: outro deploy de `{}` está em andamento{}", name, holder_of(lock_path)));
}

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

LockHolderNote LockHolderNote::write(const fs::path& lock_path) {
    LockHolderNote note;
    if (holder_command().empty()) return note;
    const std::string text = fmt::format("{}\n{}\n", holder_command(), ::getpid());
    try {
        // Not synced: the note only informs a refused run, and a crash that
        // loses it loses nothing (the lock itself goes with the process).
        write_file_replaced(note_path(lock_path), text, 0600);
    } catch (const Error&) {
        return note;  // the lock is held all the same; a refused run is then told less
    }
    note.path_ = note_path(lock_path);
    note.text_ = text;
    return note;
}

LockHolderNote::LockHolderNote(LockHolderNote&& other) noexcept
    : path_(std::move(other.path_)), text_(std::move(other.text_)) {
    other.path_.clear();
    other.text_.clear();
}

LockHolderNote& LockHolderNote::operator=(LockHolderNote&& other) noexcept {
    if (this != &other) {
        remove_if_ours();
        path_ = std::move(other.path_);
        text_ = std::move(other.text_);
        other.path_.clear();
        other.text_.clear();
    }
    return *this;
}

LockHolderNote::~LockHolderNote() { remove_if_ours(); }

void LockHolderNote::remove_if_ours() {
    if (path_.empty()) return;
    // A note replaced meanwhile (the directory removed and made again by
    // another holder) is that holder's.
    try {
        if (read_regular_file_not_linked(path_, kNoteMaxBytes) == text_) ::unlink(path_.c_str());
    } catch (const Error&) {
        // Not readable as the note written: left to whoever wrote it.
    }
    path_.clear();
}

DeployLock DeployLock::acquire(const fs::path& root, const std::string& uid) {
    fs::path path = lock_path(root, uid);
    fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("criando dir do lock {}", dir.string()));
    // Handed down by the parent that holds it: its note stands.
    if (auto inherited = take_inherited(path)) return DeployLock(std::move(path), std::move(*inherited), {});
    std::optional<kl::FileLock> lock = take(path);
    if (!lock) throw held_elsewhere(path);
    LockHolderNote note = LockHolderNote::write(path);
    return DeployLock(std::move(path), std::move(*lock), std::move(note));
}

std::optional<DeployLock> DeployLock::acquire_existing(const fs::path& root, const std::string& uid) {
    fs::path path = lock_path(root, uid);
    fs::path dir = path.parent_path();
    if (!entry_exists(dir)) return std::nullopt;
    if (auto inherited = take_inherited(path)) return DeployLock(std::move(path), std::move(*inherited), {});
    std::optional<kl::FileLock> lock;
    try {
        lock = take(path);
    } catch (const Error&) {
        // Removed (or renamed aside) between the look and the lock.
        if (!entry_exists(dir)) return std::nullopt;
        throw;
    }
    if (!lock) throw held_elsewhere(path);
    LockHolderNote note = LockHolderNote::write(path);
    return DeployLock(std::move(path), std::move(*lock), std::move(note));
}

void name_lock_holder(std::string command) { holder_command() = std::move(command); }

void take_inherited_lock() {
    const char* value = std::getenv(child_lock_variable);
    if (!value) return;
    const std::string text = value;
    ::unsetenv(child_lock_variable);
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fcntl(fd, F_GETFD) < 0) return;
    // Not passed further: a docker command line or a hook keeps no lock.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    inherited_descriptor() = fd;
}

}  // namespace kl::manifest
