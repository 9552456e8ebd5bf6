#pragma once
// The legacy template document (`Template`): one species in the older
// template format, read from YAML and written back as YAML and as a JSON
// value. Every record reads by one set of rules: keys in any order, an
// unknown key skipped, a key given twice and a missing required key refused,
// an empty node read as an empty mapping; errors carry the key path, line
// and column. Writers emit every key, none as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "playbook/action_spec.hpp"
#include "playbook/port_spec.hpp"
#include "records/dropped_item.hpp"
#include "records/record_fwd.hpp"
#include "records/yaml_value.hpp"

namespace kl::playbook {

using TextMap = std::map<std::string, std::string>;
using ValueMap = std::map<std::string, records::YamlValue>;

// --- container defaults, volumes, health checks, resources ------------------

struct TemplateVolumeSpec {
    std::optional<std::string> name;  // also given as `host`
    std::optional<std::string> path;  // also given as `container`
    std::optional<std::string> host_path;
    std::optional<std::string> mode;
    bool persistent = false;
    bool backup = false;
    bool operator==(const TemplateVolumeSpec&) const = default;
};
KL_DECLARE_RECORD(TemplateVolumeSpec);

struct TemplateHealthCheck {
    std::vector<std::string> test;
    std::string interval = "10s";
    std::string timeout = "5s";
    std::uint32_t retries = 3;
    std::optional<std::string> start_period;
    std::optional<std::string> mode;
    std::optional<std::string> path;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> tcp;
    std::optional<std::uint32_t> stable_seconds;
    bool operator==(const TemplateHealthCheck&) const = default;
};
KL_DECLARE_RECORD(TemplateHealthCheck);

// Memory amounts, as written ("256m").
struct ResourceLimit {
    std::string min;
    std::string recommended;
    bool operator==(const ResourceLimit&) const = default;
};
KL_DECLARE_RECORD(ResourceLimit);

struct CpuLimit {
    double min = 0;
    double recommended = 0;
    bool operator==(const CpuLimit&) const = default;
};
KL_DECLARE_RECORD(CpuLimit);

struct ResourceSpec {
    std::optional<ResourceLimit> memory;
    std::optional<CpuLimit> cpu;
    bool operator==(const ResourceSpec&) const = default;
};
KL_DECLARE_RECORD(ResourceSpec);

struct TemplateDefaults {
    std::string image;
    std::optional<std::string> container_name;
    std::vector<TemplatePortSpec> ports;
    std::vector<TemplateVolumeSpec> volumes;
    std::vector<TemplateVolumeSpec> volumes_if_persistent;
    std::optional<TemplateHealthCheck> healthcheck;
    std::optional<ResourceSpec> resources;
    bool operator==(const TemplateDefaults&) const = default;
};
KL_DECLARE_RECORD(TemplateDefaults);

// --- components ----------------------------------------------------------------

struct ComponentSpec {
    std::string name;
    std::optional<std::string> role;
    std::string lifecycle = "persistent";
    std::uint32_t replicas = 1;
    bool primary = false;
    std::optional<std::vector<std::string>> command;
    std::vector<TemplatePortSpec> ports;
    std::optional<TemplateHealthCheck> healthcheck;
    std::vector<std::string> cap_add;
    TextMap environment;
    TextMap labels;
    std::optional<ResourceSpec> resources;
    std::vector<std::string> depends_on;
    std::optional<std::string> network_mode;
    std::optional<std::vector<std::string>> networks;
    std::vector<std::uint16_t> host_ports;
    bool operator==(const ComponentSpec&) const = default;
};
KL_DECLARE_RECORD(ComponentSpec);

// --- inputs ------------------------------------------------------------------

struct GenerateOptionsRaw {
    std::uint64_t length = 24;
    std::string charset = "alphanumeric";
    std::optional<std::string> type;  // read, never written back
    bool operator==(const GenerateOptionsRaw&) const = default;
};
KL_DECLARE_RECORD(GenerateOptionsRaw);

// `generate` of an input: a flag, or the generation options.
struct GenerateField {
    std::variant<bool, GenerateOptionsRaw> form;
    bool operator==(const GenerateField&) const = default;
};

struct InputSpec {
    std::string name;
    std::string type = "string";
    std::string description;
    std::optional<records::YamlValue> default_;  // key "default"
    std::optional<std::string> validation;
    std::optional<GenerateField> generate;
    std::vector<std::string> examples;
    std::vector<records::YamlValue> options;
    std::optional<std::string> depends_on;
    bool operator==(const InputSpec&) const = default;
};
KL_DECLARE_RECORD(InputSpec);

struct TemplateInputs {
    std::vector<InputSpec> required;
    std::vector<InputSpec> optional;
    std::vector<InputSpec> advanced;
    bool operator==(const TemplateInputs&) const = default;
};
KL_DECLARE_RECORD(TemplateInputs);

// --- deploy hooks ------------------------------------------------------------

// A hook: its name, its action, and every other key of its mapping.
struct PreDeployAction {
    std::string name;
    std::string action;
    ValueMap extra;
    bool operator==(const PreDeployAction&) const = default;
};
KL_DECLARE_RECORD(PreDeployAction);

struct PostDeployAction {
    std::string name;
    std::string action;
    ValueMap extra;
    bool operator==(const PostDeployAction&) const = default;
};
KL_DECLARE_RECORD(PostDeployAction);

// --- rules -------------------------------------------------------------------

struct ConditionAll {
    std::vector<std::string> all;
    bool operator==(const ConditionAll&) const = default;
};
KL_DECLARE_RECORD(ConditionAll);

struct ConditionAny {
    std::vector<std::string> any;
    bool operator==(const ConditionAny&) const = default;
};
KL_DECLARE_RECORD(ConditionAny);

// `when` of a rule: a mapping with `all`, one with `any`, or a text.
struct RuleCondition {
    std::variant<ConditionAll, ConditionAny, std::string> form;
    bool operator==(const RuleCondition&) const = default;
};

struct RuleInputSpec {
    std::string type;
    std::optional<std::string> validation;
    bool operator==(const RuleInputSpec&) const = default;
};
KL_DECLARE_RECORD(RuleInputSpec);

struct RuleOption {
    std::string label;
    std::optional<std::string> action;
    std::optional<ValueMap> set;
    std::optional<RuleInputSpec> input;
    bool operator==(const RuleOption&) const = default;
};
KL_DECLARE_RECORD(RuleOption);

struct RuleAction {
    std::optional<std::string> action;
    std::optional<std::string> message;
    std::optional<std::string> set_profile;
    std::optional<ValueMap> set;  // none differs from an empty map
    std::vector<RuleOption> options;
    std::optional<std::string> input;
    bool continue_after = true;
    std::vector<PreDeployAction> pre_deploy;
    bool operator==(const RuleAction&) const = default;
};
KL_DECLARE_RECORD(RuleAction);

struct Rule {
    std::string name;
    RuleCondition when;
    RuleAction then;
    bool operator==(const Rule&) const = default;
};
KL_DECLARE_RECORD(Rule);

// --- traits and network provisioning -------------------------------------

struct AccessTrait {
    bool external = false;
    std::string type;
    std::optional<std::uint16_t> port;
    std::vector<std::string> protocols;
    std::optional<std::string> bind;
    bool operator==(const AccessTrait&) const = default;
};
KL_DECLARE_RECORD(AccessTrait);

struct StateTrait {
    bool stateful = false;
    bool data_critical = false;
    bool ephemeral_ok = false;
    bool operator==(const StateTrait&) const = default;
};
KL_DECLARE_RECORD(StateTrait);

struct DependenciesTrait {
    bool isolated = false;
    bool can_be_dependency = false;
    bool operator==(const DependenciesTrait&) const = default;
};
KL_DECLARE_RECORD(DependenciesTrait);

struct DeployTrait {
    std::string strategy = "recreate";
    bool backup_before = false;
    bool downtime_acceptable = false;
    bool singleton = false;
    std::optional<std::uint32_t> priority;
    bool operator==(const DeployTrait&) const = default;
};
KL_DECLARE_RECORD(DeployTrait);

struct Traits {
    std::optional<AccessTrait> access;
    std::optional<StateTrait> state;
    std::optional<DependenciesTrait> dependencies;
    std::optional<DeployTrait> deploy;
    bool operator==(const Traits&) const = default;
};
KL_DECLARE_RECORD(Traits);

struct NetworkPrimary {
    std::string name;
    bool create_if_missing = false;
    bool auto_remove = false;
    std::string driver = "bridge";
    bool attachable = false;
    bool operator==(const NetworkPrimary&) const = default;
};
KL_DECLARE_RECORD(NetworkPrimary);

struct NetworkProvisioning {
    std::optional<std::string> owner;
    bool creates_network = false;
    std::optional<std::string> network_name;
    std::optional<std::string> network_driver;
    bool attachable = false;
    std::optional<NetworkPrimary> primary;
    std::vector<std::string> join;
    bool operator==(const NetworkProvisioning&) const = default;
};
KL_DECLARE_RECORD(NetworkProvisioning);

// --- Docker options, command recipe, storage, key files ------------------

struct DockerOptions {
    std::optional<std::string> network_mode;
    std::string restart_policy = "unless-stopped";
    std::vector<std::string> volumes;
    std::vector<std::string> networks;
    TextMap labels;
    bool operator==(const DockerOptions&) const = default;
};
KL_DECLARE_RECORD(DockerOptions);

// The container's command: written as one text (split at white space, no
// quoting: a quoted argument needs the list form), as a list, or as a
// mapping of the four lists.
struct TemplateCommand {
    std::vector<std::string> base;
    std::vector<std::string> args;
    std::vector<std::string> args_if_password;
    std::vector<std::string> args_if_persistent;
    bool operator==(const TemplateCommand&) const = default;
};

struct StorageSpec {
    std::optional<std::string> base_path;
    std::optional<std::string> type;
    std::optional<TextMap> structure;
    bool operator==(const StorageSpec&) const = default;
};
KL_DECLARE_RECORD(StorageSpec);

struct Constraints {
    bool singleton = false;
    std::vector<std::uint16_t> required_host_ports;
    bool operator==(const Constraints&) const = default;
};
KL_DECLARE_RECORD(Constraints);

struct KeyFileExample {
    std::string name;
    std::string content;
    bool operator==(const KeyFileExample&) const = default;
};
KL_DECLARE_RECORD(KeyFileExample);

struct KeyFileSpec {
    std::string name;
    std::string description;
    std::string container_path;
    std::string mode = "ro";
    std::optional<std::string> template_;  // key "template"
    std::vector<KeyFileExample> examples;
    bool operator==(const KeyFileSpec&) const = default;
};
KL_DECLARE_RECORD(KeyFileSpec);

struct ManifestOutput {
    std::string file;
    std::string content;
    bool operator==(const ManifestOutput&) const = default;
};
KL_DECLARE_RECORD(ManifestOutput);

// --- the document ----------------------------------------------------------

struct TemplateInfo {
    std::string id;
    std::string version;
    bool operator==(const TemplateInfo&) const = default;
};
KL_DECLARE_RECORD(TemplateInfo);

struct Taxonomy {
    std::string kingdom;
    std::string family;
    std::string species;
    std::string specimen;
    bool operator==(const Taxonomy&) const = default;
};
KL_DECLARE_RECORD(Taxonomy);

struct Template {
    TemplateInfo template_;  // key "template"
    Taxonomy taxonomy;
    std::optional<Traits> traits;
    std::optional<Constraints> constraints;
    std::optional<NetworkProvisioning> network_provisioning;
    std::optional<TemplateInputs> inputs;
    TemplateDefaults defaults;
    std::optional<TextMap> environment;
    std::vector<PreDeployAction> pre_deploy;
    std::optional<DockerOptions> docker;
    std::vector<PostDeployAction> post_deploy;
    std::vector<ActionSpec> actions;
    std::optional<TemplateCommand> command;
    std::optional<ManifestOutput> manifest_output;
    std::optional<StorageSpec> storage;
    std::vector<KeyFileSpec> key_files;
    std::optional<std::vector<ComponentSpec>> components;  // none differs from an empty list
    std::optional<records::YamlValue> dependencies;
    std::vector<Rule> rules;
    // Items of `actions` that did not read (each also logged as a warning);
    // the template reads without them. Never written.
    std::vector<records::DroppedItem> dropped_actions;

    bool operator==(const Template&) const = default;

    // One YAML document. Throws kl::Error "<key path>: <message> at line L
    // column C" (" at position 0" at the very start of the text).
    static Template from_yaml(std::string_view text);
    // One YAML document with all 19 keys in declared order.
    std::string to_yaml() const;
    // One JSON object with all 19 members (sorted by name, as every object
    // written). Throws kl::Error when a free value has no JSON form (a
    // mapping key that is null, a list or a mapping).
    nlohmann::json to_json_value() const;
};
KL_DECLARE_RECORD(Template);

// --- pieces of server templates ----------------------------------------------
// The conversion of server templates builds a Template from server data. The
// readers below never fail it: what does not read is left out, each with a
// warning (target kestrolane::api::client) that names where it stood and why,
// without the values themselves.

// One component object: read as JSON first; when that fails, read again
// through its compact JSON text as YAML, which takes any scalar where a text
// is expected. Nothing when neither reads.
std::optional<ComponentSpec> parse_component_spec_json(nlohmann::json value);

// The server template's rules, each read as a Rule (object or positional
// array).
std::vector<Rule> read_rules_json(const std::vector<nlohmann::json>& values);

// The server template's own hook lists: objects with string `name` and
// `action`; other members are kept.
std::vector<PreDeployAction> read_pre_deploy_json(const std::vector<nlohmann::json>& values);
std::vector<PostDeployAction> read_post_deploy_json(const std::vector<nlohmann::json>& values);

}  // namespace kl::playbook
