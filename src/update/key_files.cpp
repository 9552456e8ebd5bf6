#include "update/key_files.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "api/client.hpp"
#include "api/template.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "core/process.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"
#include "output/style.hpp"
#include "playbook/render_context.hpp"
#include "prompt/prompt.hpp"
#include "core/json_text.hpp"
#include "update/set_aside.hpp"

namespace kl::update {

namespace fs = std::filesystem;
namespace style = kl::style;

namespace {

const std::string kKeyFilesArrow = "→";
constexpr std::string_view kSidecarSuffix = ".meta.json";

fs::path sidecar_path(const fs::path& dir, const std::string& name) { return dir / (name + std::string(kSidecarSuffix)); }

// Key files are rendered from the container's environment, secrets
// included, and bind-mounted one file at a time into a container that may
// run as any user: the files are readable by all (0644, the sidecars it
// generates 0600; one added by hand in recovery mode is created as any
// file), and other local users are kept out by the directories, the container's
// own and its key-files directory, which are root's alone (0700).
constexpr unsigned kKeyFileMode = 0644;
constexpr unsigned kSidecarMode = 0600;
constexpr unsigned kKeyDirMode = 0700;
// The root of every container's key-files directory, when the program makes
// it: others may look in, only its user writes.
constexpr unsigned kRootDirMode = 0755;

bool has_segment(std::string_view path, std::string_view segment) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == segment) return true;
        start = end + 1;
    }
    return false;
}

// The editor to run: EDITOR as it stands (not split into words; an empty
// value included, which then fails to start), "nano" when it is unset or
// not UTF-8 text.
std::string editor() {
    const char* value = std::getenv("EDITOR");
    return value && kl::is_valid_utf8(value) ? std::string(value) : std::string("nano");
}

// The operator's editor on the terminal, waited for; its exit status is not
// judged (an editor quit without saving is no failure of ours).
void run_editor(const fs::path& file) {
    ProcessSpec spec;
    spec.argv = {editor(), file.string()};
    spec.inherit_stdin = true;
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    try {
        run_process(spec);
    } catch (const Error& e) {
        throw Error(fmt::format("cannot start the editor '{}': {}", spec.argv.front(), e.message()));
    }
}

// Deletes a key file and its sidecar; either may be gone already.
void delete_key_file(const OpenDir& dir, const std::string& name) {
    dir.remove(name);
    dir.remove(name + std::string(kSidecarSuffix));
}

// What the server, the key-files directory and its sidecars hold is outside
// text: names, paths, descriptions and contents are shown escaped (a file
// name or a rendered file can carry any terminal sequence).
void show_file(UpdateHost& host, const std::string& name, const std::string& content) {
    host.out("\n" + style::green(fmt::format("=== {} ===", terminal_safe(name))) + "\n" + terminal_safe_lines(content) + "\n" +
             style::green("=== END ===") + "\n");
}

// "user 'nobody' (uid 65534)", or "uid 65534" for an id without a name.
std::string user_text(unsigned uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return fmt::format("user '{}' (uid {})", terminal_safe(found->pw_name), uid);
    return fmt::format("uid {}", uid);
}

// "root", or the uid for an id without a name: how a command names a user.
std::string user_name(unsigned uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
        is_safe_component(found->pw_name))
        return found->pw_name;
    return std::to_string(uid);
}

// The levels of a key-files directory: the root of all of them, then the
// container's own directory and its key-files directory, which the program
// makes and keeps to itself.
enum class Level { root, own };

// Whoever owns a level of the key-files directory, or may write in it, can
// swap what lies below for a tree of their own, which the engine mounts at
// the next start, and read the rendered files, secrets included. Such a
// level is refused before anything is written into it or mounted from it;
// narrowing its mode would keep its owner in. The root may also be root's,
// and may be open to all with the sticky bit (no one renames or removes
// what another made there); the program's own directories are its user's
// alone.
void require_safe(const OpenDir& dir, Level level) {
    const OpenDir::Status st = dir.status();
    const unsigned me = ::geteuid();
    const std::string path = terminal_safe(dir.path().string());
    if (st.owner != me && !(level == Level::root && st.owner == 0))
        throw Error(fmt::format("{} is owned by {}, not by {} that this program runs as (mode {:04o}): refused, "
                                "nothing is written there or mounted from it; `chown {} '{}'` gives it back",
                                path, user_text(st.owner), user_text(me), st.mode, user_name(me), path));
    const bool others_write = (st.mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write && !(level == Level::root && (st.mode & S_ISVTX)))
        throw Error(fmt::format("{} (owned by {}, mode {:04o}) may be written by other users: refused, nothing is "
                                "written there or mounted from it; `chmod go-w '{}'` closes it",
                                path, user_text(st.owner), st.mode, path));
}

// The directory `name` in `parent` (made with `mode` where missing and
// `create` is set), never through a symbolic link below the root: one there
// is refused, naming where it leads and what puts a directory in its place.
// Where the root lies is the administrator's choice, a link in its place
// too: the directory it leads to is judged as the root itself would be.
std::optional<OpenDir> level_below(const OpenDir& parent, const std::string& name, bool create, unsigned mode,
                                   Level level) {
    const fs::path path = parent.path() / name;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::symlink && level == Level::root) {
        OpenDir dir = OpenDir::open(path);
        require_safe(dir, level);
        return dir;
    }
    if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) {
        const fs::path target = fs::read_symlink(path, ec);
        throw Error(fmt::format("{} is a symbolic link (to {}): refused, not followed; `rm '{}' && mkdir -m {:04o} "
                                "'{}'` puts a directory of this host's own in its place",
                                terminal_safe(path.string()), terminal_safe(target.string()),
                                terminal_safe(path.string()), mode, terminal_safe(path.string())));
    }
    auto dir = parent.child(name, create, mode);
    if (dir) require_safe(*dir, level);
    return dir;
}

}  // namespace

std::optional<OpenDir> open_key_files_dir(const fs::path& assets_root, const std::string& container, bool create) {
    const fs::path dir = manifest::key_files_dir(assets_root, container);
    fs::path root = assets_root.lexically_normal();
    if (!root.has_filename()) root = root.parent_path();
    const fs::path above = root.has_parent_path() ? root.parent_path() : fs::path(".");
    if (create) {
        std::error_code ec;
        fs::create_directories(above, ec);
        if (ec) throw Error(fmt::format("cannot create {}: {}", above.string(), ec.message()));
    }
    // Where the root lies is the administrator's choice; from the root down
    // every level is checked, a link at any of them refused.
    std::optional<OpenDir> parent;
    try {
        parent = OpenDir::open(above);
    } catch (const Error&) {
        if (!create && !fs::exists(above)) return std::nullopt;
        throw;
    }
    auto held_root = level_below(*parent, root.filename().string(), create, kRootDirMode, Level::root);
    if (!held_root) return std::nullopt;
    auto own = level_below(*held_root, container, create, kKeyDirMode, Level::own);
    if (!own) return std::nullopt;
    auto keys = level_below(*own, dir.filename().string(), create, kKeyDirMode, Level::own);
    if (!keys) return std::nullopt;
    if (create) {
        own->set_mode(kKeyDirMode);
        keys->set_mode(kKeyDirMode);
    }
    return keys;
}

std::string template_species(std::string_view template_id) {
    if (template_id.substr(0, 4) == "tpl_") template_id.remove_prefix(4);
    return std::string(template_id.substr(0, template_id.find('_')));
}

std::string template_id_for(std::string_view slug, std::string_view version) {
    std::string v(version);
    for (auto& c : v)
        if (c == '.') c = '_';
    return fmt::format("tpl_{}_v{}", slug, v);
}

std::vector<std::string> list_key_files(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(fmt::format("cannot list key files in {}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw Error(fmt::format("cannot list key files in {}: {}", dir.string(), ec.message()));
        std::string name = docker::decode_utf8(it->path().filename().string());
        if (name.ends_with(kSidecarSuffix)) continue;
        names.push_back(std::move(name));
    }
    if (ec) throw Error(fmt::format("cannot list key files in {}: {}", dir.string(), ec.message()));
    return names;
}

std::optional<std::string> key_file_mounted_at(const fs::path& dir, const std::string& name) {
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(sidecar_path(dir, name), key_file_max_bytes);
    } catch (const Error&) {
        return std::nullopt;  // unreadable: unknown
    }
    if (!text) return std::nullopt;
    return sidecar_container_path(*text);
}

std::string key_file_container_path(const fs::path& dir, const std::string& name) {
    return key_file_mounted_at(dir, name).value_or("?");
}

std::optional<std::string> sidecar_container_path(std::string_view text) {
    auto j = kl::parse_json_or_discarded(text);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("container_path");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string key_file_host_name(const api::ApiKeyFile& kf) {
    const std::string& cp = kf.container_path;
    if (cp.empty() || cp.front() != '/' || cp.find(':') != std::string::npos || has_segment(cp, "..") ||
        !kl::is_valid_utf8(cp))
        throw Error(fmt::format("key file '{}': container path '{}' must be absolute, without ':' or '..'",
                                terminal_safe(kf.name), terminal_safe(cp)));
    if (kf.mode && *kf.mode != "ro" && *kf.mode != "rw")
        throw Error(fmt::format("key file '{}': mode '{}' must be \"ro\" or \"rw\"", terminal_safe(kf.name),
                                terminal_safe(*kf.mode)));
    std::string file = docker::decode_utf8(fs::path(cp).filename().string());
    if (file.empty()) file = kf.name;
    if (!is_safe_component(file))
        throw Error(fmt::format("key file '{}': '{}' is not a usable file name", terminal_safe(kf.name),
                                terminal_safe(file)));
    return file;
}

std::vector<std::string> key_file_host_names(const std::vector<api::ApiKeyFile>& key_files) {
    std::vector<std::string> files;
    std::map<std::string, std::size_t> taken;  // host file (or sidecar) name → key file
    for (std::size_t i = 0; i < key_files.size(); ++i) {
        std::string file = key_file_host_name(key_files[i]);
        // One host file for two key files would mount the later one's
        // content at both paths and lose the earlier one's; a file named
        // like another's sidecar would overwrite it.
        for (const std::string& name : {file, file + std::string(kSidecarSuffix)}) {
            auto [at, fresh] = taken.emplace(name, i);
            if (fresh) continue;
            const auto& first = key_files[at->second];
            const auto& second = key_files[i];
            throw Error(fmt::format("key files '{}' and '{}' would share the file '{}' (container paths '{}' and "
                                    "'{}'): refused, nothing is written",
                                    terminal_safe(first.name), terminal_safe(second.name), terminal_safe(name),
                                    terminal_safe(first.container_path), terminal_safe(second.container_path)));
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::string sidecar_text(std::string_view checksum, std::string_view container_path, std::string_view generated_at,
                         const std::optional<std::string>& name) {
    nlohmann::json j = nlohmann::json::object();  // std::map: keys in ascending order
    j["checksum"] = std::string(checksum);
    j["container_path"] = std::string(container_path);
    j["generated_at"] = std::string(generated_at);
    if (name) j["name"] = *name;
    return j.dump(2);
}

std::string generated_at_text(kl::time::Timestamp t) {
    std::string s = kl::time::rfc3339(t);
    if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
    return s;
}

std::optional<api::ApiTemplate> fetch_deployment_template(UpdateHost& host, const api::ApiClient& client,
                                                          const std::string& species, std::string_view fetch_line,
                                                          std::string_view select_prompt, bool announce_versions) {
    host.out(fmt::format("{} {}\n", style::cyan(kKeyFilesArrow), fetch_line));
    api::TemplateFetch fetched;
    try {
        fetched = client.fetch_template(species, std::nullopt);
    } catch (const Error& e) {
        host.out(fmt::format("{} Could not fetch template: {}\n", style::red("✗"), terminal_safe(e.message())));
        return std::nullopt;
    }
    if (fetched.kind == api::TemplateFetch::Kind::found) return std::move(fetched.template_);
    if (announce_versions) host.out(fmt::format("{} Multiple versions available:\n", style::yellow("!")));
    const auto& versions = fetched.available_versions;
    if (versions.empty()) throw Error("Could not fetch selected template version: the server offered no version");
    const std::string chosen = versions[prompt::choose(host.prompt, select_prompt, versions)];
    auto second = client.fetch_template(species, chosen);
    if (second.kind != api::TemplateFetch::Kind::found) throw Error("Could not fetch selected template version");
    return std::move(second.template_);
}

fs::path generate_key_files(UpdateHost& host, const UpdateState& st, const api::ApiTemplate& tmpl,
                            std::string_view progress_line, bool with_name) {
    // Every name and path the server gave is checked before anything is
    // written: a bad key file leaves the directory as it was.
    const std::vector<std::string> files = key_file_host_names(tmpl.key_files);

    const OpenDir dir = *open_key_files_dir(host.assets_root, st.config.name, true);

    auto context = playbook::RenderContext::with_host_facts();
    context.process_environment = false;
    for (const auto& entry : st.config.env)
        if (auto kv = split_key_value(entry)) context.deploy[kv->first] = kv->second;

    host.out(fmt::format("{} {}\n", style::cyan(kKeyFilesArrow), progress_line));
    for (std::size_t i = 0; i < tmpl.key_files.size(); ++i) {
        const auto& kf = tmpl.key_files[i];
        std::string content;
        if (kf.template_ && !kf.template_->empty()) {
            try {
                content = context.render(*kf.template_);
            } catch (const Error&) {
                content = *kf.template_;  // a renderer fault keeps the text as written
            }
        }
        dir.write_atomic(files[i], content, kKeyFileMode);
        const std::optional<std::string> name = with_name ? std::optional<std::string>(kf.name) : std::nullopt;
        dir.write_atomic(files[i] + std::string(kSidecarSuffix),
                         sidecar_text(kl::sha256_hex(content), kf.container_path, generated_at_text(kl::time::now()),
                                      name),
                         kSidecarMode);
        host.out(fmt::format("  {} → {}\n", style::cyan(terminal_safe(files[i])), terminal_safe(kf.container_path)));
    }
    return dir.path();
}

namespace {

// A container path as docker mounts at it: docker cleans the path it is
// given, so "/etc/a/./x", "/etc/a//x" and "/etc/a/x/" are one place.
std::string as_docker_mounts_it(std::string_view path) {
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

docker::ContainerLaunchConfig key_file_launch(UpdateHost& host, const UpdateState& st,
                                              const std::vector<api::ApiKeyFile>& key_files, const fs::path& dir,
                                              MountLine line, std::string& lines) {
    // A mount point that is a key file's path followed by ":" and more is
    // that path with options written on: it gives way to the key file too.
    // Both are compared as the places docker mounts at, however spelled.
    const auto at_a_key_file = [&](const std::string& destination) {
        const std::string place = as_docker_mounts_it(std::string_view(destination).substr(0, destination.find(':')));
        return std::any_of(key_files.begin(), key_files.end(),
                           [&](const api::ApiKeyFile& kf) { return place == as_docker_mounts_it(kf.container_path); });
    };
    std::vector<TypedMount> kept;
    for (const auto& m : st.mounts) {
        if (m.source.empty()) continue;
        if (at_a_key_file(m.destination)) {
            if (line == MountLine::replacing_destination)
                lines += fmt::format("  {} Replacing existing mount: {}\n", style::cyan(kKeyFilesArrow),
                                            terminal_safe(m.destination));
            else
                lines += fmt::format("  {} Replacing old mount: {}\n", style::cyan(kKeyFilesArrow),
                                            terminal_safe(m.source));
            continue;
        }
        kept.push_back(m);
    }
    auto config = container_launch(st.config, kept);
    // Docker follows what the mount source names: never a link planted at
    // the container's directory or its key-files directory.
    const auto held = open_key_files_dir(host.assets_root, st.config.name, false);
    const std::vector<std::string> files = key_file_host_names(key_files);
    for (std::size_t i = 0; i < key_files.size(); ++i) {
        const auto& kf = key_files[i];
        const std::string& file = files[i];
        if (!held || !held->contains(file)) continue;
        config.volumes.push_back({(dir / file).string(), kf.container_path, kf.mode.value_or("ro") == "ro"});
    }
    return config;
}

std::vector<std::string> new_key_files(UpdateHost& host, const UpdateState& st, const api::ApiTemplate& tmpl) {
    const std::vector<std::string> files = key_file_host_names(tmpl.key_files);
    const auto held = open_key_files_dir(host.assets_root, st.config.name, false);
    std::vector<std::string> names;
    for (const std::string& file : files) {
        for (const std::string& name : {file, file + std::string(kSidecarSuffix)})
            if ((!held || !held->contains(name)) && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    return names;
}

std::vector<std::string> replaced_key_files(UpdateHost& host, const UpdateState& st, const api::ApiTemplate& tmpl) {
    const auto held = open_key_files_dir(host.assets_root, st.config.name, false);
    std::vector<std::string> names;
    if (!held) return names;
    for (const auto& kf : tmpl.key_files) {
        const std::string file = key_file_host_name(kf);
        for (const std::string& name : {file, file + std::string(kSidecarSuffix)})
            if (held->contains(name) && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    return names;
}

namespace {

// The template's key files written and the container rebuilt around them.
// The record that puts the container back is written before the first
// file, the previous content of the files written over kept beside it: a
// run rolled back, or killed and put back, leaves the key files as the
// previous container mounted them (those it wrote anew removed, the others
// as they were).
void generate_and_recreate(UpdateHost& host, const UpdateState& st, const api::ApiTemplate& tmpl,
                           std::string_view progress_line, bool with_name, MountLine line,
                           std::string creating_line) {
    Recreation how = in_place(std::move(creating_line));
    how.generated_key_files = new_key_files(host, st, tmpl);
    how.kept_key_files = keep_key_files(host.home, host.assets_root, st.config.name, replaced_key_files(host, st, tmpl));
    const auto noted = note_set_aside(host, container_launch(st.config, {}), how);
    if (!noted) remove_set_aside(host.home, st.config.name);  // no container: nothing to put back, copies unneeded
    docker::ContainerLaunchConfig config;
    try {
        const fs::path dir = generate_key_files(host, st, tmpl, progress_line, with_name);
        config = key_file_launch(host, st, tmpl.key_files, dir, line, how.assembly_lines);
    } catch (const Error& e) {
        // The container is untouched: the key files go back to what it mounts.
        if (noted) put_back_or_tell(host, *noted, e);
        throw;
    }
    recreate_with_backup(host, config, how);
}

}  // namespace

int add_key_files(UpdateHost& host, UpdateState& st) {
    if (!st.entry || st.has_key_files) {
        host.out(style::yellow("Key-files already exist or no manifest found.") + "\n");
        return 0;
    }
    host.out("\n" + style::bold_cyan("Add Key-File") + "\n\n");
    const api::ApiClient client = host.api_client();
    const std::string species = template_species(st.entry->template_.id);
    host.out(fmt::format("Template: {}\n", style::cyan(terminal_safe(st.entry->template_.id))));
    host.out(fmt::format("Species: {}\n\n", style::cyan(terminal_safe(species))));
    auto tmpl = fetch_deployment_template(host, client, species, "Fetching template from API...", "Select version", false);
    if (!tmpl) return 0;
    if (tmpl->key_files.empty()) {
        host.out("\n" + style::yellow("This template does not define any key-files.") + "\n");
        host.out("You can add custom bind mounts via 'Volume management'.\n");
        return 0;
    }
    host.out(style::green("Available key-files from template:") + "\n");
    for (const auto& kf : tmpl->key_files) {
        host.out(fmt::format("  • {} → {}\n", style::cyan(terminal_safe(kf.name)), terminal_safe(kf.container_path)));
        if (!kf.description.empty()) host.out(fmt::format("    {}\n", style::dimmed(terminal_safe(kf.description))));
    }
    host.out("\n" + style::yellow("⚠ This will recreate the container with key-files mounted.") + "\n");
    host.out(style::yellow("  Data volumes will be preserved.") + "\n");
    if (!prompt::confirm(host.prompt, "Generate and mount key-files?", true)) {
        cancelled(host);
        return 0;
    }
    host.out("\n");
    generate_and_recreate(host, st, *tmpl, "Generating key-files...", false, MountLine::replacing_destination,
                          "Creating container with key-files...");
    host.out("\n" + style::bold_green("✓ Key-files generated and mounted!") + "\n");
    host.out(fmt::format("  Use 'kestrolane update {}' → 'Key Files' to view/edit them.\n",
                         terminal_safe(st.config.name)));
    return 0;
}

namespace {

int regenerate_key_files(UpdateHost& host, UpdateState& st) {
    host.out("\n" + style::yellow("⚠ This will regenerate key-files from template and recreate container.") + "\n");
    host.out(style::yellow("  Key-files will be moved to /data/assets/{container}/key-files/") + "\n");
    host.out(style::yellow("  Any manual changes will be lost.") + "\n");
    if (!prompt::confirm(host.prompt, "Proceed with regeneration?", false)) {
        cancelled(host);
        return 0;
    }
    if (!st.entry) {
        host.out(style::red("No manifest found - cannot determine template.") + "\n");
        return 0;
    }
    const api::ApiClient client = host.api_client();
    const std::string species = template_species(st.entry->template_.id);
    host.out("\n");
    auto tmpl = fetch_deployment_template(host, client, species, "Fetching template from API...", "Select version", false);
    if (!tmpl) return 0;
    if (tmpl->key_files.empty()) {
        host.out(style::yellow("Template does not define any key-files.") + "\n");
        return 0;
    }
    const fs::path dir = manifest::key_files_dir(host.assets_root, st.config.name);
    generate_and_recreate(host, st, *tmpl, fmt::format("Generating key-files in {}...", dir.string()), true,
                          MountLine::replacing_source, "Creating container with new key-files path...");
    host.out("\n" + style::bold_green("✓ Key-files regenerated and migrated to new path!") + "\n");
    host.out(fmt::format("  New location: {}\n", style::cyan(dir.string())));
    return 0;
}

}  // namespace

int remove_key_file(UpdateHost& host, UpdateState& st, const std::vector<std::string>& names) {
    const fs::path dir = manifest::key_files_dir(host.assets_root, st.config.name);
    if (names.size() == 1)
        host.out("\n" + style::yellow("⚠ This is the only key-file. Removing it will recreate the container without "
                                      "any key-files.") +
                 "\n");
    const std::string name = names[prompt::choose(host.prompt, "Select file to remove", names)];
    host.out("\n" +
             style::yellow(fmt::format("⚠ This will remove '{}' and recreate the container without it.",
                                       terminal_safe(name))) +
             "\n");
    if (!prompt::confirm(host.prompt, "Proceed with removal?", false)) {
        cancelled(host);
        return 0;
    }
    const std::optional<std::string> cp = key_file_mounted_at(dir, name);
    const std::string file = (dir / name).string();
    // Held from before the change: the file goes from this very directory.
    const auto held = open_key_files_dir(host.assets_root, st.config.name, false);

    // Only the mount of this very file goes (its source is the file, or its
    // destination is where the sidecar says it is mounted): a neighbour
    // whose name merely ends the same stays mounted.
    std::vector<TypedMount> kept;
    Recreation how = in_place("Creating container without key-file...");
    for (const auto& m : st.mounts) {
        if (m.source.empty()) continue;
        if (m.source == file || (cp && m.destination == *cp)) {
            how.assembly_lines += fmt::format("  {} Removing mount: {}\n", style::dimmed(kKeyFilesArrow),
                                              style::dimmed(terminal_safe(m.destination)));
            continue;
        }
        kept.push_back(m);
    }
    // The file is deleted only once the container that no longer needs it
    // runs: a failed creation puts the old container back with its file.
    recreate_with_backup(host, container_launch(st.config, kept), how);
    if (held) delete_key_file(*held, name);
    host.out(fmt::format("{} Removed {} from disk\n", style::green("✓"), terminal_safe(name)));
    host.out("\n" + style::bold_green(fmt::format("✓ Key-file '{}' removed!", terminal_safe(name))) + "\n");
    return 0;
}

int key_file_menu(UpdateHost& host, UpdateState& st) {
    const fs::path dir = manifest::key_files_dir(host.assets_root, st.config.name);
    host.out("\n" + style::yellow("Key Files management:") + "\n");
    std::vector<std::string> names;
    try {
        names = list_key_files(dir);
    } catch (const Error&) {
        names.clear();  // an unreadable directory reads as holding none here
    }
    if (names.empty()) {
        host.out(style::dimmed("No key files found.") + "\n");
        return 0;
    }
    host.out("Current key files:\n");
    for (std::size_t i = 0; i < names.size(); ++i)
        host.out(fmt::format("  {}. {} → {}\n", i + 1, style::cyan(terminal_safe(names[i])),
                             style::dimmed(terminal_safe(key_file_container_path(dir, names[i])))));
    host.out("\n");
    switch (prompt::choose(host.prompt, "",
                           {"View file contents", "Edit file (open in editor)", "Regenerate from template",
                            "Remove key-file", "Cancel"},
                           0)) {
        case 0: {
            const std::string name = names[prompt::choose(host.prompt, "Select file to view", names, 0)];
            std::string content;
            try {
                content = kl::read_file(dir / name, key_file_max_bytes);
            } catch (const Error&) {
                return 0;  // nothing to show
            }
            if (!kl::is_valid_utf8(content)) return 0;
            show_file(host, name, content);
            return 0;
        }
        case 1: {
            const std::string name = names[prompt::choose(host.prompt, "Select file to edit", names)];
            // What is edited is mounted at the next start: never in a directory another user owns.
            open_key_files_dir(host.assets_root, st.config.name, false);
            host.out(fmt::format("{} Opening {} in {}...\n", style::cyan(kKeyFilesArrow), terminal_safe(name),
                                 terminal_safe(editor())));
            run_editor(dir / name);
            host.out("\n");
            if (!prompt::confirm(host.prompt, "Restart container to apply changes?", true)) return 0;
            host.out(fmt::format("{} Restarting container...\n", style::cyan(kKeyFilesArrow)));
            if (auto refused = host.docker.restart_container(st.config.name))
                throw Error(fmt::format("Failed to restart container: {}", *refused));
            host.out(fmt::format("{} Container restarted with new configuration!\n", style::green("✓")));
            return 0;
        }
        case 2: return regenerate_key_files(host, st);
        case 3: return remove_key_file(host, st, names);
        default: cancelled(host); return 0;
    }
}

int manage_key_files(UpdateHost& host, const manifest::LocalManifest& m) {
    const fs::path dir = manifest::key_files_dir(host.assets_root, m.container.name);
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        host.out("\n" + style::yellow("No key-files directory found.") + "\n");
        host.out(fmt::format("  Expected at: {}\n", dir.string()));
        if (!prompt::confirm(host.prompt, "Create key-files directory?", true)) return 0;
        open_key_files_dir(host.assets_root, m.container.name, true);
        host.out(fmt::format("{} Created: {}\n", style::green("✓"), dir.string()));
        return 0;
    }
    const auto names = list_key_files(dir);
    if (names.empty()) {
        host.out("\n" + style::yellow("Key-files directory is empty.") + "\n");
        return 0;
    }
    host.out("\n" + style::bold_green("Key-files:") + "\n");
    for (const auto& name : names)
        host.out(fmt::format("  {} → {}\n", style::cyan(terminal_safe(name)),
                             style::dimmed(terminal_safe(key_file_container_path(dir, name)))));
    switch (prompt::choose(host.prompt, "",
                           {"View file contents", "Edit file", "Add new key-file", "Remove key-file", "Back"}, 0)) {
        case 0: {
            const std::string name = names[prompt::choose(host.prompt, "Select file to view", names)];
            const std::string content = kl::read_file(dir / name, key_file_max_bytes);
            if (!kl::is_valid_utf8(content)) throw Error(fmt::format("{} is not UTF-8 text", terminal_safe((dir / name).string())));
            show_file(host, name, content);
            return 0;
        }
        case 1: {
            const std::string name = names[prompt::choose(host.prompt, "Select file to edit", names)];
            open_key_files_dir(host.assets_root, m.container.name, false);  // never another user's directory
            run_editor(dir / name);
            return 0;
        }
        case 2: {
            const std::string name = prompt::text(host.prompt, "Key-file name (e.g., custom.cnf)", std::nullopt);
            // The name becomes a file in the directory: one plain component.
            if (!is_safe_component(name))
                throw Error(fmt::format("'{}' is not a usable key-file name (one file name, not a path)",
                                        terminal_safe(name)));
            const std::string path =
                prompt::text(host.prompt, "Container path (e.g., /etc/mysql/conf.d/custom.cnf)", std::nullopt);
            const OpenDir held = *open_key_files_dir(host.assets_root, m.container.name, true);
            held.write_atomic(name, "# Add your configuration here\n", kKeyFileMode);
            nlohmann::json meta = nlohmann::json::object();
            meta["container_path"] = path;
            meta["generated_at"] = generated_at_text(kl::time::now());
            // Created or truncated as any file: the umask's mode for a new
            // one, an existing one's mode kept.
            held.write_atomic_keeping_mode(name + std::string(kSidecarSuffix), meta.dump(2));
            host.out(fmt::format("{} Created: {}\n", style::green("✓"), terminal_safe(name)));
            if (prompt::confirm(host.prompt, "Open in editor?", true)) run_editor(dir / name);
            return 0;
        }
        case 3: {
            const std::string name = names[prompt::choose(host.prompt, "Select file to remove", names)];
            if (!prompt::confirm(host.prompt, fmt::format("Remove '{}'?", terminal_safe(name)), false)) return 0;
            if (auto held = open_key_files_dir(host.assets_root, m.container.name, false)) delete_key_file(*held, name);
            host.out(fmt::format("{} Removed: {}\n", style::green("✓"), terminal_safe(name)));
            return 0;
        }
        default: return 0;
    }
}

}  // namespace kl::update
