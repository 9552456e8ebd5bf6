#pragma once
// A container moved aside under a temporary name ("<name>_old" by upgrade,
// "<name>_backup" by update's recreations) while its replacement is made.
// What undoes the move is written before the move: a run killed at any
// point leaves a record, and the next run puts the previous container back
// or lets the replacement stand, saying which.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest/storage.hpp"
#include "records/record_fwd.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::update {

// A manifest change made by a replacement: written into the manifest once
// the replacement stands, by the run that made it or by the next one.
struct SetAsideManifestChange {
    std::string manifest_id;  // the instance whose manifest.yaml it goes to
    manifest::ManifestConfigUpdate change;
    bool operator==(const SetAsideManifestChange&) const = default;
};
KL_DECLARE_RECORD(SetAsideManifestChange);

struct SetAside {
    std::string container;   // the name the service runs under
    std::string aside_name;  // the temporary name
    std::string previous_id;  // the full id of the container moved aside
    bool previous_running = false;
    std::string instance_uid;  // the kl_uid label of the instance; empty when none
    // The replacement's full id, once it exists.
    std::optional<std::string> replacement_id;
    // What an upgrade's replacement runs.
    std::optional<std::string> image;
    std::optional<std::string> version;
    // What the replacement changes in the manifest (an update's change, an
    // upgrade's image and version), written by whichever run finds it
    // standing.
    std::optional<SetAsideManifestChange> manifest_change;
    // Key files the run wrote for the replacement (names in the key-files
    // directory of `container` under `key_files_root`), removed when the
    // previous container is put back: it does not mount them.
    std::optional<std::string> key_files_root;
    std::vector<std::string> generated_key_files;
    // Key files (and sidecars) the run wrote over, by name in the same
    // directory: their previous content is kept beside the record
    // (kept_key_files_path) and written back when the previous container is
    // put back, for it mounts them as they were.
    std::vector<std::string> kept_key_files;
    // The instance whose deploy record names the previous container: once
    // the replacement stands, that record names the replacement instead.
    std::optional<std::string> deploy_record;
    bool operator==(const SetAside&) const = default;
};
KL_DECLARE_RECORD(SetAside);

// <home>/set_aside/<container>.json; throws for a name that is not one path
// component.
std::filesystem::path set_aside_path(const std::filesystem::path& home, const std::string& container);
// Atomic, 0600.
void save_set_aside(const std::filesystem::path& home, const SetAside& record);
std::optional<SetAside> load_set_aside(const std::filesystem::path& home, const std::string& container);
// A missing record counts as removed; the key files kept beside it go with it.
void remove_set_aside(const std::filesystem::path& home, const std::string& container);

// <home>/set_aside/<container>.key-files: the previous content of the key
// files a run writes over, while its record stands.
std::filesystem::path kept_key_files_path(const std::filesystem::path& home, const std::string& container);
// Copies the key files `names` of `container` (its key-files directory under
// `key_files_root`, never through a link) to kept_key_files_path, each with
// its mode, in place of whatever an earlier run left there; returns the names
// that were there to copy. Throws kl::Error when one cannot be read (a link,
// no regular file, larger than a key file can be) or copied: nothing has
// been written over yet.
std::vector<std::string> keep_key_files(const std::filesystem::path& home, const std::filesystem::path& key_files_root,
                                        const std::string& container, const std::vector<std::string>& names);
// The key files as the previous container of `record` mounts them: the kept
// ones written back with their modes, then the ones the run wrote anew
// removed. Throws kl::Error when that cannot be done (what is kept stays).
void put_back_key_files(const std::filesystem::path& home, const SetAside& record);
// The instance (of `labels`' kl_uid or qvr.labels/uid) whose deploy record
// under `home` names the container `previous_id` (its id, or a component's);
// nothing when none does.
std::optional<std::string> deploy_record_naming(const std::filesystem::path& home,
                                                const std::vector<std::pair<std::string, std::string>>& labels,
                                                const std::string& previous_id);
// The deploy record of `record.deploy_record` follows a replacement that
// stands: where it names the previous container (its container id, a
// component's, the last good one), it names `replacement_id`, with the image
// the replacement runs as its image digest. Nothing without such a record.
// Throws kl::Error when the record cannot be read or written.
void follow_in_deploy_record(docker::Runtime& docker, const std::filesystem::path& home, const SetAside& record,
                             const std::string& replacement_id);
// What a replacement that stands still owes: the manifest change it carries
// written and the deploy record following it, then its record removed.
// Throws kl::Error, the record kept, when either cannot be written.
void finish_standing_replacement(docker::Runtime& docker, const std::filesystem::path& home, const SetAside& record);

enum class SetAsideOutcome {
    none,                // no record: nothing was interrupted
    put_back,            // the previous container is back under its name
    replacement_stands,  // the previous one was already gone: the replacement is the deployment
};

struct SetAsideRecovery {
    SetAsideOutcome outcome = SetAsideOutcome::none;
    std::string message;  // what was done, for the operator
    // The record, kept on disk only for `replacement_stands`: the caller
    // finishes its own bookkeeping, then removes it.
    std::optional<SetAside> record;
};

// What the run reading a record knows of the deployment it works on: a
// record is acted on only as far as it names what is this deployment's.
struct SetAsideOwner {
    std::string instance_uid;  // empty for a container of no instance
    // Container ids the instance's manifest or deploy record holds (a
    // manifest may hold the short form).
    std::vector<std::string> known_ids;
    // The manifest a recorded change may be written to; none without one.
    std::optional<std::string> manifest_id;
    // Where this program keeps key files.
    std::filesystem::path key_files_root;
};

// Mends what an interrupted replacement of `container` left (a put-back
// removes the key files the run wrote first). The record is checked
// against `owner` before anything is done: its `container` is the file's
// own, its `aside_name` one of the two temporary names of that container,
// its `instance_uid`, its `deploy_record` and its manifest change's
// `manifest_id` the owner's,
// its `key_files_root` the configured one and its key files plain names;
// the container it would restart, rename or remove carries the owner's uid
// label (kl_uid, qvr.labels/uid) or an id the owner knows (a container of
// no instance: no instance's label). A record that fails is refused, naming
// the field, and nothing is touched. The container moved aside is
// recognised by the full id recorded, never by its name alone; a container
// under the name is removed only when it is the recorded replacement or
// carries the instance's kl_uid label. Throws kl::Error, the record kept,
// when what is on the host cannot be told apart so (a stranger holds the
// name, or neither container is found).
SetAsideRecovery recover_set_aside(docker::Runtime& docker, const std::filesystem::path& home,
                                   const std::string& container, const SetAsideOwner& owner);

}  // namespace kl::update
