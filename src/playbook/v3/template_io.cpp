#include "playbook/v3/template_io.hpp"

#include <nlohmann/json.hpp>

#include "playbook/v3/detail/codecs.hpp"

namespace kl::playbook::v3 {

namespace {

// A template's integers are integers whatever their size or sign as
// written; the legacy documents keep their narrower reading. A failure
// inside a value read whole (an image, an override, a parameter's default)
// stands at its own line and column, not at the start of that value.
records::ReadOptions template_options() {
    records::ReadOptions options;
    options.integers_of_any_size = true;
    options.errors_at_node = true;
    return options;
}

}  // namespace

TemplateV3 read_template_text(std::string_view yaml_text) {
    return records::read_yaml<TemplateV3>(yaml_text, template_options());
}

TemplateV3 read_template_value(const records::YamlValue& value) {
    return records::read_yaml_value<TemplateV3>(value, template_options());
}

records::YamlValue to_yaml_value(const TemplateV3& t) { return records::to_yaml_value(t); }

nlohmann::json to_json_value(const TemplateV3& t) {
    // The validator's view: of two keys of a held mapping that give one
    // text, the later one is seen; the template itself keeps both.
    nlohmann::json out;
    records::yaml_to_json(records::to_yaml_value(t), out, records::SameTextKeys::later_wins);
    return out;
}

records::YamlValue to_yaml_value(const Input& v) { return records::to_yaml_value(v); }
records::YamlValue to_yaml_value(const Need& v) { return records::to_yaml_value(v); }
records::YamlValue to_yaml_value(const Secret& v) { return records::to_yaml_value(v); }
records::YamlValue to_yaml_value(const Profile& v) { return records::to_yaml_value(v); }
records::YamlValue to_yaml_value(const AssetFunction& v) { return records::to_yaml_value(v); }
records::YamlValue to_yaml_value(const FunctionParam& v) { return records::to_yaml_value(v); }
records::YamlValue to_yaml_value(const ReturnSpec& v) { return records::to_yaml_value(v); }

}  // namespace kl::playbook::v3
