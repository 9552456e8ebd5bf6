#include "core/files.hpp"
#include "core/replaced_file.hpp"
#include "core/symlink_end.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <random>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"

namespace kl {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

// "<what> <path>: <the system's words>", carrying the step, the path and
// those words apart.
Error failure(FileStep step, const std::string& what, const fs::path& path, int error = errno,
              const fs::path& from = {}) {
    const std::string cause = std::strerror(error);
    return Error::with_payload(fmt::format("{} {}: {}", what, path.string(), cause),
                               FileFailure{step, path, cause, error, from});
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure(FileStep::write, "Failed to write", path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The process id keeps a forked child (which inherits the generator's state)
// from picking the name of a temporary file its parent or a killed sibling
// left behind.
std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}-{:016x}", ::getpid(), rng());
}

std::string temporary_name(const std::string& target) { return fmt::format(".{}.tmp-{}", target, random_suffix()); }

// Whether the directory entry `entry` is a temporary file a writer of
// `target` left behind when it was killed between creating and renaming
// it: it may hold what the target held (a key since rotated, say). A
// temporary whose writer still runs is not; a name that is not exactly the
// one temporary_name gives (the process id, a dash, sixteen lower-case hex
// digits) is not ours, whatever it begins with: an operator's
// ".config.yaml.tmp-1234-backup" stays.
bool is_stale_temporary(const std::string& entry, const std::string& target) {
    const std::string prefix = "." + target + ".tmp-";
    if (entry.rfind(prefix, 0) != 0) return false;
    std::string rest = entry.substr(prefix.size());
    std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) return false;
    const std::string_view draw = std::string_view(rest).substr(dash + 1);
    if (draw.size() != 16 ||
        !std::all_of(draw.begin(), draw.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    pid_t pid = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (rest[i] < '0' || rest[i] > '9' || pid > 100'000'000) return false;
        pid = pid * 10 + (rest[i] - '0');
    }
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A directory a writer works in: one held open (`fd`), or the one `path`
// names (`fd` is AT_FDCWD and its entries are reached through the path).
struct WorkDir {
    int fd;
    fs::path path;  // named in errors
    fs::path entry(const std::string& name) const { return fd == AT_FDCWD ? path / name : fs::path(name); }
};

// Removes the temporaries of `target` in `dir` whose writer is gone.
void remove_stale_temporaries(const WorkDir& dir, const std::string& target) {
    const int listing = dir.fd == AT_FDCWD ? ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                           : ::fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d))
        if (is_stale_temporary(e->d_name, target)) ::unlinkat(dir.fd, dir.entry(e->d_name).c_str(), 0);
    ::closedir(d);
}

// Writes `bytes` to `fd`, syncs it to disk (unless not `durable`) and
// closes it, on every path; `shown` names the file in errors.
void write_sync_close(int fd, std::string_view bytes, const fs::path& shown, bool durable = true) {
    try {
        write_all(fd, bytes, shown);
        int rc = 0;
        if (durable) {
            do rc = ::fsync(fd);
            while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) throw failure(FileStep::sync, "Failed to sync", shown);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw failure(FileStep::sync, "Failed to close", shown);
}

// The same for a temporary file just created with `mode`.
void fill_temporary(int fd, std::string_view bytes, unsigned mode, const fs::path& shown, bool durable) {
    // The umask may have narrowed the mode; a secret file must never be
    // wider than asked, and a public one should be as asked.
    if (::fchmod(fd, mode) != 0) {
        Error e = failure(FileStep::create_temp, "Failed to set mode of", shown);
        ::close(fd);
        throw e;
    }
    write_sync_close(fd, bytes, shown, durable);
}

// Whether a temporary file gets its mode whatever the umask, or as the
// umask narrows it (the mode a plain create would give).
enum class ModeIs { exact, narrowed_by_umask };

// The owner and group a temporary file takes over from the file it replaces.
struct Owner {
    uid_t uid;
    gid_t gid;
};

// Thrown (never out of this file) when the system will not let this process
// give a temporary file the owner of the file it would replace.
struct OwnerRefused {};

// Gives the temporary open on `fd` the owner, before its mode is set: a
// change of owner clears the set-id bits.
void give_owner(int fd, const Owner& owner, const fs::path& shown) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_uid == owner.uid && now.st_gid == owner.gid) return;
    if (::fchown(fd, owner.uid, owner.gid) == 0) return;
    if (errno == EPERM) throw OwnerRefused{};
    throw failure(FileStep::create_temp, "Failed to set owner of", shown);
}

// The first half of an atomic write of `target` in `dir`: `bytes` complete
// and synced in a temporary beside it (created with `mode`, never through a
// link), whose name is returned. Stale temporaries of the target go first.
std::string write_temporary(const WorkDir& dir, const std::string& target, std::string_view bytes, unsigned mode,
                            ModeIs is = ModeIs::exact, bool durable = true,
                            const std::optional<Owner>& owner = std::nullopt) {
    remove_stale_temporaries(dir, target);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = temporary_name(target);
        fd = ::openat(dir.fd, dir.entry(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) throw failure(FileStep::create_temp, "Failed to create", dir.path / tmp);
    try {
        if (owner) {
            try {
                give_owner(fd, *owner, dir.path / tmp);
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        if (is == ModeIs::exact) fill_temporary(fd, bytes, mode, dir.path / tmp, durable);
        else write_sync_close(fd, bytes, dir.path / tmp, durable);
    } catch (...) {
        ::unlinkat(dir.fd, dir.entry(tmp).c_str(), 0);
        throw;
    }
    return tmp;
}

// The second half: the temporary renamed over `target` (removed when that
// fails) and the directory synced (unless not `durable`), for the rename is
// only durable once the directory entry is on disk.
void put_in_place(const WorkDir& dir, const std::string& tmp, const std::string& target, bool durable = true) {
    if (::renameat(dir.fd, dir.entry(tmp).c_str(), dir.fd, dir.entry(target).c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(dir.fd, dir.entry(tmp).c_str(), 0);
        throw failure(FileStep::rename, fmt::format("Failed to rename {} to", (dir.path / tmp).string()),
                      dir.path / target, saved, dir.path / tmp);
    }
    if (!durable) return;
    const int dfd = dir.fd == AT_FDCWD ? ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : dir.fd;
    if (dfd < 0) return;
    const int rc = ::fsync(dfd);
    const int saved = errno;
    if (dfd != dir.fd) ::close(dfd);
    if (rc != 0) throw failure(FileStep::sync_dir, "Failed to sync directory", dir.path, saved);
}

WorkDir directory_of(const fs::path& path) {
    return WorkDir{AT_FDCWD, path.has_parent_path() ? path.parent_path() : fs::path(".")};
}

// Writes `bytes` over the existing regular file `name` in `dir` in place:
// truncated, written, synced, closed; its inode, links, owner and mode stay.
void write_in_place(const WorkDir& dir, const std::string& name, std::string_view bytes) {
    const fs::path shown = dir.path / name;
    // Non-blocking only so that a FIFO planted meanwhile fails instead of
    // waiting for a reader.
    const int fd = ::openat(dir.fd, dir.entry(name).c_str(),
                            O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw failure(FileStep::write, "Failed to open", shown);
    write_sync_close(fd, bytes, shown);
}

// A file the program creates or truncates, replaced whole: a new one gets
// `new_file_mode` narrowed by the umask; an existing one keeps its mode
// (`existing_mode`), and the replacement is the file a truncation would
// leave. A regular file at the path (`at_path`, links not followed) keeps
// its owner and group. Where the replacement could not be that same file (a
// file with other hard links, which a rename would part from it, or an
// owner this process may not give), it is written in place instead.
void write_keeping(const WorkDir& dir, const std::string& name, std::string_view bytes, unsigned new_file_mode,
                   const std::optional<unsigned>& existing_mode, const struct stat* at_path) {
    if (!existing_mode) {
        put_in_place(dir, write_temporary(dir, name, bytes, new_file_mode, ModeIs::narrowed_by_umask), name);
        return;
    }
    std::optional<Owner> owner;
    if (at_path && S_ISREG(at_path->st_mode)) {
        if (at_path->st_nlink > 1) return write_in_place(dir, name, bytes);
        owner = Owner{at_path->st_uid, at_path->st_gid};
    }
    std::string tmp;
    try {
        tmp = write_temporary(dir, name, bytes, *existing_mode, ModeIs::exact, true, owner);
    } catch (const OwnerRefused&) {
        return write_in_place(dir, name, bytes);
    }
    put_in_place(dir, tmp, name);
}

}  // namespace

const FileStep* file_step(const Error& e) {
    const FileFailure* f = e.payload<FileFailure>();
    return f ? &f->step : nullptr;
}

Error file_cause(const Error& e) {
    const FileFailure* f = e.payload<FileFailure>();
    return f ? Error(f->cause) : e;
}

StagedFile StagedFile::write(const fs::path& path, std::string_view bytes, unsigned mode) {
    const WorkDir dir = directory_of(path);
    return StagedFile(path, dir.path / write_temporary(dir, path.filename().string(), bytes, mode));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, fs::path())) {}

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void StagedFile::commit() {
    const fs::path tmp = std::exchange(temp_, fs::path());
    put_in_place(directory_of(target_), tmp.filename().string(), target_.filename().string());
}

void write_file_synced(const fs::path& path, std::string_view bytes) {
    // Non-blocking only so that a FIFO at the path fails instead of waiting
    // for a reader; a regular file is written the same either way.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) throw Error(errno_text()).context(fmt::format("abrindo {}", path.string()));
    write_sync_close(fd, bytes, path);
}

std::filesystem::path symlink_end(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops <= 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(current, ec)) return current;
        const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
        if (ec) return current;
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw Error(fmt::format("{}: too many levels of symbolic links", path.string()));
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    StagedFile::write(path, bytes, mode).commit();
}

void write_file_replaced(const fs::path& path, std::string_view bytes, unsigned mode) {
    const WorkDir dir = directory_of(path);
    const std::string target = path.filename().string();
    put_in_place(dir, write_temporary(dir, target, bytes, mode, ModeIs::exact, false), target, false);
}

void write_file_atomic_keeping_mode(const fs::path& path, std::string_view bytes, unsigned new_file_mode) {
    // The mode is that of what the path names, a link followed; the owner
    // only that of a file at the path itself: a link's target is not the
    // file replaced, and its owner must not be handed to the new one.
    struct stat st {}, at_path {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    const bool has_entry = ::lstat(path.c_str(), &at_path) == 0;
    write_keeping(directory_of(path), path.filename().string(), bytes, new_file_mode,
                  exists ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt, has_entry ? &at_path : nullptr);
}

OpenDir OpenDir::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("Failed to open {}: {}", path.string(), errno_text()));
    return OpenDir(fd, path);
}

std::optional<OpenDir> OpenDir::child(const std::string& name, bool create, unsigned mode) const {
    const fs::path shown = path_ / name;
    if (!is_safe_component(name)) throw Error(fmt::format("{}: not one plain path component", shown.string()));
    if (create && ::mkdirat(fd_.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        throw Error(fmt::format("Failed to create {}: {}", shown.string(), errno_text()));
    int fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return OpenDir(fd, shown);
    const int cause = errno;
    if (cause == ENOENT && !create) return std::nullopt;
    struct stat st {};
    if ((cause == ELOOP || cause == ENOTDIR) && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw Error(fmt::format("{} is a symbolic link: refused, not followed", shown.string()));
        throw Error(fmt::format("{} is not a directory", shown.string()));
    }
    throw Error(fmt::format("Failed to open {}: {}", shown.string(), std::strerror(cause)));
}

void OpenDir::set_mode(unsigned mode) const {
    if (::fchmod(fd_.get(), mode) != 0)
        throw Error(fmt::format("Failed to set mode of {}: {}", path_.string(), errno_text()));
}

OpenDir::Status OpenDir::status() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
        throw Error(fmt::format("Failed to examine {}: {}", path_.string(), errno_text()));
    return {static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777)};
}

void OpenDir::write_atomic(const std::string& name, std::string_view bytes, unsigned mode) const {
    if (!is_safe_component(name)) throw Error(fmt::format("{}: not one plain path component", (path_ / name).string()));
    const WorkDir dir{fd_.get(), path_};
    put_in_place(dir, write_temporary(dir, name, bytes, mode), name);
}

void OpenDir::write_atomic_keeping_mode(const std::string& name, std::string_view bytes,
                                        unsigned new_file_mode) const {
    if (!is_safe_component(name)) throw Error(fmt::format("{}: not one plain path component", (path_ / name).string()));
    const WorkDir dir{fd_.get(), path_};
    struct stat st {};
    const bool existing = ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    const std::optional<unsigned> mode = existing ? std::optional<unsigned>(st.st_mode & 07777) : std::nullopt;
    write_keeping(dir, name, bytes, new_file_mode, mode, existing ? &st : nullptr);
}

void OpenDir::remove(const std::string& name) const {
    if (!is_safe_component(name)) throw Error(fmt::format("{}: not one plain path component", (path_ / name).string()));
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        throw Error(fmt::format("Failed to remove {}: {}", (path_ / name).string(), errno_text()));
}

bool OpenDir::contains(const std::string& name) const {
    struct stat st {};
    return is_safe_component(name) && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kib = 1024, mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KiB", bytes / kib);
    return fmt::format("{} bytes", bytes);
}

namespace {

// The system's failure `error` in its own words, the error itself carried
// along for a reader that words it its own way.
Error system_failure(int error) {
    return Error::with_payload(std::strerror(error), std::error_code(error, std::generic_category()));
}

// The whole content of the regular file open on `fd` (closed here), at most
// `max_bytes`. Throws kl::Error with the cause alone.
std::string read_open_regular(int fd, std::size_t max_bytes, struct stat* info) {
    const UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw system_failure(errno);
    if (S_ISDIR(st.st_mode)) throw system_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    if (info) *info = st;
    auto too_large = [&] { return Error(fmt::format("larger than the {} allowed for this file", size_text(max_bytes))); };
    auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_bytes) throw too_large();
    std::string out;
    out.reserve(size);
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_failure(errno);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (static_cast<std::size_t>(n) > max_bytes - out.size()) throw too_large();
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer; the
    // flag changes nothing for the regular file that is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw system_failure(errno);
    }
    return read_open_regular(fd, max_bytes, nullptr);
}

std::optional<std::string> read_regular_file_not_linked(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int cause = errno;
        if (cause == ENOENT) return std::nullopt;
        struct stat st {};
        if (cause == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw Error("a symbolic link: refused, not followed");
        throw system_failure(cause);
    }
    return read_open_regular(fd, max_bytes, nullptr);
}

std::optional<OpenDir::File> OpenDir::read_regular(const std::string& name, std::size_t max_bytes) const {
    const fs::path shown = path_ / name;
    if (!is_safe_component(name)) throw Error(fmt::format("{}: not one plain path component", shown.string()));
    int fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int cause = errno;
        if (cause == ENOENT) return std::nullopt;
        struct stat st {};
        if (cause == ELOOP && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            throw Error(fmt::format("{} is a symbolic link: refused, not followed", shown.string()));
        throw Error(fmt::format("Failed to read {}: {}", shown.string(), std::strerror(cause)));
    }
    struct stat st {};
    try {
        std::string content = read_open_regular(fd, max_bytes, &st);
        return File{std::move(content), static_cast<unsigned>(st.st_mode & 07777)};
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to read {}: {}", shown.string(), e.message()));
    }
}

std::optional<std::string> read_file_if_exists(const fs::path& path, std::size_t max_bytes) {
    try {
        return read_regular_file(path, max_bytes);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to read {}: {}", path.string(), e.message()));
    }
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    auto content = read_file_if_exists(path, max_bytes);
    if (!content) throw Error(fmt::format("Failed to read {}: {}", path.string(), std::strerror(ENOENT)));
    return std::move(*content);
}

std::string read_utf8_file(const fs::path& path, std::size_t max_bytes) {
    std::optional<std::string> text = read_regular_file(path, max_bytes);
    if (!text) throw Error(std::strerror(ENOENT));
    if (!is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
    return std::move(*text);
}

bool is_safe_component(std::string_view v) {
    if (v.empty() || v == "." || v == "..") return false;
    if (v.front() == '.' || v.front() == '-') return false;
    for (char c : v)
        if (c == '/' || c == '\0') return false;
    return true;
}

bool has_parent_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

const std::string& safe_component(const std::string& value, std::string_view what) {
    if (!is_safe_component(value))
        throw Error(fmt::format(
            "invalid {} `{}`: must be a single path component (not empty, no '/', not starting with '.' or '-')",
            what, terminal_safe(value)));
    return value;
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
    // A remover (manifests delete) unlinks the lock file while holding it:
    // a lock taken on a file that is no longer at `path` locks nothing, so
    // the file is opened again until the locked one is the one in place.
    for (int attempt = 0;; ++attempt) {
        // Never through a symbolic link: the lock file is created where it
        // is named, not wherever a link points.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // The cause alone: the caller names the lock file in its context.
            std::string cause = errno == ELOOP ? "is a symbolic link" : errno_text();
            throw Error::with_payload(cause, FileFailure{FileStep::open_lock, path, cause});
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int saved = errno;
            ::close(fd);
            if (saved == EWOULDBLOCK) return std::nullopt;
            throw Error::with_payload(std::strerror(saved), FileFailure{FileStep::lock, path, std::strerror(saved)});
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return FileLock(fd);
        ::close(fd);
        if (attempt == 16)
            throw Error::with_payload("the lock file keeps being replaced",
                                      FileFailure{FileStep::lock, path, "the lock file keeps being replaced"});
    }
}

std::optional<FileLock> FileLock::adopt(int fd, const fs::path& path) {
    struct stat held {}, named {};
    if (fd < 0 || ::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return std::nullopt;
    // On the description that holds it the call succeeds at once; on any
    // other it fails while that one holds it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FileLock(fd);
}

}  // namespace kl
