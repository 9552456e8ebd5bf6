/*
 * Implements the file-system and clock interfaces on top of POSIX calls and std::filesystem.
 * Failing file operations become kl::Error with the system's text, while the two type tests answer
 * false instead. An atomic write first creates the parent directory, then hands the bytes to the
 * shared writer. The classes hold no state of their own.
 */
#include "edgewarden/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "edgewarden-core/error.hpp"
#include "edgewarden-core/snapshot.hpp"

namespace kl::edgewarden {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void raise_errno() { throw kl::Error(os_error_text(errno)); }

// Sets mode only on success, so callers must test the result before reading it; is_file and is_dir
// do so through &&.
bool stat_mode(const fs::path& path, mode_t& mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

}  // namespace

std::string RealFs::read_to_string(const fs::path& path) const { return read_host_text(path); }

std::vector<fs::path> RealFs::read_dir(const fs::path& dir) const {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) raise_errno();
    std::vector<fs::path> out;
    while (true) {
        // readdir returns null both at the end and on an error, and only an error changes errno,
        // so it is zeroed before each call to tell the two apart.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) raise_errno();
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Joining copies the name, which has to happen before the next readdir may reuse the
        // entry's buffer.
        out.push_back(dir / name);
    }
    return out;
}

bool RealFs::is_file(const fs::path& path) const {
    mode_t mode;
    return stat_mode(path, mode) && S_ISREG(mode);
}

bool RealFs::is_dir(const fs::path& path) const {
    mode_t mode;
    return stat_mode(path, mode) && S_ISDIR(mode);
}

void RealFs::write_atomic(const fs::path& path, std::string_view bytes) const {
    fs::path name = path.filename();
    // A path such as "a/b/" has an empty last component and is refused before any directory is
    // created.
    if (name.empty()) throw kl::Error("write_atomic: no parent dir for " + path.string());
    fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    create_dir_all(parent);
    // The shared writer: temporary file beside the target, flushed, renamed
    // over it, directory flushed; a new file as the umask says.
    kl::write_file_atomic_keeping_mode(path, bytes);
}

void RealFs::remove_file(const fs::path& path) const {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_errno();
}

void RealFs::create_dir_all(const fs::path& dir) const {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw kl::Error(os_error_text(ec.value()));
}

WallTime SystemClock::now() const {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace kl::edgewarden
