#include "update/update.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <set>
#include <system_error>
#include <utility>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "docker/common.hpp"
#include "docker/container_document.hpp"
#include "docker/create_document.hpp"
#include "docker/runtime.hpp"
#include "eval/text.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "self_update/release.hpp"
#include "update/carried.hpp"
#include "update/key_files.hpp"
#include "update/set_aside.hpp"
#include "update/upgrade.hpp"

namespace kl::update {

namespace fs = std::filesystem;
namespace style = kl::style;

namespace {

const std::string kArrow = "→";

}  // namespace

void cancelled(UpdateHost& host) { host.out(style::yellow("Cancelled.") + "\n"); }

void tell_image_defaults_apart(UpdateHost& host, UpdateState& st) {
    const auto document = std::exchange(st.document, {});
    if (!document) return;
    // The image the container runs, read once: by its tag while the tag
    // still names it, else by its id, which the recreation is then made
    // from: the tag moved since names another program, which a change that
    // is no image change must not start.
    ContainerSnapshot& c = st.config;
    auto look = host.docker.image_look(c.image);
    if (!c.image_id.empty() && (!look || look->id != c.image_id)) {
        look = host.docker.image_look(c.image_id);
        if (look) c.image = c.image_id;
    }
    if (look) c.image_config = std::move(look->config);
}

output::OutputError machine_format_refusal(const std::string& target) {
    return output::OutputError::make(output::ErrorCode::Unauthorized,
                                     "update is interactive; use upgrade for version bumps or specific subcommands "
                                     "for non-interactive changes")
        .with_detail("target", target)
        .with_suggestion(fmt::format("kestrolane upgrade {} (for version bumps) — non-interactive change commands are "
                                     "tracked in issue #12",
                                     target));
}

std::optional<std::size_t> match_update_target(const std::vector<manifest::ManifestSummary>& manifests,
                                               const std::string& target) {
    if (target.empty()) return std::nullopt;
    for (std::size_t i = 0; i < manifests.size(); ++i)
        if (manifests[i].instance.id == target || manifests[i].container.name == target) return i;
    std::vector<std::size_t> species;
    for (std::size_t i = 0; i < manifests.size(); ++i)
        if (manifests[i].instance.name == target) species.push_back(i);
    if (species.size() > 1) {
        std::vector<std::string> uids;
        for (auto i : species) uids.push_back(manifests[i].instance.id);
        throw Error(fmt::format("'{}' names {} deployments: {}. Give the deployment UID or the container name.",
                                target, uids.size(), fmt::join(uids, ", ")));
    }
    if (species.empty()) return std::nullopt;
    return species.front();
}

namespace {

// The configuration of a deployment whose container is gone, from its
// manifest: status "missing", no ports; its mounts are one per manifest
// volume.
ContainerSnapshot snapshot_from_manifest(const manifest::ManifestSummary& entry) {
    ContainerSnapshot s;
    s.name = entry.container.name;
    s.image = entry.container.image;
    s.network = entry.connection.network;
    s.status = "missing";
    return s;
}

std::vector<TypedMount> mounts_from_manifest(const std::vector<manifest::ManifestVolume>& volumes) {
    std::vector<TypedMount> out;
    for (const auto& v : volumes) {
        TypedMount m;
        m.kind = std::string(volume_type_display(v.volume_type));
        m.source = v.docker_volume;
        m.destination = v.container_path;
        m.read_write = v.mode != "ro";
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

std::string input_env_name(std::string_view prefix, std::string_view input) {
    // Full Unicode upper-casing, as the reference language's upper(): "größe"
    // becomes "GRÖSSE".
    return std::string(prefix) + eval::to_upper(input);
}

std::string_view env_prefix(std::string_view species) {
    if (species == "mysql" || species == "mariadb") return "MYSQL_";
    if (species == "postgres" || species == "postgresql") return "POSTGRES_";
    if (species == "redis") return "REDIS_";
    if (species == "mongo" || species == "mongodb") return "MONGO_INITDB_";
    return "";
}

docker::ContainerLaunchConfig container_launch(const ContainerSnapshot& config, const std::vector<TypedMount>& mounts) {
    std::string version;
    for (const auto& [k, v] : config.labels)
        if (k == "kl_template_version") version = v;
    auto c = replacement_config(config, mounts, config.network, config.image, version);
    c.restart_policy = config.restart_policy.empty() ? "unless-stopped" : config.restart_policy;
    return c;
}

std::vector<std::pair<fs::path, std::string>> key_file_mounts(const fs::path& assets_root, const std::string& container) {
    std::vector<std::pair<fs::path, std::string>> out;
    // Docker follows what a mount source names: never a planted link.
    if (!open_key_files_dir(assets_root, container, false)) return out;
    const fs::path dir = manifest::key_files_dir(assets_root, container);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(fmt::format("cannot list key files in {}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw Error(fmt::format("cannot list key files in {}: {}", dir.string(), ec.message()));
        const std::string name = it->path().filename().string();
        // Sidecars are not key files; a key file may itself be JSON.
        if (name.ends_with(".meta.json")) continue;
        // Without a sidecar naming where it goes, a file is not a mounted key file.
        if (auto path = key_file_mounted_at(dir, name)) out.emplace_back(it->path(), std::move(*path));
    }
    return out;
}

docker::ContainerLaunchConfig manifest_launch(const ContainerSnapshot& config, const std::vector<TypedMount>& mounts,
                                              const manifest::LocalManifest& m,
                                              const std::map<std::string, std::string>& inputs,
                                              const fs::path& assets_root, const ManifestLaunchOptions& options,
                                              const std::function<void(std::string_view)>& say) {
    auto c = container_launch(config, {});
    if (!options.ports) c.ports.clear();
    auto tell = [&](const std::string& line) {
        if (say) say(line);
    };
    std::set<std::string> mounted;
    for (const auto& v : m.volumes) {
        std::string source = !v.host_path.empty()                              ? v.host_path
                             : (!v.name.empty() && v.name.front() == '/') ? v.name
                                                                          : v.docker_volume;
        if (source.empty() || v.container_path.empty()) continue;
        if (mounted.count(v.container_path)) {
            tell(fmt::format("  {} (skipped duplicate)\n", style::dimmed(v.container_path)));
            continue;
        }
        c.volumes.push_back({source, v.container_path, v.mode == "ro"});
        mounted.insert(v.container_path);
        tell(fmt::format("  {} → {}\n", style::cyan(source), v.container_path));
    }
    if (options.keep_container_mounts)
        for (const auto& mt : mounts)
            if (!mt.source.empty() && !mounted.count(mt.destination)) {
                c.volumes.push_back({mt.source, mt.destination, !mt.read_write});
                mounted.insert(mt.destination);
            }
    for (const auto& [file, path] : key_file_mounts(assets_root, m.container.name)) {
        if (mounted.count(path)) continue;
        c.volumes.push_back({file.string(), path, true});
        mounted.insert(path);
        if (options.list_key_files)
            tell(fmt::format("  {} → {}\n", style::cyan(terminal_safe(file.filename().string())), terminal_safe(path)));
    }
    c.env.clear();
    std::set<std::string> set;
    const auto prefix = env_prefix(m.instance.name);
    for (const auto& [name, value] : inputs) {
        if (name == "port" || name == "host" || name == "network") continue;
        std::string key = input_env_name(prefix, name);
        set.insert(key);
        c.env.emplace_back(std::move(key), value);
    }
    for (const auto& entry : config.env) {
        auto kv = split_key_value(entry);
        if (!kv || set.count(kv->first)) continue;
        c.env.emplace_back(kv->first, kv->second);
    }
    return c;
}

bool ensure_network(UpdateHost& host, const std::string& network) {
    if (host.docker.network_presence(network) == docker::Presence::present) return false;
    host.out(fmt::format("{} Creating network '{}'...\n", style::cyan(kArrow), network));
    return !host.docker.create_network(network, std::nullopt);
}

std::optional<SetAside> note_set_aside(UpdateHost& host, const docker::ContainerLaunchConfig& config,
                                       const Recreation& how) {
    auto previous = host.docker.inspect_summary(config.name);
    if (!previous) return std::nullopt;
    SetAside set_aside;
    set_aside.container = config.name;
    set_aside.aside_name = config.name + "_backup";
    set_aside.previous_id = previous->id;
    set_aside.previous_running = previous->running;
    for (const auto& [key, value] : config.labels)
        if (key == "kl_uid") set_aside.instance_uid = value;
    set_aside.manifest_change = how.manifest_change;
    set_aside.deploy_record = deploy_record_naming(host.home, config.labels, previous->id);
    if (!how.generated_key_files.empty() || !how.kept_key_files.empty()) {
        set_aside.key_files_root = host.assets_root.string();
        set_aside.generated_key_files = how.generated_key_files;
        set_aside.kept_key_files = how.kept_key_files;
    }
    save_set_aside(host.home, set_aside);
    return set_aside;
}

void abandon_set_aside(UpdateHost& host, const SetAside& record) {
    put_back_key_files(host.home, record);
    remove_set_aside(host.home, record.container);
}

void put_back_or_tell(UpdateHost& host, const SetAside& record, const Error& cause) {
    try {
        abandon_set_aside(host, record);
    } catch (const Error& undo) {
        throw Error(fmt::format("{}; {}", chain_text(cause), chain_text(undo)));
    }
}

namespace {

// The values of each name of an environment, in their order.
std::map<std::string, std::vector<std::string>> values_by_name(const std::vector<std::string>& entries) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& entry : entries)
        if (auto kv = split_key_value(entry)) out[kv->first].push_back(std::move(kv->second));
        else out[entry].push_back({});
    return out;
}

// What of its environment the container `made` carries otherwise than
// `config` gives it, by name and never by value: a variable lost or with
// other values (a name given twice keeps each value at its place), and one
// that reached it from elsewhere than `config` and its image (a client
// configuration's proxies, say). Docker adds the image's variables that the
// create does not name, and puts what a create names by name after its
// env-file on the command line, so only the order of a name's own values is
// looked at.
std::vector<std::string> environment_not_carried(docker::Runtime& docker, const std::string& made,
                                                 const docker::ContainerLaunchConfig& config,
                                                 const std::vector<std::string>& carried) {
    std::vector<std::string> meant_entries;
    for (const auto& [key, value] : config.env) meant_entries.push_back(key + "=" + value);
    const auto meant = values_by_name(meant_entries);
    std::optional<std::vector<std::string>> image_env;
    if (auto image = docker.container_image_id(made)) image_env = docker.image_environment(*image);
    const auto from_image = values_by_name(image_env.value_or(std::vector<std::string>{}));
    std::vector<std::string> wrong;
    const auto has = values_by_name(carried);
    for (const auto& [key, values] : meant)
        if (auto it = has.find(key); it == has.end() || it->second != values)
            wrong.push_back(fmt::format("environment variable `{}`", terminal_safe(key)));
    for (const auto& [key, values] : has) {
        if (meant.count(key)) continue;
        if (auto it = from_image.find(key); it != from_image.end() && it->second == values) continue;
        wrong.push_back(fmt::format("environment variable `{}` it was not given", terminal_safe(key)));
    }
    return wrong;
}

// What of the environment and labels `config` gives the container `made`
// does not carry as given (missing, or with another value), by name; none
// when it carries them all. The entries Docker adds from the image are not
// looked at; values are never shown (they may be secrets).
std::optional<std::string> not_carried(docker::Runtime& docker, const std::string& made,
                                       const docker::ContainerLaunchConfig& config) {
    const auto carried = docker.container_environment(made);
    if (!carried) return "the new container's environment and labels cannot be read back";
    std::map<std::string, std::string> meant_labels;
    for (const auto& [key, value] : config.labels) meant_labels[key] = value;
    std::vector<std::string> wrong = environment_not_carried(docker, made, config, carried->env);
    for (const auto& [key, value] : meant_labels)
        if (auto it = carried->labels.find(key); it == carried->labels.end() || it->second != value)
            wrong.push_back(fmt::format("label `{}`", terminal_safe(key)));
    if (wrong.empty()) return std::nullopt;
    return fmt::format("the new container does not carry what it was made with: {}", fmt::join(wrong, ", "));
}

// Removes the network a failed change created for itself, and nothing else:
// a refusal (another container joined it meanwhile) leaves it, told.
void remove_created_network(UpdateHost& host, const std::string& network) {
    host.out(fmt::format("{} Removing network '{}' created for the change...\n", style::yellow(kArrow),
                         terminal_safe(network)));
    std::optional<std::string> refused;
    try {
        refused = host.docker.remove_network(network);
    } catch (const Error& e) {
        refused = e.message();
    }
    if (refused)
        host.out(fmt::format("{} The network '{}' created for the change stays: {}\n", style::yellow("⚠"),
                             terminal_safe(network), terminal_safe(*refused)));
}

}  // namespace

Error engine_fell_silent(UpdateHost& host, const std::string& name, const std::string& prefix, const Error& cause) {
    return Error(fmt::format("{}: {}. The previous container was set aside as '{}_backup', and what puts it back is "
                             "kept in {}: once Docker answers again, `kestrolane update {}` puts it back",
                             prefix, chain_text(cause), name, set_aside_path(host.home, name).string(), name));
}

namespace {

// recreate_with_backup, `aside` set while the previous container is set
// aside under "<name>_backup".
std::string recreate_aside(UpdateHost& host, const docker::ContainerLaunchConfig& config, const Recreation& how,
                           bool& aside) {
    const std::string& name = config.name;
    const std::string backup = name + "_backup";
    auto progress = [&](std::string_view what) {
        if (how.progress) host.out(fmt::format("{} {}\n", style::cyan(kArrow), what));
    };
    // An environment Docker cannot be handed is refused while the container
    // still runs as it was.
    host.docker.check_launch_environment(config.env);
    // What puts the container back is on disk before it is stopped: a run
    // killed from here on is mended by the next `update`.
    std::optional<SetAside> set_aside = note_set_aside(host, config, how);
    // What the launch would refuse before asking Docker (a host address
    // that is no IP, a value the back-end cannot carry), and what it is
    // handed that can be made beforehand (the command line's client
    // configuration), are settled while the container still runs, its key
    // files put back when the change stops here.
    try {
        host.docker.check_launch(config);
    } catch (const Error& e) {
        const Error refused(fmt::format("{}: {}", how.error_prefix, chain_text(e)));
        if (set_aside) put_back_or_tell(host, *set_aside, refused);
        throw refused;
    }
    progress("Stopping container...");
    host.docker.stop_container(name, own_stop_grace(config));
    progress("Creating backup...");
    bool backed_up = true;
    if (auto refused = host.docker.rename_container(name, backup)) {
        if (host.docker.container_exists(name)) {
            // The container stays as it was, with its key files as they
            // were: nothing may be created over a container that could not
            // be set aside (a leftover backup holds the name), so it starts
            // again.
            std::string note;
            if (set_aside) {
                try {
                    abandon_set_aside(host, *set_aside);
                } catch (const Error& e) {
                    note = fmt::format("; {}", chain_text(e));
                }
            }
            try {
                host.docker.start_container(name);
            } catch (const Error& e) {
                note += fmt::format("; starting '{}' again failed: {}", name, e.message());
            }
            throw Error(fmt::format("{}: cannot keep '{}' as '{}': {}{}", how.error_prefix, name, backup, *refused,
                                    note));
        }
        // Gone while the menus waited: there is nothing to keep or put
        // back, and the container is made under its name with what the
        // change wrote for it.
        if (set_aside) remove_set_aside(host.home, name);
        set_aside.reset();
        backed_up = false;
        if (how.tell_no_backup) host.out(fmt::format("{} No existing container to backup.\n", style::dimmed("·")));
    }
    aside = backed_up;
    std::string failure;
    std::string made_id;
    bool made = false;
    bool network_created = false;
    // Whatever ends the change from here on, short of a Docker that stopped
    // answering, ends it as a failed creation does.
    try {
        if (how.ensure_network && config.network) network_created = ensure_network(host, *config.network);
        if (!how.assembly_lines.empty()) host.out(how.assembly_lines);
        if (how.creating_line) host.out(fmt::format("{} {}\n", style::cyan(kArrow), *how.creating_line));
        // From the image Docker holds, by its full id; Docker's own words
        // when it refuses.
        made_id = host.docker.launch_held_image(config, docker::LaunchTexts::docker_alone);
        made = true;
        if (made_id.empty())
            if (auto made_summary = host.docker.inspect_summary(name)) made_id = made_summary->id;
        if (set_aside) {
            if (!made_id.empty()) {
                set_aside->replacement_id = made_id;
                if (how.record_container_id && set_aside->manifest_change)
                    set_aside->manifest_change->change.container_id = made_id;
            }
            save_set_aside(host.home, *set_aside);
        }
        // What the container was made with, read back whole: a value cut, a
        // label made up or a setting lost on the way is a failed creation,
        // never a success.
        if (config.document) {
            ReadBack back = read_back(host.docker, made_id.empty() ? name : made_id, config);
            if (how.made_document) *how.made_document = back.made_document;
            if (back.why) throw Error(*back.why);
        } else if (auto wrong = not_carried(host.docker, made_id.empty() ? name : made_id, config)) {
            throw Error(*wrong);
        }
    } catch (const Error& e) {
        if (backed_up && docker::is_no_answer(e)) throw;
        failure = chain_text(e);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The previous container back under its name (stopped when it was), and
    // the network the change created gone.
    const auto put_back = [&](const std::string& error) {
        try {
            const bool started = restore_backup(host, name, error);
            host.out(fmt::format("{} Container restored from backup.\n", style::yellow("✓")));
            if (!started) host.out(fmt::format("  {}\n", style::dimmed("It stays stopped, as it was before the change.")));
        } catch (const Error& e) {
            if (!docker::is_no_answer(e) && network_created) remove_created_network(host, *config.network);
            throw;
        }
        if (network_created) remove_created_network(host, *config.network);
    };
    if (failure.empty()) {
        if (!backed_up || how.keep_backup) return made_id;
        // Started is not yet running: a command that ends at once is
        // restarted without end under the restart policy, and the previous
        // container is what the deployment falls back to until this one holds.
        host.out(fmt::format("{} Verifying container health...\n", style::cyan(kArrow)));
        std::optional<HealthVerdict> verdict;
        std::string error;
        try {
            verdict = wait_for_health(host, name);
        } catch (const Error& e) {
            if (docker::is_no_answer(e)) throw;
            // The judgement could not be made: the previous container,
            // which held, is what the deployment falls back to.
            error = fmt::format("{}: {}", how.error_prefix, chain_text(e));
        } catch (const std::exception& e) {
            error = fmt::format("{}: {}", how.error_prefix, e.what());
        }
        if (verdict && verdict->healthy) {
            progress("Removing backup...");
            host.docker.force_remove(backup);
            // The backup is gone: the replacement is the deployment, and
            // the deploy record that named the previous container follows.
            if (set_aside && !made_id.empty()) {
                try {
                    follow_in_deploy_record(host.docker, host.home, *set_aside, made_id);
                } catch (const Error& e) {
                    host.out(fmt::format("{} {}\n", style::yellow("⚠"), terminal_safe(chain_text(e))));
                }
            }
            // A change still to be written keeps the record until it is.
            if (!how.manifest_change) remove_set_aside(host.home, name);
            return made_id;
        }
        if (verdict) {
            try {
                show_failed_verdict(host, name, *verdict);
            } catch (const Error& e) {
                if (docker::is_no_answer(e)) throw;
                // Its logs are only shown: the rollback goes on, saying why
                // they are not.
                host.out(fmt::format("{} The new container's logs cannot be shown: {}\n", style::yellow("⚠"),
                                     terminal_safe(chain_text(e))));
            }
            error = fmt::format("{}: the new container failed its health check ({})", how.error_prefix,
                                verdict->status.empty() ? "no verdict in time" : verdict->status);
        }
        host.out(fmt::format("{} Restoring the previous container...\n", style::yellow(kArrow)));
        host.docker.stop_container(name, std::chrono::seconds(10));  // the removal in the restore settles it
        put_back(error);
        throw Error(error);
    }
    const std::string error = fmt::format("{}: {}", how.error_prefix, failure);
    if (!backed_up) {
        // Nothing to put back: what this change made goes.
        if (made) host.docker.force_remove(made_id.empty() ? name : made_id);
        if (network_created) remove_created_network(host, *config.network);
        throw Error(error);
    }
    host.out(fmt::format("{} Creation failed, restoring backup...\n", style::red("!")));
    put_back(error);
    throw Error(error);
}

}  // namespace

std::string recreate_with_backup(UpdateHost& host, const docker::ContainerLaunchConfig& config, const Recreation& how) {
    bool aside = false;
    try {
        return recreate_aside(host, config, how, aside);
    } catch (const Error& e) {
        // Docker stopped answering once the container was set aside: the
        // record that puts it back stays for the next run, and the operator
        // is told where it is.
        if (aside && docker::is_no_answer(e)) throw engine_fell_silent(host, config.name, how.error_prefix, e);
        throw;
    }
}

bool restore_backup(UpdateHost& host, const std::string& name, const std::string& why) {
    const std::string backup = name + "_backup";
    // A container left under the name (a failed creation's, or the one
    // being rolled back) goes first.
    if (host.docker.container_exists(name)) host.docker.force_remove(name);
    // The previous container mounts its key files as they were: they are
    // back before it starts. Put back or not, it runs again; the record
    // stays while they are not, so that the next run puts them back.
    std::string files_left;
    // A service the operator had stopped stays stopped, as the put-back
    // after a killed run leaves it.
    bool was_running = true;
    // While its record stands, the next run puts back what this one could not.
    std::string next_run;
    try {
        if (auto record = load_set_aside(host.home, name)) {
            next_run = fmt::format("; `kestrolane update {}` puts it back once Docker lets it", name);
            was_running = record->previous_running;
            put_back_key_files(host.home, *record);
        }
    } catch (const Error& e) {
        files_left = chain_text(e);
    }
    std::optional<std::string> refused;
    try {
        refused = host.docker.rename_container(backup, name);
    } catch (const Error& e) {
        if (docker::is_no_answer(e)) throw;
        refused = e.message();
    }
    if (refused)
        throw Error(fmt::format("{}; the restore failed: the old container is still named '{}' ({}){}", why, backup,
                                *refused, next_run));
    if (was_running) {
        try {
            host.docker.start_container(name);
        } catch (const Error& e) {
            if (docker::is_no_answer(e)) throw;
            throw Error(fmt::format("{}; the restore failed: the old container is back as '{}' but did not start ({})",
                                    why, name, e.message()));
        }
    }
    if (!files_left.empty())
        throw Error(fmt::format("{}; the restore is incomplete: the old container {}, but the key files it "
                                "mounts are not as they were ({}); the next `kestrolane update {}` puts them back",
                                why, was_running ? "runs again" : "is back", files_left, name));
    remove_set_aside(host.home, name);
    return was_running;
}

std::chrono::seconds own_stop_grace(const std::string& document) {
    constexpr std::chrono::seconds docker_default{10};
    constexpr std::chrono::seconds endless_ceiling{30 * 60};
    const auto timeout = document.empty() ? std::nullopt : docker::stop_timeout_of(document);
    if (!timeout) return docker_default;
    const std::int64_t own = *timeout;
    if (own < 0) return endless_ceiling;
    return std::min(std::chrono::seconds(own), endless_ceiling);
}

std::chrono::seconds own_stop_grace(const docker::ContainerLaunchConfig& config) {
    return own_stop_grace(config.document.value_or(""));
}

Recreation in_place(std::string creating_line) {
    Recreation how;
    how.ensure_network = true;
    how.creating_line = std::move(creating_line);
    how.error_prefix = "Failed to create container";
    return how;
}

std::optional<SetAsideManifestChange> manifest_change(const UpdateState& st, manifest::ManifestConfigUpdate change) {
    if (st.uid.empty()) return std::nullopt;
    return SetAsideManifestChange{st.uid, std::move(change)};
}

void record_made_id(manifest::ManifestConfigUpdate& change, const std::string& made_id) {
    // Whole: the listings of the home's containers find a full id in the
    // engine's index, where a short one is a pattern matched against every
    // container.
    if (!made_id.empty()) change.container_id = made_id;
}

void record_change(UpdateHost& host, const UpdateState& st, manifest::ManifestConfigUpdate change,
                   std::string_view what) {
    try {
        manifest::update_manifest_config(host.home, st.uid, std::move(change));
        host.out(fmt::format("{} Manifest updated.\n", style::dimmed(style::green("✓"))));
    } catch (const Error& e) {
        host.out(fmt::format("{} Failed to persist {} config: {}\n", style::yellow("⚠"), what, e.message()));
    }
    // Written or told as not written: the replacement is done either way.
    try {
        remove_set_aside(host.home, st.config.name);
    } catch (const Error& e) {
        host.out(fmt::format("{} {}\n", style::yellow("⚠"), e.message()));
    }
}

std::string score_colour(std::uint8_t score) {
    const std::string text = std::to_string(score);
    if (score < 50) return style::red(text);
    if (score < 80) return style::yellow(text);
    return style::green(text);
}

namespace {

// What Docker and the records hold is outside text: shown escaped (a
// command argument can carry any terminal sequence).
void print_configuration(UpdateHost& host, const UpdateState& st) {
    const auto& c = st.config;
    host.out("\n" + style::bold_green("Current configuration:") + "\n");
    if (st.entry) host.out(fmt::format("  UID:        {}\n", style::cyan(terminal_safe(st.uid))));
    host.out(fmt::format("  Container:  {}\n", terminal_safe(c.name)));
    host.out(fmt::format("  Image:      {}\n", terminal_safe(c.image)));
    host.out(fmt::format("  Network:    {}\n", terminal_safe(c.network)));
    host.out(fmt::format("  Status:     {}\n", c.status == "running" ? style::green(c.status) : style::red(c.status)));
    host.out(fmt::format("  Ports:      {}\n",
                         c.port_bindings.empty() ? style::dimmed("(none exposed)") : c.port_bindings));
    // A container's mounts without a source (tmpfs) are no volumes; a gone
    // container's are its manifest's volumes, one line each, a bind
    // recorded by its host path alone included.
    std::vector<const TypedMount*> shown;
    for (const auto& m : st.mounts)
        if (!m.source.empty() || !st.container_exists) shown.push_back(&m);
    if (!shown.empty()) {
        host.out("  Volumes:\n");
        for (const auto* m : shown)
            host.out(fmt::format("    - {} → {}\n", terminal_safe(m->source), terminal_safe(m->destination)));
    }
    if (!c.command.empty()) {
        host.out(fmt::format("  Cmd:        {} args\n", c.command.size()));
        for (const auto& a : c.command) host.out(fmt::format("    {}\n", style::dimmed(terminal_safe(a))));
    }
    host.out("\n");
}

void print_cli_args_warning(UpdateHost& host, const UpdateState& st) {
    const std::string line = style::yellow(self_update::separator_line());
    host.out(line + "\n" + style::bold(style::yellow(" ⚠ Container has CLI args (no manifest)")) + "\n" + line + "\n\n");
    host.out(fmt::format("  Este container usa {} args de linha de comando.\n",
                         style::cyan(std::to_string(st.config.command.size()))));
    // Every recreation carries the command the container was made with, so
    // the operator is told they stay, not that they are lost.
    host.out("  Ao recriar, esses args serão preservados.\n");
    host.out("  A configuração deve vir de config files (template),\n  não de CLI args.\n\n");
    host.out("  Se este container foi criado manualmente, considere:\n");
    host.out(fmt::format("    {}\n", style::bright_cyan(fmt::format("kestrolane deploy --species {}", terminal_safe(st.target)))));
    host.out("  para migrar para o modelo gerenciado por template.\n\n");
}

// Whether `uid` could name an instance of this host: a label value that
// cannot is no instance's.
bool usable_uid(const std::string& uid) {
    try {
        manifest::validate_uid(uid);
        return true;
    } catch (const Error&) {
        return false;
    }
}

struct OwningInstance {
    std::string uid;
    std::vector<std::string> container_ids;  // what its deploy record holds
};

// The instance a container without a local manifest belongs to: the deploy
// record of this host that names it (by name or by its full id), else the
// instance its labels name. Nothing for a container of no instance.
std::optional<OwningInstance> owning_instance(UpdateHost& host, const std::string& target) {
    std::optional<docker::ContainerSummary> summary;
    try {
        summary = host.docker.inspect_summary(target);
    } catch (const Error&) {
        summary.reset();  // the inspection that follows says why it cannot be read
    }
    std::error_code ec;
    fs::directory_iterator it(host.home / "manifests", ec);
    if (!ec) {
        manifest::DeployRecordStore store(host.home);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string uid = it->path().filename().string();
            if (!usable_uid(uid)) continue;
            std::optional<manifest::DeployRecord> record;
            try {
                record = store.load(uid);
            } catch (const Error&) {
                continue;  // a record that cannot be read names no container; the deploy of it says why
            }
            if (!record) continue;
            for (const auto& [component, c] : record->components)
                if (c.container_name == target || (c.container_id && (*c.container_id == target ||
                                                                      (summary && *c.container_id == summary->id)))) {
                    OwningInstance found{uid, {}};
                    if (record->container_id) found.container_ids.push_back(*record->container_id);
                    for (const auto& [name, each] : record->components)
                        if (each.container_id) found.container_ids.push_back(*each.container_id);
                    return found;
                }
        }
    }
    if (!summary) return std::nullopt;
    for (const char* label : {"qvr.labels/uid", "kl_uid"}) {
        auto found = summary->labels.find(label);
        if (found != summary->labels.end() && usable_uid(found->second)) return OwningInstance{found->second, {}};
    }
    return std::nullopt;
}

// Copies of key files that no set-aside record names: a run stopped between
// keeping them and writing its record (nothing was written over yet), or
// between removing its record and them (its change was done or undone).
// Neither needs them, and neither may guess which key files they should
// be: they are named, with what removes them.
void tell_unnamed_key_file_copies(UpdateHost& host, const std::string& name) {
    const fs::path copies = kept_key_files_path(host.home, name);
    std::error_code ec;
    if (fs::symlink_status(copies, ec).type() == fs::file_type::not_found || load_set_aside(host.home, name)) return;
    host.out(fmt::format("{} {} holds earlier copies of the key files of '{}' that no record names: an interrupted "
                         "run left them, and the key files in use are as they stand. Remove them once they are not "
                         "wanted: rm -r -- '{}'\n\n",
                         style::yellow("!"), terminal_safe(copies.string()), terminal_safe(name),
                         terminal_safe(copies.string())));
}

bool has_key_files(UpdateHost& host, const std::string& name) {
    // A missing or unreadable directory holds none.
    std::error_code ec;
    fs::directory_iterator it(manifest::key_files_dir(host.assets_root, name), ec);
    return !ec && it != fs::directory_iterator();
}

int restart(UpdateHost& host, UpdateState& st) {
    const std::string& name = st.config.name;
    if (host.docker.container_exists(name)) {
        host.out(fmt::format("{} Restarting container...\n", style::cyan(kArrow)));
        if (auto refused = host.docker.restart_container(name))
            throw Error(fmt::format("Failed to restart container: {}", *refused));
        host.out(fmt::format("{} Container restarted!\n", style::green("✓")));
        return 0;
    }
    host.out(fmt::format("{} Container '{}' not found!\n\n", style::yellow("!"), name));
    if (!st.entry) {
        host.out(style::red("No manifest found - cannot recreate container.") + "\n");
        host.out("Use 'kestrolane deploy --species <species>' to create a new deployment.\n");
        return 0;
    }
    if (!prompt::confirm(host.prompt, "Attempt to recreate container from manifest?", true)) {
        cancelled(host);
        return 0;
    }
    host.out(fmt::format("{} Recreating container...\n", style::cyan(kArrow)));
    try {
        host.docker.launch_held_image(container_launch(st.config, st.mounts), docker::LaunchTexts::docker_alone);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to recreate container: {}", chain_text(e)));
    }
    host.out(fmt::format("{} Container recreated successfully!\n", style::green("✓")));
    return 0;
}

int recreate_from_manifest(UpdateHost& host, UpdateState& st) {
    host.out("\n" + style::yellow("This will stop and recreate the container.") + "\n");
    host.out(style::dimmed("  • Data volumes preserved") + "\n" + style::dimmed("  • Key-files remounted from manifest") +
             "\n\n");
    if (!prompt::confirm(host.prompt, "Proceed with recreate?", false)) {
        cancelled(host);
        return 0;
    }
    if (!st.entry) {
        host.out(style::red("No manifest found - cannot recreate container.") + "\n");
        return 0;
    }
    auto m = manifest::load_manifest(host.home, st.uid);
    auto inputs = manifest::resolve_manifest_secrets(host.home, m);
    // Everything that can fail before Docker is touched is done first; its
    // lines are told once the container is set aside.
    Recreation how;
    auto config = manifest_launch(st.config, st.mounts, m, inputs, host.assets_root, {},
                                  [&](std::string_view line) { how.assembly_lines += line; });
    how.tell_no_backup = true;
    how.creating_line = "Creating container...";
    recreate_with_backup(host, config, how);
    host.out(fmt::format("\n{} Container recreated successfully!\n", style::green("✓")));
    // Docker's own account: a named volume shows where its data lies on the
    // host. Only shown: nothing when Docker does not answer.
    std::vector<std::string> listed;
    try {
        if (const auto document = host.docker.inspect_container(config.name))
            for (const auto& [source, destination] : document->host_paths())
                listed.push_back(fmt::format("{} → {}", source, destination));
    } catch (const Error&) {
        listed.clear();  // shown only: a container Docker cannot tell about shows none
    }
    if (!listed.empty()) {
        host.out("\n" + style::dimmed("Current mounts:") + "\n");
        for (const auto& line : listed) host.out(fmt::format("  {}\n", terminal_safe(line)));
    }
    return 0;
}

// The host address to publish on, asked again until it is an IP literal:
// the command line refuses anything else and the engine would publish on
// every address instead, so nothing is stopped before the answer is one.
std::string bind_address(UpdateHost& host) {
    for (;;) {
        const std::string typed = prompt::text(host.prompt, "Bind IP address", std::nullopt, true);
        std::string answer(trim_ascii(typed));
        if (docker::is_ip_literal(answer)) return answer;
        host.out(fmt::format("{} '{}' is not an IP address (such as 10.0.0.5 or fd00::5)\n", style::yellow("⚠"),
                             terminal_safe(answer)));
    }
}

int change_port_exposure(UpdateHost& host, UpdateState& st) {
    host.out("\n" + style::yellow("Port exposure options:") + "\n");
    auto choice = prompt::choose(host.prompt, "",
                                 {"None - internal only (via Docker network)", "Localhost only (127.0.0.1)",
                                  "Public (0.0.0.0 - accessible externally)", "Specific IP (e.g., 10.0.0.5)", "Cancel"},
                                 0);
    if (choice == 4) {
        cancelled(host);
        return 0;
    }
    // Docker publishes no port of a container on the host's network: the
    // change would be recorded and change nothing, the service answering
    // on every address of the host all the same.
    if (choice != 0 && st.config.network == "host")
        throw Error("the container runs on the host's network (--network host), where Docker publishes no port: the "
                    "service answers on every address of the host at the port it listens on, whatever is chosen here; "
                    "nothing was changed");
    // Nor of a container without a network: Docker takes the binding and
    // publishes nothing.
    if (choice != 0 && st.config.network == "none")
        throw Error("the container has no network (--network none), where Docker publishes no port: the service "
                    "answers on no address of the host, whatever is chosen here; nothing was changed");
    const auto internal = static_cast<std::uint16_t>(
        prompt::number(host.prompt, "Internal port (container)", 0, 65535, st.default_port ? st.default_port : 3306));
    std::optional<std::string> bind;
    std::uint16_t external = 0;
    if (choice == 1) bind = "127.0.0.1";
    if (choice == 2) bind = "0.0.0.0";
    if (choice == 3) bind = bind_address(host);
    if (bind) external = static_cast<std::uint16_t>(prompt::number(host.prompt, "External port", 0, 65535, internal));
    host.out("\n" + style::yellow("⚠ This will recreate the container. Volumes will be preserved.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed?", false)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");
    auto config = container_launch(st.config, st.mounts);
    config.ports.clear();
    if (bind) {
        docker::PortMapping p;
        p.container_port = internal;
        p.host_port = external;
        p.bind = *bind;
        config.ports.push_back(p);
    }
    if (!st.uid.empty()) config.labels.emplace_back("kl_uid", st.uid);
    manifest::ManifestConfigUpdate change;
    change.ports.emplace();
    if (bind) {
        manifest::ManifestPort p;
        p.host_ip = *bind;
        p.protocol = "tcp";
        p.container_port = internal;
        p.host_port = external;
        change.ports->push_back(p);
    }
    Recreation how = in_place("Creating container with new config...");
    how.manifest_change = manifest_change(st, change);
    how.record_container_id = true;
    // The new container as its read-back saw it tells its ports: it is not
    // asked again.
    std::shared_ptr<const docker::ContainerDocument> made;
    how.made_document = &made;
    record_made_id(change, recreate_with_backup(host, config, how));
    if (!made) made = inspect_container_document(host.docker, st.config.name);
    const auto fresh = snapshot_of(*made, st.config.name);
    host.out(fmt::format("{} Container updated successfully!\n", style::green("✓")));
    if (!fresh.port_bindings.empty())
        host.out(fmt::format("  New ports: {}\n", style::cyan(fresh.port_bindings)));
    else
        host.out(fmt::format("  Ports: {}\n", style::dimmed("(none exposed)")));
    if (st.entry) record_change(host, st, std::move(change), "port");
    return 0;
}

int change_network(UpdateHost& host, UpdateState& st) {
    const std::string network = prompt::text(host.prompt, "New network name", st.config.network);
    if (network == st.config.network) {
        host.out(style::yellow("Network unchanged.") + "\n");
        return 0;
    }
    host.out("\n" + style::yellow("⚠ This will recreate the container. Volumes will be preserved.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed?", false)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");
    auto config = container_launch(st.config, st.mounts);
    replace_main_network(config, st.config, network);
    manifest::ManifestConfigUpdate change;
    change.network = network;
    Recreation how = in_place("Creating container with new network...");
    how.manifest_change = manifest_change(st, change);
    how.record_container_id = true;
    record_made_id(change, recreate_with_backup(host, config, how));
    host.out(fmt::format("{} Container updated successfully!\n", style::green("✓")));
    host.out(fmt::format("  New network: {}\n", style::cyan(network)));
    if (st.entry) record_change(host, st, std::move(change), "network");
    return 0;
}

}  // namespace

int run_update(const std::string& target, UpdateHost& host) {
    // The target is whatever was typed: echoed with its controls escaped.
    host.out(fmt::format("{} {}\n\n", style::cyan("→ Updating container:"), style::bold_cyan(terminal_safe(target))));
    UpdateState st;
    st.target = target;
    auto manifests = manifest::list_manifests_with_status(host.home, host.docker);
    if (auto i = match_update_target(manifests, target)) st.entry = manifests[*i];
    // A deployment of a manifest is held for the whole run, from before its
    // container is read: another update, an upgrade or a deploy of it is
    // refused meanwhile, and nothing changes what this run read under it.
    std::optional<manifest::DeployLock> lock;
    // What a record left by an interrupted recreation must name to be acted on.
    SetAsideOwner owner;
    owner.key_files_root = host.assets_root;
    // The manifest as it stands under the lock: what it said before may be
    // another run's past, or miss the change of a replacement just finished.
    const auto reread_entry = [&] {
        manifest::LocalManifest now = manifest::load_manifest(host.home, st.entry->instance.id);
        st.entry->container = std::move(now.container);
        st.entry->template_ = std::move(now.template_);
        st.entry->connection = std::move(now.connection);
        st.entry->volumes = std::move(now.volumes);
    };
    if (st.entry) {
        lock = manifest::DeployLock::acquire_existing(host.home, st.entry->instance.id);
        reread_entry();
        owner.instance_uid = st.entry->instance.id;
        owner.manifest_id = st.entry->instance.id;
        if (!st.entry->container.id.empty()) owner.known_ids.push_back(st.entry->container.id);
    } else if (auto instance = owning_instance(host, target)) {
        // A container a deploy record or its labels give to an instance is
        // that instance's too: a deploy of it meanwhile would be undone by
        // the recreation of what this run read before it.
        lock = manifest::DeployLock::acquire(host.home, instance->uid);
        owner.instance_uid = instance->uid;
        owner.known_ids = instance->container_ids;
    }
    // What a killed recreation left is mended before the container is read.
    const std::string name = st.entry ? st.entry->container.name : target;
    if (is_safe_component(name)) {
        SetAsideRecovery recovery = recover_set_aside(host.docker, host.home, name, owner);
        if (recovery.outcome == SetAsideOutcome::replacement_stands) {
            finish_standing_replacement(host.docker, host.home, *recovery.record);
            if (st.entry) reread_entry();
        }
        if (recovery.outcome != SetAsideOutcome::none)
            host.out(fmt::format("{} Interrupted recreation: {}\n\n", style::yellow("!"), recovery.message));
        tell_unnamed_key_file_copies(host, name);
    }

    if (st.entry) {
        st.uid = st.entry->instance.id;
        st.default_port = st.entry->connection.port;
        host.out(style::dimmed("Found manifest for this deployment.") + "\n");
        // One inspect tells the configuration, the mounts and the state.
        std::shared_ptr<const docker::ContainerDocument> document;
        std::optional<ContainerSnapshot> snap;
        // A Docker that cannot be asked ends the run with its words here:
        // only a container Docker says it has not is recreated from the
        // manifest, never one that may well be running.
        document = host.docker.inspect_container(st.entry->container.name);
        try {
            if (document) snap = snapshot_of(*document, st.entry->container.name);
        } catch (const Error& e) {
            if (docker::is_no_answer(e)) throw;
            snap.reset();  // a document that cannot be read counts as gone
        }
        if (snap && !snap->image.empty()) {
            st.config = std::move(*snap);
            st.mounts = typed_mounts_of(*document, st.config.name);
            st.diagnosis = document->diagnosis();
            st.container_exists = true;
            st.document = document;
        } else {
            host.out(style::yellow("⚠ Container not found - using manifest data") + "\n");
            st.config = snapshot_from_manifest(*st.entry);
            st.mounts = mounts_from_manifest(st.entry->volumes);
        }
    } else {
        host.out(style::dimmed("No manifest found - inspecting container directly...") + "\n");
        const auto document = inspect_container_document(host.docker, target);
        st.config = snapshot_of(*document, target);
        st.mounts = typed_mounts_of(*document, st.config.name);
        st.diagnosis = document->diagnosis();
        st.container_exists = true;
        st.document = document;
    }

    print_configuration(host, st);
    if (!st.config.command.empty() && !st.entry) print_cli_args_warning(host, st);

    if (!st.container_exists) return run_recovery_mode(host, manifest::load_manifest(host.home, st.uid));
    if (container_problem_menu(host, st)) return 0;

    st.has_key_files = has_key_files(host, st.config.name);
    const bool key_files = st.has_key_files;
    enum class Action { ports, volumes, network, key_files, add_key_file, upgrade, restart, recreate, cancel };
    std::vector<std::pair<std::string, Action>> entries = {{"Port exposure", Action::ports},
                                                           {"Volume management", Action::volumes},
                                                           {"Network", Action::network}};
    if (key_files) entries.emplace_back("Key Files (configuration)", Action::key_files);
    if (!key_files && st.entry) entries.emplace_back("Add key-file", Action::add_key_file);
    if (st.entry) entries.emplace_back("Upgrade to latest template", Action::upgrade);
    entries.emplace_back("Restart container", Action::restart);
    entries.emplace_back("Recreate container", Action::recreate);
    entries.emplace_back("Cancel", Action::cancel);
    std::vector<std::string> labels;
    for (const auto& e : entries) labels.push_back(e.first);
    // Without a terminal the menu is named, not spelled out in the error.
    if (!host.prompt.interactive()) throw Error("main menu (What would you like to change?): not a terminal");
    host.out(style::yellow("What would you like to change?") + "\n");
    const Action chosen = entries[prompt::choose(host.prompt, "", labels, 0)].second;
    // Every action but a restart or none makes the container anew.
    if (chosen != Action::restart && chosen != Action::cancel) tell_image_defaults_apart(host, st);
    switch (chosen) {
        case Action::ports: return change_port_exposure(host, st);
        case Action::volumes: return volume_management_menu(host, st);
        case Action::network: return change_network(host, st);
        case Action::key_files: return key_file_menu(host, st);
        case Action::add_key_file: return add_key_files(host, st);
        case Action::upgrade: return upgrade_template(host, st);
        case Action::restart: return restart(host, st);
        case Action::recreate: return recreate_from_manifest(host, st);
        case Action::cancel: cancelled(host); return 0;
    }
    return 0;
}

}  // namespace kl::update
