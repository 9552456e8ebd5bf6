#pragma once
// Archetype defaults: what an archetype's contract gives every template of
// that archetype wherever the template leaves a value out.

#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}
namespace kl::validator {
struct ContractIr;
}

namespace kl::deploy {

// Fills `defaults` into `base` where base has nothing: a null base becomes
// the defaults; two untagged mappings merge key by key (a key whose value is
// null or missing takes the default, an existing key keeps its place, a new
// one goes at the end); anything else in base stays as it is, sequences
// included (never merged element by element). Tags are looked through to
// tell what a value is.
void merge_yaml_defaults(kl::records::YamlValue& base, const kl::records::YamlValue& defaults);

// Merges the contract's defaults of the template's archetype into it. The
// contract's flat keys go where a template keeps them ("network" and
// "restart_policy" under `runtime`, "scope" under `identity`); default labels
// are dropped. Throws kl::Error carrying a DefaultsMergeError:
// ArchetypeNotInIr, SerializationFailed (writing the template, reading the
// defaults or reading the merge back) or DeserializationFailed (writing the
// defaults). On failure the template is unchanged.
void apply_archetype_defaults(kl::playbook::v3::TemplateV3& t, const kl::validator::ContractIr& contract);

}  // namespace kl::deploy
