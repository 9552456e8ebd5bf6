// The update command's "Upgrade to latest template": the deployment moved to
// the template version the server offers, its named data volumes copied
// first, its key files regenerated, the container recreated with the new
// image and template labels and judged on its health; a failure puts the
// previous container back and keeps the copies.

#include <fmt/core.h>
#include <fmt/format.h>

#include <system_error>

#include "api/client.hpp"
#include "api/template.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "deploy/readiness/gates.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "update/carried.hpp"
#include "update/key_files.hpp"
#include "update/set_aside.hpp"
#include "update/upgrade.hpp"

namespace kl::update {

namespace fs = std::filesystem;
namespace style = kl::style;

namespace {

const std::string kUpgradeArrow = "→";

bool is_data_volume(const std::string& destination) {
    for (const char* marker : {"/var/lib", "/data", "/home"})
        if (destination.find(marker) != std::string::npos) return true;
    return false;
}

bool is_named(const TypedMount& m) { return !m.source.empty() && m.source.front() != '/'; }

std::string backup_volume_name(const std::string& volume) { return volume + "_upgrade_backup"; }

// Copies each named data volume into "<volume>_upgrade_backup"; the names of
// the copies made. A volume whose copy Docker refuses is left without one,
// as the plan said; a leftover copy of an earlier upgrade is never written
// over.
std::vector<std::string> back_up_volumes(UpdateHost& host, const std::vector<TypedMount>& mounts) {
    for (const auto& m : mounts)
        if (is_data_volume(m.destination) && is_named(m) &&
            host.docker.volume_presence(backup_volume_name(m.source)) != docker::Presence::absent)
            throw Error(fmt::format("backup volume '{}' already exists (an earlier upgrade kept it): copy it away or "
                                    "remove it before upgrading",
                                    backup_volume_name(m.source)));
    host.out(fmt::format("{} Creating backup of data volumes...\n", style::cyan(kUpgradeArrow)));
    std::vector<std::string> made;
    for (const auto& m : mounts) {
        if (!is_data_volume(m.destination) || !is_named(m)) continue;
        const std::string backup = backup_volume_name(m.source);
        if (host.docker.create_volume(backup) || !copy_volume_data(host.docker, host.copy_image, m.source, backup, "/backup"))
            continue;
        host.out(fmt::format("  {} → {} (backup)\n", style::cyan(m.source), style::dimmed(backup)));
        made.push_back(backup);
    }
    return made;
}

// What the template names now, pulled. A refusal is the change's end when
// Docker holds no image of that name; otherwise the held image is used, as
// the operator is told.
void pull_before_the_change(UpdateHost& host, const std::string& image) {
    const auto refused = host.docker.pull(image);
    if (!refused) return;
    if (host.docker.image_presence(image) != docker::Presence::present)
        throw Error(fmt::format("Failed to create container: {}", *refused));
    host.out(fmt::format("{} Pulling '{}' failed; the image Docker holds under that name is used: {}\n",
                         style::yellow("⚠"), terminal_safe(image), terminal_safe(docker::trim(*refused))));
}

std::string kept_note(const std::vector<std::string>& backups) {
    if (backups.empty()) return "";
    return fmt::format("; the volume backups are kept: {}", fmt::join(backups, ", "));
}

}  // namespace

HealthVerdict wait_for_health(UpdateHost& host, const std::string& name) {
    deploy::GateEnv env;
    env.docker = &host.docker;
    env.now = host.monotonic;
    env.sleep = host.sleep;
    env.waits = host.waits;
    const deploy::GateResult verdict = deploy::replacement_verdict(name, env);
    if (verdict.status == deploy::GateStatus::ok) return {true, verdict.actual == "healthy" ? "healthy" : "running"};
    // Named by Docker's status when the container does not run ("exited",
    // "restarting"), else by what the rule found ("unhealthy").
    const docker::ContainerState state = host.docker.container_state(name);
    if (state.presence == docker::Presence::present && state.status != "running") return {false, state.status};
    return {false, verdict.actual};
}

void show_failed_verdict(UpdateHost& host, const std::string& name, const HealthVerdict& verdict) {
    host.out(fmt::format("{} Container health check failed: {}\n", style::red("!"), style::red(verdict.status)));
    const docker::ContainerLogStreams logs = host.docker.container_log_streams(name, 20);
    if (logs.out.empty() && logs.err.empty()) return;
    host.out("\n" + style::yellow("Recent container logs:") + "\n");
    // What went wrong is usually on the error output: it comes first.
    for (const std::string* stream : {&logs.err, &logs.out}) {
        const auto lines = kl::split_lines(*stream);
        for (std::size_t i = 0; i < lines.size() && i < 10; ++i)
            host.out(fmt::format("  {}\n", style::dimmed(terminal_safe(lines[i]))));  // outside text
    }
}

int upgrade_template(UpdateHost& host, UpdateState& st) {
    if (!st.entry) {
        host.out(style::yellow("Cannot upgrade: no manifest found for this deployment.") + "\n");
        return 0;
    }
    host.out("\n" + style::bold_cyan("Template Upgrade") + "\n\n");
    const api::ApiClient client = host.api_client();
    const std::string current_id = st.entry->template_.id;
    const std::string current_version = st.entry->template_.version;
    const std::string species = template_species(current_id);
    // The record's and the server's texts are outside text: shown escaped.
    host.out(style::cyan(fmt::format("Current template: {}", terminal_safe(current_id))) + "\n");
    host.out(style::cyan(fmt::format("Current version:  {}", terminal_safe(current_version))) + "\n");
    host.out(style::cyan(fmt::format("Species: {}", terminal_safe(species))) + "\n\n");
    auto tmpl = fetch_deployment_template(host, client, species, "Fetching latest template from API...",
                                          "Select version to upgrade to", true);
    if (!tmpl) return 0;
    const std::string new_id = template_id_for(tmpl->metadata.slug, tmpl->version);
    const std::string& new_version = tmpl->version;
    const std::string& new_image = tmpl->image.ref;
    host.out(style::green(fmt::format("Latest template:  {}", terminal_safe(new_id))) + "\n");
    host.out(style::green(fmt::format("Latest version:   {}", terminal_safe(new_version))) + "\n\n");
    if (new_id == current_id && new_version == current_version) {
        host.out(style::green("✓ Already on latest version!") + "\n");
        host.out("  No upgrade needed.\n");
        return 0;
    }

    host.out(style::cyan("Upgrade will:") + "\n");
    host.out("  • Update manifest to reference new template version\n");
    if (!tmpl->key_files.empty())
        host.out(fmt::format("  • Regenerate {} key file(s) with latest configuration\n", tmpl->key_files.size()));
    host.out("  • Recreate container with updated configuration\n\n");
    if (new_image != st.config.image) {
        host.out(style::yellow("⚠ Image will be updated:") + "\n");
        host.out(fmt::format("   {} → {}\n\n", style::dimmed(terminal_safe(st.config.image)),
                             style::green(terminal_safe(new_image))));
    }
    bool backup = false;
    for (const auto& m : st.mounts)
        if (is_data_volume(m.destination)) {
            host.out(style::cyan("This deployment has data volumes.") + "\n");
            backup = prompt::confirm(host.prompt, "Create backup before upgrade? (recommended)", true);
            break;
        }
    host.out("\n" + style::yellow("⚠ This will recreate the container. Data volumes will be preserved.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed with upgrade?", false)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");

    // The key files and their directory are checked before any copy is
    // made: a template that names a bad one, or a directory another user
    // owns, changes nothing.
    key_file_host_names(tmpl->key_files);
    open_key_files_dir(host.assets_root, st.config.name, false);
    // The new image is fetched while nothing has changed: a pull that
    // takes long or fails leaves the deployment as it runs.
    pull_before_the_change(host, new_image);
    std::vector<std::string> backups;
    if (backup) backups = back_up_volumes(host, st.mounts);

    const std::string& name = st.config.name;
    // The previous container stays as "<name>_backup" until the verdict.
    const std::string backup_name = name + "_backup";
    Recreation how = in_place("Creating container with upgraded configuration...");
    how.keep_backup = true;
    manifest::ManifestConfigUpdate change;
    change.template_id = new_id;
    change.template_version = new_version;
    change.image = new_image;
    how.manifest_change = manifest_change(st, std::move(change));
    how.record_container_id = true;
    // The record that puts the container back is written before the first
    // key file, the previous content of those written over kept beside it:
    // a run rolled back, or killed and put back, leaves the key files as the
    // previous container mounted them.
    how.generated_key_files = new_key_files(host, st, *tmpl);
    how.kept_key_files = keep_key_files(host.home, host.assets_root, name, replaced_key_files(host, st, *tmpl));
    const auto noted = note_set_aside(host, container_launch(st.config, {}), how);
    if (!noted) remove_set_aside(host.home, name);  // no container: nothing to put back, copies unneeded
    docker::ContainerLaunchConfig config;
    try {
        fs::path dir = manifest::key_files_dir(host.assets_root, name);
        if (!tmpl->key_files.empty()) dir = generate_key_files(host, st, *tmpl, "Regenerating key files...", false);
        config = key_file_launch(host, st, tmpl->key_files, dir, MountLine::replacing_destination, how.assembly_lines);
        // What the container took from the image it ran comes from the new
        // one; refused here, before anything stops, when it cannot be told.
        config.image = new_image;
        if (new_image != st.config.image) leave_image_defaults(config);
    } catch (Error& e) {
        // The container is untouched: the key files go back to what it mounts.
        try {
            if (noted) put_back_or_tell(host, *noted, e);
        } catch (const Error& both) {
            throw Error(chain_text(both) + kept_note(backups));
        }
        throw Error(e.message() + kept_note(backups));
    }
    std::erase_if(config.labels, [](const auto& label) {
        return label.first == "kl_template_id" || label.first == "kl_template_version";
    });
    config.labels.emplace_back("kl_template_id", new_id);
    config.labels.emplace_back("kl_template_version", new_version);
    if (new_image != st.config.image)
        how.assembly_lines += fmt::format("{} Image updated: {} → {}\n", style::cyan(kUpgradeArrow),
                                                 style::dimmed(terminal_safe(st.config.image)),
                                                 style::green(terminal_safe(new_image)));

    std::string new_container_id;
    try {
        new_container_id = recreate_with_backup(host, config, how);
    } catch (const Error& e) {
        throw Error(e.message() + kept_note(backups));
    }

    host.out(fmt::format("{} Verifying container health...\n", style::cyan(kUpgradeArrow)));
    // An engine that stops answering from here on leaves the previous
    // container set aside: the error says where, and what puts it back.
    const auto silent = [&](const Error& e) {
        if (docker::is_no_answer(e)) throw Error(engine_fell_silent(host, name, how.error_prefix, e).message() + kept_note(backups));
    };
    HealthVerdict verdict;
    // A judgement that cannot be made fails the upgrade as a bad verdict
    // does: the previous container, which held, comes back.
    std::optional<std::string> unjudged;
    try {
        verdict = wait_for_health(host, name);
    } catch (const Error& e) {
        silent(e);
        unjudged = chain_text(e);
    }
    host.out("\n");
    if (verdict.healthy) {
        host.out(fmt::format("{} Container is {}!\n", style::green("✓"), style::green(verdict.status)));
        host.out(fmt::format("{} Removing backup container...\n", style::cyan(kUpgradeArrow)));
        host.docker.force_remove(backup_name);
        // The deploy record that named the previous container follows.
        try {
            if (auto record = load_set_aside(host.home, name))
                follow_in_deploy_record(host.docker, host.home, *record, new_container_id);
        } catch (const Error& e) {
            host.out(fmt::format("{} {}\n", style::yellow("⚠"), terminal_safe(chain_text(e))));
        }
        if (!backups.empty()) {
            host.out(fmt::format("{} Cleaning up volume backups...\n", style::cyan(kUpgradeArrow)));
            for (const auto& v : backups) {
                if (auto refused = host.docker.remove_volume(v))
                    host.out(fmt::format("  {} {} kept: {}\n", style::yellow("⚠"), v, *refused));
                else
                    host.out(fmt::format("  {} removed\n", style::dimmed(v)));
            }
        }
        host.out(fmt::format("{} Updating manifest...\n", style::cyan(kUpgradeArrow)));
        std::error_code ec;
        if (fs::exists(host.home / "manifests" / st.uid / "manifest.yaml", ec)) {
            auto m = manifest::load_manifest(host.home, st.uid);
            m.template_.id = new_id;
            m.template_.version = new_version;
            // What the container now runs, as `upgrade` records it: the
            // record is what verify, status and a recreation go by.
            m.container.image = new_image;
            if (!new_container_id.empty()) m.container.id = new_container_id;
            manifest::write_manifest(host.home, st.uid, m);
        }
        // Only now: a run killed before leaves the new template to the next one.
        remove_set_aside(host.home, name);
        host.out("\n" + style::bold_green("✓ Upgrade completed successfully!") + "\n");
        host.out(fmt::format("  Template: {} → {}\n", style::dimmed(terminal_safe(current_id)),
                             style::cyan(terminal_safe(new_id))));
        host.out(fmt::format("  Version:  {} → {}\n", style::dimmed(terminal_safe(current_version)),
                             style::cyan(terminal_safe(new_version))));
        return 0;
    }

    const std::string why = unjudged ? fmt::format("the upgraded container could not be judged: {}", *unjudged)
                                     : fmt::format("the upgraded container failed its health check ({})",
                                                   verdict.status.empty() ? "no verdict in time" : verdict.status);
    try {
        if (!unjudged) show_failed_verdict(host, name, verdict);
        host.out(fmt::format("\n{} Rolling back to previous version...\n", style::yellow(kUpgradeArrow)));
        host.docker.stop_container(name, std::chrono::seconds(10));  // the removal in the restore settles it
        if (!noted) {
            // The container had gone while the menus waited: there is none
            // to put back, and the upgraded one goes.
            host.docker.force_remove(new_container_id.empty() ? name : new_container_id);
            throw Error(fmt::format("{}: it is removed, and no previous container was there to put back{}", why,
                                    kept_note(backups)));
        }
        restore_backup(host, name, why + kept_note(backups));
    } catch (const Error& e) {
        silent(e);
        throw;
    }
    host.out(fmt::format("{} Rollback completed. Container restored to previous version.\n", style::yellow("✓")));
    host.out("\n" + style::red("The upgrade failed. Please check the logs above for details.") + "\n");
    if (!backups.empty())
        host.out(fmt::format("The volume backups are kept: {}\n", fmt::join(backups, ", ")));
    host.out("You may need to manually troubleshoot before attempting upgrade again.\n");
    return 1;
}

}  // namespace kl::update
