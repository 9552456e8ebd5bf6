#pragma once
// The newer flat template layout (a `metadata` block, a plain `image`,
// `config_files`, `environment`, `inputs`, `network`, `docker_options`)
// rewritten as a document in the legacy layout, which the legacy reader then
// reads with all of its own defaults and checks. Keys the translation does
// not name are not carried.

#include "records/yaml_value.hpp"

namespace kl::templates {

// Whether a parsed document is in the newer layout: its root (tags removed)
// is a mapping with `metadata` and `image` and without `defaults`.
bool is_new_format_document(const records::YamlValue& document);

// The legacy document of a newer-layout document: `template`, `taxonomy`
// and `defaults`, then `components`, `key_files`, `pre_deploy`,
// `post_deploy`, `dependencies`, `inputs`, `environment` and `docker` as far
// as the document gives them, in the order they are first set. Throws kl::Error "template root must be a
// mapping", "missing `metadata` section", "metadata must be a mapping",
// "metadata.slug is required" or "top-level `image` is required in new
// format", checked in that order.
records::YamlValue translate_new_format_document(const records::YamlValue& document);

// One block of input declarations as legacy input entries: a list copied as
// it is; a mapping entry by entry, named by its key, `validation` reduced to
// its `pattern`, and text keys that no legacy input has removed; anything
// else an empty list.
records::YamlValue input_section_to_specs(const records::YamlValue& block);

}  // namespace kl::templates
