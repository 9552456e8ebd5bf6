// The field tables of the v1 playbook. Read from JSON only: a text from a
// string, a null only where a value is optional (a default is for an absent
// key), a record also as an array of its fields in order.

#include "playbook/v1_playbook.hpp"
#include "records/record.hpp"

namespace kl::playbook::v1 {

KL_DEFINE_RECORD(PlaybookMetadata, "PlaybookMetadata",
    KL_FIELD("name", name),
    KL_FIELD("slug", slug),
    KL_FIELD("type", type),
    KL_FIELD("category", category),
    KL_FIELD("description", description).with_default());

KL_DEFINE_RECORD(EnvVarSpec, "EnvVarSpec",
    KL_FIELD("description", description),
    KL_FIELD("default", default_),
    KL_FIELD("secret", secret).with_default(),
    KL_FIELD("validation", validation));

KL_DEFINE_RECORD(EnvironmentSpec, "EnvironmentSpec",
    KL_FIELD("required", required).with_default(),
    KL_FIELD("optional", optional).with_default());

KL_DEFINE_RECORD(VolumeSpec, "VolumeSpec",
    KL_FIELD("name", name),
    KL_FIELD("path", path),
    KL_FIELD("persistent", persistent).with_default());

KL_DEFINE_RECORD(PortSpec, "PortSpec",
    KL_FIELD("internal", internal),
    KL_FIELD("external", external),
    KL_FIELD("protocol", protocol).with_default());

KL_DEFINE_RECORD(HealthCheckSpec, "HealthCheckSpec",
    KL_FIELD("test", test),
    KL_FIELD("interval", interval).with_default(),
    KL_FIELD("timeout", timeout).with_default(),
    KL_FIELD("retries", retries).with_default(),
    KL_FIELD("start_period", start_period));

KL_DEFINE_RECORD(NetworkSpec, "NetworkSpec",
    KL_FIELD("mode", mode).with_default(),
    KL_FIELD("aliases", aliases).with_default());

KL_DEFINE_RECORD(Playbook, "Playbook",
    KL_FIELD("version", version),
    KL_FIELD("kind", kind),
    KL_FIELD("metadata", metadata),
    KL_FIELD("image", image),
    KL_FIELD("environment", environment),
    KL_FIELD("volumes", volumes).with_default(),
    KL_FIELD("ports", ports).with_default(),
    KL_FIELD("healthcheck", healthcheck),
    KL_FIELD("resources", resources),
    KL_FIELD("labels", labels).with_default(),
    KL_FIELD("network", network),
    KL_FIELD("command", command),
    KL_FIELD("restart_policy", restart_policy).with_default());

}  // namespace kl::playbook::v1
