// Healthchecks and resources, at the top of a template and in a component.

#include <cmath>
#include <limits>

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

// The tail of the unknown-key message, in the order the reader lists the keys. A new healthcheck
// key has to be added here in its place, since the whole message is compared.
const std::string kHealthKeys =
    "one of `mode`, `port`, `path`, `interval`, `timeout`, `retries`, `start_period`, `settle`, `observe`, "
    "`stable_seconds`, `command`";

INSTANTIATE_TEST_SUITE_P(
    Healthcheck, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"only_mode", "healthcheck: {mode: docker}\n", "<no error>", "<no error>"},
        SectionCase{"without_mode", "healthcheck: {port: 80}\n",
                    "healthcheck: missing field `mode` at line 4 column 14", "missing field `mode`"},
        SectionCase{"empty_mapping", "healthcheck: {}\n", "healthcheck: missing field `mode` at line 4 column 14",
                    "missing field `mode`"},
        SectionCase{"tagged_empty_node", "healthcheck: !x\n", "healthcheck: missing field `mode` at line 4 column 14",
                    kTextOnly},
        SectionCase{"mode_capitalised", "healthcheck: {mode: External_tcp}\n",
                    "healthcheck.mode: unknown variant `External_tcp`, expected one of `external_http`, "
                    "`external_tcp`, `docker`, `stable_state`, `exit`, `skip` at line 4 column 21",
                    "unknown variant `External_tcp`, expected one of `external_http`, `external_tcp`, `docker`, "
                    "`stable_state`, `exit`, `skip`"},
        SectionCase{"unknown_key", "healthcheck: {mode: docker, test: x}\n",
                    "healthcheck: unknown field `test`, expected " + kHealthKeys + " at line 4 column 29",
                    "unknown field `test`, expected " + kHealthKeys},
        SectionCase{"port_at_limit", "healthcheck: {mode: docker, port: 65535}\n", "<no error>", "<no error>"},
        SectionCase{"port_too_large", "healthcheck: {mode: docker, port: 65536}\n",
                    "healthcheck.port: invalid value: integer `65536`, expected u16 at line 4 column 35",
                    "invalid value: integer `65536`, expected u16"},
        // A negative number is of the wrong kind in text, out of range in a value.
        SectionCase{"port_negative", "healthcheck: {mode: docker, port: -1}\n",
                    "healthcheck.port: invalid type: integer `-1`, expected u16 at line 4 column 35",
                    "invalid value: integer `-1`, expected u16"},
        SectionCase{"port_quoted", "healthcheck: {mode: docker, port: '80'}\n",
                    "healthcheck.port: invalid type: string \"80\", expected u16 at line 4 column 35",
                    "invalid type: string \"80\", expected u16"},
        SectionCase{"retries_fraction", "healthcheck: {mode: docker, retries: 5.0}\n",
                    "healthcheck.retries: invalid type: floating point `5.0`, expected u32 at line 4 column 38",
                    "invalid type: floating point `5.0`, expected u32"},
        SectionCase{"interval_number", "healthcheck: {mode: docker, interval: 30}\n", "<no error>",
                    "invalid type: integer `30`, expected a string"},
        SectionCase{"command_text", "healthcheck: {mode: docker, command: 'curl x'}\n",
                    "healthcheck.command: invalid type: string \"curl x\", expected a sequence at line 4 column 38",
                    "invalid type: string \"curl x\", expected a sequence"},
        SectionCase{"command_item_number", "healthcheck: {mode: docker, command: [CMD, 5]}\n", "<no error>",
                    "invalid type: integer `5`, expected a string"}}),
    case_name);

// An unknown key is reported under the record that holds it, so `max` gives the path
// `resources.memory`, while a bad value's path includes its own field, as in
// `resources.cpu.request`. The pids number is 2 to the power 64, one more than an unsigned 64-bit
// integer can hold.
INSTANTIATE_TEST_SUITE_P(
    Resources, SectionErrors,
    ::testing::Values(
        SectionCase{"empty", "resources: {}\n", "<no error>", "<no error>"},
        SectionCase{"key_outside", "resources: {memory_limit: 1G}\n",
                    "resources: unknown field `memory_limit`, expected one of `memory`, `cpu`, `pids` at line 4 "
                    "column 13",
                    "unknown field `memory_limit`, expected one of `memory`, `cpu`, `pids`"},
        SectionCase{"memory_key", "resources: {memory: {max: 1G}}\n",
                    "resources.memory: unknown field `max`, expected `request` or `limit` at line 4 column 22",
                    "unknown field `max`, expected `request` or `limit`"},
        SectionCase{"cpu_quoted", "resources: {cpu: {request: '1'}}\n",
                    "resources.cpu.request: invalid type: string \"1\", expected f64 at line 4 column 28",
                    "invalid type: string \"1\", expected f64"},
        SectionCase{"pids_too_large", "resources: {pids: 18446744073709551616}\n",
                    "resources.pids: invalid value: integer `18446744073709551616`, expected u64 at line 4 "
                    "column 19",
                    kTextOnly}),
    case_name);

// Reads the same record at the root and inside a component, and writes the mode once as a tag and
// once as quoted text; both spellings give the plain variant.
TEST(Healthcheck, ReadsItsFields) {
    TemplateV3 t = read_both_alike(kBase +
                                   "healthcheck:\n"
                                   "  mode: !external_tcp\n"
                                   "  port: 5432\n"
                                   "  interval: 30s\n"
                                   "  retries: 5\n"
                                   "  command: []\n"
                                   "components:\n"
                                   "- {id: db, healthcheck: {mode: 'docker', command: [CMD, pg_isready]}}\n");
    // Stops the test if the section is absent, since the checks below dereference it.
    ASSERT_TRUE(t.healthcheck);
    EXPECT_EQ(t.healthcheck->mode, HealthMode::external_tcp);
    // Comparing an optional with a plain value is false when the optional is empty, so this checks
    // presence and value together. The same holds for the fields that follow.
    EXPECT_EQ(t.healthcheck->port, 5432);
    EXPECT_EQ(t.healthcheck->interval, "30s");
    EXPECT_EQ(t.healthcheck->retries, 5u);
    EXPECT_EQ(t.healthcheck->command, std::vector<std::string>{});  // present and empty
    // Fields left out stay absent: the reader fills in no default interval, path or timeout, and
    // whoever uses the record has to choose one.
    EXPECT_FALSE(t.healthcheck->path || t.healthcheck->timeout || t.healthcheck->stable_seconds);
    // A reference into `t`, which has to stay alive and unchanged while it is used.
    const Healthcheck& component = *t.components->at(0).healthcheck;
    EXPECT_EQ(component.mode, HealthMode::docker);
    EXPECT_EQ(component.command, (std::vector<std::string>{"CMD", "pg_isready"}));
    // A duration written as a plain number is its text.
    EXPECT_EQ(read_template_text(kBase + "healthcheck: {mode: exit, settle: 30}\n").healthcheck->settle, "30");
}

// Separates the three states of a limit: given, left out inside a present record, and the whole
// record absent.
TEST(Resources, ReadsItsFields) {
    TemplateV3 t = read_both_alike(kBase + "resources: {memory: {limit: 1G}, cpu: {request: 1, limit: 0.5}}\n");
    ASSERT_TRUE(t.resources);
    // The amount stays the text `1G`; reading does not turn it into bytes. The first member is the
    // request, which was not given.
    EXPECT_EQ(t.resources->memory, (MemorySpec{std::nullopt, "1G"}));
    // The request is written as the integer 1 and read as 1.0, so whole numbers need no decimal
    // point. Quoting it would fail, as in the cpu_quoted case.
    EXPECT_EQ(t.resources->cpu, (CpuSpec{1.0, 0.5}));
    EXPECT_FALSE(t.resources->pids);
    // Any number is a CPU amount, infinities and NaN included.
    const std::string unbounded = kBase + "resources: {cpu: {request: .inf, limit: .nan}}\n";
    // Runs the same checks on the results of both roads. They are checked field by field because
    // NaN is not equal even to itself, so comparing whole records could not succeed.
    for (const TemplateV3& u : {read_template_text(unbounded), read_template_value(records::parse_yaml(unbounded))}) {
        EXPECT_EQ(u.resources->cpu->request, std::numeric_limits<double>::infinity());
        // An equality check would fail for a correct result here, hence isnan.
        EXPECT_TRUE(std::isnan(*u.resources->cpu->limit));
    }
    // Nothing after the key means no resources at all, while `{}` on the next line gives a present
    // record with no field set. Code that only tests for presence sees these two differently.
    EXPECT_FALSE(read_both_alike(kBase + "resources:\n").resources);
    EXPECT_EQ(read_both_alike(kBase + "resources: {}\n").resources, Resources{});
    // A tagged null in a merged value is a present record, not none.
    records::YamlValue merged = records::parse_yaml(kBase);
    // Built by hand, in this order: `resources` must exist as a mapping before `cpu` can be
    // inserted into it.
    merged.insert("resources", records::YamlValue::mapping());
    merged["resources"].insert("cpu", records::YamlValue::tagged("!x", records::YamlValue()));
    // The tag is what makes the difference: the null under it is read as a record with neither
    // request nor limit. The comparison with an empty CpuSpec would be false if `cpu` were absent.
    EXPECT_EQ(read_template_value(merged).resources->cpu, CpuSpec{});
}

}  // namespace
}  // namespace kl::playbook::v3::testing
