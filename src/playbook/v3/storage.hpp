/*
 * Plain records for one storage entry, with its optional owner and backup settings. The record and
 * enum declarations at the end pair with the field tables in storage_fields.cpp, which tie each
 * member to its YAML key.
 */
#pragma once
// The `storage` section: where a container gets data from.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class StorageKind { volume, bind, config_file, tmpfs, traefik_cert };

struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
};

struct Backup {
    std::optional<std::string> tag;  // "data", "critical"
    bool encrypt = false;
    std::optional<std::string> frequency;
    std::optional<std::uint32_t> retain;
    friend bool operator==(const Backup&, const Backup&) = default;
};

struct Storage {
    std::string id;
    // The initialiser does not make the key optional when reading: the field table does not mark
    // `kind` with a default.
    StorageKind kind = StorageKind::volume;
    std::string mount;
    std::optional<std::string> host_path;
    // `template` is a C++ keyword, so the member needs another name than its key.
    std::optional<std::string> template_text;  // key `template`
    std::optional<std::string> mode;
    bool render = true;
    std::optional<std::string> size;
    std::optional<Owner> owner;
    std::optional<std::string> host;
    std::optional<std::string> component;
    std::optional<Backup> backup;
    friend bool operator==(const Storage&, const Storage&) = default;
};

KL_DECLARE_ENUM(StorageKind);
KL_DECLARE_RECORD(Owner);
KL_DECLARE_RECORD(Backup);
KL_DECLARE_RECORD(Storage);

}  // namespace kl::playbook::v3
