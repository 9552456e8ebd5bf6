#pragma once
// `update`: changes one existing deployment interactively, one action per
// run (published port, network, volumes, restart or recreation), or brings
// back a deployment whose container is gone from its saved manifest.
//
// Every replacement keeps the old container under "<name>_backup" until the
// new one runs and puts it back when the creation fails; environment values
// reach Docker only as the launch hands them over, never on an argument
// list or in a file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/waits.hpp"
#include "docker/diagnosis.hpp"
#include "docker/launch_config.hpp"
#include "manifest/storage.hpp"
#include "output/output_error.hpp"
#include "update/set_aside.hpp"
#include "update/snapshot.hpp"

namespace kl {
class Error;
}
namespace kl::docker {
class ContainerDocument;
class Runtime;
}
namespace kl::prompt {
class Prompt;
}
namespace kl::api {
class ApiClient;
}

namespace kl::update {

struct UpdateHost {
    docker::Runtime& docker;
    std::filesystem::path home;
    // Where key files live (the host's /data/assets in the real program).
    std::filesystem::path assets_root;
    std::function<void(std::string_view)> out;
    prompt::Prompt& prompt;
    std::function<void(std::chrono::milliseconds)> sleep;
    // The image of the throw-away container that copies a volume's data.
    std::string copy_image = "alpine";
    // Loads the configuration and builds the server's client; its errors are
    // the command's.
    std::function<api::ApiClient()> api_client = {};
    // The clock the waits for a new container's verdict are measured by.
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
        return std::chrono::steady_clock::now();
    };
    // How long it pauses: before and during a new container's judgement,
    // and after a restart before the status it shows.
    kl::Waits waits = {};
};

// What one run knows of the deployment it changes.
struct UpdateState {
    std::string target;
    std::optional<manifest::ManifestSummary> entry;  // the matched manifest
    ContainerSnapshot config;
    // The container's mounts with their kinds and modes (from the manifest
    // when the container is gone).
    std::vector<TypedMount> mounts;
    bool container_exists = false;
    // Its state with a line of advice, read from the same inspect as the
    // configuration; none when the container is gone.
    std::optional<docker::ContainerDiagnosis> diagnosis;
    std::string uid;  // the matched manifest's instance id; empty without one
    std::uint16_t default_port = 0;
    bool has_key_files = false;  // the key-files directory lists something
    // The inspect document `config` was read from, until the settings the
    // container took from its image unchanged are told apart (see
    // tell_image_defaults_apart); none when the container is gone.
    std::shared_ptr<const docker::ContainerDocument> document;
};

// Reads the configuration of the image the container was made from, once,
// and leaves to the image the settings the container took from it
// unchanged: only a recreation needs it, and a menu left without one never
// asks the image. Throws when Docker does not answer.
void tell_image_defaults_apart(UpdateHost& host, UpdateState& st);

// The "Cancelled." line of an action the operator declined.
void cancelled(UpdateHost& host);

// The refusal of the machine formats: the error object of its envelope.
output::OutputError machine_format_refusal(const std::string& target);

// The manifest a target names: the first (newest) whose instance id or
// container name equals it, else the one whose species equals it. Nothing
// for an empty target or no match; throws kl::Error listing the uids when
// several species match.
std::optional<std::size_t> match_update_target(const std::vector<manifest::ManifestSummary>& manifests,
                                               const std::string& target);

// The environment prefix of a species' inputs ("POSTGRES_" for postgres).
std::string_view env_prefix(std::string_view species);
// The variable an input becomes: `prefix`, then the input's name in upper
// case (full Unicode upper-casing, so "ß" gives "SS").
std::string input_env_name(std::string_view prefix, std::string_view input);

// The container `config` describes, as it runs now: its name, network,
// restart policy (else "unless-stopped"), published ports with their
// protocols, `mounts` that have a source (read-only kept), environment,
// labels and image.
docker::ContainerLaunchConfig container_launch(const ContainerSnapshot& config, const std::vector<TypedMount>& mounts);

// The container rebuilt from its manifest: the manifest's volumes (modes
// kept; a duplicate container path skipped with a line), with
// `keep_container_mounts` the container's other mounts, the key files
// read-only, the inputs as variables (species prefix; port, host and network
// left out) before the container's own entries not already set; published
// ports only when `ports` says so. `say` receives the mount lines (nothing
// when it is empty).
struct ManifestLaunchOptions {
    bool ports = true;
    bool keep_container_mounts = false;
    bool list_key_files = true;
};
docker::ContainerLaunchConfig manifest_launch(const ContainerSnapshot& config, const std::vector<TypedMount>& mounts,
                                              const manifest::LocalManifest& manifest,
                                              const std::map<std::string, std::string>& inputs,
                                              const std::filesystem::path& assets_root,
                                              const ManifestLaunchOptions& options,
                                              const std::function<void(std::string_view)>& say);

// The key files of `container` under `assets_root` as read-only mounts
// (file, container path) in listing order: entries not ending in
// ".meta.json" whose "<name>.meta.json" gives a `container_path`. Nothing when the
// directory does not exist; throws kl::Error when it is reached through a
// symbolic link.
std::vector<std::pair<std::filesystem::path, std::string>> key_file_mounts(const std::filesystem::path& assets_root,
                                                                          const std::string& container);

// Creates the network when Docker does not know it; whether this call
// created it.
bool ensure_network(UpdateHost& host, const std::string& network);

struct Recreation {
    bool progress = true;  // the stop, backup and removal lines
    bool ensure_network = false;
    std::optional<std::string> creating_line;
    // What the assembly of the new container's arguments tells (its mounts,
    // the mounts it drops), shown where that assembly stands in the
    // sequence: once the container is set aside and its network is there,
    // right before the creating line.
    std::string assembly_lines;
    std::string error_prefix = "Failed to recreate container";
    // Say so when no container of the name was there to keep as a backup
    // (it went while the menus waited): every recreation then makes the
    // container under its name all the same.
    bool tell_no_backup = false;
    // Leave "<name>_backup" in place after a successful creation: the
    // caller still judges the new container and may roll back to it.
    bool keep_backup = false;
    // The manifest change the replacement makes. The set-aside record
    // carries it and stays after a successful creation until the caller has
    // written it (record_change): a run killed before that leaves the change
    // to the next run, which writes it once the replacement stands.
    std::optional<SetAsideManifestChange> manifest_change;
    // The key files (and sidecars) this run writes that were not there
    // before, by name in the container's key-files directory: an
    // interrupted run put back removes them.
    std::vector<std::string> generated_key_files;
    // The key files (and sidecars) this run writes over, their previous
    // content already kept (keep_key_files): a rollback or a put-back
    // writes it back before the previous container starts again.
    std::vector<std::string> kept_key_files;
    // The manifest change also records the replacement's id (`container.id`)
    // once it exists.
    bool record_container_id = false;
    // Where the new container's inspect document, as its read-back read it,
    // goes (none when it was not read).
    std::shared_ptr<const docker::ContainerDocument>* made_document = nullptr;
};

// How long Docker gives the container made with `config` to stop before it
// kills it, as `docker stop` without a time-out does: its own stop time-out
// (one that waits without end counted as half an hour), else Docker's 10 s.
std::chrono::seconds own_stop_grace(const docker::ContainerLaunchConfig& config);
// The same for the create document of a container (none: Docker's 10 s).
std::chrono::seconds own_stop_grace(const std::string& document);

struct SetAside;
// Writes, and returns, the record that puts the container `config.name`
// back if the run is killed (with `how.generated_key_files` and
// `how.kept_key_files`); nothing when no container holds the name.
std::optional<SetAside> note_set_aside(UpdateHost& host, const docker::ContainerLaunchConfig& config,
                                       const Recreation& how);

// Replaces the container named `config.name`: stops it, keeps it as
// "<name>_backup" (a container gone meanwhile is made anew under its name),
// creates and starts `config` from the image Docker holds, judges the new
// container as `upgrade` judges its replacement (wait_for_health), then
// removes the backup; with `how.keep_backup` the judgement and the removal
// are the caller's. Returns the new container's full id (empty when Docker
// did not tell it). What the launch refuses before asking Docker, and what
// it is handed that can be made beforehand, is settled before the container
// is stopped. When the creation fails (Docker's refusal in its own words),
// the new container does not carry the environment and labels it was made
// with, it fails its judgement (its failure and recent logs shown), or
// anything else ends the change once the container is stopped (the
// judgement that cannot be made included), the new container goes, the
// key files are put back as they were, the backup is put back under its name
// (and started when it ran), a network the change created is removed, and
// kl::Error "<error_prefix>: <why>" is thrown; a restore that Docker refuses
// throws an error naming what is left where, and an engine that stops
// answering once the container is set aside engine_fell_silent's. Once the
// replacement holds, the deploy record that named the previous container
// names it (follow_in_deploy_record).
std::string recreate_with_backup(UpdateHost& host, const docker::ContainerLaunchConfig& config, const Recreation& how);

// Puts "<name>_backup" back under its name and starts it unless its
// set-aside record says it was not running (a container holding the name is
// removed first, and the key files the run changed are put back as they
// were before); whether it started it. Throws kl::Error "<why>; the restore
// failed: ..." naming what is left where when that cannot be done, and
// Docker's own error when it stopped answering.
bool restore_backup(UpdateHost& host, const std::string& name, const std::string& why);

// The error of a change whose engine stopped answering (`cause`) once the
// container `name` was set aside: where the previous container is and which
// command puts it back, under `prefix`.
Error engine_fell_silent(UpdateHost& host, const std::string& name, const std::string& prefix, const Error& cause);

// A change that stops before the container is touched: the key files the
// run changed are put back as they were, and its record goes. Throws
// kl::Error (the record kept, so that the next run puts them back) when the
// files cannot be put back.
void abandon_set_aside(UpdateHost& host, const SetAside& record);
// The same after `cause` stopped the change before the container was
// touched; when the files cannot be put back, throws kl::Error naming both.
void put_back_or_tell(UpdateHost& host, const SetAside& record, const Error& cause);

// The recreation of a change made in place (ports, network, volumes): the
// network ensured, `creating_line` shown, "Failed to create container".
Recreation in_place(std::string creating_line);

// The change `change` of the deployment's manifest, for the recreation
// that makes it; nothing without a manifest.
std::optional<SetAsideManifestChange> manifest_change(const UpdateState& st, manifest::ManifestConfigUpdate change);

// Adds the recreated container's id (`made_id`, as recreate_with_backup
// returns it) to `change`: the manifest then names the container that runs
// now. Nothing when Docker did not tell the id.
void record_made_id(manifest::ManifestConfigUpdate& change, const std::string& made_id);

// Records a change in the deployment's manifest, then lets go of the
// record of the container set aside for it; a failure is only a warning
// line ("Failed to persist <what> config: ...").
void record_change(UpdateHost& host, const UpdateState& st, manifest::ManifestConfigUpdate change,
                   std::string_view what);

// The whole command; its exit status. Throws kl::Error for the failures that
// end it (the process entry prints them and exits 1).
int run_update(const std::string& target, UpdateHost& host);

// The pieces run_update hands the deployment to; each returns the exit
// status (the problem menu: whether the command ends).
bool container_problem_menu(UpdateHost& host, UpdateState& state);
int run_recovery_mode(UpdateHost& host, const manifest::LocalManifest& manifest);
int volume_management_menu(UpdateHost& host, UpdateState& state);

// The colour of a recovery score: red below 50, yellow below 80, else green.
std::string score_colour(std::uint8_t score);

}  // namespace kl::update
