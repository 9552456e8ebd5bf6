/*
 * Completes a template by way of its YAML form instead of field by field. apply_archetype_defaults
 * writes the template to one YAML tree, turns the contract's JSON defaults into a second, reshapes
 * that one with move_key and lets merge_yaml_defaults fill the gaps of the first. The merged tree,
 * cut down to the known top-level keys, is read back into the template. The defaults must have the
 * template's shape before the merge, since keys are matched level by level.
 */
#include "deploy/archetype_defaults.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "records/record.hpp"

namespace kl::deploy {

using kl::records::YamlValue;
using kl::validator::DefaultsMergeError;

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
        // Base {a: null, b: {x: 1}} with defaults {a: 2, b: {x: 9, y: 3}, c: 4} ends as {a: 2, b:
        // {x: 1, y: 3}, c: 4}: `b` recurses, `a` is overwritten in place and `c` is appended.
        if (present && !present->untagged().is_null()) {
            merge_yaml_defaults(*present, value);
        } else if (present) {
            *present = value;
        } else {
            base.append_entry(key, value);
        }
    }
}

namespace {

[[noreturn]] void fail(DefaultsMergeError::Kind kind, std::string text) {
    throw DefaultsMergeError{kind, std::move(text)}.to_error();
}

// The contract keeps a few defaults flat that a template nests: the value
// moves under `target` unless the defaults already hold one there (the
// contract's own block wins) or `target` is not a mapping.
void move_key(YamlValue& defaults, std::string_view key, std::string_view target) {
    YamlValue* found = defaults.find(key);
    if (!found) return;
    // `found` points into `defaults`, so the value is taken out before the erase removes its
    // entry.
    YamlValue moved = std::move(*found);
    defaults.erase(key);
    if (!defaults.find(target)) defaults.append_entry(YamlValue(target), YamlValue::mapping());
    YamlValue& into = *defaults.find(target);
    // The flat key is already erased here, so returning drops its value.
    if (!into.is_mapping() || into.find(key)) return;
    into.append_entry(YamlValue(key), std::move(moved));
}

}  // namespace

void apply_archetype_defaults(kl::playbook::v3::TemplateV3& t, const kl::validator::ContractIr& contract) {
    const std::string archetype(kl::records::enum_name(t.identity.archetype));
    const auto entry = contract.archetypes.find(archetype);
    if (entry == contract.archetypes.end()) fail(DefaultsMergeError::Kind::ArchetypeNotInIr, archetype);
    // An archetype without defaults is no error: the template stays as it is.
    if (entry->second.defaults.is_null()) return;

    YamlValue merged;
    try {
        merged = kl::playbook::v3::to_yaml_value(t);
    } catch (const kl::Error& e) {
        fail(DefaultsMergeError::Kind::SerializationFailed, e.message());
    }
    std::string json_text;
    try {
        // JSON text is also readable as YAML, so dumping and parsing it gives the defaults the
        // same value type as the template.
        json_text = entry->second.defaults.get().dump();
    } catch (const nlohmann::json::exception& e) {
        fail(DefaultsMergeError::Kind::DeserializationFailed, e.what());
    }
    YamlValue defaults;
    try {
        defaults = kl::records::parse_yaml(json_text);
    } catch (const kl::Error& e) {
        fail(DefaultsMergeError::Kind::SerializationFailed, e.message());
    }

    if (defaults.is_mapping()) {
        move_key(defaults, "network", "runtime");
        move_key(defaults, "restart_policy", "runtime");
        move_key(defaults, "scope", "identity");
        // Default labels are the contract's bookkeeping, never the template's.
        defaults.erase("labels");
    }
    merge_yaml_defaults(merged, defaults);
    if (merged.is_mapping()) {
        const auto known = kl::validator::known_top_level_keys();
        YamlValue kept = YamlValue::mapping();
        for (std::size_t i = 0; i < merged.size(); ++i) {
            const YamlValue& key = merged.key_at(i);
            // Only string keys at the top level are tested; nested keys and keys of another type
            // pass through to the reader.
            if (key.is_string() && !known.contains(key.as_string())) continue;
            kept.append_entry(key, merged.value_at(i));
        }
        merged = std::move(kept);
    }
    try {
        // `t` is assigned only once the whole merge has been read, so a throw leaves it untouched.
        t = kl::playbook::v3::read_template_value(merged);
    } catch (const kl::Error& e) {
        fail(DefaultsMergeError::Kind::SerializationFailed, e.message());
    }
}

}  // namespace kl::deploy
