// The local manifest's field tables: the one description from which its YAML
// reader and writer are derived.

#include "manifest/local_manifest.hpp"
#include "manifest/storage.hpp"

#include "core/error.hpp"
#include "records/record.hpp"

namespace kl::manifest {

// The names are the file's spelling of each type, so renaming one affects manifests already
// written.
KL_ENUM(VolumeType, "VolumeType",
    {VolumeType::named, "named"},
    {VolumeType::bind, "bind"},
    {VolumeType::tmpfs, "tmpfs"});

KL_RECORD(ManifestInstance, "ManifestInstance",
    KL_FIELD("id", id),
    KL_FIELD("name", name),
    KL_FIELD("created_at", created_at),
    KL_FIELD("updated_at", updated_at));

KL_RECORD(ManifestTemplate, "ManifestTemplate",
    KL_FIELD("id", id),
    KL_FIELD("version", version));

KL_RECORD(ManifestConnection, "ManifestConnection",
    KL_FIELD("host", host),
    KL_FIELD("port", port),
    KL_FIELD("network", network));

// The two port numbers are unmarked. host_ip and protocol are marked with_default, and
// ManifestPort initialises them to empty and "tcp".
KL_RECORD(ManifestPort, "ManifestPort",
    KL_FIELD("container_port", container_port),
    KL_FIELD("host_port", host_port),
    KL_FIELD("host_ip", host_ip).with_default(),
    KL_FIELD("protocol", protocol).with_default());

// Only test is unmarked; each timing value and the retry count can be left out on its own.
KL_RECORD(ManifestHealthcheck, "ManifestHealthcheck",
    KL_FIELD("test", test),
    KL_FIELD("interval_ns", interval_ns).omit_if_absent(),
    KL_FIELD("timeout_ns", timeout_ns).omit_if_absent(),
    KL_FIELD("start_period_ns", start_period_ns).omit_if_absent(),
    KL_FIELD("retries", retries).omit_if_absent());

// networks is dropped when empty, whereas ports and labels have no omit mark and stay in the file
// as empty collections.
KL_RECORD(ManifestContainer, "ManifestContainer",
    KL_FIELD("id", id),
    KL_FIELD("name", name),
    KL_FIELD("image", image),
    KL_FIELD("ports", ports).with_default(),
    KL_FIELD("labels", labels).with_default(),
    KL_FIELD("restart_policy", restart_policy).with_default(),
    KL_FIELD("networks", networks).with_default().omit_if_empty(),
    KL_FIELD("healthcheck", healthcheck).omit_if_absent());

// id is optional in the struct but has no omit_if_absent mark, so its key is not dropped when
// there is no value.
KL_RECORD(NetworkInfo, "NetworkInfo",
    KL_FIELD("name", name),
    KL_FIELD("id", id));

// Created networks are kept as name and id objects, joined ones as plain names.
KL_RECORD(ManifestNetworks, "ManifestNetworks",
    KL_FIELD("created", created).with_default(),
    KL_FIELD("joined", joined).with_default());

// A volume that spells its path "mount_path" is accepted on reading; container_path is the field's
// own key. size_bytes, like a network's id, is optional without an omit mark.
KL_RECORD(ManifestVolume, "ManifestVolume",
    KL_FIELD("name", name),
    KL_FIELD("host_path", host_path).with_default(),
    KL_FIELD("container_path", container_path).alias("mount_path"),
    KL_FIELD("docker_volume", docker_volume),
    KL_FIELD("volume_type", volume_type).with_default(),
    KL_FIELD("mode", mode).with_default(),
    KL_FIELD("persistent", persistent).with_default(),
    KL_FIELD("size_bytes", size_bytes));

// Every field is omitted when absent, so an update with only image set contains that one key. The
// template's id and version are flat keys here, while LocalManifest nests them under "template".
KL_DEFINE_RECORD(ManifestConfigUpdate, "ManifestConfigUpdate",
    KL_FIELD("ports", ports).omit_if_absent(),
    KL_FIELD("volumes", volumes).omit_if_absent(),
    KL_FIELD("network", network).omit_if_absent(),
    KL_FIELD("restart_policy", restart_policy).omit_if_absent(),
    KL_FIELD("image", image).omit_if_absent(),
    KL_FIELD("container_id", container_id).omit_if_absent(),
    KL_FIELD("labels", labels).omit_if_absent(),
    KL_FIELD("template_id", template_id).omit_if_absent(),
    KL_FIELD("template_version", template_version).omit_if_absent());

KL_RECORD(ManifestState, "ManifestState",
    KL_FIELD("status", status),
    KL_FIELD("health", health),
    KL_FIELD("last_check", last_check));

// inputs has no with_default mark, unlike networks and volumes, so an empty set of inputs still
// needs its key. The member template_ has a trailing underscore because template is a C++ keyword.
KL_RECORD(LocalManifest, "LocalManifest",
    KL_FIELD("schema_version", schema_version).with_default(),
    KL_FIELD("instance", instance),
    KL_FIELD("template", template_),
    KL_FIELD("inputs", inputs),
    KL_FIELD("connection", connection),
    KL_FIELD("container", container),
    KL_FIELD("networks", networks).with_default(),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("state", state),
    KL_FIELD("adopted", adopted).with_default(),
    KL_FIELD("container_created_at", container_created_at));

// Gives back a complete manifest or throws; there is no partly filled result to handle.
LocalManifest LocalManifest::from_yaml(std::string_view text) { return kl::records::read_yaml<LocalManifest>(text); }

std::string LocalManifest::to_yaml() const { return kl::records::to_yaml(*this); }

}  // namespace kl::manifest
