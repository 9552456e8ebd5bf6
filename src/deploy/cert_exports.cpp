#include "deploy/cert_exports.hpp"

#include <fmt/core.h>

#include <algorithm>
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

// A directory as one spelling: lexically normal, no trailing separator
// ("/d/tls/" and "/d//tls" are "/d/tls").
fs::path one_spelling(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
    return out;
}

// `dir` itself or a directory below `top`: a container that may write `top`
// may write `dir` too.
bool within(const fs::path& dir, const fs::path& top) {
    auto d = dir.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++d)
        if (d == dir.end() || *d != *t) return false;
    return true;
}

// Where one variant of the template exports certificates, and where it
// lets a container write.
void add_storage_dirs(const std::string& storage_base, const std::vector<Storage>& storage, std::set<fs::path>& exports,
                      std::set<fs::path>& writable) {
    const auto under_base = [&](const std::string& part) { return one_spelling(fs::path(storage_base) / part); };
    for (const Storage& entry : storage) {
        switch (entry.kind) {
            case StorageKind::traefik_cert:
                if (is_safe_component(entry.id)) exports.insert(under_base(entry.id));
                break;
            case StorageKind::volume: writable.insert(under_base(entry.id)); break;
            case StorageKind::bind:
                if (entry.host_path) writable.insert(one_spelling(*entry.host_path));
                break;
            case StorageKind::config_file:
                writable.insert(entry.component ? under_base("config/" + *entry.component) : under_base("config"));
                break;
            case StorageKind::tmpfs: break;
        }
    }
}

// The record does not say which profile was deployed: every variant (the
// template or one of its profiles) adds where it exports certificates and
// where it lets a container write.
void add_instance_dirs(const std::string& storage_base, const kl::playbook::v3::TemplateV3& tpl,
                       std::set<fs::path>& exports, std::set<fs::path>& writable) {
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
}

}  // namespace

std::set<fs::path> deployed_cert_export_dirs(const kl::roots::Roots& roots) {
    std::set<fs::path> exports, writable;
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
            add_instance_dirs(*record->storage_base, kl::playbook::v3::read_template_text(text), exports, writable);
        } catch (const Error&) {
            // An instance that cannot be read vouches for no directory: its
            // exports fail their items rather than being trusted blind.
        }
    }
    // A directory counts when no container, of its instance or another,
    // may write it or a directory above it.
    std::set<fs::path> out;
    for (const fs::path& dir : exports)
        if (std::none_of(writable.begin(), writable.end(), [&](const fs::path& top) { return within(dir, top); }))
            out.insert(dir);
    return out;
}

}  // namespace kl::deploy
