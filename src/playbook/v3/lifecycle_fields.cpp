// The field tables of the lifecycle hooks.

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

// blue_green keeps its underscore in YAML, unlike the hyphenated texts of RestartPolicy.
KL_DEFINE_ENUM(UpgradeStrategy, "UpgradeStrategy", {UpgradeStrategy::replace, "replace"},
        {UpgradeStrategy::rolling, "rolling"}, {UpgradeStrategy::blue_green, "blue_green"});

KL_DEFINE_RECORD(Network, "Network",
    KL_FIELD("operation", operation),
    KL_FIELD("name", name),
    KL_FIELD("driver", driver),
    KL_FIELD("attachable", attachable),
    KL_REJECT_UNKNOWN);

// One flat record serves every action, and the table does not tie fields to it: `network` is
// accepted beside any action text. command has no with_default because an absent list must stay
// distinct from an empty one.
KL_DEFINE_RECORD(Hook, "Hook",
    KL_FIELD("id", id),
    KL_FIELD("action", action),
    KL_FIELD("component", component),
    KL_FIELD("command", command),
    KL_FIELD("condition", condition),
    KL_FIELD("params", params).with_default(),
    KL_FIELD("timeout", timeout),
    KL_FIELD("settle", settle),
    KL_FIELD("observe", observe),
    KL_FIELD("network", network),
    KL_FIELD("target", target),
    KL_FIELD("interval", interval),
    KL_REJECT_UNKNOWN);

// strategy has no with_default, unlike the other keys, although the struct starts at replace.
KL_DEFINE_RECORD(UpgradeSpec, "UpgradeSpec",
    KL_FIELD("strategy", strategy),
    KL_FIELD("backup_before", backup_before).with_default(),
    KL_FIELD("preserve", preserve).with_default(),
    KL_FIELD("steps", steps).with_default(),
    KL_REJECT_UNKNOWN);

KL_DEFINE_RECORD(UninstallSpec, "UninstallSpec",
    KL_FIELD("warn_if_dependents", warn_if_dependents).with_default(),
    KL_FIELD("preserve", preserve).with_default(),
    KL_FIELD("cleanup", cleanup).with_default(),
    KL_REJECT_UNKNOWN);

// The hook lists default to empty, but upgrade and on_uninstall stay optional, so an absent
// declaration remains distinct from one holding only defaults.
KL_DEFINE_RECORD(Lifecycle, "Lifecycle",
    KL_FIELD("pre_deploy", pre_deploy).with_default(),
    KL_FIELD("post_deploy", post_deploy).with_default(),
    KL_FIELD("upgrade", upgrade),
    KL_FIELD("on_uninstall", on_uninstall),
    KL_REJECT_UNKNOWN);

}  // namespace kl::playbook::v3
