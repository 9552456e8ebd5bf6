// Single sections of a legacy template as read and written back: the forms a
// section may be given in and the defaults of what it leaves out. Each case
// gives the section's text and how the template writes that key.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "playbook/legacy_template.hpp"
#include "records/record.hpp"

namespace kl::playbook {
namespace {

// Put before each text read below, so that a case need only hold the section it is about. It ends
// in a newline and consists of top-level block keys, so whatever is appended must also start at
// the left margin with a key of its own.
const std::string kHead =
    "template: {id: t, version: '1'}\n"
    "taxonomy: {kingdom: k, family: f, species: s, specimen: x}\n";

// The key as the template writes it, alone.
std::string written(const Template& t, const std::string& key) {
    // Reading the template's own output back, rather than searching its text, finds the key
    // whatever lies around it. The result of find is dereferenced unchecked, so the key has to be
    // one that to_yaml writes. Even a section left empty qualifies: `docker:` comes out as
    // `docker: null`.
    records::YamlValue all = records::parse_yaml(t.to_yaml());
    // A mapping of one entry keeps the key in the emitted text, which is why the expected texts
    // begin with it.
    records::YamlValue one = records::YamlValue::mapping();
    one.insert(key, *all.find(key));
    // What gets compared is emit_yaml's rendering of the reparsed value, so the quotes,
    // indentation and block style of the expected texts are those of emit_yaml.
    return records::emit_yaml(one);
}

// One row of the table: a section goes in as text, the template reads and writes it, and the part
// under its key is compared. Rows are aggregates filled by position, so the order of these four
// fields must match the order in which the rows give their values.
struct SectionCase {
    // Becomes the test's name through the generator at the end of the table, so it has to be
    // unique there and made of letters, digits and underscores, as GoogleTest asks.
    const char* name;
    // How a value is left empty matters. For a component, `lifecycle: null` is written as the text
    // 'null' and `lifecycle:` with nothing after it as '', whereas `role: ~` and a bare `role:`
    // are both written as null.
    std::string section;  // the template's text after its head
    // Selects what is compared and also decides whether a `defaults` section is put in front, so a
    // row with the key `defaults` has to bring its own.
    std::string key;
    // Holds the complete section, including what the input left out. For example, `healthcheck:
    // {}` is expected with interval 10s, timeout 5s and retries 3, while a bare `healthcheck:` is
    // expected as null, so an empty mapping and a missing value must be kept apart.
    std::string written;
};

class Sections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(Sections, ReadAndWrittenBack) {
    const SectionCase& c = GetParam();
    // A row for another section gets a minimal `defaults`, so that its text can keep to its
    // subject. A row for `defaults` gets none, as a second one would repeat the key. The row
    // `docker_absent`, for instance, reads the head, then `defaults: {image: i}`, then `docker:`.
    std::string text = kHead + (c.key == "defaults" ? "" : "defaults: {image: i}\n") + c.section;
    Template t = Template::from_yaml(text);
    // Prints the whole text on a mismatch, since the row itself shows just a part of what was
    // read.
    EXPECT_EQ(written(t, c.key), c.written) << text;
    // Writing has to be stable: the output, read and written again, must give the same text for
    // the whole template and not just for the key under test. The comparison above is still
    // needed. If the text '5432' were written without quotes, it would be reread as a number and
    // written the same way again, which passes here.
    EXPECT_EQ(Template::from_yaml(t.to_yaml()).to_yaml(), t.to_yaml());
}

// Adjacent string literals join into one argument, so the commas alone separate a row's values.
// Some results to know: `0x1BB` is read as 256 + 176 + 11 = 443; a repeated key keeps its last
// value, so `n: 2, n: 3` gives 3; `generate: {charset: hex, bogus: 1}` gains length 24 and loses
// `bogus`. Command text is split at blanks, Unicode ones included, with quotes taken as plain
// characters, so `'echo hi'` becomes the two parts `'echo` and `hi'`.
INSTANTIATE_TEST_SUITE_P(
    Forms, Sections,
    ::testing::ValuesIn(std::vector<SectionCase>{
        // Container defaults, volumes, health checks, resources.
        SectionCase{"defaults_image_only", "defaults: {image: ''}\n", "defaults",
                    "defaults:\n  image: ''\n  container_name: null\n  ports: []\n  volumes: []\n  volumes_if_persistent: []\n"
                    "  healthcheck: null\n  resources: null\n"},
        SectionCase{"volume_aliases", "defaults: {image: i, volumes: [{host: data, container: /d}, ]}\n", "defaults",
                    "defaults:\n  image: i\n  container_name: null\n  ports: []\n  volumes:\n  - name: data\n    path: /d\n"
                    "    host_path: null\n    mode: null\n    persistent: false\n    backup: false\n"
                    "  volumes_if_persistent: []\n  healthcheck: null\n  resources: null\n"},
        SectionCase{"healthcheck_empty_and_cpu_whole",
                    "defaults: {image: i, volumes: , healthcheck: {}, resources: {cpu: {min: 1, recommended: .inf}}}\n",
                    "defaults",
                    "defaults:\n  image: i\n  container_name: null\n  ports: []\n  volumes: []\n  volumes_if_persistent: []\n"
                    "  healthcheck:\n    test: []\n    interval: 10s\n    timeout: 5s\n    retries: 3\n    start_period: null\n"
                    "    mode: null\n    path: null\n    port: null\n    tcp: null\n    stable_seconds: null\n"
                    "  resources:\n    memory: null\n    cpu:\n      min: 1.0\n      recommended: .inf\n"},
        SectionCase{"healthcheck_absent_memory_null", "defaults: {image: i, healthcheck: , resources: {memory: ~}}\n",
                    "defaults",
                    "defaults:\n  image: i\n  container_name: null\n  ports: []\n  volumes: []\n  volumes_if_persistent: []\n"
                    "  healthcheck: null\n  resources:\n    memory: null\n    cpu: null\n"},
        // Components.
        SectionCase{"component_texts_and_nones",
                    "components:\n- {name: 5, role: ~, lifecycle: null, command: , cap_add: , networks: []}\n"
                    "- {name: w, role: , lifecycle: , replicas: 0x10}\n",
                    "components",
                    "components:\n- name: '5'\n  role: null\n  lifecycle: 'null'\n  replicas: 1\n  primary: false\n"
                    "  command: null\n  ports: []\n  healthcheck: null\n  cap_add: []\n  environment: {}\n  labels: {}\n"
                    "  resources: null\n  depends_on: []\n  network_mode: null\n  networks: []\n  host_ports: []\n"
                    "- name: w\n  role: null\n  lifecycle: ''\n  replicas: 16\n  primary: false\n  command: null\n"
                    "  ports: []\n  healthcheck: null\n  cap_add: []\n  environment: {}\n  labels: {}\n  resources: null\n"
                    "  depends_on: []\n  network_mode: null\n  networks: null\n  host_ports: []\n"},
        // Inputs.
        SectionCase{"inputs_empty_mapping", "inputs: {}\n", "inputs",
                    "inputs:\n  required: []\n  optional: []\n  advanced: []\n"},
        SectionCase{"inputs_empty_value", "inputs:\n", "inputs", "inputs: null\n"},
        SectionCase{"input_values_by_kind",
                    "inputs:\n  required:\n"
                    "  - {name: a, type: null, default: 5432, validation: '', generate: false}\n"
                    "  - {name: b, default: '5432', validation: , generate: , depends_on: ''}\n"
                    "  - {name: c, default: ~, generate: {charset: hex, bogus: 1}, options: [1, x, {k: v}]}\n"
                    "  - {name: d, default: [a], generate: {length: 32}}\n",
                    "inputs",
                    "inputs:\n  required:\n"
                    "  - name: a\n    type: 'null'\n    description: ''\n    default: 5432\n    validation: ''\n"
                    "    generate: false\n    examples: []\n    options: []\n    depends_on: null\n"
                    "  - name: b\n    type: string\n    description: ''\n    default: '5432'\n    validation: null\n"
                    "    generate: null\n    examples: []\n    options: []\n    depends_on: ''\n"
                    "  - name: c\n    type: string\n    description: ''\n    default: null\n    validation: null\n"
                    "    generate:\n      length: 24\n      charset: hex\n    examples: []\n    options:\n    - 1\n    - x\n"
                    "    - k: v\n    depends_on: null\n"
                    "  - name: d\n    type: string\n    description: ''\n    default:\n    - a\n    validation: null\n"
                    "    generate:\n      length: 32\n      charset: alphanumeric\n    examples: []\n    options: []\n"
                    "    depends_on: null\n"
                    "  optional: []\n  advanced: []\n"},
        // Rules.
        SectionCase{"rule_conditions",
                    "rules:\n- {name: 42, when: {all: [], any: [x]}, then: }\n- {name: q, when: '42', then: {continue_after: false}}\n",
                    "rules",
                    "rules:\n- name: '42'\n  when:\n    all: []\n  then:\n    action: null\n    message: null\n"
                    "    set_profile: null\n    set: null\n    options: []\n    input: null\n    continue_after: true\n"
                    "    pre_deploy: []\n"
                    "- name: q\n  when: '42'\n  then:\n    action: null\n    message: null\n    set_profile: null\n"
                    "    set: null\n    options: []\n    input: null\n    continue_after: false\n    pre_deploy: []\n"},
        // Traits and network provisioning.
        SectionCase{"traits_empty", "traits: {}\n", "traits",
                    "traits:\n  access: null\n  state: null\n  dependencies: null\n  deploy: null\n"},
        SectionCase{"traits_defaults",
                    "traits: {deploy: {strategy: null}, state: {stateful: false}, dependencies: , access: "
                    "{external: true, type: http, protocols: , port: 65535}}\n",
                    "traits",
                    "traits:\n  access:\n    external: true\n    type: http\n    port: 65535\n    protocols: []\n"
                    "    bind: null\n  state:\n    stateful: false\n    data_critical: false\n    ephemeral_ok: false\n"
                    "  dependencies: null\n  deploy:\n    strategy: 'null'\n    backup_before: false\n"
                    "    downtime_acceptable: false\n    singleton: false\n    priority: null\n"},
        SectionCase{"network_provisioning_empty", "network_provisioning: {primary: {name: n}}\n",
                    "network_provisioning",
                    "network_provisioning:\n  owner: null\n  creates_network: false\n  network_name: null\n"
                    "  network_driver: null\n  attachable: false\n  primary:\n    name: n\n    create_if_missing: false\n"
                    "    auto_remove: false\n    driver: bridge\n    attachable: false\n  join: []\n"},
        // Hooks.
        SectionCase{"hooks_keep_their_keys",
                    "post_deploy:\n- {name: 5, action: a, n: 2, n: 3, t: text}\n- {action: b, name: c}\n", "post_deploy",
                    "post_deploy:\n- name: '5'\n  action: a\n  n: 3\n  t: text\n- name: c\n  action: b\n"},
        // Docker options, command recipe, storage, constraints, key files.
        SectionCase{"docker_empty", "docker: {labels: {a: '1', a: '2'}}\n", "docker",
                    "docker:\n  network_mode: null\n  restart_policy: unless-stopped\n  volumes: []\n  networks: []\n"
                    "  labels:\n    a: '2'\n"},
        SectionCase{"docker_absent", "docker:\n", "docker", "docker: null\n"},
        SectionCase{"command_text_at_blanks",
                    "command: \"sh -c 'echo hi'\\u00A0x\\u3000\\ty \"\n", "command",
                    "command:\n  base:\n  - sh\n  - -c\n  - '''echo'\n  - hi'\n  - x\n  - y\n  args: []\n"
                    "  args_if_password: []\n  args_if_persistent: []\n"},
        SectionCase{"command_list", "command: [nginx, -g, 'daemon off;', 8080]\n", "command",
                    "command:\n  base:\n  - nginx\n  - -g\n  - daemon off;\n  - '8080'\n  args: []\n  args_if_password: []\n"
                    "  args_if_persistent: []\n"},
        SectionCase{"command_mapping", "command: {args: [a], args: [b], other: [c], args_if_password: []}\n", "command",
                    "command:\n  base: []\n  args:\n  - b\n  args_if_password: []\n  args_if_persistent: []\n"},
        SectionCase{"command_quoted_true", "command: 'true'\n", "command",
                    "command:\n  base:\n  - 'true'\n  args: []\n  args_if_password: []\n  args_if_persistent: []\n"},
        SectionCase{"command_empty_text", "command: ''\n", "command",
                    "command:\n  base: []\n  args: []\n  args_if_password: []\n  args_if_persistent: []\n"},
        SectionCase{"storage_nones", "storage: {structure: }\n", "storage",
                    "storage:\n  base_path: null\n  type: null\n  structure: null\n"},
        SectionCase{"storage_empty_structure", "storage: {structure: {}}\n", "storage",
                    "storage:\n  base_path: null\n  type: null\n  structure: {}\n"},
        SectionCase{"constraints_ports", "constraints: {required_host_ports: [80, 0x1BB]}\n", "constraints",
                    "constraints:\n  singleton: false\n  required_host_ports:\n  - 80\n  - 443\n"},
        SectionCase{"key_file_defaults", "key_files:\n- {name: tls.key, container_path: /etc/ssl/tls.key}\n",
                    "key_files",
                    "key_files:\n- name: tls.key\n  description: ''\n  container_path: /etc/ssl/tls.key\n  mode: ro\n"
                    "  template: null\n  examples: []\n"},
        // Free values keep their kinds, tags and order.
        SectionCase{"dependencies_kinds", "dependencies: {db: 15, tag: '15', z: !t [1], a: ~}\n", "dependencies",
                    "dependencies:\n  db: 15\n  tag: '15'\n  z: !t\n  - 1\n  a: null\n"},
        SectionCase{"environment_texts",
                    "environment: {A: true, B: 1.5, C: '', D: 080, E: \"two\\nlines\"}\n", "environment",
                    "environment:\n  A: 'true'\n  B: '1.5'\n  C: ''\n  D: '080'\n  E: |-\n    two\n    lines\n"}}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// Covers two things that YAML can hold and JSON cannot: an infinite number, which becomes null,
// and a key that is not a string, which makes the conversion fail.
TEST(SectionsJson, InfinityIsNullAndUnconvertibleValuesFail) {
    Template t = Template::from_yaml(kHead + "defaults: {image: i, resources: {cpu: {min: .inf, recommended: -.inf}}}\n"
                                             "dependencies: {db: 15, tag: '15'}\n");
    // Shows that the value is still infinite after reading, so the null seen below comes from the
    // conversion to JSON and not from the reader dropping it.
    EXPECT_TRUE(std::isinf(t.defaults.resources->cpu->min));
    nlohmann::json j = t.to_json_value();
    // Compared as JSON values, not as dumped text: the library prints an infinite number as null
    // too, so a comparison of texts would pass even if infinity had been stored.
    EXPECT_EQ(j["defaults"]["resources"]["cpu"], nlohmann::json::parse(R"({"min": null, "recommended": null})"));
    // The number 15 and the string "15" are unequal in JSON, so a conversion that guessed the kind
    // from the digits would fail here.
    EXPECT_EQ(j["dependencies"], nlohmann::json::parse(R"({"db": 15, "tag": "15"})"));

    // Each text has a key that is not a string, at a different place: a list within an input's
    // options, null within an input's default, a mapping as a key of `dependencies`, and a list
    // below an extra key of an action. The conversion therefore has to check keys inside nested
    // values as well.
    for (const char* bad : {"inputs: {required: [{name: a, options: [{[k]: v}]}]}\n",
                            "inputs: {required: [{name: a, default: {~: 1}}]}\n",
                            "dependencies: {{a: 1}: 2}\n",
                            "actions: [{slug: s, type: exec, extra: {[1]: x}}]\n"}) {
        // Stays outside the try block because reading has to succeed: YAML allows such keys, and
        // the failure is expected later, from the conversion.
        Template bad_value = Template::from_yaml(kHead + "defaults: {image: i}\n" + bad);
        try {
            bad_value.to_json_value();
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining texts are still tried.
            ADD_FAILURE() << bad;
        } catch (const kl::Error& e) {
            // The message is checked so that an Error raised for another reason does not pass. An
            // exception of another type is not caught here and fails the test by escaping.
            EXPECT_EQ(e.message(), "key must be a string") << bad;
        }
    }
}

}  // namespace
}  // namespace kl::playbook
