#pragma once
// File-system primitives every record writer uses: atomic replacement with
// the final mode from the first byte, whole-file reads, non-blocking
// per-path locks and the one validator for ids that become path components.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace kl {

// Which step of a file operation failed.
enum class FileStep { create_temp, write, sync, rename, sync_dir, open_lock, lock };

// The payload of the kl::Error a file operation throws: the step that
// failed, the file it failed on (a temporary file's own name included) and
// the system's words alone, so that callers can name the step and the file
// in their own words without repeating either.
struct FileFailure {
    FileStep step;
    std::filesystem::path path;
    std::string cause;
    int error = 0;  // the errno behind `cause`; 0 when no system call failed
    std::filesystem::path from{};  // a rename's: the temporary file it was moving
};

class Error;
// The step of a file operation's failure; none for any other error.
const FileStep* file_step(const Error& e);
// A file operation's failure as the system's words alone (its cause,
// without the step or the file, a temporary's name included), for a caller
// that names the file in its own context; any other error as it is.
Error file_cause(const Error& e);

// The payload of a kl::Error for an I/O operation that failed on its input
// rather than on the file system: a name that cannot be a path component
// (invalid_input) or a file whose content is not what it must be
// (invalid_data). Callers turn these into their own codes.
enum class IoErrorKind { invalid_input, invalid_data };

// Writes `bytes` to a temporary file in the target's directory created with
// `mode`, fsyncs it, renames it over `path` and fsyncs the directory. Readers
// see the old content or the new, never a partial file. Temporaries of the
// same target left by a writer that no longer runs are removed first.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// write_file_atomic for a file the program creates or truncates: a new file
// gets `new_file_mode` narrowed by the process umask (0666 for a file with
// no mode of its own), an existing one keeps its mode, and a regular file
// at `path` its owner and group too, as a truncation would leave them. A
// file with other hard links, or whose owner this process may not give, is
// written in place instead (truncated, written, synced), so that it stays
// that one file. Like write_file_atomic, a symbolic link at `path` is
// replaced (a caller that writes through one passes the file it names,
// kl::symlink_end).
void write_file_atomic_keeping_mode(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned new_file_mode = 0666);

// Writes `bytes` over `path` in place: created 0600 when missing (an existing
// file keeps its mode), truncated, written, synced to disk, closed. For a file
// that must keep its inode, such as one bind-mounted on its own into a
// container; a reader may see it partly written. Throws kl::Error: the
// system's text under "abrindo <path>" when it cannot be opened, the write or
// sync failure as it is.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// The first half of write_file_atomic: the content is complete and synced in
// a temporary file beside `path` (unique name, created with `mode`, never a
// link followed), not yet in place. `commit` renames it over the target;
// destroying an uncommitted file removes the temporary. Lets a caller put
// several files in place only once all of them are written.
class StagedFile {
public:
    static StagedFile write(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames the temporary over the target and syncs the directory.
    void commit();

private:
    StagedFile(std::filesystem::path target, std::filesystem::path temp)
        : target_(std::move(target)), temp_(std::move(temp)) {}
    std::filesystem::path target_;
    std::filesystem::path temp_;  // empty once committed or moved from
};

// A directory held open: what is written or removed through it lands in
// that very directory, whatever its path names by then. Walking down from
// one with `child` never follows a symbolic link, so a link planted on the
// way cannot send the files elsewhere.
class OpenDir {
public:
    // `path` itself, links followed: where it is, is the caller's choice.
    // Throws kl::Error "Failed to open {path}: {cause}".
    static OpenDir open(const std::filesystem::path& path);

    // The directory `name` (one path component) in this one: made with
    // `mode` (narrowed by the umask) when it is missing and `create` is set,
    // else nothing when it is missing. Throws kl::Error naming the path for
    // a symbolic link there ("{path} is a symbolic link: refused, not
    // followed"), for anything else that is no directory, and for what the
    // system refuses.
    std::optional<OpenDir> child(const std::string& name, bool create, unsigned mode) const;
    // Gives the directory itself `mode`, whatever it was.
    void set_mode(unsigned mode) const;
    // The owner and permission bits (with the set-id and sticky bits) of
    // the directory held, as it is now, whatever its path names by then.
    struct Status {
        unsigned owner = 0;
        unsigned mode = 0;
    };
    Status status() const;
    // write_file_atomic of the entry `name` in this directory.
    void write_atomic(const std::string& name, std::string_view bytes, unsigned mode) const;
    // The same for a file the program creates or truncates, as
    // write_file_atomic_keeping_mode: a new file gets `new_file_mode`
    // narrowed by the umask, an existing regular file keeps its mode, owner
    // and group (a link there is replaced, never followed).
    void write_atomic_keeping_mode(const std::string& name, std::string_view bytes,
                                   unsigned new_file_mode = 0666) const;
    // Removes the entry `name` (a link itself, never what it points to);
    // nothing when it is missing.
    void remove(const std::string& name) const;
    // Whether the entry `name` exists (a link counts, never followed).
    bool contains(const std::string& name) const;
    // The regular file `name` in this directory, never through a link: its
    // content and permission bits; nothing when it is missing. Throws
    // kl::Error naming the path for a link ("{path} is a symbolic link:
    // refused, not followed"), for anything else that is no regular file,
    // for one larger than `max_bytes` and for what the system refuses.
    struct File {
        std::string content;
        unsigned mode = 0;
    };
    std::optional<File> read_regular(const std::string& name, std::size_t max_bytes) const;
    const std::filesystem::path& path() const { return path_; }

private:
    OpenDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

// No size cap (files the program wrote itself or was handed to stream).
inline constexpr std::size_t unbounded_file = static_cast<std::size_t>(-1);

// The most a secret's file holds (a password, a key, a certificate chain):
// anything larger was never one, and is not read whole into memory.
inline constexpr std::size_t secret_file_max_bytes = std::size_t{16} << 20;

// Reads a whole regular file of at most `max_bytes`, or nullopt when it does
// not exist. A FIFO, device or directory is refused without being opened for
// reading (a FIFO would block, a device never end), and so is a larger file.
// Throws kl::Error with the cause alone: the system's text (the system's
// error carried as a std::error_code payload), "not a regular file", or
// "larger than the {size} allowed for this file".
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same, but a symbolic link at `path` itself is never followed: it is
// refused with the cause "a symbolic link: refused, not followed". For a file
// that anyone who can write in its directory could replace with a link.
std::optional<std::string> read_regular_file_not_linked(const std::filesystem::path& path, std::size_t max_bytes);

// The same, with the path in the error: "Failed to read {path}: {cause}".
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = unbounded_file);
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes = unbounded_file);

// A whole regular file of at most `max_bytes` read as UTF-8 text. Throws
// kl::Error with the cause alone, as read_regular_file does, a missing file
// included ("No such file or directory"), and "stream did not contain valid
// UTF-8" for bytes that are no text: the caller names the file once, in its
// own context.
std::string read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

// "4 MiB", "256 KiB" or "100 bytes".
std::string size_text(std::size_t bytes);

// Validates one path component taken from data (instance uid, manifest id,
// species, key-file name): non-empty, no '/', not "." or "..", no leading '.'
// or '-', no NUL. Throws kl::Error "invalid {what} `{value}`: ..." otherwise.
const std::string& safe_component(const std::string& value, std::string_view what);
bool is_safe_component(std::string_view value);
// Whether a slash-separated path has a ".." component anywhere.
bool has_parent_component(std::string_view path);

// An exclusive, non-blocking flock held for the object's lifetime.
class FileLock {
public:
    // Returns nullopt when another process holds the lock; throws kl::Error
    // with the cause alone, for the caller to name the file, when the lock
    // file cannot be opened (a symbolic link is refused, never followed) or
    // locked. The lock held is always on the file that is at `path` when
    // it is taken: one unlinked meanwhile by its holder is opened anew.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
    // The lock a parent process handed down on descriptor `fd`. Held, `fd`
    // then closed with the object, when `fd` is the file at `path` and its
    // open file description holds the lock already (or nobody holds it);
    // otherwise nullopt and `fd` is left alone.
    static std::optional<FileLock> adopt(int fd, const std::filesystem::path& path);
    // The descriptor the lock is held on, for a child that runs under it.
    int descriptor() const { return fd_.get(); }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

}  // namespace kl
