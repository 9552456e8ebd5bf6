#pragma once
// Key files: configuration files kept on the host in a container's
// key-files directory and bind-mounted into it, each with a "<file>.meta.json"
// sidecar whose `container_path` says where. The update command writes them
// from the deployment's template, lists, shows, edits and removes them, and
// moves a deployment to a newer template with them.
//
// Everything a template names (file names, container paths, mount modes) is
// checked before anything is written, and key files never see this
// program's environment.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/time.hpp"
#include "update/update.hpp"

namespace kl::api {
struct ApiKeyFile;
struct ApiTemplate;
}

namespace kl::update {

// A key file is a service's configuration: anything larger was not one.
// The files are mounted into the container, which may write them.
inline constexpr std::size_t key_file_max_bytes = std::size_t{16} << 20;

// The key-files directory of `container` under `assets_root`, held open.
// Every level from the assets root down (the root, `<container>`, its
// `key-files`) is reached without following a symbolic link: a link at any
// of them is refused, naming where it leads. With `create` they are made
// where missing (the root 0755, the two below 0700, which are narrowed to
// 0700 each time), so other local users are kept out while the files in
// them stay readable to whatever user a container runs as. Nothing when
// they are missing and `create` is not set. A level another user owns (the
// root may be root's), or one that others than its owner may write in (the
// root may be so with the sticky bit), is refused before anything is made
// in it or read from it, naming it, its owner and mode and the command that
// mends it: whoever could change it could replace the files the container
// mounts.
std::optional<OpenDir> open_key_files_dir(const std::filesystem::path& assets_root, const std::string& container,
                                          bool create);

// The species a template id names: "tpl_" dropped, then everything from the
// first "_" ("tpl_postgres_v16_2" gives "postgres").
std::string template_species(std::string_view template_id);
// "tpl_<slug>_v<version with every '.' as '_'>".
std::string template_id_for(std::string_view slug, std::string_view version);

// The key files of a directory in listing order: every entry (invalid UTF-8
// replaced) except the sidecars (names of at least 10 bytes ending in ".meta.json"). Throws
// kl::Error when the directory or an entry cannot be read.
std::vector<std::string> list_key_files(const std::filesystem::path& dir);
// The `container_path` a key file's sidecar gives; nothing when the sidecar
// is missing, unreadable, not JSON or without that text.
std::optional<std::string> key_file_mounted_at(const std::filesystem::path& dir, const std::string& name);
// The same, "?" when there is none.
std::string key_file_container_path(const std::filesystem::path& dir, const std::string& name);
// The `container_path` text of a sidecar's content; nothing when it is not a
// JSON object holding that text.
std::optional<std::string> sidecar_container_path(std::string_view text);

// The host file a template key file is written to: the last name of its
// container path, else its `name`. Throws kl::Error naming the key file when
// the template asks for what could write outside the directory or mount
// somewhere odd: a file name that is not one safe path component, a
// container path that is not absolute or holds ":" or a ".." segment, a mode
// other than "ro" and "rw".
std::string key_file_host_name(const api::ApiKeyFile& key_file);

// The host files of all of a template's key files, in template order, each
// checked as above. Throws kl::Error naming both key files and their
// container paths when two would be one file (their paths end in the same
// name, or one's name is the other's sidecar).
std::vector<std::string> key_file_host_names(const std::vector<api::ApiKeyFile>& key_files);

// The sidecar text: pretty JSON (two-space indent, keys in ascending order,
// no trailing line break); `name` only when given.
std::string sidecar_text(std::string_view checksum, std::string_view container_path, std::string_view generated_at,
                         const std::optional<std::string>& name);
// RFC 3339 in UTC with the offset "+00:00" and the shortest exact fraction
// (none, 3, 6 or 9 digits).
std::string generated_at_text(kl::time::Timestamp t);

// The deployment's template from the server: nothing when the first request
// failed (the failure was printed). A reply listing versions asks which one
// (`select_prompt`) and fetches it; its errors, and a second version list,
// are thrown.
std::optional<api::ApiTemplate> fetch_deployment_template(UpdateHost& host, const api::ApiClient& client,
                                                          const std::string& species, std::string_view fetch_line,
                                                          std::string_view select_prompt, bool announce_versions);

// Writes every key file the template declares, rendered from the container's
// environment (the `deploy` namespace), and its sidecar; `with_name` adds the
// key file's name to the sidecars. Returns the key-files directory.
std::filesystem::path generate_key_files(UpdateHost& host, const UpdateState& state, const api::ApiTemplate& tmpl,
                                         std::string_view progress_line, bool with_name);

// The files and sidecars of the template's key files that are not in the
// container's key-files directory yet, by name: what a run that writes them
// notes in its set-aside record, so that a put-back removes them.
std::vector<std::string> new_key_files(UpdateHost& host, const UpdateState& state, const api::ApiTemplate& tmpl);
// The files and sidecars of the template's key files that are there
// already, by name: what the run writes over, their previous content kept
// (keep_key_files) so that a rollback or a put-back writes it back.
std::vector<std::string> replaced_key_files(UpdateHost& host, const UpdateState& state, const api::ApiTemplate& tmpl);

// How the container is rebuilt around the template's key files.
enum class MountLine { replacing_destination, replacing_source };
// The container as it runs, except that a mount whose destination is a key
// file's container path is replaced by that key file (its mode, "ro" unless
// it says "rw"), for every key file whose host file exists. The line of each
// mount given way is appended to `lines`, for the recreation to print where the
// assembly stands among its steps. Throws kl::Error for a key-files
// directory reached through a symbolic link.
docker::ContainerLaunchConfig key_file_launch(UpdateHost& host, const UpdateState& state,
                                              const std::vector<api::ApiKeyFile>& key_files,
                                              const std::filesystem::path& dir, MountLine line,
                                              std::string& lines);

// The menu entries; each returns the command's exit status.
int key_file_menu(UpdateHost& host, UpdateState& state);
int add_key_files(UpdateHost& host, UpdateState& state);
int remove_key_file(UpdateHost& host, UpdateState& state, const std::vector<std::string>& names);
int manage_key_files(UpdateHost& host, const manifest::LocalManifest& manifest);
int upgrade_template(UpdateHost& host, UpdateState& state);

// The verdict on a freshly created container, judged as `upgrade` judges
// its replacement (deploy::replacement_verdict: the wait for its start,
// then running, never restarted, its restart count unchanged across the
// sample window, healthy where it has a health check), waited for with
// `host.sleep` and `host.monotonic`. Healthy with "healthy"
// or "running" (no health check); failed with Docker's status of a
// container that does not run ("exited", "restarting", ...), else with what
// the rule found ("unhealthy", "crash-loop: RestartCount 2 → 3", ...).
struct HealthVerdict {
    bool healthy = false;
    std::string status;
};
HealthVerdict wait_for_health(UpdateHost& host, const std::string& container);
// The failed verdict: "! Container health check failed: <status>", then,
// when the container logged anything, "Recent container logs:" with the
// first 10 lines of its error output and then the first 10 of its output
// (of its last 20 lines).
void show_failed_verdict(UpdateHost& host, const std::string& container, const HealthVerdict& verdict);

}  // namespace kl::update
