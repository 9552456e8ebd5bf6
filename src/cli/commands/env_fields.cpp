// The field tables of the env payloads.

#include "cli/commands/env.hpp"
#include "records/record.hpp"

namespace kl::cli {

// Each KL_FIELD pairs the key written to the payload with a member, and the two names are free to
// differ. A member added to the struct stays out of the answer until it has a line here.
KL_DEFINE_RECORD(EnvSecretEntry, "EnvSecretEntry", KL_FIELD("key", key), KL_FIELD("stored", stored),
                 KL_FIELD("value", value), KL_FIELD("masked", masked), KL_FIELD("placeholder", placeholder),
                 KL_FIELD("marked_placeholder", marked_placeholder));

// `secrets` nests EnvSecretEntry, so a change to that table changes this payload too.
KL_DEFINE_RECORD(EnvShowData, "EnvShowData", KL_FIELD("instance_uid", instance_uid),
                 KL_FIELD("record_found", record_found), KL_FIELD("species", species), KL_FIELD("revealed", revealed),
                 KL_FIELD("placeholders", placeholders), KL_FIELD("secrets", secrets),
                 KL_FIELD("warnings", warnings));

// `species`, `declared` and `redeploy_command` are optional and have no omit_if_absent(), so an
// empty one is not marked to be dropped.
KL_DEFINE_RECORD(EnvSetData, "EnvSetData", KL_FIELD("instance_uid", instance_uid), KL_FIELD("key", key),
                 KL_FIELD("path", path), KL_FIELD("value_source", value_source),
                 KL_FIELD("record_found", record_found), KL_FIELD("species", species), KL_FIELD("declared", declared),
                 KL_FIELD("placeholder_cleared", placeholder_cleared),
                 KL_FIELD("applied_to_container", applied_to_container),
                 KL_FIELD("redeploy_command", redeploy_command), KL_FIELD("warnings", warnings));

// `next_deploy` is a plain string beside the optional `redeploy_command`.
KL_DEFINE_RECORD(EnvUnsetData, "EnvUnsetData", KL_FIELD("instance_uid", instance_uid), KL_FIELD("key", key),
                 KL_FIELD("path", path), KL_FIELD("removed", removed),
                 KL_FIELD("placeholder_cleared", placeholder_cleared), KL_FIELD("species", species),
                 KL_FIELD("next_deploy", next_deploy), KL_FIELD("redeploy_command", redeploy_command),
                 KL_FIELD("warnings", warnings));

}  // namespace kl::cli
