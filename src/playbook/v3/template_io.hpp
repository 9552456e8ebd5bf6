#pragma once
// Reading a v3 template from YAML text and, after a merge, from a YAML
// value; writing it into a YAML value (for the merges) and a JSON value
// (for the validator).

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "playbook/v3/template.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook::v3 {

// Failures are kl::Error carrying the reading error with its key path and
// position ("identity.links: missing field `repo` at line 7 column 5").
TemplateV3 read_template_text(std::string_view yaml_text);

// The same keys, required keys and defaults; values follow the rules of a
// value tree (a text is a string, null is an empty list) and messages carry
// neither key path nor position.
TemplateV3 read_template_value(const records::YamlValue& value);

// Keys in declaration order, every absent optional member as null but for
// the few keys left out (`build`, empty `labels`, ...); `actions` holds the
// actions that read, never the rejected ones.
records::YamlValue to_yaml_value(const TemplateV3& t);

// The same content with every object's keys in byte order. Throws kl::Error when a held YAML
// value cannot be JSON ("key must be a string").
nlohmann::json to_json_value(const TemplateV3& t);

// Single records, as the merges edit them.
records::YamlValue to_yaml_value(const Input& v);
records::YamlValue to_yaml_value(const Need& v);
records::YamlValue to_yaml_value(const Secret& v);
records::YamlValue to_yaml_value(const Profile& v);
records::YamlValue to_yaml_value(const AssetFunction& v);
records::YamlValue to_yaml_value(const FunctionParam& v);
records::YamlValue to_yaml_value(const ReturnSpec& v);

}  // namespace kl::playbook::v3
