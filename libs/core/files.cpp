#include "core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <random>

#include "core/error.hpp"

namespace kl {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::with_payload(fmt::format("Failed to write {}: {}", path.string(), errno_text()), FileStep::write);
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

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        tmp = dir / fmt::format(".{}.tmp-{}", path.filename().string(), random_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0)
        throw Error::with_payload(fmt::format("Failed to create {}: {}", tmp.string(), errno_text()),
                                  FileStep::create_temp);
    try {
        // The umask may have narrowed the mode; a secret file must never be
        // wider than asked, and a public one should be as asked.
        if (::fchmod(fd, mode) != 0)
            throw Error::with_payload(fmt::format("Failed to set mode of {}: {}", tmp.string(), errno_text()),
                                      FileStep::create_temp);
        write_all(fd, bytes, tmp);
        if (::fsync(fd) != 0)
            throw Error::with_payload(fmt::format("Failed to sync {}: {}", tmp.string(), errno_text()), FileStep::sync);
        if (::close(fd) != 0) {
            fd = -1;
            throw Error::with_payload(fmt::format("Failed to close {}: {}", tmp.string(), errno_text()), FileStep::sync);
        }
        fd = -1;
        if (::rename(tmp.c_str(), path.c_str()) != 0)
            throw Error::with_payload(
                fmt::format("Failed to rename {} to {}: {}", tmp.string(), path.string(), errno_text()),
                FileStep::rename);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // The rename is only durable once the directory entry is on disk.
        int rc = ::fsync(dfd);
        ::close(dfd);
        if (rc != 0)
            throw Error::with_payload(fmt::format("Failed to sync directory {}: {}", dir.string(), errno_text()),
                                      FileStep::sync_dir);
    }
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Error(fmt::format("Failed to open {}: {}", path.string(), errno_text()));
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            throw Error(fmt::format("Failed to read {}: {}", path.string(), std::strerror(saved)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string read_file(const fs::path& path) {
    auto content = read_file_if_exists(path);
    if (!content) throw Error(fmt::format("Failed to open {}: {}", path.string(), std::strerror(ENOENT)));
    return std::move(*content);
}

bool is_safe_component(std::string_view v) {
    if (v.empty() || v == "." || v == "..") return false;
    if (v.front() == '.' || v.front() == '-') return false;
    for (char c : v)
        if (c == '/' || c == '\0') return false;
    return true;
}

const std::string& safe_component(const std::string& value, std::string_view what) {
    if (!is_safe_component(value))
        throw Error(fmt::format(
            "invalid {} `{}`: must be a single path component (not empty, no '/', not starting with '.' or '-')",
            what, value));
    return value;
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error::with_payload(fmt::format("Failed to open lock file {}: {}", path.string(), errno_text()),
                                  FileStep::open_lock);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK) return std::nullopt;
        throw Error::with_payload(fmt::format("Failed to lock {}: {}", path.string(), std::strerror(saved)), FileStep::lock);
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kl
