// Action definitions: field tables, the reader of a template's `actions`
// value and the JSON forms for listings.

#include <nlohmann/json.hpp>

#include "playbook/action_spec.hpp"
#include "records/record.hpp"

namespace kl::playbook {

KL_DEFINE_ENUM(Lifecycle, "Lifecycle",
    {Lifecycle::pre_deploy, "pre_deploy"},
    {Lifecycle::post_deploy, "post_deploy"},
    {Lifecycle::upgrade, "upgrade"},
    {Lifecycle::manual, "manual"});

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
    KL_KEEP_UNKNOWN(extra));

namespace {

// v3 operator actions name no kind and run as "exec"; give them that kind
// so that the listing shows them instead of refusing them.
void default_kind(records::YamlValue& item) {
    records::YamlValue* mapping = &item;
    while (mapping->is_tagged()) mapping = &mapping->tagged_value();
    if (!mapping->is_mapping()) return;
    for (const char* key : {"type", "kind", "action"})
        if (mapping->find(key)) return;
    mapping->insert("type", "exec");
}

}  // namespace

std::vector<ActionSpec> read_actions_value(const records::YamlValue& actions,
                                           std::vector<records::DroppedItem>& dropped) {
    records::YamlValue list = actions;
    records::YamlValue* items = &list;
    while (items->is_tagged()) items = &items->tagged_value();
    if (items->is_sequence())
        for (records::YamlValue& item : items->items()) default_kind(item);
    return records::read_stream_items<ActionSpec>(records::yaml_value_events(list), dropped);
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
