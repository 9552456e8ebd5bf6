/*
 * Keeps the secrets of each instance as files under a secrets root, and reads, writes, lists and
 * removes them there. The operations on stored files check the uid, and the name where there is
 * one, before they join a path, because the joining itself checks nothing. Writing and removing
 * also look for symbolic links at the instance's directories before they touch the disk. Nothing
 * is kept in memory between calls, so the directory tree is the record of what is stored.
 */
#include "secrets/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"

namespace kl::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecretsDir = "secrets";

// The empty test guards front(), and all_of would accept an empty range. With no slash allowed and
// no leading dot, a value names exactly one level below its parent: db_password passes, a/b and ..
// fail.
bool is_valid_component(std::string_view value) {
    if (value.empty() || value.front() == '.') return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Joins without checking. An absolute right-hand side makes operator/ drop the root, so the uid
// must pass check_path_component first.
fs::path secrets_dir(const fs::path& root, std::string_view instance_uid) { return root / instance_uid / kSecretsDir; }

}  // namespace

void refuse_linked_instance_dir(const fs::path& root, std::string_view instance_uid) {
    // symlink_status looks at the entry itself instead of following it. A directory that does not
    // exist yet is no link and passes, so a first write gets through.
    for (const fs::path& p : {root / instance_uid, secrets_dir(root, instance_uid)}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec)))
            throw Error(fmt::format("{} is a symbolic link: refusing to follow it out of the secrets root", p.string()));
    }
}

fs::path instance_secret_path(const fs::path& root, std::string_view instance_uid, std::string_view name) {
    return secrets_dir(root, instance_uid) / name;
}

void check_path_component(std::string_view label, std::string_view value) {
    if (!is_valid_component(value))
        throw Error::with_payload(fmt::format("{} inválido como componente de caminho: {}", label, debug_quoted(value)),
                                  IoErrorKind::invalid_input);
}

fs::path secret_file_path(const fs::path& root, std::string_view instance_uid, std::string_view name) {
    check_path_component("instance_uid", instance_uid);
    check_path_component("name", name);
    return instance_secret_path(root, instance_uid, name);
}

std::optional<std::string> read_instance_secret(const fs::path& root, std::string_view instance_uid,
                                                std::string_view name) {
    const fs::path path = secret_file_path(root, instance_uid, name);
    // A file that cannot be read (a directory, no right to read it) fails
    // in the system's words alone: each caller says which secret it read.
    auto value = read_regular_file(path, secret_file_max_bytes);
    // In the words of every other whole-file UTF-8 read of the program.
    if (value && !is_valid_utf8(*value))
        throw Error::with_payload("stream did not contain valid UTF-8", IoErrorKind::invalid_data);
    return value;
}

void write_instance_secret(const fs::path& root, std::string_view instance_uid, std::string_view name,
                           std::string_view value) {
    const fs::path path = secret_file_path(root, instance_uid, name);
    // Must come before the mkdir loop: mkdir on a link fails with EEXIST, which that loop takes
    // for an existing directory.
    refuse_linked_instance_dir(root, instance_uid);
    // The root may be shared with the rest of the home and keeps its mode;
    // the instance's directories under it hold nothing but secrets and are
    // made for the owner alone.
    if (!root.empty()) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) throw Error(fmt::format("Failed to create {}: {}", root.string(), ec.message()));
    }
    // mkdir makes one level, so the uid directory has to come first. A directory that is already
    // there keeps its mode.
    for (const fs::path& dir : {root / instance_uid, secrets_dir(root, instance_uid)})
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error(fmt::format("Failed to create {}: {}", dir.string(), std::strerror(errno)));
    write_file_atomic(path, value, 0600);
}

std::vector<std::string> list_instance_secrets(const fs::path& root, std::string_view instance_uid) {
    check_path_component("instance_uid", instance_uid);
    const fs::path dir = secrets_dir(root, instance_uid);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) throw Error(fmt::format("Failed to read {}: {}", dir.string(), ec.message()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::file_status status = it->symlink_status(ec);
        if (ec) throw Error(fmt::format("Failed to read the type of {}: {}", it->path().string(), ec.message()));
        std::string file_name = it->path().filename().string();
        if (status.type() == fs::file_type::regular && is_valid_component(file_name))
            names.push_back(std::move(file_name));
    }
    // A failed increment moves the iterator to the end, so the loop stops as it does after the
    // last entry. Without this test a partial list would be returned as complete.
    if (ec) throw Error(fmt::format("Failed to read {}: {}", dir.string(), ec.message()));
    // Directory order is unspecified; this order puts capitals before small letters, Z before a.
    std::sort(names.begin(), names.end());
    return names;
}

Removal remove_instance_secret(const fs::path& root, std::string_view instance_uid, std::string_view name) {
    const fs::path path = secret_file_path(root, instance_uid, name);
    refuse_linked_instance_dir(root, instance_uid);
    if (::unlink(path.c_str()) == 0) return Removal::removed;
    // ENOENT also covers a missing instance directory, so removing from an instance that never
    // stored anything is not an error.
    if (errno == ENOENT) return Removal::not_stored;
    throw Error(fmt::format("Failed to remove {}: {}", path.string(), std::strerror(errno)));
}

}  // namespace kl::secrets
