// The problem menu, the recovery mode and the volume management of the
// interactive update.

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/terminal_safe.hpp"
#include "core/text_lines.hpp"
#include "docker/launch_config.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"
#include "prompt/prompt.hpp"
#include "self_update/release.hpp"
#include "update/carried.hpp"
#include "update/key_files.hpp"
#include "update/update.hpp"
#include "update/upgrade.hpp"

namespace kl::update {

namespace fs = std::filesystem;
namespace style = kl::style;

namespace {

// Shown only: a container Docker cannot tell about reads "unknown".
std::string status_of(UpdateHost& host, const std::string& name) {
    // Callers ask for the status after the restart or launch has been done, so an Error from this
    // query is swallowed: it must not make a finished step look failed.
    try {
        auto s = host.docker.container_state(name);
        if (s.presence == docker::Presence::present) return s.status;
    } catch (const Error&) {
    }
    return "unknown";
}

}  // namespace

// Shows what is wrong with the container and carries out one chosen action. False means that
// nothing was done here, either because the diagnosis found no problem or because the user chose
// to go on to the normal menu. True means that the choice was dealt with, which includes the
// refusal to recreate without a manifest entry. Errors from Docker or from the recreation are not
// caught and reach the caller.
bool container_problem_menu(UpdateHost& host, UpdateState& st) {
    const std::string& name = st.config.name;
    // A diagnosis already held in the state is used as it is; Docker is asked only when there is
    // none.
    const auto d = st.diagnosis ? *st.diagnosis : host.docker.diagnose_container(name);
    if (!d.is_problem) return false;
    const std::string line = style::yellow(self_update::separator_line());
    host.out("\n" + line + "\n" + style::bold(style::yellow(" ⚠ Container Problem Detected")) + "\n" + line + "\n\n");
    host.out(fmt::format("  Status:        {}\n", style::red(d.status)));
    if (d.health) host.out(fmt::format("  Health:        {}\n", style::red(*d.health)));
    // An exit code of 0 says nothing about the problem and is left out like an absent one: 137
    // prints a line, 0 does not. The restart count below follows the same rule.
    if (d.exit_code && *d.exit_code != 0)
        host.out(fmt::format("  Exit Code:     {}\n", style::red(std::to_string(*d.exit_code))));
    if (d.restart_count != 0)
        host.out(fmt::format("  Restart Count: {}\n", style::yellow(std::to_string(d.restart_count))));
    // Docker's error text and the container's logs are outside text: shown
    // escaped (a log line can carry any terminal sequence).
    if (d.error) host.out(fmt::format("  Error:         {}\n", style::red(terminal_safe(*d.error))));
    host.out(fmt::format("\n{}: {}\n\n{}\n", style::cyan("Suggested"), d.advice, style::dimmed("Recent logs:")));
    // Ten lines are requested and the loop stops at ten as well, so the preview stays short even
    // if splitting the text yields more pieces than that.
    auto lines = split_lines(host.docker.container_logs(name, 10));
    for (std::size_t i = 0; i < lines.size() && i < 10; ++i)
        host.out(fmt::format("  {}\n", style::dimmed(terminal_safe(lines[i]))));
    host.out("\n");
    // The switch below works on positions in this list: 0 to 2 act and return, 3 leaves the switch
    // for the recreation code, and 4 falls to the default. Moving or inserting an option means
    // renumbering the cases.
    auto choice = prompt::choose(host.prompt, "What would you like to do?",
                                 {"View full logs", "Restart container", "Stop container",
                                  "Recreate container (preserve data)", "Continue to normal menu"},
                                 0);
    switch (choice) {
        case 0: {
            auto logs = host.docker.container_logs(name, 100);
            host.out("\n" + style::green("=== Container Logs ===") + "\n" + terminal_safe_lines(logs) + "\n" +
                     style::green("=== End Logs ===") + "\n");
            return true;
        }
        case 1:
            host.out(fmt::format("{} Restarting container...\n", style::cyan("→")));
            host.docker.restart_container(name);
            // The status is read after this wait, so that the line printed next shows how the
            // container fared and not just the moment of the restart.
            host.sleep(host.waits.restart_settle);
            host.out(fmt::format("{} Container restarted. Status: {}\n", style::green("✓"), status_of(host, name)));
            return true;
        case 2:
            host.out(fmt::format("{} Stopping container...\n", style::cyan("→")));
            // As `docker stop` stops it: its own stop time-out before a kill.
            host.docker.stop_container(name, own_stop_grace(st.config.document));
            host.out(fmt::format("{} Container stopped.\n", style::green("✓")));
            return true;
        case 3: break;
        default: return false;
    }
    // Recreation takes its settings and secrets from the manifest. Without an entry the function
    // stops here with the existing container untouched, and still returns true because the request
    // has been answered.
    if (!st.entry) {
        host.out(style::red("No manifest found - cannot recreate container safely.") + "\n");
        host.out(style::yellow("Use 'kestrolane deploy' to create a new deployment.") + "\n");
        return true;
    }
    tell_image_defaults_apart(host, st);
    // The manifest is loaded, its secrets resolved and the launch configuration assembled before
    // recreate_with_backup is called. An Error from one of these steps therefore leaves before
    // that call touches the existing container.
    auto m = manifest::load_manifest(host.home, st.uid);
    host.out(fmt::format("{} Recreating container (preserving data)...\n", style::cyan("→")));
    auto inputs = manifest::resolve_manifest_secrets(host.home, m);
    ManifestLaunchOptions opts;
    // A recorded port of 0 turns the ports option off; another value, such as 3306, turns it on.
    opts.ports = m.connection.port != 0;
    opts.keep_container_mounts = true;
    opts.list_key_files = false;
    // Declared ahead of manifest_launch because the callback passed there appends to its
    // assembly_lines. The lines are joined exactly as they arrive, with no separator added between
    // them.
    Recreation how;
    auto config = manifest_launch(st.config, st.mounts, m, inputs, host.assets_root, opts,
                                  [&](std::string_view line) { how.assembly_lines += line; });
    how.progress = false;
    how.ensure_network = true;
    recreate_with_backup(host, config, how);
    host.out(fmt::format("{} Container recreated!\n", style::green("✓")));
    return true;
}

// Offers ways forward when the manifest m is there but its container is not. The assessment is
// printed first, then one choice is taken: only the first option runs on to the creation code at
// the end, while the others return from their own branch. Cancelling, viewing and a successful
// recreation all return 0, key-file management returns its own result, and a failed launch leaves
// as an Error.
int run_recovery_mode(UpdateHost& host, const manifest::LocalManifest& m) {
    const std::string& name = m.container.name;
    const std::string& network = m.connection.network;
    const std::string line = style::cyan(self_update::separator_line());
    host.out("\n" + line + "\n" + style::bold_cyan(" Container Recovery Mode") + "\n" + line + "\n\n");
    host.out(fmt::format("{} Container '{}' not found but manifest exists!\n\n", style::yellow("⚠"), style::cyan(name)));
    // Taken once and used for the whole run: the report below and the later decision on whether
    // secrets can be passed to the new container both rely on this one result.
    auto a = manifest::assess_recovery_resources(host.home, m, host.docker, host.assets_root);
    host.out(style::bold_green("Recovery Assessment:") + "\n\n");
    // Names read from the host (a key file's may come from a server's
    // template) are shown escaped.
    auto names = [](const std::vector<std::string>& v) {
        std::vector<std::string> safe;
        for (const auto& n : v) safe.push_back(terminal_safe(n));
        // Styling comes after the escaping. The other way round, terminal_safe would be handed the
        // style's own terminal sequences along with the names.
        return style::dimmed(fmt::format("{}", fmt::join(safe, ", ")));
    };
    if (a.secrets_available)
        host.out(fmt::format("  {} Secrets:      {} available ({})\n", style::green("✓"), a.available_secrets.size(),
                             names(a.available_secrets)));
    else
        host.out(fmt::format("  {} Secrets:      None found\n", style::yellow("⚠")));
    if (a.key_files_available)
        host.out(fmt::format("  {} Key-files:    {} available ({})\n", style::green("✓"), a.available_key_files.size(),
                             names(a.available_key_files)));
    else
        host.out(fmt::format("  {} Key-files:    None\n", style::dimmed("·")));
    // Only named volumes are listed: a bind or tmpfs entry has no volume
    // name, and would show as an empty one. The assessment has one entry
    // per manifest volume, in its order.
    std::vector<std::string> present, missing;
    // The two lists are walked by the same index, and the shorter one ends the walk. With a named
    // volume that exists, a bind entry and a named volume that is gone, present gets the first,
    // missing gets the third, and the bind entry is in neither.
    for (std::size_t i = 0; i < a.volumes.size() && i < m.volumes.size(); ++i)
        if (m.volumes[i].volume_type == manifest::VolumeType::named)
            (a.volumes[i].exists ? present : missing).push_back(a.volumes[i].name);
    // This tests the whole assessment and not the two lists above, so a manifest that holds bind
    // entries alone prints no Volumes line at all.
    if (a.volumes.empty()) host.out(fmt::format("  {} Volumes:      No volumes configured\n", style::dimmed("·")));
    if (!present.empty())
        host.out(fmt::format("  {} Volumes:      {} exist ({})\n", style::green("✓"), present.size(), names(present)));
    if (!missing.empty())
        host.out(fmt::format("  {} Volumes:      {} missing ({})\n", style::red("✗"), missing.size(), names(missing)));
    if (a.image_available)
        host.out(fmt::format("  {} Image:        Locally available\n", style::green("✓")));
    else
        host.out(fmt::format("  {} Image:        Will be pulled ({})\n", style::cyan("→"), style::dimmed(m.container.image)));
    if (a.network_available)
        host.out(fmt::format("  {} Network:      '{}' exists\n", style::green("✓"), network));
    else
        host.out(fmt::format("  {} Network:      '{}' will be created\n", style::cyan("→"), network));
    // The line character takes several bytes in UTF-8, so the string is built by appending it
    // sixty times; the std::string constructor that repeats a single char could not do this.
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "─";
    host.out(fmt::format("\n  Recovery Score: {}/100\n\n{}\n\n", score_colour(a.score), rule));

    auto choice = prompt::choose(host.prompt, "What would you like to do?",
                                 {"Recreate container with saved data", "View saved configuration details",
                                  "Manage key-files", "Create fresh deployment (new volumes)", "Cancel"},
                                 0);
    // The branches are not in list order, but each number is a position in the list above. Option
    // 0 has no branch: it is what remains when none of these has returned.
    if (choice == 2) return manage_key_files(host, m);
    if (choice == 4) {
        cancelled(host);
        return 0;
    }
    // Only prints the command and what it will do. No volume, secret or manifest is changed from
    // here.
    if (choice == 3) {
        host.out("\n" + style::cyan("To create a fresh deployment with new volumes:") + "\n\n");
        host.out(style::green(fmt::format("  kestrolane deploy --species {}", m.instance.name)) + "\n\n");
        host.out(style::dimmed("This will:") + "\n");
        host.out("  • Create new Docker volumes\n  • Generate new secrets\n  • The old manifest will remain (you can "
                 "delete it later)\n");
        return 0;
    }
    if (choice == 1) {
        std::string rule40;
        for (int i = 0; i < 40; ++i) rule40 += "─";
        host.out("\n" + style::bold_green("Saved Configuration") + "\n" + rule40 + "\n");
        host.out(fmt::format("  UID:        {}\n  Name:       {}\n  Template:   {}\n  Version:    {}\n  Created:    {}\n",
                             style::cyan(m.instance.id), m.instance.name, m.template_.id, m.template_.version,
                             m.instance.created_at));
        host.out("\n" + style::bold_green("Container") + "\n");
        host.out(fmt::format("  Name:       {}\n  Image:      {}\n", name, m.container.image));
        host.out("\n" + style::bold_green("Connection") + "\n");
        host.out(fmt::format("  Host:       {}\n  Port:       {}\n  Network:    {}\n", m.connection.host,
                             m.connection.port, network));
        host.out("\n");
        if (!m.volumes.empty()) {
            host.out(style::bold_green("Volumes") + "\n");
            for (const auto& v : m.volumes)
                host.out(fmt::format("  {} → {} ({})\n", style::cyan(v.host_path), v.container_path,
                                     volume_type_display(v.volume_type)));
        }
        return 0;
    }

    host.out("\n" + style::cyan("Recreating container from manifest...") + "\n");
    // Going on without secrets needs an explicit yes, as the default is no. Nothing has been
    // created at this point, so declining leaves the host as it was.
    if (!a.secrets_available) {
        host.out("\n" + style::yellow("⚠ Warning: No secrets found in manifest.") + "\n");
        host.out("  Environment variables like passwords may need to be set manually.\n");
        if (!prompt::confirm(host.prompt, "Continue without secrets?", false)) {
            cancelled(host);
            return 0;
        }
    }
    // There is no container left to inspect, so the configuration is put together from the
    // manifest and the key files on disk. The restart policy is a fixed value here and is not read
    // from the manifest.
    docker::ContainerLaunchConfig c;
    c.name = name;
    c.network = network;
    c.restart_policy = "unless-stopped";
    c.image = m.container.image;
    for (const auto& v : m.volumes) {
        // A named volume recorded without a host path is mounted from its
        // volume: starting on empty storage would hide the saved data.
        const std::string& source = !v.host_path.empty() ? v.host_path : v.docker_volume;
        // An entry lacking either end cannot be mounted and is skipped. As an example, an empty
        // host path with volume "db_data", container path "/data" and mode "ro" becomes
        // {"db_data", "/data", true}. A mode other than exactly "ro" gives a writable mount.
        if (source.empty() || v.container_path.empty()) continue;
        c.volumes.push_back({source, v.container_path, v.mode == "ro"});
    }
    // Key files are looked up by container name under the assets root and are added read-only,
    // after the manifest's own volumes.
    for (const auto& [file, path] : key_file_mounts(host.assets_root, name))
        c.volumes.push_back({file.string(), path, true});
    // A secret that resolves to an empty value is left out, so its variable stays unset in the
    // container instead of being set to an empty string.
    if (a.secrets_available)
        for (const auto& [input, value] : manifest::resolve_manifest_secrets(host.home, m))
            if (!value.empty()) c.env.emplace_back(input_env_name("", input), value);
    // The kl_uid label carries the manifest's instance id, which lets the new container be matched
    // to its manifest again.
    c.labels = {{"kl_uid", m.instance.id}, {"kl_species", m.instance.name}, {"kl_managed", "true"}};
    rejoin_recorded_networks(c, m.container.networks);
    // The environment is checked before the network is made, so an Error from the check leaves no
    // new network behind. The network in turn has to be there before the launch, because the
    // configuration names it.
    host.docker.check_launch_environment(c.env);
    ensure_network(host, network);
    host.out(fmt::format("{} Creating container...\n", style::cyan("→")));
    std::string id;
    try {
        id = host.docker.launch_held_image(c, docker::LaunchTexts::docker_alone);
    } catch (const Error& e) {
        // The message is rebuilt with the whole chain of causes as text, so the reason Docker gave
        // is kept behind the general sentence.
        throw Error(fmt::format("Failed to recreate container: {}", chain_text(e)));
    }
    host.out(fmt::format("{} Container recreated!\n", style::green("✓")));
    // Twelve characters is the short id form that Docker itself prints. Taking substr from
    // position 0 also works for a shorter or empty id and does not throw.
    host.out(fmt::format("  Name: {}\n  ID:   {}\n", style::cyan(name), style::dimmed(id.substr(0, 12))));
    host.sleep(host.waits.restart_settle);
    // Anything but "running" is shown in red, including the "unknown" of a failed query. The
    // function still returns 0, since the container has been created.
    const std::string status = status_of(host, name);
    host.out(fmt::format("  Status: {}\n", status == "running" ? style::green(status) : style::red(status)));
    return 0;
}

namespace {

// Formats a byte count in steps of 1024 with one decimal: 1023 gives "1023B", 1536 gives "1.5KB"
// and 1048576 gives "1.0MB". The unit is picked before rounding, so 1048575 reads "1024.0KB". GB
// is the largest unit, however big the number. The double constant keeps the divisions from being
// cut to whole numbers.
std::string size_text(std::uintmax_t bytes) {
    constexpr double k = 1024.0;
    if (bytes < 1024) return fmt::format("{}B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f}KB", bytes / k);
    if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f}MB", bytes / (k * k));
    return fmt::format("{:.1f}GB", bytes / (k * k * k));
}

// Gives the note shown after a bind mount's source. A source without a leading slash is a volume
// name and gets nothing, a path that cannot be found or queried gets "(missing!)", and a non-empty
// regular file gets its size. Directories and empty files get no note. The error_code overloads
// keep one bad path from ending the whole listing with an exception.
std::string mount_suffix(const std::string& source) {
    if (source.empty() || source.front() != '/') return "";
    std::error_code ec;
    auto st = fs::status(source, ec);
    if (ec || !fs::exists(st)) return " (missing!)";
    if (fs::is_regular_file(st)) {
        auto size = fs::file_size(source, ec);
        if (!ec && size > 0) return fmt::format(" ({})", size_text(size));
    }
    return "";
}

// A named volume's size as Docker's disk-usage report gives it, matched by
// its whole name: nothing when the report is missing or does not list it.
std::string volume_size_suffix(const std::optional<std::map<std::string, std::string>>& sizes,
                               const std::string& name) {
    if (!sizes) return "";
    const auto size = sizes->find(name);
    return size == sizes->end() ? "" : fmt::format(" ({})", kl::terminal_safe(size->second));
}

// Turns a live mount into its manifest form. A leading slash in the source decides the type:
// "/srv/db" is recorded as bind, "db_data" and an empty source as named. The source is stored in
// both host_path and docker_volume whichever type it is, and the destination doubles as the
// entry's name.
manifest::ManifestVolume volume_record(const TypedMount& m) {
    manifest::ManifestVolume v;
    v.name = m.destination;
    v.host_path = m.source;
    v.container_path = m.destination;
    v.docker_volume = m.source;
    v.volume_type = !m.source.empty() && m.source.front() == '/' ? manifest::VolumeType::bind
                                                                 : manifest::VolumeType::named;
    v.mode = m.read_write ? "rw" : "ro";
    v.persistent = true;
    return v;
}

manifest::ManifestConfigUpdate volume_change(const std::vector<TypedMount>& mounts) {
    manifest::ManifestConfigUpdate change;
    // The list is set even when there are no mounts. Removing the last volume must be recorded as
    // an empty list, which is not the same as an update that leaves the volumes unset.
    change.volumes.emplace();
    for (const auto& m : mounts) change.volumes->push_back(volume_record(m));
    return change;
}

// Writes the new mount list and the id of the new container to the manifest after a recreation has
// succeeded. A state without a uid has no manifest entry to update, so nothing is written.
void record_volumes(UpdateHost& host, const UpdateState& st, const std::vector<TypedMount>& mounts,
                    const std::string& made_id) {
    if (st.uid.empty()) return;
    auto change = volume_change(mounts);
    record_made_id(change, made_id);
    record_change(host, st, std::move(change), "volume");
}

// The new container's full id (empty when Docker did not tell it).
std::string recreate_with_mounts(UpdateHost& host, const UpdateState& st, const std::vector<TypedMount>& mounts,
                                 const std::string& creating, bool uid_label) {
    // The mounts passed in are the complete set for the new container, not just the changed one: a
    // mount left out of the list is not in the configuration built here.
    auto config = container_launch(st.config, mounts);
    if (uid_label && !st.uid.empty()) config.labels.emplace_back("kl_uid", st.uid);
    Recreation how = in_place(creating);
    // The volume change travels with the recreation itself. Callers then pass the same mounts to
    // record_volumes, together with the id returned here.
    how.manifest_change = manifest_change(st, volume_change(mounts));
    how.record_container_id = true;
    return recreate_with_backup(host, config, how);
}

// Makes an empty file or a directory, along with missing parent directories. Call it only for a
// path that does not exist yet: in the file case the content is written as empty, which would wipe
// a file already there.
void create_path(const fs::path& path, bool as_file) {
    std::error_code ec;
    if (as_file) {
        // A bare name such as "my.cnf" has no parent to create. The error code then stays clear,
        // and the check on the next line lets it pass.
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        if (ec) throw Error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
        kl::write_file_atomic_keeping_mode(path, "");
        return;
    }
    fs::create_directories(path, ec);
    if (ec) throw Error(fmt::format("cannot create {}: {}", path.string(), ec.message()));
}

// A source the two back-ends would mount in two ways, or one of them not at
// all ("./data": the working directory's folder on the command line, while
// the manifest records a volume), is refused as it is typed, before
// anything is made or stopped.
void refuse_uncarried_mount_source(const std::string& source) {
    if (auto refusal = docker::mount_source_refusal(source)) throw Error(std::move(*refusal));
}

// Answers false when the check itself fails as well, for instance on a directory that may not be
// searched, instead of throwing.
bool path_exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Asks for both ends of the mount and its mode, shows the result, and recreates the container only
// after a final yes whose default is no. Both paths go through Docker's refusal checks before
// that, so an unusable one ends the call with an Error while the container is still running as
// before.
int add_volume(UpdateHost& host, UpdateState& st) {
    host.out("\n" + style::cyan("Add new bind mount:") + "\n");
    const std::string host_path = prompt::text(host.prompt, "Host path (file or directory)", std::nullopt, true);
    refuse_uncarried_mount_source(host_path);
    if (!path_exists(host_path)) {
        host.out(fmt::format("{} Host path '{}' does not exist.\n", style::yellow("⚠"), host_path));
        if (!prompt::confirm(host.prompt, "Create it?", true)) {
            cancelled(host);
            return 0;
        }
        bool as_file = false;
        // The ending decides what is created: "/srv/my.cnf" becomes an empty file, "/srv/data" a
        // directory. The kind matters because a directory cannot be mounted over a file in the
        // container. The comparison is case-sensitive, and an ending not in this list gives a
        // directory.
        for (auto ext : {".cnf", ".conf", ".ini", ".yml", ".yaml"}) as_file = as_file || host_path.ends_with(ext);
        create_path(host_path, as_file);
        host.out(fmt::format("  Created {}: {}\n", as_file ? "file" : "directory", host_path));
    }
    const std::string container_path = prompt::text(host.prompt, "Container path", std::nullopt, true);
    if (auto refusal = docker::mount_target_refusal(container_path)) throw Error(std::move(*refusal));
    const bool ro = prompt::choose(host.prompt, "", {"Read-Write (rw)", "Read-Only (ro)"}, 0) == 1;
    const std::string mode = ro ? "ro" : "rw";
    host.out("\n" + style::green("New volume configuration:") + "\n");
    host.out(fmt::format("  {} → {} ({})\n\n", host_path, container_path, mode));
    host.out(style::yellow("⚠ This will recreate the container. Existing volumes will be preserved.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed?", false)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");
    // Works on a copy, so st.mounts keeps describing the old container if the recreation throws.
    // The last field of the new entry means writable, hence the negated ro.
    auto mounts = st.mounts;
    TypedMount added{!host_path.empty() && host_path.front() == '/' ? "bind" : "volume", host_path, container_path, !ro};
    mounts.push_back(added);
    const std::string made_id = recreate_with_mounts(host, st, mounts, "Creating container with new volume...", true);
    host.out(fmt::format("{} Volume added successfully!\n", style::green("✓")));
    host.out(fmt::format("  {} → {}\n", style::cyan(host_path), container_path));
    record_volumes(host, st, mounts, made_id);
    return 0;
}

// Lets the user pick one mount and returns its index in st.mounts, or nothing on cancel. Options
// are added in mount order with "Cancel" last, so its index equals the number of mounts: with
// three mounts, 0 to 2 are mounts and 3 cancels. Callers deal with an empty list beforehand.
std::optional<std::size_t> pick_mount(UpdateHost& host, const UpdateState& st, const std::string& title) {
    host.out("\n" + style::yellow(title) + "\n");
    std::vector<std::string> options;
    for (const auto& m : st.mounts) options.push_back(fmt::format("{} → {}", m.source, m.destination));
    options.push_back("Cancel");
    auto i = prompt::choose(host.prompt, "", options, 0);
    if (i == st.mounts.size()) {
        cancelled(host);
        return std::nullopt;
    }
    return i;
}

// Copies the old volume's data, attributes included, with the host's own
// `cp` from the volume's mount point into the new location: a host path as
// it is, a volume name as the mount point of that volume (created first).
// Where Docker gives no mount point there is nothing to copy from or to and
// the step ends without a word; a copy that fails is a warning, and the
// swap goes on either way.
void migrate(UpdateHost& host, const std::string& old_volume, const std::string& fresh) {
    host.out(fmt::format("\n{} Migrating data...\n", style::cyan("→")));
    const std::string from = host.docker.volume_mountpoint(old_volume);
    if (from.empty()) return;
    std::string target = fresh;
    // The first character tells a host path from a volume name, so fresh must not be empty:
    // front() has no defined result on an empty string.
    if (fresh.front() != '/') {
        host.docker.create_volume(fresh);
        target = host.docker.volume_mountpoint(fresh);
        if (target.empty()) return;
    }
    kl::ProcessSpec copy;
    // The trailing "/." copies what is inside the directory, hidden files included, and not the
    // directory itself as a subfolder of the target. The "--" ends the options, so neither path
    // can be read as one.
    copy.argv = {"cp", "-a", "--", from + "/.", target};
    copy.timeout = std::chrono::minutes(30);
    if (kl::run_process(copy).success())
        host.out(fmt::format("  {} Data migrated successfully!\n", style::green("✓")));
    else
        host.out(fmt::format("  {} Migration failed, data may be incomplete\n", style::yellow("⚠")));
}

// Replaces the source of one mount while its destination and its read-write mode stay the same.
// The order matters at the end: the container is recreated, the manifest is updated, and only then
// is the old volume deleted if that was asked for.
int swap_volume(UpdateHost& host, UpdateState& st) {
    if (st.mounts.empty()) {
        host.out(style::yellow("No volumes to swap.") + "\n");
        return 0;
    }
    auto picked = pick_mount(host, st, "Select volume to swap:");
    if (!picked) return 0;
    const TypedMount old = st.mounts[*picked];
    host.out(fmt::format("\nSwapping volume: {} → {}\n\n", style::cyan(old.source), old.destination));
    const std::string fresh = prompt::text(host.prompt, "New host path or volume name", std::nullopt, true);
    refuse_uncarried_mount_source(fresh);
    // Only absolute paths are looked up on the host, since a volume name is not a file system
    // path. A missing path is always created as a directory here, whatever its ending.
    if (fresh.front() == '/' && !path_exists(fresh)) {
        host.out(fmt::format("{} Path '{}' does not exist.\n", style::yellow("⚠"), fresh));
        if (!prompt::confirm(host.prompt, "Create it?", true)) {
            cancelled(host);
            return 0;
        }
        create_path(fresh, false);
        host.out(fmt::format("  Created: {}\n", fresh));
    }
    bool delete_old = false;
    // A bind source is not asked about: its data lies in the host's own directory, and there is no
    // Docker volume to keep, migrate or delete.
    if (old.source.empty() || old.source.front() != '/') {
        host.out(style::yellow("What to do with the old volume?") + "\n");
        auto what = prompt::choose(host.prompt, "",
                                   {"Keep old volume (data preserved for later use)",
                                    "Migrate data to new location (may take time)",
                                    "Delete old volume (⚠ DATA WILL BE LOST)"},
                                   0);
        if (what == 0) host.out(fmt::format("  Old volume '{}' will be preserved.\n", old.source));
        if (what == 1 && !old.source.empty()) migrate(host, old.source, fresh);
        if (what == 2) {
            host.out(style::yellow("⚠ Old volume will be deleted after container is recreated.") + "\n");
            // Only a note for the end of the function. If the user declines below or the
            // recreation throws, the volume is not deleted.
            delete_old = true;
        }
    }
    host.out("\n" + style::yellow("⚠ This will recreate the container with the new volume.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed?", false)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");
    auto mounts = st.mounts;
    for (auto& m : mounts)
        if (m.source == old.source && m.destination == old.destination) {
            m.source = fresh;
            m.kind = fresh.front() == '/' ? "bind" : "volume";
        }
    const std::string made_id =
        recreate_with_mounts(host, st, mounts, "Creating container with new volume...", false);
    host.out(fmt::format("{} Volume swapped successfully!\n", style::green("✓")));
    host.out(fmt::format("  Old: {} → {}\n", style::dimmed(old.source), old.destination));
    host.out(fmt::format("  New: {} → {}\n", style::cyan(fresh), old.destination));
    record_volumes(host, st, mounts, made_id);
    // Docker refuses to remove a volume that a container still uses, so this has to come after the
    // recreation. It is also not reached if the recreation or the manifest update threw an Error.
    if (delete_old) host.docker.remove_volume(old.source);
    return 0;
}

// Takes one mount away from the container by recreating it without that entry. The volume or host
// directory behind it is not deleted, so it can be mounted again later.
int remove_volume(UpdateHost& host, UpdateState& st) {
    if (st.mounts.empty()) {
        host.out(style::yellow("No volumes to remove.") + "\n");
        return 0;
    }
    auto picked = pick_mount(host, st, "Select volume to remove:");
    if (!picked) return 0;
    const TypedMount old = st.mounts[*picked];
    // A plain substring test on the container path: "/var/lib/mysql" and "/data" match, and so
    // does "/srv/database". A match only adds the warning; the question that follows is the same
    // either way.
    if (old.destination.find("/var/lib") != std::string::npos || old.destination.find("/data") != std::string::npos) {
        host.out("\n" + style::bold_red("⚠ WARNING: This appears to be a data volume!") + "\n");
        host.out("   Removing it will disconnect the container from its data.\n   The data on the host will NOT be "
                 "deleted.\n");
    }
    host.out("\n" + style::yellow("⚠ This will recreate the container WITHOUT this volume.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed?", false)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");
    // Leaves out the entry that matches in both source and destination. The result may be empty,
    // and it is then recorded as an empty volume list.
    std::vector<TypedMount> mounts;
    for (const auto& m : st.mounts)
        if (!(m.source == old.source && m.destination == old.destination)) mounts.push_back(m);
    const std::string made_id =
        recreate_with_mounts(host, st, mounts, "Creating container without removed volume...", false);
    host.out(fmt::format("{} Volume removed successfully!\n", style::green("✓")));
    record_volumes(host, st, mounts, made_id);
    return 0;
}

}  // namespace

// Lists the current mounts and passes control to the chosen operation, whose result it returns.
// The listing itself changes nothing.
int volume_management_menu(UpdateHost& host, UpdateState& st) {
    host.out("\n" + style::bold_cyan("Volume management") + "\n\n");
    if (st.mounts.empty()) {
        host.out(fmt::format("  {} No volumes currently mounted.\n", style::dimmed("·")));
    } else {
        host.out(style::green("Current volumes:") + "\n");
        // The same leading-slash rule as in mount_suffix and volume_record; the three have to
        // agree, or a mount would be listed as one type and recorded as another.
        const auto is_bind = [](const TypedMount& m) { return !m.source.empty() && m.source.front() == '/'; };
        // Docker's disk-usage report, once for the whole listing, and only
        // when a named volume is listed.
        std::optional<std::map<std::string, std::string>> sizes;
        if (std::any_of(st.mounts.begin(), st.mounts.end(), [&](const TypedMount& m) { return !is_bind(m); }))
            sizes = host.docker.volume_sizes();
        for (std::size_t i = 0; i < st.mounts.size(); ++i) {
            const auto& m = st.mounts[i];
            const bool bind = is_bind(m);
            // A bind mount's note comes from the host's file system and a named volume's from
            // Docker's report, giving for example "1. db_data → /data (named volume (1.2GB))" or
            // "(bind volume (missing!))".
            host.out(fmt::format("  {}. {} → {} ({} volume{})\n", i + 1, style::cyan(m.source), m.destination,
                                 bind ? "bind" : "named",
                                 style::dimmed(bind ? mount_suffix(m.source) : volume_size_suffix(sizes, m.source))));
        }
    }
    host.out("\n");
    auto choice = prompt::choose(
        host.prompt, "", {"Add new volume/bind mount", "Swap existing volume", "Remove existing volume", "Cancel"}, 0);
    switch (choice) {
        case 0: return add_volume(host, st);
        case 1: return swap_volume(host, st);
        case 2: return remove_volume(host, st);
        default: cancelled(host); return 0;
    }
}

}  // namespace kl::update
