#pragma once
// Writing profile overrides into a template held as a YAML value. Each
// override walks its path from the root, creating mappings for missing keys,
// and sets, replaces or appends at its last segment. A tagged node counts as
// the node it tags wherever its type matters.

#include <map>
#include <string>
#include <string_view>

#include "playbook/v3/profile_merge/path.hpp"
#include "playbook/v3/template.hpp"
#include "records/yaml_value.hpp"

namespace kl::profile_merge {

// Appends to a sequence: each item of a sequence value, or the value itself.
void append_yaml_value(records::YamlValue& sequence, const records::YamlValue& value);

// Applies one override. Throws kl::Error carrying a ProfileMergeError
// (InvalidPath or TypeMismatch); the document may then be partly changed.
void apply_override(records::YamlValue& document, std::string_view path, const records::YamlValue& value);

// Applies overrides in the byte order of their paths. On failure the
// document is left as it was and the first failure is thrown.
void apply_overrides(records::YamlValue& document, const std::map<std::string, records::YamlValue>& overrides);

// Applies the named profile of the template: its overrides are written into
// the template's YAML value, which is then read back. Throws kl::Error
// carrying a ProfileMergeError (Unknown, SerializationFailed when writing or
// reading back fails, InvalidPath, TypeMismatch); on failure the template is
// unchanged. A profile without overrides changes nothing.
void apply_profile(playbook::v3::TemplateV3& t, std::string_view name);

// "null", "bool", "number", "string", "sequence", "mapping" or "tagged".
std::string_view yaml_type_name(const records::YamlValue& value);

}  // namespace kl::profile_merge
