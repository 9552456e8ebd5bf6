// The deploy record store: load, atomic save and the step-by-step mutators,
// plus the saga log line that follows each recorded side effect.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

// Sets only the two identifying fields and leaves the rest at their defaults. Nothing reaches disk
// until the record is saved.
DeployRecord DeployRecord::create(std::string instance_uid, std::string species) {
    DeployRecord r;
    r.instance_uid = std::move(instance_uid);
    r.species = std::move(species);
    return r;
}

// The manifest:: prefix is needed: unqualified, the name would find this member function instead
// of the free one.
fs::path DeployRecordStore::instance_dir(const std::string& uid) const { return manifest::instance_dir(root_, uid); }

fs::path DeployRecordStore::record_path(const std::string& uid) const { return deploy_record_path(root_, uid); }

std::optional<fs::file_type> DeployRecordStore::record_file(const std::string& uid) const {
    const fs::path path = record_path(uid);
    // Looked for as the instance's manifest is: never through a link (one
    // that leads nowhere is no record, as for the manifest).
    std::error_code ec;
    // status follows links, so a dangling link ends in nullopt, while a link to a real file goes
    // on to refuse_linked_record and throws. Testing for links first would make both throw. A
    // status that could not be determined has type none and also counts as not existing.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) return std::nullopt;
    refuse_linked_record(path);
    return status.type();
}

std::optional<DeployRecord> DeployRecordStore::load(const std::string& uid) const {
    fs::path path = record_path(uid);
    std::optional<std::string> bytes;
    try {
        // A record that cannot be examined is read all the same: the read
        // names why.
        record_file(uid);
        // The cause alone: the context below names the file once.
        bytes = kl::read_regular_file(path, deploy_record_max_bytes);
    } catch (Error& e) {
        throw e.context(fmt::format("lendo deploy-record {}", path.string()));
    }
    // No file is an ordinary result, told apart from a file that cannot be read or parsed, which
    // throws.
    if (!bytes) return std::nullopt;
    try {
        return deploy_record_from_json(*bytes);
    } catch (Error& e) {
        throw e.context(fmt::format("parse do deploy-record {}", path.string()));
    }
}

// The steps run in order: directory, full text in memory, then the file. A record that cannot be
// serialized therefore fails before the existing file is touched.
void DeployRecord::write_to(const fs::path& target) const {
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        // The return value of create_directories is no guide, since it is false when the directory
        // already exists. Only ec tells a failure.
        if (ec)
            throw Error(ec.message()).context(
                fmt::format("criando dir do deploy-record {}", target.parent_path().string()));
    }
    std::string text;
    try {
        text = deploy_record_to_json(*this);
    } catch (Error& e) {
        throw e.context("serializando deploy-record");
    }
    try {
        // Mode 0600 limits the file to its owner; the record can hold placeholder_secrets and
        // inputs.
        kl::write_file_atomic(target, text, 0600);
    } catch (const Error& e) {
        // Each step in its own words over the system's alone; the temporary
        // is named where the step is its opening.
        const FileFailure* failed = e.payload<FileFailure>();
        Error cause = kl::file_cause(e);
        // An error without a FileFailure is treated as a write failure and ends in the default
        // case. That is why the create_temp case can use failed->path without testing the pointer.
        switch (failed ? failed->step : FileStep::write) {
            case FileStep::create_temp:
                throw cause.context(fmt::format("abrindo tmp do deploy-record {}", failed->path.string()));
            case FileStep::sync: throw cause.context("fsync do deploy-record");
            case FileStep::rename:
                throw cause.context(fmt::format("rename atômico do deploy-record p/ {}", target.string()));
            case FileStep::sync_dir:
                throw cause.context(fmt::format("fsync do diretório do deploy-record {}", target.string()));
            default: throw cause.context("escrevendo deploy-record");
        }
    }
}

// The path comes from the record's own instance_uid, so a changed uid would save into another
// instance's directory.
void DeployRecordStore::save(const DeployRecord& record) const { record.write_to(record_path(record.instance_uid)); }

// The record in memory changes first. If save throws, the caller's object already holds the new
// state while the failure propagates.
void DeployRecordStore::set_state(DeployRecord& record, DeployState state) const {
    record.state = state;
    save(record);
}

void DeployRecordStore::set_checkpoint(DeployRecord& record, const std::string& phase,
                                       const std::string& value) const {
    // A second value for the same phase replaces the first.
    record.checkpoints[phase] = value;
    save(record);
}

// Names stay unique. With "data" already listed, adding "data" returns without saving, so other
// unsaved changes in the record are not written either; adding "logs" appends and saves.
void DeployRecordStore::add_data_volume(DeployRecord& record, const std::string& name) const {
    for (const auto& v : record.data_volumes)
        if (v == name) return;
    record.data_volumes.push_back(name);
    save(record);
}

namespace {

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number when cast
    // to unsigned.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

void DeployRecordStore::append_saga_line(const DeployRecord& record, const SideEffect& effect) const {
    fs::path path = saga_log_path(root_, record.instance_uid);
    fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(ec.message()).context(fmt::format("criando dir do saga log {}", dir.string()));

    // nlohmann's object keeps its keys in byte order, which is the line's
    // documented member order.
    std::string line;
    try {
        nlohmann::json entry = {{"created_this_run", effect.created_this_run},
                                {"id", effect.id},
                                {"kind", effect.kind.name},
                                {"ts_ms", now_ms()}};
        // An indent of -1 puts the entry on one line, and line breaks inside strings are escaped,
        // so one entry stays one line of the log.
        line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        throw Error(e.what()).context("serializando entrada do saga log");
    }
    line.push_back('\n');

    // O_APPEND places every write at the current end of the file, so earlier entries are kept.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(std::strerror(errno)).context(fmt::format("abrindo saga log {}", path.string()));
    const char* p = line.data();
    std::size_t left = line.size();
    // write may accept only part of the line. If it takes 50 of 80 bytes, p moves on by 50 and
    // left becomes 30 for the next round. An interrupted call is repeated with nothing advanced.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close can overwrite errno, so the cause is kept first.
            int saved = errno;
            ::close(fd);
            throw Error(std::strerror(saved)).context("escrevendo no saga log");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The record is saved before the log line is written, so the log does not name an effect whose
// save failed. If the log write throws, the effect remains in the saved record. Repeated calls add
// repeated entries.
void DeployRecordStore::record_side_effect(DeployRecord& record, SideEffectKind kind, const std::string& id,
                                           bool created_this_run) const {
    record.side_effects.push_back(SideEffect{kind, id, created_this_run});
    save(record);
    append_saga_line(record, record.side_effects.back());
}

void DeployRecordStore::commit(DeployRecord& record) const {
    record.state = DeployState::COMMITTED;
    // Builds a fresh LastGood, so nothing of the previous one survives and version stays empty.
    // State and last_good reach disk in the same save.
    LastGood good;
    good.image_digest = record.image_digest;
    good.rendered_spec_hash = record.rendered_spec_hash;
    good.container_id = record.container_id;
    record.last_good = std::move(good);
    save(record);
}

// Changes memory only, so the caller has to save. Without a component it does nothing; an unknown
// component gets a new entry.
void DeployRecord::set_prior_container_id(const std::optional<std::string>& component,
                                          const std::string& id) {
    if (!component) return;
    components[*component].prior_container_id = id;
}

void DeployRecord::upsert_component(const std::optional<std::string>& component, const std::string& name,
                                    const std::string& id, const std::optional<std::string>& digest) {
    if (!component) return;
    auto& entry = components[*component];
    entry.container_name = name;
    entry.container_id = id;
    // An absent digest keeps the one already stored, and prior_container_id is left alone too, so
    // updating a container does not erase what was recorded before.
    if (digest) entry.image_digest = digest;
}

}  // namespace kl::manifest
