#pragma once
// Action definitions in the older form (`ActionSpec`): a command run in the
// instance's container or a container operation, declared under a template's
// `actions`. `actions list` and `run` read them from a template's `actions`
// value, whichever format the template has.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/dropped_item.hpp"
#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook {

enum class Lifecycle { pre_deploy, post_deploy, upgrade, manual };
KL_DECLARE_ENUM(Lifecycle);

struct ActionParam {
    std::string name;
    std::string type = "string";
    std::optional<std::string> description;
    bool required = false;
    std::optional<std::string> default_;  // key "default"
    std::optional<std::string> validation;
    bool secret = false;
    bool operator==(const ActionParam&) const = default;
};
KL_DECLARE_RECORD(ActionParam);

struct ActionOutput {
    bool capture = false;
    std::optional<std::string> save_to;
    std::optional<std::string> max_size;
    bool operator==(const ActionOutput&) const = default;
};
KL_DECLARE_RECORD(ActionOutput);

struct ActionSpec {
    std::string name;
    std::string slug;
    std::string description;
    std::string type;  // "exec" or "docker_op"; also given as `kind` or `action`
    std::vector<Lifecycle> lifecycle{Lifecycle::manual};
    std::vector<std::string> command;
    std::optional<std::string> operation;
    std::optional<std::string> volume;
    std::optional<std::string> working_dir;
    std::optional<std::string> user;
    std::string requires_status = "running";
    std::string timeout = "60s";
    bool dangerous = false;
    bool one_shot = false;
    std::optional<std::string> condition;
    std::vector<ActionParam> params;
    std::optional<ActionOutput> output;
    std::optional<std::string> component;
    // Every other key of the definition with its value as read (a tagged
    // value keeps its tag), written back beside the declared keys.
    std::map<std::string, records::YamlValue> extra;
    bool operator==(const ActionSpec&) const = default;

    // One definition as the server and the daemon's requests carry it: a
    // JSON object only; texts must be JSON strings. Throws kl::Error with the
    // reader's message ("missing field `slug`", "invalid type: ...").
    static ActionSpec from_json_value(const nlohmann::json& value);
};
KL_DECLARE_RECORD(ActionSpec);

// A template's `actions` value as a whole: tags stripped, null is no
// actions, a sequence gives one definition per item; one item that does not
// read fails the call, as does any other kind of value ("invalid type: map,
// expected a sequence").
std::vector<ActionSpec> actions_from_yaml_value(const records::YamlValue& value);

// Adds the key `actions` to `mapping` with every definition written whole:
// all declared keys in declared order (absent ones as null, the kind always
// as `type`), then the kept unknown keys. Texts that would read back as
// another kind are quoted by the YAML writer, so the value reads back equal
// through actions_from_yaml_value.
void serialize_actions_field(records::YamlValue& mapping, const std::vector<ActionSpec>& actions);

// The `actions` value of a template, as read back from the template written
// as YAML: null is no actions; a sequence is read item by item, an item that
// does not read going to `dropped` (index and reason) while the others
// survive. An item with neither `type` nor its other spellings is a v3
// operator action and takes that format's default kind, "exec". Throws
// kl::Error for a value that is no sequence.
std::vector<ActionSpec> read_actions_value(const records::YamlValue& actions,
                                           std::vector<records::DroppedItem>& dropped);

// JSON forms for listings: one object per parameter (members sorted by name,
// absent texts null), and the lifecycle names.
nlohmann::json action_params_to_json(const std::vector<ActionParam>& params);
nlohmann::json lifecycles_to_json(const std::vector<Lifecycle>& lifecycles);

}  // namespace kl::playbook
