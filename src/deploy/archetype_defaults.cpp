#include "deploy/archetype_defaults.hpp"

namespace kl::deploy {

using kl::records::YamlValue;

void merge_yaml_defaults(YamlValue& base, const YamlValue& defaults) {
    if (base.untagged().is_null()) {
        base = defaults;
        return;
    }
    if (!base.is_mapping() || !defaults.is_mapping()) return;
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const YamlValue& key = defaults.key_at(i);
        const YamlValue& value = defaults.value_at(i);
        YamlValue* present = base.find(key);
        if (present && !present->untagged().is_null()) {
            merge_yaml_defaults(*present, value);
        } else if (present) {
            *present = value;
        } else {
            base.append_entry(key, value);
        }
    }
}

}  // namespace kl::deploy
