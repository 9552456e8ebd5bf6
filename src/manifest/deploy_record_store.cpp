// The deploy record store: load, atomic save and the step-by-step mutators,
// plus the saga log line that follows each recorded side effect.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/paths.hpp"

namespace kl::manifest {

namespace fs = std::filesystem;

DeployRecord DeployRecord::create(std::string instance_uid, std::string species) {
    DeployRecord r;
    r.instance_uid = std::move(instance_uid);
    r.species = std::move(species);
    return r;
}

std::optional<DeployRecord> DeployRecord::load(const fs::path& root, const std::string& uid) {
    fs::path path = deploy_record_path(root, uid);
    std::optional<std::string> bytes;
    try {
        bytes = kl::read_file_if_exists(path);
    } catch (Error& e) {
        throw e.context(fmt::format("lendo deploy-record {}", path.string()));
    }
    if (!bytes) return std::nullopt;
    try {
        return deploy_record_from_json(*bytes);
    } catch (Error& e) {
        throw e.context(fmt::format("parse do deploy-record {}", path.string()));
    }
}

void DeployRecord::write_to(const fs::path& target) const {
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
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
        kl::write_file_atomic(target, text, 0600);
    } catch (Error& e) {
        const FileStep* step = e.payload<FileStep>();
        switch (step ? *step : FileStep::write) {
            case FileStep::create_temp:
                throw e.context(fmt::format("abrindo tmp do deploy-record {}", target.string()));
            case FileStep::sync: throw e.context("fsync do deploy-record");
            case FileStep::rename:
                throw e.context(fmt::format("rename atômico do deploy-record p/ {}", target.string()));
            case FileStep::sync_dir:
                throw e.context(fmt::format("fsync do diretório do deploy-record {}", target.string()));
            default: throw e.context("escrevendo deploy-record");
        }
    }
}

void DeployRecord::save(const fs::path& root) const { write_to(deploy_record_path(root, instance_uid)); }

void DeployRecord::set_state(const fs::path& root, DeployState s) {
    state = s;
    save(root);
}

void DeployRecord::set_checkpoint(const fs::path& root, const std::string& phase, const std::string& value) {
    checkpoints[phase] = value;
    save(root);
}

void DeployRecord::add_data_volume(const fs::path& root, const std::string& name) {
    for (const auto& v : data_volumes)
        if (v == name) return;
    data_volumes.push_back(name);
    save(root);
}

namespace {

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void append_saga_line(const fs::path& path, const SideEffect& effect) {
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
                                {"kind", effect.kind},
                                {"ts_ms", now_ms()}};
        line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        throw Error(e.what()).context("serializando entrada do saga log");
    }
    line.push_back('\n');

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(std::strerror(errno)).context(fmt::format("abrindo saga log {}", path.string()));
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            throw Error(std::strerror(saved)).context("escrevendo no saga log");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

void DeployRecord::record_side_effect(const fs::path& root, const std::string& kind, const std::string& id,
                                      bool created_this_run) {
    side_effects.push_back(SideEffect{kind, id, created_this_run});
    save(root);
    append_saga_line(saga_log_path(root, instance_uid), side_effects.back());
}

void DeployRecord::commit(const fs::path& root) {
    state = DeployState::COMMITTED;
    LastGood good;
    good.image_digest = image_digest;
    good.rendered_spec_hash = rendered_spec_hash;
    good.container_id = container_id;
    last_good = std::move(good);
    save(root);
}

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
    if (digest) entry.image_digest = digest;
}

}  // namespace kl::manifest
