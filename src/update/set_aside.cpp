#include "update/set_aside.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_record.hpp"
#include "records/record.hpp"
#include "update/key_files.hpp"

namespace kl::update {

namespace fs = std::filesystem;

KL_DEFINE_RECORD(SetAsideManifestChange, "SetAsideManifestChange",
    KL_FIELD("manifest_id", manifest_id),
    KL_FIELD("change", change));

KL_DEFINE_RECORD(SetAside, "SetAside",
    KL_FIELD("container", container),
    KL_FIELD("aside_name", aside_name),
    KL_FIELD("previous_id", previous_id),
    KL_FIELD("previous_running", previous_running),
    KL_FIELD("instance_uid", instance_uid).with_default(),
    KL_FIELD("replacement_id", replacement_id).omit_if_absent(),
    KL_FIELD("image", image).omit_if_absent(),
    KL_FIELD("version", version).omit_if_absent(),
    KL_FIELD("manifest_change", manifest_change).omit_if_absent(),
    KL_FIELD("key_files_root", key_files_root).omit_if_absent(),
    KL_FIELD("generated_key_files", generated_key_files).with_default().omit_if_empty(),
    KL_FIELD("kept_key_files", kept_key_files).with_default().omit_if_empty(),
    KL_FIELD("deploy_record", deploy_record).omit_if_absent());

namespace {

// A handful of names and ids: anything larger was not written here.
constexpr std::size_t kRecordMaxBytes = 64 * 1024;

bool is_replacement(const SetAside& r, const docker::ContainerSummary& c) {
    if (c.id == r.previous_id) return false;
    if (r.replacement_id) return c.id == *r.replacement_id;
    // Killed between the replacement's creation and the record of its id:
    // it carries the instance's label like every container of the instance.
    auto label = c.labels.find("kl_uid");
    return !r.instance_uid.empty() && label != c.labels.end() && label->second == r.instance_uid;
}

std::string kept_dir_name(const std::string& container) {
    return safe_component(container, "container name") + ".key-files";
}

// The directory of the records, held open (made where missing with `create`).
std::optional<OpenDir> set_aside_dir(const fs::path& home, bool create) {
    const fs::path dir = home / "set_aside";
    if (create) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw Error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    std::error_code ec;
    if (!create && !fs::exists(dir, ec)) return std::nullopt;
    return OpenDir::open(dir);
}

// A record is written by this program for the deployment whose name it
// bears; one that names anything else was not, and acting on it would
// change what is not this deployment's.
[[noreturn]] void refuse_field(const fs::path& path, std::string_view field, const std::string& why) {
    throw Error(fmt::format("the set-aside record {} is refused: its `{}` {}; nothing was touched", path.string(),
                            field, why));
}

void check_record(const fs::path& path, const SetAside& r, const std::string& container, const SetAsideOwner& owner) {
    if (r.container != container)
        refuse_field(path, "container", fmt::format("names '{}', not '{}' whose record it is", terminal_safe(r.container), container));
    if (r.aside_name != container + "_backup" && r.aside_name != container + "_old")
        refuse_field(path, "aside_name",
                     fmt::format("names '{}', neither '{}_backup' nor '{}_old'", terminal_safe(r.aside_name), container, container));
    if (!r.instance_uid.empty() && r.instance_uid != owner.instance_uid)
        refuse_field(path, "instance_uid",
                     fmt::format("names '{}', not this deployment's instance{}", terminal_safe(r.instance_uid),
                                 owner.instance_uid.empty() ? "" : fmt::format(" '{}'", owner.instance_uid)));
    if (r.deploy_record && *r.deploy_record != owner.instance_uid)
        refuse_field(path, "deploy_record",
                     fmt::format("names '{}', not this deployment's instance{}", terminal_safe(*r.deploy_record),
                                 owner.instance_uid.empty() ? "" : fmt::format(" '{}'", owner.instance_uid)));
    if (r.manifest_change && r.manifest_change->manifest_id != owner.manifest_id.value_or(""))
        refuse_field(path, "manifest_change.manifest_id",
                     fmt::format("names '{}', not this deployment's manifest{}", terminal_safe(r.manifest_change->manifest_id),
                                 owner.manifest_id ? fmt::format(" '{}'", *owner.manifest_id) : ""));
    if (r.key_files_root &&
        fs::path(*r.key_files_root).lexically_normal() != owner.key_files_root.lexically_normal())
        refuse_field(path, "key_files_root",
                     fmt::format("names '{}', not the key-files root '{}'", terminal_safe(*r.key_files_root),
                                 owner.key_files_root.string()));
    for (const auto& name : r.generated_key_files)
        if (!is_safe_component(name))
            refuse_field(path, "generated_key_files", fmt::format("holds '{}', not a plain file name", terminal_safe(name)));
    for (const auto& name : r.kept_key_files)
        if (!is_safe_component(name))
            refuse_field(path, "kept_key_files", fmt::format("holds '{}', not a plain file name", terminal_safe(name)));
}

// Whether a container the record would act on is the deployment's: it
// carries the owner's uid label or an id the owner knows; a container of no
// instance is one that carries no instance's label.
bool owned(const SetAsideOwner& owner, const docker::ContainerSummary& c) {
    bool labelled = false;
    for (const char* key : {"kl_uid", "qvr.labels/uid"}) {
        auto label = c.labels.find(key);
        if (label == c.labels.end()) continue;
        if (!owner.instance_uid.empty() && label->second == owner.instance_uid) return true;
        labelled = true;
    }
    for (const auto& id : owner.known_ids)
        if (id.size() >= 12 && c.id.starts_with(id)) return true;
    return owner.instance_uid.empty() && !labelled;
}

void require_owned(const fs::path& path, const SetAsideOwner& owner, std::string_view field,
                   const docker::ContainerSummary& c) {
    if (!owned(owner, c))
        refuse_field(path, field,
                     fmt::format("names the container {}, which carries neither this deployment's labels nor an id "
                                 "its records hold",
                                 c.id.substr(0, 12)));
}

// By the full id the record holds: the name alone could reach whatever
// holds it by then.
void start_if_it_ran(docker::Runtime& docker, const SetAside& r) {
    if (r.previous_running) docker.start_container(r.previous_id);
}

}  // namespace

fs::path set_aside_path(const fs::path& home, const std::string& container) {
    return home / "set_aside" / (safe_component(container, "container name") + ".json");
}

void save_set_aside(const fs::path& home, const SetAside& record) {
    const fs::path path = set_aside_path(home, record.container);
    with_context(fmt::format("recording the container set aside in {}", path.string()), [&] {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw Error(ec.message());
        write_file_atomic(path, records::to_json(record, records::JsonLayout::pretty), 0600);
    });
}

std::optional<SetAside> load_set_aside(const fs::path& home, const std::string& container) {
    const fs::path path = set_aside_path(home, container);
    return with_context(fmt::format("reading {}", path.string()), [&]() -> std::optional<SetAside> {
        auto text = read_file_if_exists(path, kRecordMaxBytes);
        if (!text) return std::nullopt;
        return records::read_json_buffered<SetAside>(*text);
    });
}

void remove_set_aside(const fs::path& home, const std::string& container) {
    std::error_code ec;
    fs::remove(set_aside_path(home, container), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw Error(ec.message()).context(fmt::format("removing {}", set_aside_path(home, container).string()));
    // After the record: a run killed in between leaves copies nothing
    // names, which the next run that keeps key files replaces.
    fs::remove_all(kept_key_files_path(home, container), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw Error(ec.message()).context(fmt::format("removing {}", kept_key_files_path(home, container).string()));
}

fs::path kept_key_files_path(const fs::path& home, const std::string& container) {
    return home / "set_aside" / kept_dir_name(container);
}

std::vector<std::string> keep_key_files(const fs::path& home, const fs::path& key_files_root,
                                        const std::string& container, const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    if (names.empty()) return kept;
    const fs::path where = kept_key_files_path(home, container);
    with_context(fmt::format("keeping the previous content of the key files of '{}' in {}", container, where.string()),
                 [&] {
                     const auto source = open_key_files_dir(key_files_root, container, false);
                     if (!source) return;
                     // Read before anything is written: a file that cannot be
                     // kept stops the run while everything is as it was.
                     std::vector<std::pair<std::string, OpenDir::File>> files;
                     for (const auto& name : names)
                         if (auto file = source->read_regular(name, key_file_max_bytes))
                             files.emplace_back(name, std::move(*file));
                     std::error_code ec;
                     fs::remove_all(where, ec);
                     if (ec) throw Error(fmt::format("cannot clear {}: {}", where.string(), ec.message()));
                     // Rendered key files hold secrets: the copies are the owner's alone.
                     const OpenDir target = *set_aside_dir(home, true)->child(kept_dir_name(container), true, 0700);
                     target.set_mode(0700);
                     for (auto& [name, file] : files) {
                         target.write_atomic(name, file.content, file.mode);
                         kept.push_back(name);
                     }
                 });
    return kept;
}

void put_back_key_files(const fs::path& home, const SetAside& r) {
    if (!r.key_files_root || (r.kept_key_files.empty() && r.generated_key_files.empty())) return;
    const fs::path where = kept_key_files_path(home, r.container);
    with_context(fmt::format("putting back the key files of '{}'", r.container), [&] {
        // From the directories held open, never through a link planted since.
        auto dir = open_key_files_dir(*r.key_files_root, r.container, !r.kept_key_files.empty());
        if (!r.kept_key_files.empty()) {
            std::optional<OpenDir> kept;
            if (auto parent = set_aside_dir(home, false)) kept = parent->child(kept_dir_name(r.container), false, 0700);
            if (!kept) throw Error(fmt::format("their previous content is gone from {}", where.string()));
            for (const auto& name : r.kept_key_files) {
                auto file = kept->read_regular(name, key_file_max_bytes);
                if (!file) throw Error(fmt::format("the previous content of '{}' is gone from {}", name, where.string()));
                dir->write_atomic(name, file->content, file->mode);
            }
        }
        if (dir)
            for (const auto& name : r.generated_key_files) dir->remove(name);
    });
}

namespace {

// Whether the recorded id `recorded` (full, or the short form) is `id`.
bool names(const std::optional<std::string>& recorded, const std::string& id) {
    return recorded && recorded->size() >= 12 && id.starts_with(*recorded);
}

}  // namespace

std::optional<std::string> deploy_record_naming(const fs::path& home,
                                                const std::vector<std::pair<std::string, std::string>>& labels,
                                                const std::string& previous_id) {
    const manifest::DeployRecordStore store(home);
    for (const auto& [key, uid] : labels) {
        if ((key != "kl_uid" && key != "qvr.labels/uid") || !is_safe_component(uid)) continue;
        std::optional<manifest::DeployRecord> record;
        try {
            record = store.load(uid);
        } catch (const Error&) {
            continue;  // a record that cannot be read names nothing; its deploy says why
        }
        if (!record) continue;
        if (names(record->container_id, previous_id)) return uid;
        for (const auto& [component, c] : record->components)
            if (names(c.container_id, previous_id)) return uid;
    }
    return std::nullopt;
}

void follow_in_deploy_record(docker::Runtime& docker, const fs::path& home, const SetAside& r,
                             const std::string& replacement_id) {
    if (!r.deploy_record || replacement_id.empty()) return;
    with_context(fmt::format("recording the replacement of '{}' in the deploy record of '{}'", r.container,
                             *r.deploy_record),
                 [&] {
                     const manifest::DeployRecordStore store(home);
                     auto record = store.load(*r.deploy_record);
                     if (!record) return;
                     // The image the replacement runs, as a deploy anchors it.
                     std::optional<std::string> image;
                     try {
                         if (auto made = docker.inspect_summary(replacement_id); made && !made->image.empty())
                             image = made->image;
                     } catch (const Error&) {
                         image.reset();  // the digests stay as they were: drift tells what it finds
                     }
                     const auto follow = [&](std::optional<std::string>& id, std::optional<std::string>* digest) {
                         if (!names(id, r.previous_id)) return false;
                         id = replacement_id;
                         if (digest && image) *digest = image;
                         return true;
                     };
                     bool changed = follow(record->container_id, &record->image_digest);
                     for (auto& [component, c] : record->components) changed |= follow(c.container_id, &c.image_digest);
                     if (record->last_good) changed |= follow(record->last_good->container_id, &record->last_good->image_digest);
                     if (changed) store.save(*record);
                 });
}

void finish_standing_replacement(docker::Runtime& docker, const fs::path& home, const SetAside& record) {
    if (record.manifest_change)
        with_context(fmt::format("writing the change of the replacement of '{}' into its manifest", record.container),
                     [&] {
                         manifest::update_manifest_config(home, record.manifest_change->manifest_id,
                                                          record.manifest_change->change);
                     });
    if (record.replacement_id) follow_in_deploy_record(docker, home, record, *record.replacement_id);
    remove_set_aside(home, record.container);
}

SetAsideRecovery recover_set_aside(docker::Runtime& docker, const fs::path& home, const std::string& container,
                                   const SetAsideOwner& owner) {
    auto record = load_set_aside(home, container);
    if (!record) return {};
    const SetAside& r = *record;
    const fs::path path = set_aside_path(home, container);
    check_record(path, r, container, owner);
    auto aside = docker.inspect_summary(r.aside_name);
    // The name set aside is held only by the container the run moved there:
    // a run never moves one onto a name already held. Another id there
    // means the record does not tell what happened, and dropping it would
    // lose the key files it keeps.
    if (aside && aside->id != r.previous_id)
        refuse_field(path, "previous_id",
                     fmt::format("names {}, but '{}' is the container {}", terminal_safe(r.previous_id.substr(0, 12)),
                                 r.aside_name, aside->id.substr(0, 12)));
    auto current = docker.inspect_summary(r.container);
    const std::string previous = r.previous_id.substr(0, 12);

    SetAsideRecovery done;
    if (aside) {
        if (current && !is_replacement(r, *current))
            throw Error(fmt::format("an interrupted run left the previous container of '{}' as '{}' ({}), and "
                                    "'{}' is now held by {}, which that run did not create: remove or rename it, "
                                    "then run again",
                                    r.container, r.aside_name, previous, r.container, current->id.substr(0, 12)));
        require_owned(path, owner, "previous_id", *aside);
        if (current) require_owned(path, owner, "replacement_id", *current);
        put_back_key_files(home, r);
        if (current) docker.force_remove(current->id);
        auto refused = docker.rename_container(r.aside_name, r.container);
        if (refused) {
            // A creation the killed run had asked for may have gone on in
            // the engine without it and made the replacement only now: that
            // one gives way too, and nothing else does.
            const auto late = docker.inspect_summary(r.container);
            if (late && late->id != r.previous_id && is_replacement(r, *late) && owned(owner, *late)) {
                docker.force_remove(late->id);
                refused = docker.rename_container(r.aside_name, r.container);
                current = late;
            }
        }
        if (refused)
            throw Error(fmt::format("putting the previous container '{}' back as '{}' failed: {}", r.aside_name,
                                    r.container, *refused));
        start_if_it_ran(docker, r);
        done.outcome = SetAsideOutcome::put_back;
        done.message = fmt::format("an interrupted run had set '{}' aside as '{}': the previous container ({}) is "
                                   "back under its name{}",
                                   r.container, r.aside_name, previous,
                                   current ? ", the unconfirmed replacement removed" : "");
    } else if (current && current->id == r.previous_id) {
        // Killed before the move, or after a restore renamed it back. A stop
        // the killed run had asked for goes on in the engine without its
        // client, so a container seen running now may still stop: restarting
        // it waits for any such stop and starts it after.
        require_owned(path, owner, "previous_id", *current);
        put_back_key_files(home, r);
        if (r.previous_running) {
            if (auto refused = docker.restart_container(r.container))
                throw Error(fmt::format("starting the previous container '{}' again failed: {}", r.container,
                                        trim_ascii(*refused)));
        }
        done.outcome = SetAsideOutcome::put_back;
        done.message = fmt::format("an interrupted run had stopped '{}': the previous container ({}) runs again",
                                   r.container, previous);
    } else if (current && is_replacement(r, *current)) {
        done.outcome = SetAsideOutcome::replacement_stands;
        done.message = fmt::format("an interrupted run had already let '{}' go: its replacement ({}) stands",
                                   r.aside_name, current->id.substr(0, 12));
        done.record = r;
        return done;
    } else {
        throw Error(fmt::format("an interrupted run set '{}' aside as '{}' ({}), and neither is on the host as it "
                                "left them; the record {} is kept",
                                r.container, r.aside_name, previous, set_aside_path(home, container).string()));
    }
    remove_set_aside(home, container);
    return done;
}

}  // namespace kl::update
