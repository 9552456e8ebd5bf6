// What an asset provides, observability, tenancy, profiles and internal
// networks.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

// Checks the sections for provided exports and functions, metrics and logs, tenancy, profiles and
// internal networks. Three tables give faulty or borderline YAML to the shared SectionErrors test,
// and the plain tests then read good documents and compare the resulting members. When several
// required keys are missing, the message names one of them: a command with neither `kind` nor
// `target` is reported for `kind`, and for `target` once `kind` is there. Paths mix map names and
// list positions, as in `provides.functions.f.params.p` and `provides.exports[0]`.
INSTANTIATE_TEST_SUITE_P(
    Provides, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"function_without_command", "provides: {functions: {f: {description: d}}}\n",
                    "provides.functions.f: missing field `command` at line 4 column 27", "missing field `command`"},
        SectionCase{"function_empty_value", "provides:\n  functions:\n    f:\n",
                    "provides.functions.f: missing field `command` at line 6 column 7", "missing field `command`"},
        SectionCase{"command_without_kind_and_target", "provides: {functions: {f: {command: {argv: []}}}}\n",
                    "provides.functions.f.command: missing field `kind` at line 4 column 37", "missing field `kind`"},
        SectionCase{"command_without_target", "provides: {functions: {f: {command: {kind: docker_exec}}}}\n",
                    "provides.functions.f.command: missing field `target` at line 4 column 37",
                    "missing field `target`"},
        SectionCase{"command_kind", "provides: {functions: {f: {command: {kind: ssh, target: t}}}}\n",
                    "provides.functions.f.command.kind: unknown variant `ssh`, expected one of `docker_exec`, "
                    "`docker_run`, `http` at line 4 column 44",
                    "unknown variant `ssh`, expected one of `docker_exec`, `docker_run`, `http`"},
        SectionCase{"param_without_type", "provides: {functions: {f: {command: {kind: http, target: t}, params: {p: {}}}}}\n",
                    "provides.functions.f.params.p: missing field `type` at line 4 column 74", "missing field `type`"},
        SectionCase{"param_required_quoted",
                    "provides: {functions: {f: {command: {kind: http, target: t}, params: {p: {type: string, "
                    "required: 'true'}}}}}\n",
                    "provides.functions.f.params.p.required: invalid type: string \"true\", expected a boolean at "
                    "line 4 column 99",
                    "invalid type: string \"true\", expected a boolean"},
        SectionCase{"param_type", "provides: {functions: {f: {command: {kind: http, target: t}, params: {p: {type: list}}}}}\n",
                    "provides.functions.f.params.p.type: unknown variant `list`, expected one of `identifier`, "
                    "`secret`, `string`, `integer`, `boolean` at line 4 column 81",
                    "unknown variant `list`, expected one of `identifier`, `secret`, `string`, `integer`, `boolean`"},
        SectionCase{"export_without_to", "provides: {exports: [{from: x}]}\n",
                    "provides.exports[0]: missing field `to` at line 4 column 22", "missing field `to`"},
        SectionCase{"export_secret_key", "provides: {exports: [{from: x, to: y, secret: true}]}\n",
                    "provides.exports[0]: unknown field `secret`, expected `from` or `to` at line 4 column 39",
                    "unknown field `secret`, expected `from` or `to`"},
        SectionCase{"export_text", "provides: {exports: [x]}\n",
                    "provides.exports[0]: invalid type: string \"x\", expected struct Export at line 4 column 22",
                    "invalid type: string \"x\", expected struct Export"},
        SectionCase{"provides_key", "provides: {provision_action: x}\n",
                    "provides: unknown field `provision_action`, expected `exports` or `functions` at line 4 column 12",
                    "unknown field `provision_action`, expected `exports` or `functions`"}}),
    case_name);

// `port` is required even when metrics are switched off: metrics_without_port writes `enabled:
// false` and still fails. Ports are unsigned 16-bit numbers, 0 to 65535, so 70000 and -1 are out
// of range while 0 passes; the reader checks the range, not whether a service could be reached
// there. In the last row a list stands where the section needs a mapping, and the message names
// the struct expected in its place.
INSTANTIATE_TEST_SUITE_P(
    Observability, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"metrics_without_port", "observability: {metrics: {enabled: false}}\n",
                    "observability.metrics: missing field `port` at line 4 column 26", "missing field `port`"},
        SectionCase{"metrics_port_too_large", "observability: {metrics: {port: 70000}}\n",
                    "observability.metrics.port: invalid value: integer `70000`, expected u16 at line 4 column 33",
                    "invalid value: integer `70000`, expected u16"},
        SectionCase{"metrics_port_negative", "observability: {metrics: {port: -1}}\n",
                    "observability.metrics.port: invalid value: integer `-1`, expected u16 at line 4 column 33",
                    "invalid value: integer `-1`, expected u16"},
        SectionCase{"metrics_port_zero", "observability: {metrics: {port: 0}}\n", "<no error>", "<no error>"},
        SectionCase{"logs_format_yaml", "observability: {logs: {format: yaml}}\n",
                    "observability.logs.format: unknown variant `yaml`, expected `json` or `text` at line 4 column 32",
                    "unknown variant `yaml`, expected `json` or `text`"},
        SectionCase{"logs_without_format", "observability: {logs: {component: app}}\n",
                    "observability.logs: missing field `format` at line 4 column 23", "missing field `format`"},
        SectionCase{"lifecycle_list", "lifecycle: []\n",
                    "lifecycle: invalid type: sequence, expected struct Lifecycle at line 4 column 12",
                    "invalid type: sequence, expected struct Lifecycle"}}),
    case_name);

// Some rows expect different outcomes on their two sides. In the result with a position, a plain
// number is taken by its written form where text is wanted, so `600` is a valid quota and `1` a
// valid profile name. The other side sees an integer and refuses both. `mode: ~` fails on both,
// but for different reasons: the first message quotes `~` as an unknown variant, the second calls
// it a unit value. To get the default mode, the key has to be left out.
INSTANTIATE_TEST_SUITE_P(
    Tenancy, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"rpm_number", "tenancy: {quota: {requests_per_minute: 600}}\n", "<no error>",
                    "invalid type: integer `600`, expected a string"},
        SectionCase{"mode_null", "tenancy: {mode: ~}\n",
                    "tenancy.mode: unknown variant `~`, expected one of `single`, `multi`, `multi_subdomain` at line "
                    "4 column 17",
                    "invalid type: unit value, expected a Value::Tagged enum"},
        SectionCase{"db_strategy", "tenancy: {db_strategy: per_tenant}\n",
                    "tenancy.db_strategy: unknown variant `per_tenant`, expected one of `per_tenant_schema`, "
                    "`per_tenant_database`, `shared` at line 4 column 24",
                    "unknown variant `per_tenant`, expected one of `per_tenant_schema`, `per_tenant_database`, "
                    "`shared`"},
        SectionCase{"network_empty_entry", "internal_networks: [{}]\n",
                    "internal_networks[0]: missing field `id` at line 4 column 21", "missing field `id`"},
        SectionCase{"network_name_key", "internal_networks: [{name: x}]\n",
                    "internal_networks[0]: unknown field `name`, expected `id` at line 4 column 22",
                    "unknown field `name`, expected `id`"},
        SectionCase{"profiles_key_number", "profiles: {1: {}}\n", "<no error>",
                    "invalid type: integer `1`, expected a string"},
        SectionCase{"profile_key", "profiles: {p: {override: {}}}\n",
                    "profiles.p: unknown field `override`, expected `description` or `overrides` at line 4 column 16",
                    "unknown field `override`, expected `description` or `overrides`"}}),
    case_name);

TEST(Provides, FunctionsAndDefaults) {
    TemplateV3 t = read_template_text(kBase +
                                      "provides:\n"
                                      "  functions:\n"
                                      "    f:\n"
                                      "      command: {kind: docker_exec, target: t}\n"
                                      "      params:\n"
                                      "        p: {type: string, default: ~}\n"
                                      "        q: {type: integer, default: [1, 2]}\n"
                                      "        p: {type: secret}\n"
                                      "      returns: {r: {}}\n");
    const AssetFunction& f = t.provides->functions.at("f");
    // `argv` is not written: `kind` and `target` are enough for a command, and the arguments
    // default to none.
    EXPECT_TRUE(f.command.argv.empty());
    // Three parameters are written, but p twice, so two names remain.
    EXPECT_EQ(f.params.size(), 2u);
    EXPECT_EQ(f.params.at("p").type, ParamType::secret);  // the later one
    // A list is kept as the default of an integer parameter; the reader does not match a default
    // with its type.
    EXPECT_TRUE(f.params.at("q").default_value->is_sequence());
    // A return value written as an empty mapping is valid and gets default content.
    EXPECT_EQ(f.returns.at("r"), ReturnSpec{});
    // The section is present here, though empty, and unset in the next line, where nothing follows
    // the colon. For an optional section an empty value thus means absent, while for a function
    // entry it counts as an empty mapping and fails, as function_empty_value shows.
    EXPECT_EQ(read_both_alike(kBase + "provides: {}\n").provides, Provides{});
    EXPECT_FALSE(read_both_alike(kBase + "provides:\n").provides);
    // The null default needs its own document. In the one above, the p with `default: ~` gives way
    // to a second p that has no `default` key, so a check there would prove nothing about null.
    EXPECT_FALSE(read_both_alike(kBase + "provides: {functions: {f: {command: {kind: http, target: t},"
                                          " params: {p: {type: string, default: ~}}}}}\n")
                     .provides->functions.at("f")
                     .params.at("p")
                     .default_value);
}

TEST(Observability, Defaults) {
    TemplateV3 t = read_both_alike(kBase + "observability: {metrics: {port: 9090}, logs: {format: !json }}\n"
                                           "tenancy: {db_strategy: per_tenant_schema, storage_strategy: shared}\n");
    // Just the 9090 comes from the document. The rest are defaults: true, an unset second member
    // and `/metrics`. The braces fill MetricsConfig by position, so reordering its members breaks
    // this line.
    EXPECT_EQ(t.observability->metrics, (MetricsConfig{true, std::nullopt, 9090, "/metrics"}));
    // The tag form `!json` is read like the word `json`.
    EXPECT_EQ(t.observability->logs->format, LogFormat::json);
    EXPECT_FALSE(t.observability->traces);
    // The section is written without `mode`, which then falls back to `single`.
    EXPECT_EQ(t.tenancy->mode, TenancyMode::single);
    // An empty mapping gives a section with defaults; the same key with nothing after it, on the
    // next line, leaves the section unset.
    EXPECT_EQ(read_both_alike(kBase + "tenancy: {}\n").tenancy, Tenancy{});
    EXPECT_FALSE(read_both_alike(kBase + "tenancy:\n").tenancy);
    // Goes through read_template_text because rpm_number expects the same number to be refused on
    // its other side. The member holds text, so 600 comes back as a string.
    EXPECT_EQ(read_template_text(kBase + "tenancy: {quota: {requests_per_minute: 600}}\n")
                  .tenancy->quota->requests_per_minute,
              "600");
}

TEST(Profiles, OrderedByName) {
    // b is written before a, and x.y before x.a, so both order checks below would fail if the
    // written order were kept.
    TemplateV3 t = read_both_alike(kBase + "profiles: {b: {overrides: {x.y: 1, x.a: 2}}, a: }\n"
                                           "internal_networks: [{id: n}, {id: n}]\n");
    EXPECT_EQ(t.profiles.begin()->first, "a");
    // An entry with nothing after the colon counts as an empty mapping. No key of a profile is
    // required, so the entry is valid and stays in the map.
    EXPECT_EQ(t.profiles.at("a"), Profile{});  // a profile written with no value
    // The dotted text is one flat key, not a path split into nested mappings, and the keys are
    // ordered as whole strings.
    EXPECT_EQ(t.profiles.at("b").overrides.begin()->first, "x.a");
    EXPECT_EQ(t.internal_networks.size(), 2u);  // ids are not checked for being distinct
}

}  // namespace
}  // namespace kl::playbook::v3::testing
