// The legacy template document: a full template through reader and writers
// against hand-written fixtures, and the reader's messages for every section.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "playbook/legacy_template.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::playbook {
namespace {

// Puts the legacy template through Template::from_yaml and checks what comes out: the written YAML
// and JSON for valid texts, the exact error message for invalid ones. Valid texts are compared
// with fixture files or with text written in the test. For the invalid ones, two tables feed one
// parameterised test: head_text gives the valid lines that come first, the case adds its own
// section, and read_error turns the thrown error into a string. Messages carry line and column, so
// the number of lines in the head is part of what each case expects.
std::string fixture(const std::string& name) {
    return kl::read_file(kl::test::fixtures_dir() / "playbook" / name);
}

// Returns the message of the kl::Error that reading throws. Any other exception passes through and
// fails the test by itself, so a comparison with the result also proves the type of the error.
std::string read_error(const std::string& text) {
    try {
        // The template is thrown away, since only whether and how reading fails matters here.
        Template::from_yaml(text);
    } catch (const kl::Error& e) {
        return e.message();
    }
    // Reached when the text was accepted. The marker equals none of the expected messages, so a
    // case whose text is wrongly accepted fails and shows why.
    return "<no error>";
}

// Goes from text to template, to both written forms, and back from the written YAML to a template.
// The fixtures show a fault in one direction, the way back shows a value that the writer loses.
TEST(LegacyTemplate, FullTemplateWritesBackAsTheFixtures) {
    Template t = Template::from_yaml(fixture("legacy_full.yaml"));
    EXPECT_TRUE(t.dropped_actions.empty());
    // Compared as text, so key order, quoting and indentation count too. A change in the writer's
    // layout needs a new fixture even when the meaning stays the same.
    EXPECT_EQ(t.to_yaml(), fixture("legacy_full_written.yaml"));
    // Compared as parsed values, so spacing and key order in the JSON fixture do not matter, but a
    // null in place of an absent key does.
    EXPECT_EQ(t.to_json_value(), nlohmann::json::parse(fixture("legacy_full.json")));

    // Read back, the written text gives the same template, except for the
    // one thing the writer leaves out: the `type` of generation options.
    Template back = Template::from_yaml(t.to_yaml());
    // Clears in the original what the written text cannot carry, so that the comparison covers
    // everything else. It must come after both fixture comparisons, which look at the template as
    // it was read. The fixture has to keep an input with generation options as its third optional
    // one: std::get throws if `generate` there has another form, and the index is out of range if
    // the list gets shorter.
    std::get<GenerateOptionsRaw>(t.inputs->optional[2].generate->form).type.reset();
    // Compares whole templates, so a further field that the writer drops fails here as soon as the
    // full fixture sets it.
    EXPECT_EQ(back, t);
}

// Gives just the three required sections with their required keys, plus three keys without a
// value, and expects the writers to spell out every top-level key all the same.
TEST(LegacyTemplate, MinimalTemplateWritesEveryKey) {
    // The three keys without content come out in two ways. `traits:` and `inputs: ~` are optional
    // sections and end up as null. `pre_deploy:` is a list, and nothing after the colon reads as
    // an empty one, written as []. That holds only for a value left out: the case pre_deploy_null
    // further down spells out `null` for the same key and is refused.
    Template t = Template::from_yaml(
        "template: {id: t, version: 2}\n"
        "taxonomy: {kingdom: k, family: f, species: s, specimen: x}\n"
        "defaults: {image: i}\n"
        "traits:\n"
        "inputs: ~\n"
        "pre_deploy:\n");
    // The text has a bare 2, which YAML takes for an integer; the reader keeps it as a string.
    EXPECT_EQ(t.template_.version, "2");
    // The version is written as '2' with quotes, so that it is still a string for whoever reads it
    // next. Optional values without content are written as null and empty lists as [], at the top
    // level as well as inside `defaults`. The keys follow the order of the writer, not of the
    // input, where `defaults` stands before `traits`.
    EXPECT_EQ(t.to_yaml(),
              "template:\n  id: t\n  version: '2'\n"
              "taxonomy:\n  kingdom: k\n  family: f\n  species: s\n  specimen: x\n"
              "traits: null\nconstraints: null\nnetwork_provisioning: null\ninputs: null\n"
              "defaults:\n  image: i\n  container_name: null\n  ports: []\n  volumes: []\n"
              "  volumes_if_persistent: []\n  healthcheck: null\n  resources: null\n"
              "environment: null\npre_deploy: []\ndocker: null\npost_deploy: []\nactions: []\ncommand: null\n"
              "manifest_output: null\nstorage: null\nkey_files: []\ncomponents: null\ndependencies: null\nrules: []\n");
    nlohmann::json j = t.to_json_value();
    // The same 19 top-level keys as in the YAML above. A section added to the template changes
    // this number, the text above and perhaps the count of nulls.
    EXPECT_EQ(j.size(), 19u);
    int nulls = 0;
    // is_null gives a bool, which adds 1 or 0. Only top-level values are looked at, so the nulls
    // inside `defaults`, such as container_name, do not count.
    for (const auto& [key, value] : j.items()) nulls += value.is_null();
    // Of the 19 values, eight are not null: the mappings template, taxonomy and defaults, and the
    // lists pre_deploy, post_deploy, actions, key_files and rules. That leaves 11 optional
    // sections.
    EXPECT_EQ(nulls, 11);
    // nlohmann::json keeps object keys sorted, so the JSON starts with actions while the YAML
    // starts with template.
    EXPECT_EQ(j.begin().key(), "actions");
}

// Keeps apart a section that is absent and one that is present but empty, and shows which odd but
// valid YAML the reader lets pass.
TEST(LegacyTemplate, EmptySectionsAndPresentEmptyOnes) {
    // The last three keys are not sections of the template and must be skipped without harm.
    // `copy` repeats an anchored mapping through an alias, `notes` nests lists, and `<<` is
    // treated as an ordinary unknown key, not as a merge. Were it merged, `rules` would receive
    // the text bogus where a list is needed. Skipping does not excuse everything: an alias without
    // an anchor still fails, as the case unknown_anchor_in_skipped_key shows.
    Template t = Template::from_yaml(
        "template: &t {id: t, version: '1'}\n"
        "taxonomy: {kingdom: k, family: f, species: s, specimen: x}\n"
        "defaults: {image: i}\n"
        "inputs: {}\n"
        "components: []\n"
        "docker: {}\n"
        "storage: {structure: }\n"
        "environment: {A: '1', A: '2'}\n"
        "copy: *t\n"
        "<<: {rules: bogus}\n"
        "notes: [[[[deep]]]]\n");
    // An absent optional never equals a value, so this also proves that `{}` gives a present
    // section, unlike the `~` of the test before.
    EXPECT_EQ(t.inputs, TemplateInputs{});
    // Asserted, not merely expected, because the next line dereferences the optional.
    ASSERT_TRUE(t.components.has_value());
    EXPECT_TRUE(t.components->empty());
    // An empty mapping still creates the docker section, and a key left out of it takes its
    // default.
    EXPECT_EQ(t.docker->restart_policy, "unless-stopped");
    // Nothing after the colon leaves this optional map absent, not present and empty.
    EXPECT_FALSE(t.storage->structure.has_value());
    // In `environment` the later of two equal keys wins. `dependencies` is stricter and reports a
    // repeated key, as the case dependencies_repeat shows.
    EXPECT_EQ(t.environment->at("A"), "2");
    // Still empty, so the `rules` under `<<` did not reach the template.
    EXPECT_TRUE(t.rules.empty());
    nlohmann::json j = t.to_json_value();
    // A present but empty inputs section is written with all three of its lists, where an absent
    // one is null.
    EXPECT_EQ(j["inputs"], nlohmann::json::parse(R"({"advanced": [], "optional": [], "required": []})"));
    // The empty list must survive as [], because null would say that the section is absent.
    EXPECT_EQ(j["components"], nlohmann::json::array());
}

// Covers texts that lack whole sections, and the one that has a document too many.
TEST(LegacyTemplate, DocumentsWithoutContentMissTheTemplate) {
    // With no document at all there is no place to name, so the message is compared in full and
    // ends after the field.
    for (const char* text : {"", "# only a comment\n"}) EXPECT_EQ(read_error(text), "missing field `template`") << text;
    // Only the start is compared: rfind with position 0 looks for a match at the very beginning
    // and gives 0 if there is one. What follows the field name is left open.
    EXPECT_EQ(read_error("---\n").rfind("missing field `template`", 0), 0u);
    // A field missing at the top level is reported at position 0, without a path, line or column.
    EXPECT_EQ(read_error("template: {id: t, version: '1'}\ntaxonomy: {kingdom: k, family: f, species: s, specimen: x}\n"),
              "missing field `defaults` at position 0");
    // `defaults` is absent here too, but only the first missing section is reported.
    EXPECT_EQ(read_error("template: {id: t, version: '1'}\n"), "missing field `taxonomy` at position 0");
    // The first document is complete, so the error comes from the second `---` alone, even though
    // nothing follows it.
    EXPECT_EQ(read_error("template: {id: t, version: '1'}\ntaxonomy: {kingdom: k, family: f, species: s, specimen: x}\n"
                         "defaults: {image: i}\n---\n"),
              "deserializing from YAML containing more than one document is not supported");
}

// What stands before the section under test, so that each case states only
// its own lines (positions count from the top of the whole text).
enum class Head { none, template_only, no_defaults, full };

std::string head_text(Head h) {
    std::string out;
    if (h == Head::none) return out;
    out += "template: {id: t, version: '1'}\n";
    if (h == Head::template_only) return out;
    out += "taxonomy: {kingdom: k, family: f, species: s, specimen: x}\n";
    // Stops before `defaults` for the cases that bring their own, since a top-level key given
    // twice can be an error itself, as rules_twice shows.
    if (h == Head::no_defaults) return out;
    return out + "defaults: {image: i}\n";
}

// One faulty text and the complete message it must give.
struct ErrorCase {
    // Becomes part of the test name, so it may hold only letters, digits and underscores and must
    // be unique within its table. The two tables have different prefixes.
    const char* name;
    Head head;
    // The lines put after the head, with their own line breaks. Small differences in spelling
    // matter. A bare dash counts as an item with nothing in it, so the complaint is the missing
    // `name`, whereas `- null` is a unit value and has the wrong type. Likewise `yes` is a string
    // and no boolean, and 080 is a string and no number.
    std::string section;
    // Compared as a whole, place included. Lines and columns count from 1. A wrong value is
    // reported where it starts: in `defaults: {image: i, healthcheck: {retries: 4294967296}}` 44
    // characters stand before the number, hence column 45. A missing or repeated field is reported
    // where the mapping around it starts, and the path then ends at that mapping: for `traits:
    // {access: {type: tcp}}` it is traits.access at column 18.
    std::string message;
};

// Both tables below run through this one fixture: Sections with the faults of each section,
// NullTaggedOptionalValues with the same fault repeated for the optional values.
class LegacyTemplateErrors : public ::testing::TestWithParam<ErrorCase> {};

// The numeric cases take the first value that no longer fits: 65536 is one above the largest u16
// and 4294967296 one above the largest u32. The number itself is well formed, so the message says
// `invalid value`; a quoted '80' is a string and gives `invalid type`.
TEST_P(LegacyTemplateErrors, NamesPathMessageAndPlace) {
    // The head comes first, so that a fault in the section is the only one the reader can meet,
    // apart from the cases about sections the head leaves out.
    std::string text = head_text(GetParam().head) + GetParam().section;
    // Prints the whole YAML on failure, so the line and column in the message can be checked by
    // eye.
    EXPECT_EQ(read_error(text), GetParam().message) << text;
}

// For `generate` and `when`, which accept several forms, a failure inside one form is not passed
// on: a negative length, a repeated length and a list of four items all give the same `did not
// match any variant` message, placed at the value itself. `command` also takes several forms but
// names the type it found. Where two fields are missing, just one is named, as `name` for a rule
// without name and when. In volumes, `host` is another spelling of `name`, so giving both counts
// as a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Sections, LegacyTemplateErrors,
    ::testing::ValuesIn(std::vector<ErrorCase>{
        ErrorCase{"rules_twice", Head::full, "rules: []\nrules: []\n", "duplicate field `rules` at position 0"},
        ErrorCase{"taxonomy_null", Head::template_only, "taxonomy: null\n",
                  "taxonomy: invalid type: unit value, expected struct Taxonomy at line 2 column 11"},
        ErrorCase{"template_without_version", Head::none, "template:\n  id: t\n",
                  "template: missing field `version` at line 2 column 3"},
        ErrorCase{"pre_deploy_null", Head::full, "pre_deploy: null\n",
                  "pre_deploy: invalid type: unit value, expected a sequence at line 4 column 13"},
        ErrorCase{"unknown_anchor_in_skipped_key", Head::full, "notes: *nowhere\n",
                  "unknown anchor at line 4 column 8"},
        ErrorCase{"dependencies_repeat", Head::full, "dependencies: {a: 1, a: 2}\n",
                  "dependencies: duplicate entry with key \"a\" at line 4 column 15"},
        ErrorCase{"port_format", Head::no_defaults, "defaults: {image: i, ports: ['1:2:3:4']}\n",
                  "defaults.ports[0]: invalid port format at line 3 column 30"},
        ErrorCase{"volumes_null", Head::no_defaults, "defaults: {image: i, volumes: ~}\n",
                  "defaults.volumes: invalid type: unit value, expected a sequence at line 3 column 31"},
        ErrorCase{"volume_name_and_host", Head::no_defaults, "defaults: {image: i, volumes: [{name: a, host: b}]}\n",
                  "defaults.volumes[0]: duplicate field `name` at line 3 column 32"},
        ErrorCase{"retries_u32", Head::no_defaults, "defaults: {image: i, healthcheck: {retries: 4294967296}}\n",
                  "defaults.healthcheck.retries: invalid value: integer `4294967296`, expected u32 at line 3 column 45"},
        ErrorCase{"port_u16", Head::no_defaults, "defaults: {image: i, healthcheck: {port: 65536}}\n",
                  "defaults.healthcheck.port: invalid value: integer `65536`, expected u16 at line 3 column 42"},
        ErrorCase{"port_quoted", Head::no_defaults, "defaults: {image: i, healthcheck: {port: '80'}}\n",
                  "defaults.healthcheck.port: invalid type: string \"80\", expected u16 at line 3 column 42"},
        ErrorCase{"port_leading_zero", Head::no_defaults, "defaults: {image: i, healthcheck: {port: 080}}\n",
                  "defaults.healthcheck.port: invalid type: string \"080\", expected u16 at line 3 column 42"},
        ErrorCase{"memory_without_recommended", Head::no_defaults, "defaults: {image: i, resources: {memory: {min: 1g}}}\n",
                  "defaults.resources.memory: missing field `recommended` at line 3 column 42"},
        ErrorCase{"cpu_empty", Head::no_defaults, "defaults: {image: i, resources: {cpu: {}}}\n",
                  "defaults.resources.cpu: missing field `min` at line 3 column 39"},
        ErrorCase{"cpu_quoted", Head::no_defaults, "defaults: {image: i, resources: {cpu: {min: '1', recommended: 2}}}\n",
                  "defaults.resources.cpu.min: invalid type: string \"1\", expected f64 at line 3 column 45"},
        ErrorCase{"component_bare_dash", Head::full, "components:\n-\n",
                  "components[0]: missing field `name` at line 5 column 2"},
        ErrorCase{"component_capital_name", Head::full, "components:\n- Name: web\n",
                  "components[0]: missing field `name` at line 5 column 3"},
        ErrorCase{"replicas_u32", Head::full, "components:\n- {name: w, replicas: 4294967296}\n",
                  "components[0].replicas: invalid value: integer `4294967296`, expected u32 at line 5 column 23"},
        ErrorCase{"host_port_u16", Head::full, "components:\n- {name: w, host_ports: [65536]}\n",
                  "components[0].host_ports[0]: invalid value: integer `65536`, expected u16 at line 5 column 26"},
        ErrorCase{"input_without_name", Head::full, "inputs:\n  required:\n  - {type: string}\n",
                  "inputs.required[0]: missing field `name` at line 6 column 5"},
        ErrorCase{"input_name_twice", Head::full, "inputs:\n  optional:\n  - {name: a, name: b}\n",
                  "inputs.optional[0]: duplicate field `name` at line 6 column 5"},
        ErrorCase{"generate_yes", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: yes}\n",
                  "inputs.advanced[0].generate: data did not match any variant of untagged enum GenerateField at line 6 column 25"},
        ErrorCase{"generate_number", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: 16}\n",
                  "inputs.advanced[0].generate: data did not match any variant of untagged enum GenerateField at line 6 column 25"},
        ErrorCase{"generate_quoted_true", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: 'true'}\n",
                  "inputs.advanced[0].generate: data did not match any variant of untagged enum GenerateField at line 6 column 25"},
        ErrorCase{"generate_negative_length", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: {length: -1}}\n",
                  "inputs.advanced[0].generate: data did not match any variant of untagged enum GenerateField at line 6 column 25"},
        ErrorCase{"generate_length_twice", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: {length: 1, length: 2}}\n",
                  "inputs.advanced[0].generate: data did not match any variant of untagged enum GenerateField at line 6 column 25"},
        ErrorCase{"generate_four_items", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: [1, a, b, c]}\n",
                  "inputs.advanced[0].generate: data did not match any variant of untagged enum GenerateField at line 6 column 25"},
        ErrorCase{"inputs_sequence", Head::full, "inputs: [a]\n",
                  "inputs: invalid type: sequence, expected struct TemplateInputs at line 4 column 9"},
        ErrorCase{"when_empty_mapping", Head::full, "rules:\n- {name: r, when: {}, then: {}}\n",
                  "rules[0].when: data did not match any variant of untagged enum RuleCondition at line 5 column 19"},
        ErrorCase{"when_plain_number", Head::full, "rules:\n- {name: r, when: 42, then: {}}\n",
                  "rules[0].when: data did not match any variant of untagged enum RuleCondition at line 5 column 19"},
        ErrorCase{"when_true", Head::full, "rules:\n- {name: r, when: true, then: {}}\n",
                  "rules[0].when: data did not match any variant of untagged enum RuleCondition at line 5 column 19"},
        ErrorCase{"when_tilde", Head::full, "rules:\n- {name: r, when: ~, then: {}}\n",
                  "rules[0].when: data did not match any variant of untagged enum RuleCondition at line 5 column 19"},
        ErrorCase{"when_number_in_all", Head::full, "rules:\n- {name: r, when: {all: [a, 5]}, then: {}}\n",
                  "rules[0].when: data did not match any variant of untagged enum RuleCondition at line 5 column 19"},
        ErrorCase{"when_all_null", Head::full, "rules:\n- {name: r, when: {all: ~}, then: {}}\n",
                  "rules[0].when: data did not match any variant of untagged enum RuleCondition at line 5 column 19"},
        ErrorCase{"then_input_mapping", Head::full, "rules:\n- {name: r, when: x, then: {input: {type: text}}}\n",
                  "rules[0].then.input: invalid type: map, expected a string at line 5 column 36"},
        ErrorCase{"rule_sequence", Head::full, "rules:\n- [r, x, {}]\n",
                  "rules[0]: invalid type: sequence, expected struct Rule at line 5 column 3"},
        ErrorCase{"rule_without_name_and_when", Head::full, "rules:\n- {then: {}}\n",
                  "rules[0]: missing field `name` at line 5 column 3"},
        ErrorCase{"option_without_label", Head::full, "rules:\n- {name: r, when: x, then: {options: [{action: a}]}}\n",
                  "rules[0].then.options[0]: missing field `label` at line 5 column 39"},
        ErrorCase{"options_null", Head::full, "rules:\n- {name: r, when: x, then: {options: null}}\n",
                  "rules[0].then.options: invalid type: unit value, expected a sequence at line 5 column 38"},
        ErrorCase{"access_only_type", Head::full, "traits: {access: {type: tcp}}\n",
                  "traits.access: missing field `external` at line 4 column 18"},
        ErrorCase{"access_only_external", Head::full, "traits: {access: {external: true}}\n",
                  "traits.access: missing field `type` at line 4 column 18"},
        ErrorCase{"external_yes", Head::full, "traits: {access: {external: yes, type: tcp}}\n",
                  "traits.access.external: invalid type: string \"yes\", expected a boolean at line 4 column 29"},
        ErrorCase{"state_empty", Head::full, "traits: {state: {}}\n",
                  "traits.state: missing field `stateful` at line 4 column 17"},
        ErrorCase{"priority_u32", Head::full, "traits: {deploy: {priority: 4294967296}}\n",
                  "traits.deploy.priority: invalid value: integer `4294967296`, expected u32 at line 4 column 29"},
        ErrorCase{"priority_quoted", Head::full, "traits: {deploy: {priority: '10'}}\n",
                  "traits.deploy.priority: invalid type: string \"10\", expected u32 at line 4 column 29"},
        ErrorCase{"access_port_u16", Head::full, "traits: {access: {external: true, type: tcp, port: 65536}}\n",
                  "traits.access.port: invalid value: integer `65536`, expected u16 at line 4 column 52"},
        ErrorCase{"primary_empty", Head::full, "network_provisioning: {primary: {}}\n",
                  "network_provisioning.primary: missing field `name` at line 4 column 33"},
        ErrorCase{"join_null", Head::full, "network_provisioning: {join: null}\n",
                  "network_provisioning.join: invalid type: unit value, expected a sequence at line 4 column 30"},
        ErrorCase{"hook_without_action", Head::full, "pre_deploy:\n- {name: a}\n",
                  "pre_deploy[0]: missing field `action` at line 5 column 3"},
        ErrorCase{"hook_empty", Head::full, "post_deploy:\n- {}\n",
                  "post_deploy[0]: missing field `name` at line 5 column 3"},
        ErrorCase{"hook_null", Head::full, "pre_deploy:\n- null\n",
                  "pre_deploy[0]: invalid type: unit value, expected struct PreDeployAction at line 5 column 3"},
        ErrorCase{"hook_name_twice", Head::full, "pre_deploy:\n- {name: a, name: b, action: c}\n",
                  "pre_deploy[0]: duplicate field `name` at line 5 column 3"},
        ErrorCase{"hook_local_tag", Head::full, "pre_deploy:\n- {name: a, action: b, extra: !secret x}\n",
                  "pre_deploy[0].extra: untagged and internally tagged enums do not support enum input at line 5 column 31"},
        ErrorCase{"restart_policy_twice", Head::full, "docker: {restart_policy: a, restart_policy: b}\n",
                  "docker: duplicate field `restart_policy` at line 4 column 9"},
        ErrorCase{"labels_sequence", Head::full, "docker: {labels: [a]}\n",
                  "docker.labels: invalid type: sequence, expected a map at line 4 column 18"},
        ErrorCase{"command_base_text", Head::full, "command: {base: run}\n",
                  "command.base: invalid type: string \"run\", expected a sequence at line 4 column 17"},
        ErrorCase{"command_true", Head::full, "command: true\n",
                  "command: invalid type: boolean `true`, expected string, array of strings, or object at line 4 column 10"},
        ErrorCase{"command_float", Head::full, "command: 1.5\n",
                  "command: invalid type: floating point `1.5`, expected string, array of strings, or object at line 4 column 10"},
        ErrorCase{"command_int_tag", Head::full, "command: !!int 5\n",
                  "command: invalid type: integer `5`, expected string, array of strings, or object at line 4 column 10"},
        ErrorCase{"command_local_tag", Head::full, "command: !run [a]\n",
                  "command: invalid type: enum, expected string, array of strings, or object at line 4 column 10"},
        ErrorCase{"command_nested_list", Head::full, "command: [a, [b]]\n",
                  "command[1]: invalid type: sequence, expected a string at line 4 column 14"},
        ErrorCase{"required_host_port_u16", Head::full, "constraints: {required_host_ports: [80, 65536]}\n",
                  "constraints.required_host_ports[1]: invalid value: integer `65536`, expected u16 at line 4 column 41"},
        ErrorCase{"required_host_port_quoted", Head::full, "constraints: {required_host_ports: ['80']}\n",
                  "constraints.required_host_ports[0]: invalid type: string \"80\", expected u16 at line 4 column 37"},
        ErrorCase{"structure_sequence", Head::full, "storage: {structure: [a]}\n",
                  "storage.structure: invalid type: sequence, expected a map at line 4 column 22"},
        ErrorCase{"key_file_only_path", Head::full, "key_files:\n- {container_path: /k}\n",
                  "key_files[0]: missing field `name` at line 5 column 3"},
        ErrorCase{"key_file_only_name", Head::full, "key_files:\n- {name: k}\n",
                  "key_files[0]: missing field `container_path` at line 5 column 3"},
        ErrorCase{"key_file_bare_dash", Head::full, "key_files:\n-\n",
                  "key_files[0]: missing field `name` at line 5 column 2"},
        ErrorCase{"example_only_name", Head::full, "key_files:\n- {name: k, container_path: /k, examples: [{name: e}]}\n",
                  "key_files[0].examples[0]: missing field `content` at line 5 column 44"},
        ErrorCase{"manifest_output_only_content", Head::full, "manifest_output: {content: x}\n",
                  "manifest_output: missing field `file` at line 4 column 18"},
        ErrorCase{"key_files_null", Head::full, "key_files: ~\n",
                  "key_files: invalid type: unit value, expected a sequence at line 4 column 12"},
        ErrorCase{"empty_input", Head::none, "", "missing field `template`"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// An optional value under the null tag that is not null ("invalid value:
// {}, expected {}" naming "null") is "located: its text is the key path of
// the node, then ": ", then the message, then " at line {} column {}"": the
// value's own path and place, for every optional value of every section.
INSTANTIATE_TEST_SUITE_P(
    NullTaggedOptionalValues, LegacyTemplateErrors,
    ::testing::ValuesIn(std::vector<ErrorCase>{
        ErrorCase{"generate_in_block_style", Head::full,
                  "inputs:\n  required:\n    - name: a\n      type: string\n      generate: !!null x\n",
                  "inputs.required[0].generate: invalid value: string \"x\", expected null at line 8 column 17"},
        ErrorCase{"traits", Head::full, "traits: !!null x\n",
                  "traits: invalid value: string \"x\", expected null at line 4 column 9"},
        ErrorCase{"constraints", Head::full, "constraints: !!null x\n",
                  "constraints: invalid value: string \"x\", expected null at line 4 column 14"},
        ErrorCase{"network_provisioning", Head::full, "network_provisioning: !!null x\n",
                  "network_provisioning: invalid value: string \"x\", expected null at line 4 column 23"},
        ErrorCase{"inputs", Head::full, "inputs: !!null x\n",
                  "inputs: invalid value: string \"x\", expected null at line 4 column 9"},
        ErrorCase{"environment", Head::full, "environment: !!null x\n",
                  "environment: invalid value: string \"x\", expected null at line 4 column 14"},
        ErrorCase{"docker", Head::full, "docker: !!null x\n",
                  "docker: invalid value: string \"x\", expected null at line 4 column 9"},
        ErrorCase{"command", Head::full, "command: !!null x\n",
                  "command: invalid value: string \"x\", expected null at line 4 column 10"},
        ErrorCase{"manifest_output", Head::full, "manifest_output: !!null x\n",
                  "manifest_output: invalid value: string \"x\", expected null at line 4 column 18"},
        ErrorCase{"storage", Head::full, "storage: !!null x\n",
                  "storage: invalid value: string \"x\", expected null at line 4 column 10"},
        ErrorCase{"components", Head::full, "components: !!null x\n",
                  "components: invalid value: string \"x\", expected null at line 4 column 13"},
        ErrorCase{"dependencies", Head::full, "dependencies: !!null x\n",
                  "dependencies: invalid value: string \"x\", expected null at line 4 column 15"},
        ErrorCase{"defaults_container_name", Head::no_defaults, "defaults: {image: i, container_name: !!null x}\n",
                  "defaults.container_name: invalid value: string \"x\", expected null at line 3 column 38"},
        ErrorCase{"defaults_healthcheck", Head::no_defaults, "defaults: {image: i, healthcheck: !!null x}\n",
                  "defaults.healthcheck: invalid value: string \"x\", expected null at line 3 column 35"},
        ErrorCase{"defaults_resources", Head::no_defaults, "defaults: {image: i, resources: !!null x}\n",
                  "defaults.resources: invalid value: string \"x\", expected null at line 3 column 33"},
        ErrorCase{"resources_memory", Head::no_defaults, "defaults: {image: i, resources: {memory: !!null x}}\n",
                  "defaults.resources.memory: invalid value: string \"x\", expected null at line 3 column 42"},
        ErrorCase{"resources_cpu", Head::no_defaults, "defaults: {image: i, resources: {cpu: !!null x}}\n",
                  "defaults.resources.cpu: invalid value: string \"x\", expected null at line 3 column 39"},
        ErrorCase{"healthcheck_start_period", Head::no_defaults, "defaults: {image: i, healthcheck: {start_period: !!null x}}\n",
                  "defaults.healthcheck.start_period: invalid value: string \"x\", expected null at line 3 column 50"},
        ErrorCase{"healthcheck_mode", Head::no_defaults, "defaults: {image: i, healthcheck: {mode: !!null x}}\n",
                  "defaults.healthcheck.mode: invalid value: string \"x\", expected null at line 3 column 42"},
        ErrorCase{"healthcheck_path", Head::no_defaults, "defaults: {image: i, healthcheck: {path: !!null x}}\n",
                  "defaults.healthcheck.path: invalid value: string \"x\", expected null at line 3 column 42"},
        ErrorCase{"healthcheck_port", Head::no_defaults, "defaults: {image: i, healthcheck: {port: !!null x}}\n",
                  "defaults.healthcheck.port: invalid value: string \"x\", expected null at line 3 column 42"},
        ErrorCase{"healthcheck_tcp", Head::no_defaults, "defaults: {image: i, healthcheck: {tcp: !!null x}}\n",
                  "defaults.healthcheck.tcp: invalid value: string \"x\", expected null at line 3 column 41"},
        ErrorCase{"healthcheck_stable_seconds", Head::no_defaults, "defaults: {image: i, healthcheck: {stable_seconds: !!null x}}\n",
                  "defaults.healthcheck.stable_seconds: invalid value: string \"x\", expected null at line 3 column 52"},
        ErrorCase{"volume_name", Head::no_defaults, "defaults: {image: i, volumes: [{name: !!null x}]}\n",
                  "defaults.volumes[0].name: invalid value: string \"x\", expected null at line 3 column 39"},
        ErrorCase{"volume_host_alias", Head::no_defaults, "defaults: {image: i, volumes_if_persistent: [{host: !!null x}]}\n",
                  "defaults.volumes_if_persistent[0].host: invalid value: string \"x\", expected null at line 3 column 53"},
        ErrorCase{"volume_path", Head::no_defaults, "defaults: {image: i, volumes: [{path: !!null x}]}\n",
                  "defaults.volumes[0].path: invalid value: string \"x\", expected null at line 3 column 39"},
        ErrorCase{"volume_host_path", Head::no_defaults, "defaults: {image: i, volumes: [{host_path: !!null x}]}\n",
                  "defaults.volumes[0].host_path: invalid value: string \"x\", expected null at line 3 column 44"},
        ErrorCase{"volume_mode", Head::no_defaults, "defaults: {image: i, volumes: [{mode: !!null x}]}\n",
                  "defaults.volumes[0].mode: invalid value: string \"x\", expected null at line 3 column 39"},
        ErrorCase{"port_bind", Head::no_defaults, "defaults: {image: i, ports: [{internal: 80, bind: !!null x}]}\n",
                  "defaults.ports[0].bind: invalid value: string \"x\", expected null at line 3 column 51"},
        ErrorCase{"component_role", Head::full, "components:\n- {name: c, role: !!null x}\n",
                  "components[0].role: invalid value: string \"x\", expected null at line 5 column 19"},
        ErrorCase{"component_command", Head::full, "components:\n- {name: c, command: !!null x}\n",
                  "components[0].command: invalid value: string \"x\", expected null at line 5 column 22"},
        ErrorCase{"component_healthcheck", Head::full, "components:\n- {name: c, healthcheck: !!null x}\n",
                  "components[0].healthcheck: invalid value: string \"x\", expected null at line 5 column 26"},
        ErrorCase{"component_resources", Head::full, "components:\n- {name: c, resources: !!null x}\n",
                  "components[0].resources: invalid value: string \"x\", expected null at line 5 column 24"},
        ErrorCase{"component_network_mode", Head::full, "components:\n- {name: c, network_mode: !!null x}\n",
                  "components[0].network_mode: invalid value: string \"x\", expected null at line 5 column 27"},
        ErrorCase{"component_networks", Head::full, "components:\n- {name: c, networks: !!null x}\n",
                  "components[0].networks: invalid value: string \"x\", expected null at line 5 column 23"},
        ErrorCase{"input_default", Head::full, "inputs:\n  required:\n  - {name: a, default: !!null x}\n",
                  "inputs.required[0].default: invalid value: string \"x\", expected null at line 6 column 24"},
        ErrorCase{"input_validation", Head::full, "inputs:\n  optional:\n  - {name: a, validation: !!null x}\n",
                  "inputs.optional[0].validation: invalid value: string \"x\", expected null at line 6 column 27"},
        ErrorCase{"input_generate", Head::full, "inputs:\n  advanced:\n  - {name: a, generate: !!null x}\n",
                  "inputs.advanced[0].generate: invalid value: string \"x\", expected null at line 6 column 25"},
        ErrorCase{"input_depends_on", Head::full, "inputs:\n  required:\n  - {name: a, depends_on: !!null x}\n",
                  "inputs.required[0].depends_on: invalid value: string \"x\", expected null at line 6 column 27"},
        ErrorCase{"rule_action", Head::full, "rules:\n- {name: r, when: a, then: {action: !!null x}}\n",
                  "rules[0].then.action: invalid value: string \"x\", expected null at line 5 column 37"},
        ErrorCase{"rule_message", Head::full, "rules:\n- {name: r, when: a, then: {message: !!null x}}\n",
                  "rules[0].then.message: invalid value: string \"x\", expected null at line 5 column 38"},
        ErrorCase{"rule_set_profile", Head::full, "rules:\n- {name: r, when: a, then: {set_profile: !!null x}}\n",
                  "rules[0].then.set_profile: invalid value: string \"x\", expected null at line 5 column 42"},
        ErrorCase{"rule_set", Head::full, "rules:\n- {name: r, when: a, then: {set: !!null x}}\n",
                  "rules[0].then.set: invalid value: string \"x\", expected null at line 5 column 34"},
        ErrorCase{"rule_input", Head::full, "rules:\n- {name: r, when: a, then: {input: !!null x}}\n",
                  "rules[0].then.input: invalid value: string \"x\", expected null at line 5 column 36"},
        ErrorCase{"rule_option_action", Head::full, "rules:\n- {name: r, when: a, then: {options: [{label: l, action: !!null x}]}}\n",
                  "rules[0].then.options[0].action: invalid value: string \"x\", expected null at line 5 column 58"},
        ErrorCase{"rule_option_set", Head::full, "rules:\n- {name: r, when: a, then: {options: [{label: l, set: !!null x}]}}\n",
                  "rules[0].then.options[0].set: invalid value: string \"x\", expected null at line 5 column 55"},
        ErrorCase{"rule_option_input", Head::full, "rules:\n- {name: r, when: a, then: {options: [{label: l, input: !!null x}]}}\n",
                  "rules[0].then.options[0].input: invalid value: string \"x\", expected null at line 5 column 57"},
        ErrorCase{"rule_input_validation", Head::full, "rules:\n- {name: r, when: a, then: {options: [{label: l, input: {type: t, validation: !!null x}}]}}\n",
                  "rules[0].then.options[0].input.validation: invalid value: string \"x\", expected null at line 5 column 79"},
        ErrorCase{"traits_access", Head::full, "traits: {access: !!null x}\n",
                  "traits.access: invalid value: string \"x\", expected null at line 4 column 18"},
        ErrorCase{"traits_state", Head::full, "traits: {state: !!null x}\n",
                  "traits.state: invalid value: string \"x\", expected null at line 4 column 17"},
        ErrorCase{"traits_dependencies", Head::full, "traits: {dependencies: !!null x}\n",
                  "traits.dependencies: invalid value: string \"x\", expected null at line 4 column 24"},
        ErrorCase{"traits_deploy", Head::full, "traits: {deploy: !!null x}\n",
                  "traits.deploy: invalid value: string \"x\", expected null at line 4 column 18"},
        ErrorCase{"access_port", Head::full, "traits: {access: {external: true, type: http, port: !!null x}}\n",
                  "traits.access.port: invalid value: string \"x\", expected null at line 4 column 53"},
        ErrorCase{"access_bind", Head::full, "traits: {access: {external: true, type: http, bind: !!null x}}\n",
                  "traits.access.bind: invalid value: string \"x\", expected null at line 4 column 53"},
        ErrorCase{"deploy_priority", Head::full, "traits: {deploy: {priority: !!null x}}\n",
                  "traits.deploy.priority: invalid value: string \"x\", expected null at line 4 column 29"},
        ErrorCase{"network_owner", Head::full, "network_provisioning: {owner: !!null x}\n",
                  "network_provisioning.owner: invalid value: string \"x\", expected null at line 4 column 31"},
        ErrorCase{"network_name", Head::full, "network_provisioning: {network_name: !!null x}\n",
                  "network_provisioning.network_name: invalid value: string \"x\", expected null at line 4 column 38"},
        ErrorCase{"network_driver", Head::full, "network_provisioning: {network_driver: !!null x}\n",
                  "network_provisioning.network_driver: invalid value: string \"x\", expected null at line 4 column 40"},
        ErrorCase{"network_primary", Head::full, "network_provisioning: {primary: !!null x}\n",
                  "network_provisioning.primary: invalid value: string \"x\", expected null at line 4 column 33"},
        ErrorCase{"docker_network_mode", Head::full, "docker: {network_mode: !!null x}\n",
                  "docker.network_mode: invalid value: string \"x\", expected null at line 4 column 24"},
        ErrorCase{"storage_base_path", Head::full, "storage: {base_path: !!null x}\n",
                  "storage.base_path: invalid value: string \"x\", expected null at line 4 column 22"},
        ErrorCase{"storage_type", Head::full, "storage: {type: !!null x}\n",
                  "storage.type: invalid value: string \"x\", expected null at line 4 column 17"},
        ErrorCase{"storage_structure", Head::full, "storage: {structure: !!null x}\n",
                  "storage.structure: invalid value: string \"x\", expected null at line 4 column 22"},
        ErrorCase{"key_file_template", Head::full, "key_files:\n- {name: k, container_path: /k, template: !!null x}\n",
                  "key_files[0].template: invalid value: string \"x\", expected null at line 5 column 43"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kl::playbook
