#pragma once
// Archetype defaults: what an archetype's contract gives every template of
// that archetype wherever the template leaves a value out.

#include "records/yaml_value.hpp"

namespace kl::deploy {

// Fills `defaults` into `base` where base has nothing: a null base becomes
// the defaults; two untagged mappings merge key by key (a key whose value is
// null or missing takes the default, an existing key keeps its place, a new
// one goes at the end); anything else in base stays as it is, sequences
// included (never merged element by element). Tags are looked through to
// tell what a value is.
void merge_yaml_defaults(kl::records::YamlValue& base, const kl::records::YamlValue& defaults);

}  // namespace kl::deploy
