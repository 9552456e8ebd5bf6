#include "manifest/paths.hpp"

#include "core/files.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

const std::string& checked_uid(const std::string& uid) { return kl::safe_component(uid, "instance uid"); }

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
