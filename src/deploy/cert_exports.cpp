#include "deploy/cert_exports.hpp"

#include <fmt/core.h>

#include <optional>
#include <string>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"
#include "playbook/v3/profile_merge/apply.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"

namespace kl::deploy {

namespace fs = std::filesystem;
using kl::playbook::v3::Storage;
using kl::playbook::v3::StorageKind;

namespace {

// The snapshot is the program's own copy of a template; none comes near this.
constexpr std::size_t kSnapshotMaxBytes = 16 * 1024 * 1024;

// Where one variant of the template exports certificates, and where it
// lets a container write.
void add_storage_dirs(const std::string& storage_base, const std::vector<Storage>& storage, std::set<fs::path>& exports,
                      std::set<fs::path>& writable) {
    const auto under_base = [&](const std::string& part) { return (fs::path(storage_base) / part).lexically_normal(); };
    for (const Storage& entry : storage) {
        switch (entry.kind) {
            case StorageKind::traefik_cert:
                if (is_safe_component(entry.id)) exports.insert(under_base(entry.id));
                break;
            case StorageKind::volume: writable.insert(under_base(entry.id)); break;
            case StorageKind::bind:
                if (entry.host_path) writable.insert(fs::path(*entry.host_path).lexically_normal());
                break;
            case StorageKind::config_file:
                writable.insert(entry.component ? under_base("config/" + *entry.component) : under_base("config"));
                break;
            case StorageKind::tmpfs: break;
        }
    }
}

// The record does not say which profile was deployed: a directory counts
// when some variant (the template or one of its profiles) exports a
// certificate there and no variant lets a container write it.
void add_instance_exports(const std::string& storage_base, const kl::playbook::v3::TemplateV3& tpl,
                          std::set<fs::path>& out) {
    std::set<fs::path> exports, writable;
    add_storage_dirs(storage_base, tpl.storage, exports, writable);
    for (const auto& [name, profile] : tpl.profiles) {
        kl::playbook::v3::TemplateV3 variant = tpl;
        try {
            kl::profile_merge::apply_profile(variant, name);
        } catch (const Error&) {
            continue;  // a profile that does not apply was never deployed
        }
        add_storage_dirs(storage_base, variant.storage, exports, writable);
    }
    for (const fs::path& dir : exports)
        if (!writable.contains(dir)) out.insert(dir);
}

}  // namespace

std::set<fs::path> deployed_cert_export_dirs(const kl::roots::Roots& roots) {
    std::set<fs::path> out;
    const kl::manifest::DeployRecordStore store(roots.home);
    std::error_code ec;
    fs::directory_iterator it(roots.manifests(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string uid = it->path().filename().string();
        if (!is_safe_component(uid)) continue;
        try {
            const std::optional<kl::manifest::DeployRecord> record = store.load(uid);
            if (!record || !record->storage_base) continue;
            const std::string text =
                read_file(kl::manifest::instance_dir(roots.home, uid) / "template.yaml", kSnapshotMaxBytes);
            add_instance_exports(*record->storage_base, kl::playbook::v3::read_template_text(text), out);
        } catch (const Error&) {
            // An instance that cannot be read vouches for no directory: its
            // exports fail their items rather than being trusted blind.
        }
    }
    return out;
}

}  // namespace kl::deploy
