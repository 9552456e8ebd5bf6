// The field tables of the runtime and of the components.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// The texts are Docker's own policy names, hence the hyphens in on-failure and unless-stopped
// where the enumerators need underscores.
KL_DEFINE_ENUM(RestartPolicy, "RestartPolicy", {RestartPolicy::no, "no"}, {RestartPolicy::always, "always"},
        {RestartPolicy::on_failure, "on-failure"}, {RestartPolicy::unless_stopped, "unless-stopped"});

// public_attach is an optional bool, so unset stays distinct from false.
KL_DEFINE_RECORD(NetworkSpec, "NetworkSpec",
    KL_FIELD("name", name),
    KL_FIELD("public_attach", public_attach),
    KL_FIELD("aliases", aliases).with_default().omit_if_empty(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(Tmpfs, "Tmpfs",
    KL_FIELD("mount", mount),
    KL_FIELD("size", size),
    KL_REJECT_UNKNOWN);

// Variable names inside the cases are not checked here; resolve_conditional_env rejects an empty
// one, and then only in the case it picks.
KL_DEFINE_RECORD(ConditionalEnv, "ConditionalEnv",
    KL_FIELD("when", when),
    KL_FIELD("cases", cases),
    KL_REJECT_UNKNOWN);

// command and entrypoint stay optional without with_default, so an absent list is not turned into
// an empty one. The table also accepts network and networks side by side.
KL_DEFINE_RECORD(Runtime, "Runtime",
    KL_FIELD("command", command),
    KL_FIELD("entrypoint", entrypoint),
    KL_FIELD("user", user),
    KL_FIELD("cap_add", cap_add).with_default(),
    KL_FIELD("dns", dns).with_default().omit_if_empty(),
    KL_FIELD("network_mode", network_mode),
    KL_FIELD("read_only_root", read_only_root).with_default(),
    KL_FIELD("tmpfs", tmpfs).with_default(),
    KL_FIELD("ulimits", ulimits).with_default(),
    KL_FIELD("env", env).with_default(),
    KL_FIELD("conditional_env", conditional_env).with_default(),
    KL_FIELD("network", network),
    KL_FIELD("networks", networks).with_default().omit_if_empty(),
    KL_FIELD("restart_policy", restart_policy),
    KL_REJECT_UNKNOWN);

// networks is a list of plain names here, while the key of the same name in Runtime holds
// NetworkSpec records.
KL_DEFINE_RECORD(Component, "Component",
    KL_FIELD("id", id),
    KL_FIELD("image", image),
    KL_FIELD("primary", primary).with_default().omit_if_empty(),
    KL_FIELD("command", command),
    KL_FIELD("routes", routes).with_default(),
    KL_FIELD("runtime", runtime),
    KL_FIELD("resources", resources),
    KL_FIELD("healthcheck", healthcheck),
    KL_FIELD("networks", networks).with_default(),
    KL_FIELD("labels", labels).with_default(),
    KL_FIELD("cap_add", cap_add).with_default(),
    KL_FIELD("ip", ip).omit_if_absent(),
    KL_FIELD("env", env).with_default(),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
