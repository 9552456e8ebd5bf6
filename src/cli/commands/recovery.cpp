/*
 * Lists the saved instances with their readiness for a restore, rebuilds one instance's container
 * from its manifest, and records a live container's networks and healthcheck in its manifest for a
 * later restore. `run_restore` reports on the manifest and checks the client configuration, then
 * hands over to `restore_from_manifest`, which gathers and checks its whole create request under
 * the deploy lock before it changes a container. From there two guards carry the undo: `SetAside`
 * holds the old container under another name and `NewContainer` owns its replacement, until the
 * manifest is updated and both are released. `run_snapshot` takes the same lock per instance,
 * reloads the manifest under it and writes it back.
 */
#include "cli/commands/recovery.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/client.hpp"
#include "api/config.hpp"
#include "api/config_file.hpp"
#include "cli/answer.hpp"
#include "cli/arguments.hpp"
#include "cli/commands/verify.hpp"
#include "cli/context.hpp"
#include "cli/deploy_records_hint.hpp"
#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "docker/common.hpp"
#include "docker/create_request.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"
#include "manifest/deploy_lock.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/storage.hpp"
#include "manifest/timestamps.hpp"
#include "output/error_code.hpp"
#include "output/output_error.hpp"
#include "output/style.hpp"
#include "records/record.hpp"
#include "update/update.hpp"
#include "core/json_text.hpp"

namespace kl::cli {

template <class B>
void fields(B& b, recovery::Restore& r) {
    b.field(r.instance, positional("instance").with_help("Instance ID (see `kestrolane recovery list`)"));
}

// Neither argument is marked as required here; `run_snapshot` itself refuses a call that gives
// neither.
template <class B>
void fields(B& b, recovery::Snapshot& r) {
    b.field(r.instance, positional("instance").with_help("Instance ID; omitido com --all"));
    b.field(r.all, option("all").with_help("Todas as instâncias legadas com container rodando"));
}

KL_CLI_ARGS(recovery::Restore);
KL_CLI_ARGS(recovery::Snapshot);

namespace recovery {

namespace fs = std::filesystem;
namespace style = kl::style;
using nlohmann::json;

namespace {

// An absent assessment becomes JSON null, so a reader can tell "could not be assessed" from an
// assessment that found nothing. The score is not among the fields; only the progress text of a
// restore shows it.
json assessment_json(const std::optional<manifest::RecoveryAssessment>& a) {
    if (!a) return nullptr;
    json volumes = json::array();
    // A braced list made up of pairs that each begin with a string becomes a JSON object, so a
    // volume reads as {"name": "data", "exists": true} and not as nested arrays.
    for (const auto& v : a->volumes) volumes.push_back({{"name", v.name}, {"exists", v.exists}});
    return json{{"secrets_available", a->secrets_available},   {"available_secrets", a->available_secrets},
                {"key_files_available", a->key_files_available}, {"available_key_files", a->available_key_files},
                {"volumes", volumes},                            {"image_available", a->image_available}};
}

// For callers that only report readiness: one instance that cannot be assessed must not end a
// whole listing. `restore_from_manifest` calls the assessment directly instead, so there the same
// error stops the restore before Docker is changed.
std::optional<manifest::RecoveryAssessment> try_assess(const fs::path& home, const manifest::LocalManifest& m,
                                                       docker::Runtime& docker) {
    try {
        return manifest::assess_recovery_resources(home, m, docker);
    } catch (const Error&) {
        return std::nullopt;  // shown as null: the readiness is unknown
    }
}

// "<name>:<container path>[:ro]" of a volume, or nothing when it names
// neither a host path nor a volume, or no place in the container.
std::optional<std::string> volume_mount(const manifest::ManifestVolume& v) {
    // The first that is not empty wins: host path, then Docker volume, then the volume's own name.
    // With only the name "data", container path "/var/lib/db" and mode "ro", the result is
    // "data:/var/lib/db:ro".
    std::string source = !v.host_path.empty() ? v.host_path : !v.docker_volume.empty() ? v.docker_volume : v.name;
    if (source.empty() || v.container_path.empty()) return std::nullopt;
    // What the two back-ends would mount in two ways, or not as the manifest
    // records it, is refused while the old container runs on untouched.
    auto refusal = docker::mount_source_refusal(source);
    if (!refusal) refusal = docker::mount_target_refusal(v.container_path);
    if (refusal) throw Error(fmt::format("Failed to create container: {}", *refusal));
    // Only the exact mode "ro" adds a suffix; an empty or other mode leaves the mount writable, as
    // Docker does by default.
    return source + ":" + v.container_path + (v.mode == "ro" ? ":ro" : "");
}

// One step of the new container's making. Docker refusing it reads as
// `words`, a colon and Docker's own text (trimmed unless `as_given`), and so
// does Docker not answering in time, with "Timeout error"; a docker that
// cannot be started or an engine that cannot be reached passes unchanged.
template <class Step>
auto docker_step(const std::string& words, bool as_given, Step&& step) {
    try {
        return step();
    } catch (const Error& e) {
        // The message is built anew, so the `NoAnswer` payload is attached again; a plain `Error`
        // would lose the mark that tells a silent Docker from one that refused.
        if (docker::is_no_answer(e))
            throw Error::with_payload(fmt::format("{}: {}", words, e.root_cause()), docker::NoAnswer{});
        const auto* refusal = e.payload<docker::StepRefusal>();
        // Rethrows the same exception object, with its payload and causes intact, since an error
        // that is no refusal gets no step's words in front.
        if (!refusal) throw;
        const std::string_view said = as_given ? std::string_view(refusal->message) : trim_ascii(refusal->message);
        throw Error(fmt::format("{}: {}", words, said));
    }
}

// The old container of a restore, renamed aside while the new one is made.
class SetAside {
public:
    // Built only once the rename has succeeded, so the destructor always has a rename to undo.
    // `docker` is kept by reference and must outlive this object; `err` is held by value.
    SetAside(docker::Runtime& docker, std::function<void(std::string_view)> err, std::string name, std::string aside,
             bool was_running)
        : docker_(docker),
          err_(std::move(err)),
          name_(std::move(name)),
          aside_(std::move(aside)),
          was_running_(was_running) {}
    // Puts the old container back under its name unless the restore was
    // committed; a failure to do so is told on `err`, not hidden.
    ~SetAside() {
        // After `commit` the old container is no longer this object's concern; removing it is left
        // to the restore.
        if (committed_) return;
        try {
            // The start comes only after a rename that went through, because it addresses the
            // container by its old name. A container that was stopped before the restore stays
            // stopped.
            if (auto refusal = docker_.rename_container(aside_, name_))
                err_(fmt::format("warn: could not rename {} back to {}: {}\n", terminal_safe(aside_),
                                 terminal_safe(name_), terminal_safe(*refusal)));
            else if (was_running_)
                docker_.start_container(name_);
        } catch (const Error& e) {
            // The error ends here because a destructor is noexcept by default and this one may run
            // while another exception unwinds the stack; letting it out would end the program.
            err_(fmt::format("warn: could not put {} back as {}: {}\n", terminal_safe(aside_), terminal_safe(name_),
                             terminal_safe(e.message())));
        }
    }
    void commit() { committed_ = true; }
    const std::string& aside() const { return aside_; }

private:
    docker::Runtime& docker_;
    std::function<void(std::string_view)> err_;
    std::string name_, aside_;
    bool was_running_ = false;
    bool committed_ = false;
};

// The new container until the restore is complete: removed when it fails.
class NewContainer {
public:
    // Built only after the create succeeded. Built earlier, a refused create would make the
    // destructor remove whatever container holds that name.
    NewContainer(docker::Runtime& docker, std::string name) : docker_(docker), name_(std::move(name)) {}
    ~NewContainer() {
        if (!keep_) docker_.force_remove(name_);
    }
    void keep() { keep_ = true; }

private:
    docker::Runtime& docker_;
    std::string name_;
    bool keep_ = false;
};

}  // namespace

// Reads `cmd.about`, so the short description has to be set before this runs.
void define(argparse::Command& cmd) {
    cmd.long_about = cmd.about +
                     "\n\nRestore re-runs the deploy pipeline from the local manifest (secrets/key-files/volumes are "
                     "reused when still available).\n\nExamples: kestrolane recovery list              # restorable "
                     "instances + readiness kestrolane recovery restore <id>      # restore one instance";
}

// Turns a recorded healthcheck into `docker run` flags. "NONE" switches the check off, while an
// empty test or an unknown first word gives no flags at all, which leaves the healthcheck declared
// by the image in force.
std::vector<std::string> healthcheck_run_args(const manifest::ManifestHealthcheck& h) {
    if (h.test.empty()) return {};
    const std::string& kind = h.test.front();
    if (kind == "NONE") return {"--no-healthcheck"};
    if (kind != "CMD" && kind != "CMD-SHELL") return {};
    std::vector<std::string> out{"--health-cmd", verify::join_args_after_first(h.test)};
    // Rounds up to whole seconds, so a short positive time never turns into "0s": 1 ns gives 1s,
    // 1'500'000'000 ns gives 2s, and 2'000'000'000 ns stays 2s.
    const auto secs = [](std::int64_t ns) { return fmt::format("{}s", (ns + 999'999'999) / 1'000'000'000); };
    // The pointers lead into `h`, so nothing is copied and each flag stays beside the field it is
    // read from.
    const std::pair<const char*, const std::optional<std::int64_t>*> durations[] = {
        {"--health-interval", &h.interval_ns}, {"--health-timeout", &h.timeout_ns},
        {"--health-start-period", &h.start_period_ns}};
    // A value that is absent, zero or negative adds no flag, which leaves that setting to Docker.
    for (const auto& [flag, value] : durations)
        if (*value && **value > 0) out.insert(out.end(), {flag, secs(**value)});
    if (h.retries && *h.retries > 0) out.insert(out.end(), {"--health-retries", std::to_string(*h.retries)});
    return out;
}

std::vector<std::string> key_file_mounts(const fs::path& assets_root, const std::string& container) {
    std::vector<std::string> out;
    // The qualified name reaches the update module's function; unqualified, it would mean this
    // one. Each pair becomes a read-only mount such as "/assets/db/key.pem:/etc/db/key.pem:ro".
    for (const auto& [file, path] : kl::update::key_file_mounts(assets_root, container))
        out.push_back(fmt::format("{}:{}:ro", file.string(), path));
    return out;
}

// Runs in three phases: read and check, set the old container aside, then create, join, start and
// record. An error in the first phase leaves the containers as they were, though a missing network
// may have been created by then. A later error unwinds through the guards, which remove the new
// container and put the old one back.
RestoredContainer restore_from_manifest(RestoreHost& host, const std::string& instance) {
    auto& docker = host.docker;
    auto say = [&](const std::string& line) { host.err(line); };
    // The manifest's texts and Docker's answers are shown escaped.
    say(fmt::format("{} Redeploying from manifest: {}\n", style::cyan("→"), style::green(terminal_safe(instance))));
    // Read before the lock is taken, because the lock goes by the id written inside the manifest.
    manifest::LocalManifest m = manifest::load_manifest(host.home, instance);
    // Nothing else changes this instance while its container is rebuilt.
    auto lock = manifest::DeployLock::acquire_existing(host.home, m.instance.id);
    if (!lock) throw Error(fmt::format("Manifest not found: {}", instance));
    const std::string& name = m.container.name;
    const std::string& network = m.connection.network;
    say(fmt::format("  Species: {} (template: {})\n", terminal_safe(m.instance.name), terminal_safe(m.template_.id)));
    auto assessment = manifest::assess_recovery_resources(host.home, m, docker);
    say("\n" + style::bold_green("Recovery Assessment:") + "\n");

    bool exists = docker.container_exists(name);
    bool was_running = false;
    if (exists) {
        say(fmt::format("  {} Container '{}' already exists!\n", style::yellow("⚠"), terminal_safe(name)));
        auto old = docker.inspect_summary(name);
        if (old) {
            // An empty label names no instance (no uid is empty).
            auto owner = old->labels.find("kl_uid");
            if (owner != old->labels.end() && !owner->second.empty() && owner->second != m.instance.id)
                throw Error(fmt::format("container '{}' belongs to instance '{}' (label kl_uid); restore refused", name,
                                        owner->second));
            // Noted now because the restore stops this container later; `SetAside` needs to know
            // whether undoing the restore includes starting it again.
            was_running = old->running;
        }
    }
    if (assessment.secrets_available)
        say(fmt::format("  {} Secrets: {} available\n", style::green("✓"), assessment.available_secrets.size()));
    else
        say(fmt::format("  {} Secrets: None available\n", style::yellow("⚠")));
    auto present = std::count_if(assessment.volumes.begin(), assessment.volumes.end(),
                                 [](const auto& v) { return v.exists; });
    if (present > 0) say(fmt::format("  {} Volumes: {} available\n", style::green("✓"), present));
    say(fmt::format("  Recovery Score: {}/100\n\n", assessment.score));
    // Missing secrets only warn. The restore goes on, and a variable without a value is left out
    // of the new container's environment further down.
    if (!assessment.secrets_available) {
        say(style::yellow("⚠ Warning: No secrets found in manifest.") + "\n");
        say("  Environment variables like passwords will need to be set manually.\n");
        say(fmt::format("  Consider using 'kestrolane deploy --species {}' for a fresh deployment.\n",
                        terminal_safe(m.instance.name)));
    }
    say("\n" + style::bold_green("Container configuration:") + "\n");
    say(fmt::format("  Name:    {}\n", style::cyan(terminal_safe(name))));
    say(fmt::format("  Image:   {}\n", terminal_safe(m.container.image)));
    say(fmt::format("  Network: {}\n", terminal_safe(network)));
    if (!m.volumes.empty()) say(fmt::format("  Volumes: {}\n", m.volumes.size()));
    say("\n\n");

    // Everything the new container needs is read before Docker is changed.
    if (network.empty()) throw Error(fmt::format("the manifest of {} names no network", instance));
    docker::ContainerCreate request;
    request.name = name;
    request.image = m.container.image;
    // The create request names the connection network alone; the others are joined one by one
    // after the create and before the start.
    request.networks = {network};
    request.restart_policy = "unless-stopped";
    // A volume without a source or a place in the container is passed over, while one that the
    // mount checks refuse throws here, before the old container is moved.
    for (const auto& v : m.volumes)
        if (auto mount = volume_mount(v)) request.volumes.push_back(*mount);
    for (auto& mount : key_file_mounts(host.key_files_root, name)) request.volumes.push_back(std::move(mount));
    const auto values = manifest::resolve_manifest_secrets(host.home, m);
    // Only keys the manifest names are passed on. An empty value counts as missing, so a default
    // set by the image is kept instead of being overwritten with a blank.
    for (const auto& key : verify::manifest_env_keys(m)) {
        auto v = values.find(key);
        if (v != values.end() && !v->second.empty()) request.env[key] = v->second;
    }
    if (m.container.healthcheck) request.health_flags = healthcheck_run_args(*m.container.healthcheck);
    // `kl_uid` is what the ownership checks here and in `run_snapshot` compare, so it has to carry
    // the instance id unchanged.
    request.labels = {{"kl_uid", m.instance.id},
                      {"kl_species", m.instance.name},
                      {"kl_managed", "true"},
                      {"kl_template_id", m.template_.id},
                      {"kl_template_version", m.template_.version}};
    // The manifest's ports, labels and restart policy are not carried over:
    // the container is reached through its network and the proxy, and
    // publishes nothing on the host.
    // What the create would refuse is refused here, alike on both back-ends,
    // while the container runs on untouched and before a network is made.
    docker.check_launch_environment(request.env);
    try {
        docker.check_create(request);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to create container: {}", chain_text(e)));
    }

    switch (docker.network_presence(network)) {
        case docker::Presence::present: break;
        case docker::Presence::absent:
            say(fmt::format("{} Creating network '{}'...\n", style::cyan("→"), terminal_safe(network)));
            // A refusal is not the restore's end: the network may have been
            // made meanwhile, and a create without it names what is missing.
            (void)docker.create_network(network, std::nullopt);
            break;
        // Without an answer it is unknown whether the network has to be made, so the restore ends
        // here, with the old container still under its name.
        case docker::Presence::unknown: throw Error(fmt::format("cannot inspect network '{}'", network));
    }
    // Asked after the network step, so that a network just created is seen as existing. The join
    // loop below starts at index 1, so the first entry has to be the network the create request
    // already names.
    const auto networks = verify::expected_networks(m, [&](const std::string& n) { return docker.network_exists(n); });

    // Declared before `created` on purpose: locals are destroyed in reverse order, so a failed
    // restore first removes the new container and thereby frees the name the old one is renamed
    // back to.
    std::optional<SetAside> old;
    if (exists) {
        std::string aside = name + "__recovery_old";
        say(fmt::format("{} Moving existing container aside as '{}'...\n", style::cyan("→"), terminal_safe(aside)));
        // A refused rename throws while `old` is still empty, so there is nothing to undo. A
        // container "mysql" is set aside as "mysql__recovery_old".
        if (auto refusal = docker.rename_container(name, aside))
            throw Error(fmt::format("docker rename {} {}: {}", name, aside, *refusal));
        // Armed before the stop, so that a stop that fails already brings the old container back
        // under its name.
        old.emplace(docker, host.err, name, aside, was_running);
        // It must not write its volumes beside the new container.
        if (auto refusal = docker.stop_container(aside, std::chrono::seconds(10)))
            throw Error(fmt::format("docker stop {}: {}", aside, *refusal));
    }

    say(fmt::format("{} Creating container...\n", style::cyan("→")));
    const std::string id =
        docker_step("Failed to create container", true, [&] { return docker.create_container(request); });
    NewContainer created(docker, name);
    for (std::size_t i = 1; i < networks.size(); ++i) {
        // Only a network Docker says it has not is skipped; one it did not
        // answer for is joined, and the join says what went wrong.
        if (docker.network_presence(networks[i]) == docker::Presence::absent) {
            say(fmt::format("  {} rede `{}` não existe — pulada\n", style::yellow("⚠"), terminal_safe(networks[i])));
            continue;
        }
        docker_step(fmt::format("docker network connect {} {}", networks[i], name), false,
                    [&] { docker.connect_network(networks[i], name, {}); });
    }
    // Started only after the joins, so the process finds its networks in place from its first
    // moment.
    docker_step(fmt::format("docker start {}", name), false, [&] { docker.start_container(name); });

    say(fmt::format("{} Container created!\n", style::green("✓")));
    say(fmt::format("  Name: {}\n", style::cyan(terminal_safe(name))));
    say(fmt::format("  ID:   {}\n", style::dimmed(terminal_safe(id.substr(0, 12)))));
    // Gives the container time to settle before its state is read; right after the start, one that
    // is about to exit could still show as running.
    std::this_thread::sleep_for(host.settle);
    // For display only. A status other than "running", or one that cannot be read, does not undo
    // the restore.
    std::string status;
    try {
        status = docker.read_container(name, docker::InspectReading::state_status).out;
    } catch (const Error&) {
        status = "unknown";
    }
    const std::string shown_status = terminal_safe(status);
    say(fmt::format("  Status: {}\n", status == "running" ? style::green(shown_status) : style::red(shown_status)));

    // Done while both guards are still armed: if the manifest cannot be updated, the new container
    // is removed and the old one returns, so the manifest does not end up naming a container that
    // is gone.
    manifest::update_manifest_after_restore(host.home, m.instance.id, manifest::RestoredContainer{name, id});
    created.keep();
    if (old) {
        old->commit();
        try {
            // The new container is already recorded and kept, so a failed removal is only told and
            // does not turn the restore into a failure.
            docker.remove(old->aside());
        } catch (const Error& e) {
            say(fmt::format("  {} the previous container stays as '{}': {}\n", style::yellow("⚠"),
                            terminal_safe(old->aside()), terminal_safe(e.message())));
        }
    }
    say("\n" + style::bold_green("Deployment complete!") + "\n");
    say(fmt::format("  Use 'kestrolane update {}' to manage this container.\n", terminal_safe(name)));
    return RestoredContainer{name, id};
}

// The listing supplies the ids; each manifest is then loaded in full, because the assessment works
// on the whole manifest and not on its summary.
Answer run_list(Context& ctx, const List&) {
    auto entries = manifest::list_manifests_with_status(ctx.roots.home, *ctx.docker);
    json instances = json::array();
    for (const auto& e : entries) {
        manifest::LocalManifest m;
        try {
            m = manifest::load_manifest(ctx.roots.home, e.instance.id);
        } catch (const Error&) {
            continue;  // only instances whose manifest reads are restorable
        }
        // The status is the one stored in the manifest when it was written, not the container's
        // state now.
        instances.push_back({{"id", m.instance.id},
                             {"name", m.instance.name},
                             {"template", m.template_.id},
                             {"container", m.container.name},
                             {"status", m.state.status},
                             {"recovery", assessment_json(try_assess(ctx.roots.home, m, *ctx.docker))}});
    }
    // Captures copies, because the answer may call this after the function has returned. The hint
    // about deploy records is looked up inside, so only when human text is really made.
    auto human = [instances, home = ctx.roots.home] {
        const std::string records_hint = deploy_records_hint(home);
        if (instances.empty()) return "  " + style::yellow("No saved manifests found.") + "\n" + records_hint;
        std::string out = style::bold(style::cyan("Restorable instances:")) + "\n";
        for (const auto& i : instances)
            out += fmt::format("  {} - {} ({}) [{}]\n", style::cyan(terminal_safe(i["id"].get<std::string>())),
                               terminal_safe(i["name"].get<std::string>()),
                               terminal_safe(i["template"].get<std::string>()),
                               terminal_safe(i["status"].get<std::string>()));
        out += "\n" + style::dimmed("Restore with: kestrolane recovery restore <id>") + "\n";
        return out + records_hint;
    };
    return Answer::payload("recovery", records::json_to_yaml(json{{"instances", instances}}), human);
}

// The manifest is loaded here for the messages and the result, and `restore_from_manifest` loads
// its own copy. A manifest that does not load is answered with a suggestion before anything else
// is tried.
Answer run_restore(Context& ctx, const Restore& args) {
    const std::string& id = args.instance;
    manifest::LocalManifest m;
    try {
        m = manifest::load_manifest(ctx.roots.home, id);
    } catch (const Error& e) {
        auto error = output::OutputError::make(output::ErrorCode::ManifestNotFound,
                                               fmt::format("Manifest '{}' not found: {}", id, e.message()))
                         .with_suggestion("List restorable instances: `kestrolane recovery list`");
        // The id is whatever was typed, and the cause names its path.
        std::string line = fmt::format("{} Manifest '{}' not found: {}\n", style::red("✗"), terminal_safe(id),
                                       terminal_safe(e.message()));
        return Answer::failure("recovery", std::move(error), [line] { return line; },
                               std::make_shared<const Error>(fmt::format("manifest not found: {}", terminal_safe(id))));
    }
    // Taken before the restore runs, so the readiness in the result describes what the restore
    // started from.
    auto assessment = try_assess(ctx.roots.home, m, *ctx.docker);
    // Written at once instead of with the answer, so it appears ahead of the progress lines. The
    // machine formats skip it, which leaves their output to the envelope.
    if (ctx.format == output::OutputFormat::human)
        ctx.out.text(fmt::format("{} Restoring '{}' ({}) from saved manifest…\n", style::cyan("→"),
                                 terminal_safe(m.instance.name), terminal_safe(id)));
    // A restore needs a configured client; one that is not refuses before
    // any container is touched.
    const api::Config config = api::load_config(ctx.roots);
    (void)ctx.api_client(config);

    RestoreHost host{ctx.roots.home, *ctx.docker, manifest::kAssetsRoot, ctx.err, ctx.waits.restore_settle};
    try {
        restore_from_manifest(host, id);
    } catch (const Error& e) {
        // Human format passes the error on to the caller; the other formats wrap it in an envelope
        // so that a program reading the output still gets one.
        if (ctx.format == output::OutputFormat::human) throw;
        return Answer::failure("recovery",
                               output::OutputError::make(output::ErrorCode::ContainerCreateFailed,
                                                         fmt::format("Restore of '{}' failed: {}", id, e.message())),
                               nullptr, std::make_shared<const Error>(e));
    }
    json data{{"instance", id},
              {"name", m.instance.name},
              {"container", m.container.name},
              {"restored", true},
              {"recovery", assessment_json(assessment)}};
    return Answer::payload("recovery", records::json_to_yaml(data), [id] {
        return fmt::format("{} Instance '{}' restored.\n", style::green("✓"), id);
    });
}

// Handles the instances one after another. One that does not qualify is put into `skipped` with
// its reason and the loop goes on, but a lock that cannot be had ends the whole run, and manifests
// written before that point stay written.
Answer run_snapshot(Context& ctx, const Snapshot& args) {
    const fs::path& home = ctx.roots.home;
    std::vector<std::string> ids;
    // A named instance takes precedence: given together with `--all`, only that one is handled.
    if (args.instance) {
        ids.push_back(*args.instance);
    } else if (args.all) {
        for (const auto& e : manifest::list_manifests_with_status(home, *ctx.docker)) ids.push_back(e.instance.id);
    } else {
        throw Error("informe a instância ou --all");
    }
    json recorded = json::array(), skipped = json::array();
    for (const auto& id : ids) {
        auto skip = [&](std::string why) { skipped.push_back({{"instance", id}, {"motivo", std::move(why)}}); };
        if (kl::is_safe_component(id)) {
            std::optional<fs::file_type> record;
            try {
                record = manifest::DeployRecordStore(home).record_file(id);
            } catch (const Error& e) {
                skip(e.message());
                continue;
            }
            // Any deploy record, whatever its file type, marks an instance that is not a legacy
            // one, and its manifest is left as it is.
            if (record) {
                skip("instância v3 (deploy.json)");
                continue;
            }
        }
        manifest::LocalManifest m;
        try {
            m = manifest::load_manifest(home, id);
        } catch (const Error& e) {
            skip(e.message());
            continue;
        }
        // Another instance's container under this manifest's name would
        // hand its networks to the next restore: refused, as restore refuses it.
        std::optional<docker::ContainerSummary> summary;
        try {
            summary = ctx.docker->inspect_summary(m.container.name);
        } catch (const Error&) {
            skip("container não existe");
            continue;
        }
        if (summary)
            if (auto owner = summary->labels.find("kl_uid");
                owner != summary->labels.end() && !owner->second.empty() && owner->second != m.instance.id) {
                skip(fmt::format("container '{}' belongs to instance '{}' (label kl_uid); snapshot refused",
                                 m.container.name, owner->second));
                continue;
            }
        verify::NetworksAndHealthcheck live;
        try {
            live = verify::inspect_networks_and_healthcheck(*ctx.docker, m.container.name);
        } catch (const Error&) {
            skip("container não existe");
            continue;
        }
        // Writing an empty list would replace the networks of an earlier snapshot with none, so
        // the manifest is not touched.
        if (live.networks.empty()) {
            skip("container sem rede (parado?)");
            continue;
        }
        // Taken only after the skip tests, so a skipped instance is never locked. It lives in the
        // loop body and is released before the next instance's turn.
        std::optional<manifest::DeployLock> lock;
        try {
            lock = manifest::DeployLock::acquire_existing(home, id);
        } catch (const Error& e) {
            // Another run is changing this instance: refused, and the machine
            // formats still end with their envelope.
            return Answer::failure("recovery",
                                   output::OutputError::make(output::ErrorCode::UnexpectedState, chain_text(e)),
                                   nullptr, std::make_shared<const Error>(e));
        }
        if (!lock) throw Error(fmt::format("Manifest not found: {}", id));
        // Loaded again under the lock: the copy read above may be out of date by now, and writing
        // that one back would undo what another run has saved since.
        m = manifest::load_manifest(home, id);
        m.container.networks = live.networks;
        // Cleared first, so that a healthcheck the container no longer has does not survive from
        // an earlier snapshot.
        m.container.healthcheck.reset();
        if (live.healthcheck) {
            const auto& h = *live.healthcheck;
            // Filled by position, so the values must keep the order of the struct's members.
            // `healthcheck_run_args` turns them back into flags at the next restore.
            m.container.healthcheck =
                manifest::ManifestHealthcheck{h.test, h.interval, h.timeout, h.start_period, h.retries};
        }
        m.instance.updated_at = manifest::record_timestamp_now();
        manifest::write_manifest(home, id, m);
        // The result tells only whether a healthcheck was found; its details are in the manifest.
        recorded.push_back({{"instance", id}, {"redes", live.networks}, {"healthcheck", live.healthcheck.has_value()}});
    }
    auto human = [recorded, skipped] {
        std::string out;
        // `dump()` without an indent keeps each entry on one line, since a line break inside a
        // value comes out as \n.
        for (const auto& r : recorded) out += fmt::format("{} {}\n", style::green("✓"), r.dump());
        for (const auto& s : skipped) out += fmt::format("{} {}\n", style::dimmed("·"), s.dump());
        return out;
    };
    return Answer::payload("recovery", records::json_to_yaml(json{{"gravados", recorded}, {"pulados", skipped}}),
                           human);
}

}  // namespace recovery

}  // namespace kl::cli
