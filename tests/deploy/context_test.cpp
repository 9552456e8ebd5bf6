// The deploy's evaluation context: input values from defaults, the command
// line and derivations, the required-input check, and the instance, system,
// self and environment values.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/arch.hpp"
#include "deploy/context/deploy_context.hpp"
#include "playbook/v3/template_io.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

namespace v3 = kl::playbook::v3;
using Inputs = std::map<std::string, std::string, std::less<>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The head shared by the templates here. It ends in a newline, so text added to it starts a new
// top-level key. The slug "shop" comes back in the derive-graph messages, in species and in the
// expanded network name.
const std::string kContextBase =
    "spec: '3'\n"
    "identity: {slug: shop, name: Shop, archetype: application, app_version: '2.4', family: web, links: {repo: r}}\n"
    "image: nginx\n";

// Parses the base plus further sections, which must start at column 0. Empty text is fine and
// leaves a template with neither config nor runtime.
v3::TemplateV3 with(const std::string& more) { return v3::read_template_text(kContextBase + more); }

// Ending of the missing-input message; the cases put the names in front. Messages are compared
// whole, so a change of wording has to be made here as well.
const std::string kMissing = " — pass with --input KEY=VALUE or declare a default in config.required";

struct InputCase {
    const char* name;
    const char* config;  // the template's `config` section
    // A list of pairs rather than a map, so that a key can be given twice: with mode=prod and
    // later mode=stage, the last one wins.
    Pairs cli;
    Inputs inputs;       // expected input values, when the build succeeds
    // Only the inputs named here are checked. One whose default was cleared has a source but no
    // entry in the expected inputs.
    std::map<std::string, InputSource> sources;  // expected sources of the inputs listed
    // Left empty, the build must succeed; otherwise the thrown message must equal it exactly.
    std::string error = {};  // expected message, when it fails
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in InputCase's namespace.
// Without it a case would be printed as raw bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// The trailing underscore keeps the fixture apart from the Inputs alias above, which already holds
// that name in this namespace.
class Inputs_ : public ::testing::TestWithParam<InputCase> {};

TEST_P(Inputs_, ValuesSourcesOrError) {
    const InputCase& c = GetParam();
    const v3::TemplateV3 tpl = with(std::string("config:\n") + c.config);
    DeployContext ctx;
    // Assigning to the outer ctx keeps the result for the checks below. When the build throws, ctx
    // stays default-constructed, which is why the error branch returns before reading it.
    const std::string error = kl::test::error_of([&] { ctx = build_deploy_context(tpl, {"shop-1", c.cli}); });
    if (!c.error.empty()) {
        EXPECT_EQ(error, c.error);
        return;
    }
    // error_of gives this marker when nothing was thrown. The assertion is fatal, so an unexpected
    // error shows its message instead of a string of mismatches against an empty context.
    ASSERT_EQ(error, "<no error>");
    // Compares the whole map, so an input that should have no value fails the case when it turns
    // up.
    EXPECT_EQ(ctx.eval.inputs, c.inputs);
    for (const auto& [name, source] : c.sources) {
        auto found = ctx.input_sources.find(name);
        // Must be fatal, since the next line dereferences the iterator.
        ASSERT_NE(found, ctx.input_sources.end()) << name;
        // Compares names instead of enum values, so a failure reads as text.
        EXPECT_EQ(input_source_name(found->second), std::string(input_source_name(source))) << name;
    }
}

// Together the cases fix the precedence: command line over derive, derive over default. With
// default h, derive '${input.base}.example' and base=cli, host becomes "cli.example"; with
// host=mine.example given, the derive is ignored. A derive that fails or yields empty text removes
// the default as well, and the required check runs after that, so such an input counts as missing.
// An empty default or command-line value still counts as present. A `when` or `condition` that is
// false, or can't be evaluated, lifts the requirement.
INSTANTIATE_TEST_SUITE_P(
    Context, Inputs_,
    ::testing::ValuesIn(std::vector<InputCase>{
        InputCase{"scalar_defaults_as_text",
                  "  required:\n    domain: {type: hostname, default: ''}\n"
                  "  optional:\n    port: {type: integer, default: 8080}\n    tls: {type: boolean, default: true}\n"
                  "    ratio: {type: string, default: 1.5}\n    name: {type: string, default: shop}\n",
                  {},
                  {{"domain", ""}, {"name", "shop"}, {"port", "8080"}, {"ratio", "1.5"}, {"tls", "true"}},
                  {{"domain", InputSource::template_default}}},
        // The template model reads a null default as no default at all.
        InputCase{"null_default_is_no_value", "  required:\n    domain: {type: hostname, default: ~}\n", {}, {}, {},
                  "missing required input(s): domain" + kMissing},
        InputCase{"list_or_mapping_default_is_no_value",
                  "  optional:\n    tags: {type: string, default: [a, b]}\n    extra: {type: string, default: {k: v}}\n", {}, {}, {}},
        InputCase{"list_default_on_a_required_input_is_missing",
                  "  required:\n    domain: {type: hostname, default: [a]}\n", {}, {}, {},
                  "missing required input(s): domain" + kMissing},
        InputCase{"later_map_replaces_earlier_default",
                  "  required:\n    mode: {type: string, default: req}\n  advanced:\n    mode: {type: string, default: adv}\n", {},
                  {{"mode", "adv"}}, {}},
        InputCase{"command_line_replaces_default_and_sets_undeclared_keys",
                  "  optional:\n    mode: {type: string, default: dev}\n", {{"mode", "prod"}, {"other", "x"}, {"mode", "stage"}},
                  {{"mode", "stage"}, {"other", "x"}}, {{"mode", InputSource::command_line}}},
        InputCase{"command_line_beats_derive",
                  "  optional:\n    base: {type: string, default: b}\n    host: {type: string, derive: '${input.base}.example'}\n",
                  {{"host", "mine.example"}}, {{"base", "b"}, {"host", "mine.example"}},
                  {{"host", InputSource::command_line}}},
        InputCase{"derive_replaces_default_and_sees_command_line",
                  "  optional:\n    base: {type: string, default: b}\n    host: {type: string, default: h, derive: '${input.base}.example'}\n",
                  {{"base", "cli"}}, {{"base", "cli"}, {"host", "cli.example"}}, {{"host", InputSource::derived}}},
        InputCase{"empty_derive_clears_default",
                  "  optional:\n    blank: {type: string, default: ''}\n    host: {type: string, default: h, derive: '${input.blank}'}\n", {},
                  {{"blank", ""}}, {{"host", InputSource::cleared}}},
        InputCase{"failed_derive_clears_default_silently",
                  "  optional:\n    host: {type: string, default: h, derive: '${ no_such_function() }'}\n", {}, {},
                  {{"host", InputSource::cleared}}},
        InputCase{"cleared_required_input_is_missing",
                  "  required:\n    host: {type: string, default: h, derive: '${ no_such_function() }'}\n", {}, {}, {},
                  "missing required input(s): host" + kMissing},
        InputCase{"chained_derives_in_dependency_order_not_name_order",
                  "  optional:\n    a_dep: {type: string, derive: '${input.z_root}-x'}\n    z_root: {type: string, derive: 'y'}\n", {},
                  {{"a_dep", "y-x"}, {"z_root", "y"}}, {{"a_dep", InputSource::derived}}},
        InputCase{"derive_cycle",
                  "  optional:\n    a: {type: string, derive: '${input.b}'}\n    b: {type: string, derive: '${input.a}'}\n", {}, {}, {},
                  "invalid derive graph in template `shop`: dependency cycle among derived inputs: a -> b -> a"},
        InputCase{"derive_of_an_undeclared_input",
                  "  optional:\n    a: {type: string, derive: '${input.ghost}'}\n", {}, {}, {},
                  "invalid derive graph in template `shop`: unknown input `ghost` referenced in `a`"},
        InputCase{"missing_names_in_name_order_and_empty_text_counts_as_a_value",
                  "  required:\n    zone: {type: string}\n    domain: {type: hostname}\n    email: {type: string}\n", {{"email", ""}},
                  {}, {}, "missing required input(s): domain, zone" + kMissing},
        InputCase{"condition_true_requires",
                  "  required:\n    cert: {type: string, when: \"${input.mode == 'prod'}\"}\n  optional:\n    mode: {type: string, default: prod}\n",
                  {}, {}, {}, "missing required input(s): cert" + kMissing},
        InputCase{"condition_false_texts_do_not_require",
                  "  required:\n    a: {type: string, when: \"${input.mode == 'prod'}\"}\n    b: {type: string, when: 'False'}\n"
                  "    c: {type: string, when: ' null '}\n    d: {type: string, when: 'off'}\n  optional:\n    mode: {type: string, default: dev}\n",
                  {}, {{"mode", "dev"}}, {}},
        InputCase{"condition_key_gates_when_when_is_absent",
                  "  required:\n    a: {type: string, condition: \"${input.mode == 'prod'}\"}\n    b: {type: string, condition: '0'}\n"
                  "  optional:\n    mode: {type: string, default: prod}\n",
                  {}, {}, {}, "missing required input(s): a" + kMissing},
        InputCase{"condition_that_fails_to_evaluate_makes_the_input_optional",
                  "  required:\n    a: {type: string, when: '${input.nowhere}'}\n", {}, {}, {}}}));

// Replaces the machine-id files and the clock, so results don't depend on the machine running the
// tests. No files are created here; each test writes those it needs, and an absent one is simply
// passed over.
struct Host {
    kl::test::TempDir dir;
    HostSources sources() const {
        HostSources h;
        // Order matters: the second file is read only when the first gives no usable id.
        h.machine_id_files = {dir / "etc-machine-id", dir / "dbus-machine-id"};
        // 1,700,000,000 seconds is 2023-11-14 22:13:20 UTC. The extra 250 ms shows that
        // deployed_at keeps its milliseconds, as ".250".
        h.clock = [] { return kl::time::Timestamp(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250)); };
        return h;
    }
};

TEST(Context, InstanceSystemSelfAndEnvironmentValues) {
    kl::test::ScopedEnv hostname("HOSTNAME", "node-7");
    kl::test::ScopedEnv machine("KESTROLANE_MACHINE_ID", " \t ");  // blank: the files decide
    // The value holds an '=' itself, so an environment entry has to be split at its first one.
    kl::test::ScopedEnv marker("KL_CONTEXT_TEST_MARKER", "x=y");
    Host host;
    // Whitespace alone counts as no id, so the lookup moves on to the second file, whose text is
    // trimmed to "0123abcd".
    kl::test::write_text(host.dir / "etc-machine-id", "  \n");
    kl::test::write_text(host.dir / "dbus-machine-id", "\n 0123abcd \n");
    // Uses the placeholder twice to show that every occurrence is replaced, not just the first.
    const v3::TemplateV3 tpl = with("runtime:\n  network: {name: '${SLUG}-net-${SLUG}'}\n");

    // The uid "shop-1" differs from the slug "shop" on purpose: container_name must follow the
    // uid, species and the network name the slug.
    const DeployContext ctx = build_deploy_context(tpl, {"shop-1", {}}, host.sources());
    const eval::EvalContext& e = ctx.eval;
    EXPECT_EQ(e.instance_uid, "shop-1");
    EXPECT_EQ(e.deployed_at, "2023-11-14T22:13:20.250+00:00");
    EXPECT_EQ(e.app_version, "2.4");
    EXPECT_TRUE(e.networks.empty());
    EXPECT_EQ(e.hostname, "node-7");
    EXPECT_EQ(e.host_id, "0123abcd");
    // The address, memory and CPU count stay at their empty values after this build, as do
    // networks, tenant, secrets and needs. Code that reads them from a fresh context must expect
    // that.
    EXPECT_EQ(e.host_ip, "");
    // Compared with the build's own architecture, so the check holds on any platform.
    EXPECT_EQ(e.arch, std::string(kl::build_architecture()));
    EXPECT_EQ(e.memory_mb, 0u);
    EXPECT_EQ(e.cpus, 0u);
    EXPECT_EQ(e.species, "shop");
    EXPECT_EQ(e.container_name, "shop-1");
    EXPECT_EQ(e.container_network, "shop-net-shop");
    EXPECT_FALSE(e.tenant.has_value());
    EXPECT_TRUE(e.secrets.empty());
    EXPECT_TRUE(e.needs.empty());
    // Fatal, because at() would throw on an absent key.
    ASSERT_TRUE(e.env.count("KL_CONTEXT_TEST_MARKER"));
    EXPECT_EQ(e.env.at("KL_CONTEXT_TEST_MARKER"), "x=y");
    EXPECT_EQ(e.env.at("HOSTNAME"), "node-7");
}

// The blocks end the environment overrides between scenarios, but the Host and its files are
// shared, so each block also sees what earlier ones wrote. Their order therefore matters.
TEST(Context, MachineIdAndHostnameFallBacks) {
    const v3::TemplateV3 tpl = with("");
    Host host;
    {
        kl::test::ScopedEnv hostname("HOSTNAME", std::nullopt);
        // The variable wins over the file written below, and its surrounding whitespace is
        // trimmed.
        kl::test::ScopedEnv machine("KESTROLANE_MACHINE_ID", " env-id\n");
        kl::test::write_text(host.dir / "etc-machine-id", "file-id\n");
        const DeployContext ctx = build_deploy_context(tpl, {"u", {}}, host.sources());
        EXPECT_EQ(ctx.eval.host_id, "env-id");
        EXPECT_EQ(ctx.eval.hostname, "unknown");
        // Without a network name in the template, the container network falls back to "public".
        EXPECT_EQ(ctx.eval.container_network, "public");
    }
    {
        // Not UTF-8: neither the variable nor the file counts.
        kl::test::ScopedEnv hostname("HOSTNAME", "\xff");
        kl::test::ScopedEnv machine("KESTROLANE_MACHINE_ID", "\xff");
        kl::test::write_text(host.dir / "etc-machine-id", "\xfe\n");
        const DeployContext ctx = build_deploy_context(tpl, {"u", {}}, host.sources());
        // Empty because the variable and the first file are both unusable, and the second file
        // doesn't exist until the next block writes it.
        EXPECT_EQ(ctx.eval.host_id, "");
        EXPECT_EQ(ctx.eval.hostname, "unknown");
        // A variable whose value is not UTF-8 is left out of the environment map altogether, not
        // kept in altered form.
        EXPECT_EQ(ctx.eval.env.count("HOSTNAME"), 0u);
    }
    {
        // A directory where the file should be is unreadable, never an error.
        kl::test::ScopedEnv machine("KESTROLANE_MACHINE_ID", std::nullopt);
        // The file left by the previous block has to go first, or create_directory would fail on
        // the existing path.
        std::filesystem::remove(host.dir / "etc-machine-id");
        std::filesystem::create_directory(host.dir / "etc-machine-id");
        kl::test::write_text(host.dir / "dbus-machine-id", "dbus-id");
        const DeployContext ctx = build_deploy_context(tpl, {"u", {}}, host.sources());
        // The unreadable first path is skipped like a blank file, and the id comes from the
        // second, here without a trailing newline.
        EXPECT_EQ(ctx.eval.host_id, "dbus-id");
    }
}

}  // namespace
}  // namespace kl::deploy
