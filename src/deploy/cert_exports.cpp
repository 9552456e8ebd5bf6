#include "deploy/cert_exports.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"
#include "playbook/v3/profile_merge/apply.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "templates/text_limits.hpp"

namespace kl::deploy {

namespace fs = std::filesystem;
using kl::playbook::v3::Storage;
using kl::playbook::v3::StorageKind;

namespace {

// A directory as one spelling: lexically normal, no trailing separator
// ("/d/tls/" and "/d//tls" are "/d/tls").
fs::path one_spelling(const fs::path& path) {
    fs::path out = path.lexically_normal();
    if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
    return out;
}

// A directory as the system reaches it: every link on the way resolved (as
// far as the path exists), in one spelling. Two spellings of one directory,
// one through a link, are then one path.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return one_spelling(ec ? path : real);
}

// `dir` itself or a directory below `top`: a container that may write `top`
// may write `dir` too.
bool within(const fs::path& dir, const fs::path& top) {
    auto d = dir.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++d)
        if (d == dir.end() || *d != *t) return false;
    return true;
}

using DirIdentity = std::pair<dev_t, ino_t>;

std::optional<DirIdentity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return DirIdentity{st.st_dev, st.st_ino};
}

// Whether a container that may write one of `writable` (resolved paths) may
// write `dir` (resolved): one of them is `dir` or a directory above it,
// whether it is spelled so or is the same directory by device and inode (a
// directory mounted in a second place on the host).
bool writable_by_a_container(const fs::path& dir, const std::set<fs::path>& writable,
                             const std::set<DirIdentity>& writable_ids) {
    if (std::any_of(writable.begin(), writable.end(), [&](const fs::path& top) { return within(dir, top); }))
        return true;
    for (fs::path above = dir;; above = above.parent_path()) {
        if (const auto id = identity_of(above); id && writable_ids.contains(*id)) return true;
        if (above == above.parent_path() || above.empty()) return false;
    }
}

// Whether docker mounts an entry read-only: the entry's `mount` is what
// follows the source in docker's "<source>:<target>[:<options>]", and "ro"
// among the comma-separated options makes the mount read-only. A container
// cannot write through such a mount, whatever lies below it.
bool mounted_read_only(std::string_view mount) {
    const auto colon = mount.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view options = mount.substr(colon + 1);
    for (;;) {
        const auto comma = options.find(',');
        if (options.substr(0, comma) == "ro") return true;
        if (comma == std::string_view::npos) return false;
        options.remove_prefix(comma + 1);
    }
}

// Where one variant of the template exports certificates, and where it
// lets a container write.
void add_storage_dirs(const std::string& storage_base, const std::vector<Storage>& storage, std::set<fs::path>& exports,
                      std::set<fs::path>& writable) {
    const auto under_base = [&](const std::string& part) { return resolved(fs::path(storage_base) / part); };
    for (const Storage& entry : storage) {
        if (entry.kind != StorageKind::traefik_cert && mounted_read_only(entry.mount)) continue;
        switch (entry.kind) {
            case StorageKind::traefik_cert:
                if (is_safe_component(entry.id)) exports.insert(under_base(entry.id));
                break;
            case StorageKind::volume: writable.insert(under_base(entry.id)); break;
            case StorageKind::bind:
                if (entry.host_path) writable.insert(resolved(*entry.host_path));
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
                read_file(kl::manifest::instance_dir(roots.home, uid) / "template.yaml", kl::templates::template_text_max_bytes);
            add_instance_dirs(*record->storage_base, kl::playbook::v3::read_template_text(text), exports, writable);
        } catch (const Error&) {
            // An instance that cannot be read vouches for no directory: its
            // exports fail their items rather than being trusted blind.
        }
    }
    // A directory counts when no container, of its instance or another,
    // may write it or a directory above it.
    std::set<DirIdentity> writable_ids;
    for (const fs::path& top : writable)
        if (const auto id = identity_of(top)) writable_ids.insert(*id);
    std::set<fs::path> out;
    for (const fs::path& dir : exports)
        if (!writable_by_a_container(dir, writable, writable_ids)) out.insert(dir);
    return out;
}

}  // namespace kl::deploy
