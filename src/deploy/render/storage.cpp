/*
 * Walks a template's storage entries and appends to the container spec the mounts of those that
 * fit the component. add_storage_mounts first checks the bind paths of the whole list, then
 * handles each entry by kind. Paths and rendered texts are computed on every run, so a dry run
 * meets the same rendering errors, while directories, files and certificates are touched only when
 * host.prepare is set. Broken entries and failed creations throw; ownership and mode problems only
 * warn through host.warn.
 */
#include "deploy/render/storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/container_spec.hpp"
#include "eval/eval.hpp"
#include "output/style.hpp"
#include "playbook/v3/storage.hpp"

namespace kl::deploy {

namespace fs = std::filesystem;
using playbook::v3::Owner;
using playbook::v3::Storage;
using playbook::v3::StorageKind;

namespace {

std::string warn_label() {
    return style::yellow("warn:");
}

// Without an owner the path stays as it was created. A refused chown, usual when not running as
// root, warns and lets the deploy go on.
void give_to_owner(const fs::path& path, const std::optional<Owner>& owner,
                   const std::function<void(std::string_view)>& warn) {
    if (!owner) return;
    if (::chown(path.c_str(), owner->uid, owner->gid) == 0) return;
    warn(fmt::format("{} failed to chown `{}` to `{}:{}` ({}): proceeding with default owner\n", warn_label(),
                     path.string(), owner->uid, owner->gid, std::strerror(errno)));
}

// The last named part of a path, "." parts and repeated or trailing slashes
// ignored; nothing when that part is ".." or there is none ("/", ".").
std::optional<std::string> last_name(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing slash ends in one empty part, which is ignored:
    // "/etc/app.conf/" yields "", "etc", "app.conf", "" and so "app.conf". After the last part
    // start is size + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") last = part;
        start = slash + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return std::string(last);
}

// The evaluation error stays the cause and `message` is put over it as context, so the operator
// sees both which storage failed and why.
std::string rendered_or_fail(const std::string& text, const eval::EvalContext& ctx, const std::string& message) {
    eval::TextOutcome out = eval::interpolate(text, ctx);
    if (!out.ok) throw Error(out.error.message()).context(message);
    return out.text;
}

const std::string& safe_part(const std::string& value, const Storage& entry, std::string_view what) {
    // The lambda spells out its return type because a deduced one would be std::string by value,
    // and this function hands out a reference.
    return with_context(fmt::format("storage `{}`", entry.id), [&]() -> const std::string& {
        return safe_component(value, what);
    });
}

bool is_dir(const fs::path& path) {
    // With the error_code form an unreadable or missing path counts as no directory instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// A bind mount whose host directory is missing gets it created once; the
// outcome is noted for the operator either way.
void check_bind_host_dir(const Storage& entry, const RenderHost& host) {
    const std::string& host_path = *entry.host_path;
    // The note starts as not_needed with no attempts; the branches below change it before it is
    // recorded.
    corrections::AutoCorrection note{"bind_host_dir_missing", host_path,
                                     corrections::AutoCorrectionOutcome::not_needed, 0, ""};
    std::error_code ec;
    const auto name = last_name(host_path);
    // A dot that is not the first character marks a file: "app.sock" and "nginx.conf" are left
    // alone, while "data" and ".ssh" count as directories. A path without a usable last name, such
    // as "/", also goes on to the directory check.
    if (name && name->find('.') != std::string::npos && name->front() != '.') {
        // Looks like a file or a socket: a directory in its place would
        // break whatever later creates it.
        if (fs::exists(host_path, ec)) return;
        // Nothing was found at the path. Returning normally lets the caller still add the mount,
        // so this case does not stop the deploy.
        note.outcome = corrections::AutoCorrectionOutcome::skipped;
        note.detail = "parece arquivo/socket — não se cria diretório no lugar";
        corrections::record_auto_correction(std::move(note));
        return;
    }
    // A directory that is already there keeps its owner: entry.owner is applied only to one
    // created below.
    if (is_dir(host_path)) {
        corrections::record_auto_correction(std::move(note));
        return;
    }
    note.attempts = 1;
    try {
        create_storage_dir(host_path, entry.owner, host.warn);
        // Looks again instead of trusting the call, since the directory may have vanished in the
        // meantime. In that case control falls out of the try block to the failure path, without a
        // second attempt.
        if (is_dir(host_path)) {
            note.outcome = corrections::AutoCorrectionOutcome::fixed;
            corrections::record_auto_correction(std::move(note));
            return;
        }
        note.detail = fmt::format(
            "condição reapareceu após {} fix(es) — tratado como erro externo/de código, sem retry", note.attempts);
    } catch (const Error& e) {
        note.detail = fmt::format("fix falhou (tentativa {}): {}", note.attempts, fmt::join(e.chain(), ": "));
    }
    note.outcome = corrections::AutoCorrectionOutcome::handler_failed;
    // Copied because the note is moved away on the next line and the exception still needs the
    // text.
    const std::string detail = note.detail;
    corrections::record_auto_correction(std::move(note));
    throw Error(fmt::format("auto-correção `bind_host_dir_missing` falhou para `{}`: {}", host_path, detail));
}

// Rendering and name checks come before the prepare test, so a plan fails on the same bad template
// or mount as a real deploy.
void add_config_file(const Storage& entry, const std::string& storage_base, const eval::EvalContext& ctx,
                     const RenderHost& host, ContainerSpec& spec) {
    if (!entry.template_text)
        throw Error(fmt::format("storage `{}` (kind: config_file) is missing template — validator should have caught this",
                                entry.id));
    const std::string content =
        entry.render ? rendered_or_fail(*entry.template_text, ctx,
                                        fmt::format("failed to render config_file template for storage `{}`", entry.id))
                     : *entry.template_text;
    // The host file takes its name from the mount: with component "web", a mount at
    // "/etc/nginx/site.conf" is kept in "<base>/config/web/site.conf", and without a component in
    // "<base>/config/site.conf".
    const auto basename = last_name(entry.mount);
    if (!basename) throw Error(fmt::format("storage `{}` mount `{}` has no basename", entry.id, entry.mount));
    const std::string dir = entry.component
                                ? fmt::format("{}/config/{}", storage_base, safe_part(*entry.component, entry, "storage component"))
                                : fmt::format("{}/config", storage_base);
    const std::string file = fmt::format("{}/{}", dir, *basename);
    if (host.prepare) {
        create_storage_dir(dir, entry.owner, host.warn);
        // The file is written with its final mode, so its content is never
        // readable under wider permissions, even for a moment: the declared
        // one, else what the file already had (a rewrite leaves it as
        // truncating would, owner included), else 0600 for a new file. A
        // link in its place lends nothing: what it names is never read.
        struct stat before {};
        // This must run before the write, which may replace the file and with it the old mode and
        // owner. `before` is meaningful only when `existed` is true.
        const bool existed = ::lstat(file.c_str(), &before) == 0 && S_ISREG(before.st_mode);
        const std::optional<std::uint32_t> declared = entry.mode ? parse_octal_mode(*entry.mode) : std::nullopt;
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
        // regular file's st_mode of 0100644 becomes 0644.
        const unsigned mode = declared ? (*declared & 07777) : existed ? (before.st_mode & 07777) : 0600;
        with_context(fmt::format("failed to write rendered config to `{}`", file),
                     [&] { write_file_atomic(file, content, mode); });
        // A declared owner wins. Otherwise the ids are compared with those read before the write,
        // and chown is called only when they differ, which spares an unprivileged run a needless
        // warning.
        if (entry.owner) give_to_owner(file, entry.owner, host.warn);
        else if (struct stat after {}; existed && ::lstat(file.c_str(), &after) == 0 &&
                                       (after.st_uid != before.st_uid || after.st_gid != before.st_gid))
            give_to_owner(file, Owner{before.st_uid, before.st_gid}, host.warn);
        // By now the file already has the fallback mode. A mode of zeros alone, such as "000",
        // lands here too, because parse_octal_mode returns nothing for it.
        if (entry.mode && !declared)
            host.warn(fmt::format("{} storage `{}` has invalid octal mode `{}`: ignoring\n", warn_label(),
                                  kl::terminal_safe(entry.id), kl::terminal_safe(*entry.mode)));
    }
    // Outside the prepare block, so a plan lists the same mounts as a deploy.
    spec.volumes.push_back(fmt::format("{}:{}", file, entry.mount));
    spec.config_file_mounts.push_back(entry.mount);
}

// The exporter fills a directory of the entry's own, named by its id, and the container sees it
// read-only. The host is rendered first, since the exporter needs the final name.
void add_traefik_cert(const Storage& entry, const std::string& storage_base, const eval::EvalContext& ctx,
                      const RenderHost& host, ContainerSpec& spec) {
    const std::string dir = fmt::format("{}/{}", storage_base, safe_part(entry.id, entry, "storage id"));
    if (!entry.host)
        throw Error(fmt::format("storage `{}` (kind: traefik_cert) is missing host — validator should have caught this",
                                entry.id));
    const std::string cert_host =
        rendered_or_fail(*entry.host, ctx, fmt::format("failed to render host of storage `{}`", entry.id));
    if (host.prepare) {
        with_context(fmt::format("certificado de `{}` para o storage `{}`", cert_host, entry.id),
                     [&] { host.export_certificate(dir, cert_host); });
    }
    spec.volumes.push_back(fmt::format("{}:{}:ro", dir, entry.mount));
}

}  // namespace

void create_storage_dir(const fs::path& path, const std::optional<Owner>& owner,
                        const std::function<void(std::string_view)>& warn) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error is forgiven when the directory is there after all, for instance because another
    // process made it at the same moment.
    if (ec && !is_dir(path))
        throw Error(ec.message()).context(fmt::format("criando diretório de storage `{}`", path.string()));
    give_to_owner(path, owner, warn);
}

// Works digit by digit in base 8: "0755" loses its zero and gives 7*64 + 5*8 + 5 = 493. Zeros go
// before the sign, so "0+644" reads like "644".
std::optional<std::uint32_t> parse_octal_mode(std::string_view text) {
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value is at most 32 bits wide before the next multiplication
        // and the 64-bit sum cannot wrap. "37777777777" is the largest text that passes.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void check_bind_host_paths(const std::vector<Storage>& entries) {
    for (const Storage& entry : entries) {
        // A bind without a host_path is passed over here; add_storage_mounts refuses it when it
        // reaches the entry.
        if (entry.kind != StorageKind::bind || !entry.host_path) continue;
        const std::string& path = *entry.host_path;
        if (!path.starts_with('/') || has_parent_component(path))
            throw Error(fmt::format("storage `{}` (kind: bind): host_path `{}` must be an absolute path without `..` "
                                    "components",
                                    entry.id, path));
    }
}

void add_storage_mounts(const std::vector<Storage>& entries, const std::optional<std::string>& component,
                        const std::string& storage_base, const eval::EvalContext& ctx, const RenderHost& host,
                        ContainerSpec& spec) {
    // Covers the whole list, entries of other components included, before anything is created, so
    // a bad bind path leaves no half-prepared host behind.
    check_bind_host_paths(entries);
    for (const Storage& entry : entries) {
        // Skips only when both sides name a component and the names differ: for "web", an entry of
        // "db" is skipped and one without a component is kept.
        if (component && entry.component && *entry.component != *component) continue;
        switch (entry.kind) {
            case StorageKind::volume: {
                const std::string dir = fmt::format("{}/{}", storage_base, safe_part(entry.id, entry, "storage id"));
                // Created before the mount is listed, so the declared owner is already applied
                // when the container first uses it.
                if (host.prepare) create_storage_dir(dir, entry.owner, host.warn);
                spec.volumes.push_back(fmt::format("{}:{}", dir, entry.mount));
                break;
            }
            case StorageKind::bind:
                if (!entry.host_path)
                    throw Error(fmt::format(
                        "storage `{}` (kind: bind) is missing host_path — validator should have caught this", entry.id));
                if (host.prepare) check_bind_host_dir(entry, host);
                spec.volumes.push_back(fmt::format("{}:{}", *entry.host_path, entry.mount));
                break;
            case StorageKind::config_file: add_config_file(entry, storage_base, ctx, host, spec); break;
            case StorageKind::tmpfs:
                // A mount "/tmp" with size 64 becomes "/tmp:size=64"; without a size the bare path
                // is passed on. Nothing on the host is needed.
                spec.tmpfs.push_back(entry.size ? fmt::format("{}:size={}", entry.mount, *entry.size) : entry.mount);
                break;
            case StorageKind::traefik_cert: add_traefik_cert(entry, storage_base, ctx, host, spec); break;
        }
    }
}

}  // namespace kl::deploy
