/*
 * Builds every per-instance path through instance_dir, which runs checked_uid, so a rejected uid
 * throws before a path exists. Building a path does not look at the disk; refuse_linked_record
 * does that as a separate step.
 */
#include "manifest/paths.hpp"

#include <fmt/core.h>

#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

const std::string& checked_uid(const std::string& uid) { return kl::safe_component(uid, "instance uid"); }

void refuse_linked_record(const fs::path& record_file) {
    for (const fs::path& p : {record_file.parent_path(), record_file}) {
        std::error_code ec;
        // symlink_status examines the entry itself, where status would follow the link. A missing
        // entry is not a link and passes.
        if (fs::symlink_status(p, ec).type() == fs::file_type::symlink)
            throw Error(fmt::format("{} is a symbolic link", p.string()));
    }
}

fs::path instance_dir(const fs::path& root, const std::string& uid) {
    return root / "manifests" / checked_uid(uid);
}

fs::path deploy_record_path(const fs::path& root, const std::string& uid) {
    return instance_dir(root, uid) / "deploy.json";
}

fs::path saga_log_path(const fs::path& root, const std::string& uid) {
    return instance_dir(root, uid) / "saga.jsonl";
}

fs::path lock_path(const fs::path& root, const std::string& uid) { return instance_dir(root, uid) / ".lock"; }

}  // namespace kl::manifest
