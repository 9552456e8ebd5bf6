#include "manifest/storage.hpp"

#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <system_error>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "docker/identity.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"
#include "manifest/timestamps.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;
using kl::records::YamlValue;

namespace {

constinit kl::log::Logger storage_log{"kestrolane::manifest::storage"};

[[noreturn]] void throw_system(const std::error_code& ec, const fs::path& path) {
    throw Error(fmt::format("{}: {}", path.string(), ec.message()));
}

bool can_examine(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

fs::path manifest_path(const fs::path& home, const std::string& uid) {
    return manifests_dir(home) / checked_uid(uid) / "manifest.yaml";
}

fs::path secrets_dir_of(const fs::path& home, const LocalManifest& m) {
    return manifests_dir(home) / checked_uid(m.instance.id) / "secrets";
}

// Names of a directory's entries in listing order; a failing listing fails.
template <class Keep>
std::vector<std::string> list_names(const fs::path& dir, Keep keep) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw_system(ec, dir);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw_system(ec, dir);
        if (keep(*it)) names.push_back(it->path().filename().string());
    }
    if (ec) throw_system(ec, dir);
    return names;
}

std::string number_text(const YamlValue& v) {
    switch (v.kind()) {
        case YamlValue::Kind::unsigned_int: return std::to_string(v.as_u64());
        case YamlValue::Kind::signed_int: return std::to_string(v.as_i64());
        default: return kl::records::format_yaml_float(v.as_double());
    }
}

// The diagnostic text of a value: what an operator reads back of a
// structured input, each nested value named by its kind.
void append_diagnostic(std::string& out, const YamlValue& v) {
    switch (v.kind()) {
        case YamlValue::Kind::null: out += "Null"; return;
        case YamlValue::Kind::boolean: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
        case YamlValue::Kind::unsigned_int:
        case YamlValue::Kind::signed_int:
        case YamlValue::Kind::floating: out += "Number(" + number_text(v) + ")"; return;
        case YamlValue::Kind::string: out += "String(" + kl::debug_quoted(v.as_string()) + ")"; return;
        case YamlValue::Kind::sequence: {
            out += "Sequence [";
            const char* sep = "";
            for (const auto& item : v.items()) {
                out += sep;
                append_diagnostic(out, item);
                sep = ", ";
            }
            out += "]";
            return;
        }
        case YamlValue::Kind::mapping: {
            out += "Mapping {";
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i > 0) out += ", ";
                append_diagnostic(out, v.key_at(i));
                out += ": ";
                append_diagnostic(out, v.value_at(i));
            }
            out += "}";
            return;
        }
        case YamlValue::Kind::tagged: {
            // A local tag is held with its "!", a resolved one without it:
            // both are shown with exactly one.
            std::string_view tag = v.tag();
            if (!tag.empty() && tag.front() == '!') tag.remove_prefix(1);
            out += "TaggedValue { tag: !";
            out += tag;
            out += ", value: ";
            append_diagnostic(out, v.tagged_value());
            out += " }";
            return;
        }
    }
}

std::string diagnostic_text(const YamlValue& v) {
    std::string out;
    append_diagnostic(out, v);
    return out;
}

constexpr std::string_view kSecretPrefix = "file:secrets/";

// A secret file that can be examined but not read (a directory, no right to
// read it) ends the resolution with the system's own error on its path. So
// does one that is not UTF-8 text: its bytes would reach each back-end's
// own refusal, which may show them, before anything else is checked.
std::string read_secret_file(const fs::path& full) {
    std::optional<std::string> content;
    try {
        content = kl::read_regular_file(full, kl::secret_file_max_bytes);
    } catch (const Error& e) {
        throw Error(fmt::format("{}: {}", full.string(), e.message()));
    }
    if (!content) throw_system(std::make_error_code(std::errc::no_such_file_or_directory), full);
    if (!kl::is_valid_utf8(*content))
        throw Error(fmt::format("{}: stream did not contain valid UTF-8", kl::terminal_safe(full.string())));
    return std::move(*content);
}

// The content of a "file:secrets/<name>" reference, nullopt when the file is
// missing. The name must stay inside the secrets directory: no absolute path,
// no ".." that climbs above it, no symbolic link leading out; "./pw",
// "sub//pw" or "sub/../pw" name a file inside like "pw" does. A reference
// with no name (or one that comes back to the directory) is the secrets
// directory itself: missing, the input has no value like any missing file;
// present, it is no file to read.
std::optional<std::string> read_secret_reference(const fs::path& secrets_dir, const std::string& input,
                                                 std::string_view rest) {
    auto refuse = [&](std::string_view why) -> Error {
        return Error(fmt::format("secret reference `{}{}` of input `{}` {}", kSecretPrefix, rest, input, why));
    };
    if (rest.empty()) {
        fs::path full = secrets_dir / "";
        if (!can_examine(full)) {
            storage_log->warn("Secret file not found: {}", full.string());
            return std::nullopt;
        }
        return read_secret_file(full);
    }
    fs::path rel(rest);
    if (rel.is_absolute()) throw refuse("is not inside the secrets directory");
    // Judged by its spelling first, so that nothing outside is even looked
    // at; the links on the way are judged below, by where they lead.
    const fs::path normal = rel.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") throw refuse("is not inside the secrets directory");
    fs::path full = secrets_dir / rel;
    if (!can_examine(full)) {
        storage_log->warn("Secret file not found: {}", full.string());
        return std::nullopt;
    }
    std::error_code ec;
    fs::path real_dir = fs::canonical(secrets_dir, ec);
    if (ec) throw_system(ec, secrets_dir);
    fs::path real_file = fs::canonical(full, ec);
    if (ec) throw_system(ec, full);
    auto [d, f] = std::mismatch(real_dir.begin(), real_dir.end(), real_file.begin(), real_file.end());
    if (d != real_dir.end()) throw refuse("leads out of the secrets directory");
    return read_secret_file(full);
}

}  // namespace

fs::path manifests_dir(const fs::path& home) {
    fs::path dir = home / "manifests";
    if (can_examine(dir)) return dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw_system(ec, dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) throw_system(ec, dir);
    return dir;
}

LocalManifest load_manifest(const fs::path& home, const std::string& uid) {
    fs::path path = manifest_path(home, uid);
    if (!can_examine(path)) throw Error(fmt::format("Manifest not found: {}", uid));
    std::string text = kl::with_context("Failed to read manifest file", [&] {
        refuse_linked_record(path);
        std::string bytes = kl::read_file(path, manifest_file_max_bytes);
        if (!kl::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
        return bytes;
    });
    return kl::with_context("Failed to parse manifest", [&] { return LocalManifest::from_yaml(text); });
}

void write_manifest(const fs::path& home, const std::string& uid, const LocalManifest& manifest) {
    fs::path path = manifest_path(home, uid);
    std::string text = manifest.to_yaml();
    kl::write_file_atomic(path, text, 0600);
}

namespace {

// The names of the instance directories that hold a manifest; `on_first`
// runs once, as soon as the first of them is found.
std::vector<std::string> manifest_uids(const fs::path& dir, const std::function<void(const std::string&)>& on_first = {}) {
    bool found = false;
    return list_names(dir, [&](const fs::directory_entry& e) {
        std::error_code ec;
        // Names that are no instance id (a directory being deleted) are not
        // instances; a link in an instance's place is not followed.
        if (!kl::is_safe_component(e.path().filename().string())) return false;
        if (e.is_symlink(ec)) {
            storage_log->warn("Skipping {}: an instance directory must not be a symbolic link", e.path().string());
            return false;
        }
        if (!e.is_directory(ec) || !can_examine(e.path() / "manifest.yaml")) return false;
        if (!found && on_first) on_first(e.path().filename().string());
        found = true;
        return true;
    });
}

// The readable manifests of `uids`, in that order; an unreadable one is
// logged and skipped. `read`, when set, is one of them already read.
// `on_read`, when set, is told the uid and manifest of each one read.
std::vector<ManifestSummary> read_summaries(
    const fs::path& home, const fs::path& dir, const std::vector<std::string>& uids,
    std::optional<std::pair<std::string, LocalManifest>> read = {},
    const std::function<void(const std::string& uid, const LocalManifest&)>& on_read = {}) {
    std::vector<ManifestSummary> out;
    for (const auto& uid : uids) {
        LocalManifest m;
        try {
            m = read && read->first == uid ? std::move(read->second) : load_manifest(home, uid);
        } catch (const Error& e) {
            storage_log->warn("Failed to load manifest {}: {}", (dir / uid).string(), e.message());
            continue;
        }
        if (on_read) on_read(uid, m);
        out.push_back(ManifestSummary{std::move(m.container), std::move(m.instance), std::move(m.template_),
                                      std::move(m.state), std::move(m.connection), std::move(m.volumes)});
    }
    return out;
}

// The id the looks list the container of instance `uid` (whose manifest was
// read) by, where its manifest keeps `id`: that id, or, where it is the short
// one a recreation records, the whole id the instance's deploy record holds
// of that very container (one that begins with it). The engine finds a whole
// id in its index of ids, where it matches a short one as a pattern against
// each row. The deploy record is only a guide, and read as the manifest is:
// never through a link, and one that cannot be read guides nothing (the
// short id still finds the container; the record's own commands report it).
// It is scanned for its instance's uid and its containers' ids alone, no
// record built: a listing reads one of these per instance.
std::string listing_id(const fs::path& home, const std::string& uid, const std::string& id) {
    if (id.empty() || docker::is_full_id(id)) return id;
    // The members that guide: the record's own uid, its container's id and
    // its components' ("components": {"<name>": {"container_id": ...}}).
    class Ids final : public kl::JsonRowSink {
    public:
        explicit Ids(const std::string& short_id) : short_id_(short_id) {}
        std::vector<std::string> uids;
        std::optional<std::string> whole;

        void row(bool) override {}
        void value(std::span<const std::string> path, Kind kind, std::string& text) override {
            if (kind != Kind::string) return;
            if (path.size() == 1 && path[0] == "instance_uid") {
                uids.push_back(std::move(text));
                return;
            }
            const bool held = (path.size() == 1 && path[0] == "container_id") ||
                              (path.size() == 3 && path[0] == "components" && path[2] == "container_id");
            if (held && !whole && docker::is_full_id(text) && text.starts_with(short_id_)) whole = std::move(text);
        }

    private:
        const std::string& short_id_;
    };
    try {
        // Asked only of an instance whose manifest was just read: its
        // directory is no link, or the manifest would have been refused.
        const auto text = kl::read_regular_file_not_linked(deploy_record_path(home, uid), deploy_record_max_bytes);
        if (!text) return id;
        Ids found(id);
        if (!kl::scan_json_row(*text, found)) return id;
        // A record of another instance, or one that names two, guides nothing.
        if (found.uids.size() != 1 || found.uids.front() != uid || !found.whole) return id;
        return *found.whole;
    } catch (const Error&) {
        // Guides nothing, as said above.
    }
    return id;
}

void newest_first(std::vector<ManifestSummary>& summaries) {
    std::stable_sort(summaries.begin(), summaries.end(), [](const ManifestSummary& a, const ManifestSummary& b) {
        return a.instance.created_at > b.instance.created_at;
    });
}

}  // namespace

std::vector<ManifestSummary> list_manifests(const fs::path& home) {
    fs::path dir = manifests_dir(home);
    if (!can_examine(dir)) return {};
    std::vector<ManifestSummary> out = read_summaries(home, dir, manifest_uids(dir));
    newest_first(out);
    return out;
}

std::vector<ManifestSummary> list_manifests_with_status(const fs::path& home, docker::Runtime& docker) {
    fs::path dir = manifests_dir(home);
    if (!can_examine(dir)) return {};
    // The engine lists what the looks will read (every container for a
    // command that lists them all anyway; the labelled ones when the records
    // keep no ids) while the rest of the directory and the manifests are
    // read, from the first instance found on. With none, nothing is looked
    // up and the engine is not asked for a listing (on a busy host that
    // listing is the whole cost of the command).
    std::optional<std::pair<std::string, LocalManifest>> first_read;
    std::string first_id;
    const std::vector<std::string> uids = manifest_uids(dir, [&](const std::string& first) {
        // The first record tells whether the records keep their containers'
        // ids, and so which listing to begin.
        try {
            first_read.emplace(first, load_manifest(home, first));
            first_id = listing_id(home, first, first_read->second.container.id);
        } catch (const Error&) {
            // read again, and reported, with the others
        }
        docker.expect_looks_at_containers(first_id);
    });
    if (uids.empty()) return {};
    // One look at every container at once; each is asked for by its own
    // name: the instance's display name need not be a container name at all.
    // The id each manifest last recorded (or the whole one its deploy record
    // holds) guides the engine to the home's own containers, labelled or
    // not.
    std::vector<std::string> names, ids;
    names.reserve(uids.size());
    ids.reserve(uids.size());
    const std::string first_uid = first_read ? first_read->first : std::string();
    std::vector<ManifestSummary> out =
        read_summaries(home, dir, uids, std::move(first_read), [&](const std::string& uid, const LocalManifest& m) {
            names.push_back(m.container.name);
            ids.push_back(uid == first_uid ? first_id : listing_id(home, uid, m.container.id));
        });
    auto looks = docker.look_at_containers(names, ids);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ManifestSummary& s = out[i];
        s.look = std::move(looks.at(i));
        const docker::ContainerState& probe = s.look->state();
        s.live = probe.presence;
        switch (probe.presence) {
            case docker::Presence::present:
                s.state.status = probe.status;
                if (!probe.health.empty()) s.state.health = probe.health;
                break;
            // What the file stored is the past, never the container's state
            // now: a container Docker says it has not is "not found"; one
            // Docker did not answer for is "unknown", never gone.
            case docker::Presence::absent: s.state.status = "not found"; break;
            case docker::Presence::unknown: s.state.status = "unknown"; break;
        }
        s.state.last_check = record_timestamp_now();
    }
    newest_first(out);
    return out;
}

void update_manifest_after_restore(const fs::path& home, const std::string& uid, const RestoredContainer& restored) {
    LocalManifest m = load_manifest(home, uid);
    m.container.id = restored.id;
    m.container.name = restored.name;
    m.state.status = "running";
    m.state.last_check = record_timestamp_now();
    m.instance.updated_at = record_timestamp_now();
    write_manifest(home, uid, m);
}

void update_manifest_config(const fs::path& home, const std::string& uid, ManifestConfigUpdate changes) {
    LocalManifest m = load_manifest(home, uid);
    if (changes.ports) m.container.ports = std::move(*changes.ports);
    if (changes.volumes) m.volumes = std::move(*changes.volumes);
    if (changes.network) {
        m.connection.network = *changes.network;
        // The container was recreated on that network alone: the list of
        // networks it is on (what verify and a restore connect it to) says
        // so, or the network it was moved off would be expected again.
        m.container.networks = {*changes.network};
        if (m.networks.created.empty())
            m.networks.created.push_back(NetworkInfo{*changes.network, std::nullopt});
        else
            m.networks.created.front().name = *changes.network;
    }
    if (changes.restart_policy) m.container.restart_policy = std::move(*changes.restart_policy);
    if (changes.image) m.container.image = std::move(*changes.image);
    if (changes.container_id) m.container.id = std::move(*changes.container_id);
    if (changes.labels) m.container.labels = std::move(*changes.labels);
    if (changes.template_id) m.template_.id = std::move(*changes.template_id);
    if (changes.template_version) m.template_.version = std::move(*changes.template_version);
    m.instance.updated_at = record_timestamp_now();
    write_manifest(home, uid, m);
    storage_log->debug("Updated manifest config for {}", uid);
}

std::map<std::string, std::string> resolve_manifest_secrets(const fs::path& home, const LocalManifest& manifest) {
    fs::path secrets = secrets_dir_of(home, manifest);
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : manifest.inputs) {
        std::optional<std::string> text;
        switch (value.kind()) {
            case YamlValue::Kind::null: break;
            case YamlValue::Kind::boolean: text = value.as_bool() ? "true" : "false"; break;
            case YamlValue::Kind::unsigned_int:
            case YamlValue::Kind::signed_int:
            case YamlValue::Kind::floating: text = number_text(value); break;
            case YamlValue::Kind::string: {
                const std::string& s = value.as_string();
                if (s.rfind(kSecretPrefix, 0) == 0)
                    text = read_secret_reference(secrets, name, std::string_view(s).substr(kSecretPrefix.size()));
                else
                    text = s;
                break;
            }
            case YamlValue::Kind::sequence:
            case YamlValue::Kind::mapping:
            case YamlValue::Kind::tagged: text = diagnostic_text(value); break;
        }
        if (text && !text->empty()) out[name] = std::move(*text);
    }
    return out;
}

std::uint8_t recovery_score(bool secrets, std::size_t volumes_total, std::size_t volumes_existing, bool image,
                            bool network, bool key_files) {
    unsigned score = secrets ? 45 : 20;
    score += volumes_total == 0 ? 15 : static_cast<unsigned>(volumes_existing * 30 / volumes_total);
    score += image ? 10 : 5;
    score += network ? 10 : 5;
    score += key_files ? 5 : 0;
    return static_cast<std::uint8_t>(std::min(score, 100u));
}

fs::path key_files_dir(const std::string& container_name) { return key_files_dir(fs::path(kAssetsRoot), container_name); }

fs::path key_files_dir(const fs::path& assets_root, const std::string& container_name) {
    return assets_root / kl::safe_component(container_name, "container name") / "key-files";
}

RecoveryAssessment assess_recovery_resources(const fs::path& home, const LocalManifest& manifest,
                                             docker::Runtime& docker, const fs::path& assets_root) {
    RecoveryAssessment a;
    fs::path secrets = secrets_dir_of(home, manifest);
    if (can_examine(secrets))
        a.available_secrets = list_names(secrets, [](const fs::directory_entry& e) {
            std::error_code ec;
            return e.is_regular_file(ec);
        });
    fs::path keys = key_files_dir(assets_root, manifest.container.name);
    if (can_examine(keys))
        a.available_key_files = list_names(keys, [](const fs::directory_entry& e) {
            std::string n = e.path().filename().string();
            return !(n.size() >= 10 && n.compare(n.size() - 10, 10, ".meta.json") == 0);
        });
    std::size_t existing = 0;
    for (const auto& v : manifest.volumes) {
        bool exists = false;
        switch (v.volume_type) {
            case VolumeType::named: exists = docker.volume_presence(v.docker_volume) == docker::Presence::present; break;
            case VolumeType::bind: exists = can_examine(v.host_path); break;
            case VolumeType::tmpfs: exists = true; break;
        }
        if (exists) ++existing;
        a.volumes.push_back(VolumeAvailability{v.docker_volume, exists});
    }
    a.secrets_available = !a.available_secrets.empty();
    a.key_files_available = !a.available_key_files.empty();
    a.image_available = docker.image_presence(manifest.container.image) == docker::Presence::present;
    a.network_available = docker.network_presence(manifest.connection.network) == docker::Presence::present;
    a.score = recovery_score(a.secrets_available, manifest.volumes.size(), existing, a.image_available,
                             a.network_available, a.key_files_available);
    return a;
}

}  // namespace kl::manifest
