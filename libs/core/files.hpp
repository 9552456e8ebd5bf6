#pragma once
// File-system primitives every record writer uses: atomic replacement with
// the final mode from the first byte, whole-file reads, non-blocking
// per-path locks and the one validator for ids that become path components.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Which step of a file operation failed, carried as the payload of the
// kl::Error it throws, so that callers can name the step in their own words.
enum class FileStep { create_temp, write, sync, rename, sync_dir, open_lock, lock };

// The payload of a kl::Error for an I/O operation that failed on its input
// rather than on the file system: a name that cannot be a path component
// (invalid_input) or a file whose content is not what it must be
// (invalid_data). Callers turn these into their own codes.
enum class IoErrorKind { invalid_input, invalid_data };

// Writes `bytes` to a temporary file in the target's directory created with
// `mode`, fsyncs it, renames it over `path` and fsyncs the directory. Readers
// see the old content or the new, never a partial file.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Reads a whole file; throws kl::Error naming the path on failure.
std::string read_file(const std::filesystem::path& path);
// Reads a whole file, or nullopt when it does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Validates one path component taken from data (instance uid, manifest id,
// species, key-file name): non-empty, no '/', not "." or "..", no leading '.'
// or '-', no NUL. Throws kl::Error "invalid {what} `{value}`: ..." otherwise.
const std::string& safe_component(const std::string& value, std::string_view what);
bool is_safe_component(std::string_view value);

// An exclusive, non-blocking flock held for the object's lifetime.
class FileLock {
public:
    // Returns nullopt when another process holds the lock; throws kl::Error
    // when the lock file cannot be opened.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kl
