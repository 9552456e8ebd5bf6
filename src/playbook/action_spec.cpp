// Action definitions: field tables, the reader of a template's `actions`
// value and the JSON forms for listings.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

#include "playbook/action_spec.hpp"
#include "records/record.hpp"

namespace kl::playbook {

KL_DEFINE_ENUM(Lifecycle, "Lifecycle",
    {Lifecycle::pre_deploy, "pre_deploy"},
    {Lifecycle::post_deploy, "post_deploy"},
    {Lifecycle::upgrade, "upgrade"},
    {Lifecycle::manual, "manual"});

// The member is called `default_` because `default` is a C++ keyword; the key in the template has
// no underscore.
KL_DEFINE_RECORD(ActionParam, "ActionParam",
    KL_FIELD("name", name),
    KL_FIELD("type", type).with_default(),
    KL_FIELD("description", description),
    KL_FIELD("required", required).with_default(),
    KL_FIELD("default", default_),
    KL_FIELD("validation", validation),
    KL_FIELD("secret", secret).with_default());

KL_DEFINE_RECORD(ActionOutput, "ActionOutput",
    KL_FIELD("capture", capture).with_default(),
    KL_FIELD("save_to", save_to),
    KL_FIELD("max_size", max_size));

// `slug` and `type` have neither a default nor an optional member, so a definition lacking one
// does not read. The order of the entries is the order in which the keys are written, so moving
// one changes the output.
KL_DEFINE_RECORD(ActionSpec, "ActionSpec",
    KL_FIELD("name", name).with_default(),
    KL_FIELD("slug", slug),
    KL_FIELD("description", description).with_default(),
    KL_FIELD("type", type).alias("kind").alias("action"),
    KL_FIELD("lifecycle", lifecycle).with_default(),
    KL_FIELD("command", command).with_default(),
    KL_FIELD("operation", operation),
    KL_FIELD("volume", volume),
    KL_FIELD("working_dir", working_dir),
    KL_FIELD("user", user),
    KL_FIELD("requires_status", requires_status).with_default(),
    KL_FIELD("timeout", timeout).with_default(),
    KL_FIELD("dangerous", dangerous).with_default(),
    KL_FIELD("one_shot", one_shot).with_default(),
    KL_FIELD("condition", condition),
    KL_FIELD("params", params).with_default(),
    KL_FIELD("output", output),
    KL_FIELD("component", component),
    // Carried and written back untouched, so a tagged value keeps its tag.
    KL_KEEP_UNKNOWN_WITH_TAGS(extra));

namespace {

// v3 operator actions name no kind and run as "exec"; give them that kind
// so that the listing shows them instead of refusing them.
void default_kind(records::YamlValue& item) {
    // Tags can be nested around the mapping. The pointer walks to the innermost value, so the
    // insert below changes the caller's item and leaves its tags in place.
    records::YamlValue* mapping = &item;
    while (mapping->is_tagged()) mapping = &mapping->tagged_value();
    // An item of another kind stays as it is; the reader then drops it with its reason.
    if (!mapping->is_mapping()) return;
    // All three spellings are looked for, because adding `type` beside an existing `kind` or
    // `action` would give the same field twice.
    for (const char* key : {"type", "kind", "action"})
        if (mapping->find(key)) return;
    mapping->insert("type", "exec");
}

}  // namespace

std::vector<ActionSpec> read_actions_value(const records::YamlValue& actions,
                                           std::vector<records::DroppedItem>& dropped) {
    // A copy, since default_kind writes into the items and the caller's value is const. `items`
    // points into this copy, so the events made from `list` below include the added kinds.
    records::YamlValue list = actions;
    records::YamlValue* items = &list;
    while (items->is_tagged()) items = &items->tagged_value();
    if (items->is_sequence())
        for (records::YamlValue& item : items->items()) default_kind(item);
    return records::read_stream_items<ActionSpec>(records::yaml_value_events(list), dropped);
}

namespace {

// Names the kind of value found for the "invalid type" message: 5 gives "integer `5`", an array
// gives "sequence". lifecycle_names calls it only for items that are neither text nor object.
std::string json_kind(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

// The JSON form of a lifecycle item is a name, or an object whose one key
// is the name and whose value is null; the latter is turned into the name
// before the record is read.
void lifecycle_names(nlohmann::json& record) {
    auto it = record.find("lifecycle");
    // A missing `lifecycle`, or one that is no array, is left for the record reader to judge.
    if (it == record.end() || !it->is_array()) return;
    for (nlohmann::json& item : *it) {
        if (item.is_string()) continue;
        if (!item.is_object())
            throw kl::Error(records::msg::invalid_type(json_kind(item), "string or map"));
        // The size is tested first because begin() of an empty object has no value to look at.
        // {"manual": null} passes; {"manual": 1} and {} are refused.
        if (item.size() != 1 || !item.begin().value().is_null())
            throw kl::Error(records::msg::invalid_value("map", "map with a single key"));
        // The key lives inside the object being replaced. The assignment takes its argument by
        // value, so the text is copied out before the object goes away.
        item = item.begin().key();
    }
}

}  // namespace

ActionSpec ActionSpec::from_json_value(const nlohmann::json& value) {
    if (value.is_object() && value.contains("lifecycle")) {
        // The names have to be rewritten before the record is read, and the caller's value is
        // const. Without a `lifecycle` key there is nothing to rewrite and the value is read
        // directly.
        nlohmann::json copy = value;
        lifecycle_names(copy);
        return records::read_json_value<ActionSpec>(copy);
    }
    return records::read_json_value<ActionSpec>(value);
}

std::vector<ActionSpec> actions_from_yaml_value(const records::YamlValue& value) {
    const records::YamlValue* v = &value;
    while (v->is_tagged()) v = &v->tagged_value();
    // Tested after the tags are gone, so a tagged null is no actions as well.
    if (v->is_null()) return {};
    // No default kind is filled in here, unlike in read_actions_value: an item without `type`,
    // `kind` or `action` fails the whole call.
    return records::read_yaml_value<std::vector<ActionSpec>>(*v);
}

void serialize_actions_field(records::YamlValue& mapping, const std::vector<ActionSpec>& actions) {
    mapping.insert("actions", records::to_yaml_value(actions));
}

nlohmann::json action_params_to_json(const std::vector<ActionParam>& params) {
    nlohmann::json out;
    records::to_json_value(params, out);
    return out;
}

nlohmann::json lifecycles_to_json(const std::vector<Lifecycle>& lifecycles) {
    nlohmann::json out;
    records::to_json_value(lifecycles, out);
    return out;
}

}  // namespace kl::playbook
