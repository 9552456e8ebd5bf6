// The build_context phase as the pipeline runs it: `first_deploy`, the
// placeholder list kept in the record, the run's redactions and the
// conditional environment.

#include <gtest/gtest.h>

#include <filesystem>

#include "deploy/context/build_context_phase.hpp"
#include "deploy/reporter.hpp"
#include "manifest/deploy_record.hpp"
#include "manifest/run_record.hpp"
#include "playbook/v3/template_io.hpp"
#include "secrets/store.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

namespace fs = std::filesystem;
namespace v3 = kl::playbook::v3;
using kl::output::DeployOutputFormat;

// The common head of the templates in these tests. It ends with a newline so that further
// top-level sections can be appended directly.
const std::string kBase =
    "spec: '3'\n"
    "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
    "image: nginx\n";

// Parsed while globals are initialised, which works because `kBase` is defined earlier in the same
// file. `smtp` comes from an environment variable and falls back to a placeholder, so a test
// switches between the two by setting that variable; `api` has a fixed value.
const v3::TemplateV3 kTemplate = v3::read_template_text(
    kBase +
    "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n"
    "config:\n  required:\n    domain: {type: hostname}\n"
    "secrets:\n"
    "  smtp: {kind: hex, providers: ['env:KL_PHASE_SMTP'], on_missing: placeholder}\n"
    "  api: {kind: literal, value: api-value-1, providers: [random]}\n");

// `home` has to stay declared before `records`, because members are initialised in declaration
// order and the store is built from its path.
struct PhaseRun {
    kl::test::TempDir home;
    manifest::DeployRecordStore records{home.path()};
    std::string warnings;

    // The run's record over `records`.
    manifest::RunRecord run_record(manifest::DeployRecord record) { return manifest::RunRecord(records, std::nullopt, std::move(record)); }

    // A null record stands for a plan and a record for an apply. The returned run points to the
    // record and the reporter, and its callback captures this object, so all three must outlive
    // the phase call.
    BuildContextRun args(manifest::RunRecord* record, PhaseReporter* reporter,
                         DeployOutputFormat format = DeployOutputFormat::human) {
        BuildContextRun run;
        run.args = {"shop-1", {{"domain", "shop.example"}}};
        run.secrets_root = home / "secrets";
        run.apply = record != nullptr;
        run.record = record;
        run.reporter = reporter;
        run.format = format;
        // Text is appended exactly as it arrives, so expected warnings include their line ending.
        run.write_stderr = [this](std::string_view text) { warnings += text; };
        return run;
    }
};

// Takes one record through two runs. The first finds no value for `smtp` and stores a placeholder;
// the second finds a real one, which must replace the stored placeholder and clear the name from
// the record.
TEST(BuildContextPhase, PlaceholdersFollowTheRecordAndFirstDeployFollowsLastGood) {
    PhaseRun run;
    manifest::RunRecord record = run.run_record(manifest::DeployRecord::create("shop-1", "shop"));
    {
        kl::test::ScopedEnv smtp("KL_PHASE_SMTP", std::nullopt);
        const DeployContext ctx = run_build_context(kTemplate, run.args(&record, nullptr));
        EXPECT_EQ(ctx.eval.context_values.at("first_deploy"), eval::EvalValue::boolean(true));
        EXPECT_EQ(ctx.eval.routes.at("web").url, "http://shop.example");
        EXPECT_EQ(ctx.placeholder_secrets, std::vector<std::string>{"smtp"});
        // Loaded through the store and not read from `record`, which proves the phase saved the
        // list.
        EXPECT_EQ(run.records.load("shop-1")->placeholder_secrets, std::set<std::string>{"smtp"});
        EXPECT_EQ(kl::secrets::read_instance_secret(run.home / "secrets", "shop-1", "smtp"),
                  "KESTROLANE_PLACEHOLDER_smtp");
    }
    // An empty `LastGood` is enough: its presence, not its content, ends the first deploy.
    record.amend([](manifest::DeployRecord& r) { r.last_good = manifest::LastGood{}; });
    {
        kl::test::ScopedEnv smtp("KL_PHASE_SMTP", "real-smtp");
        const DeployContext ctx = run_build_context(kTemplate, run.args(&record, nullptr));
        EXPECT_EQ(ctx.eval.context_values.at("first_deploy"), eval::EvalValue::boolean(false));
        EXPECT_EQ(ctx.eval.secrets.at("smtp"), "real-smtp");
        EXPECT_TRUE(ctx.placeholder_secrets.empty());
        EXPECT_TRUE(run.records.load("shop-1")->placeholder_secrets.empty());
        EXPECT_EQ(kl::secrets::read_instance_secret(run.home / "secrets", "shop-1", "smtp"), "real-smtp");
    }
}

// Secrets are still resolved for the plan, including the placeholder, but neither the secrets nor
// the manifests directory may appear under `home`.
TEST(BuildContextPhase, APlanStoresNothingAndAlwaysCountsAsAFirstDeploy) {
    PhaseRun run;
    kl::test::ScopedEnv smtp("KL_PHASE_SMTP", std::nullopt);
    const DeployContext ctx = run_build_context(kTemplate, run.args(nullptr, nullptr));
    EXPECT_EQ(ctx.eval.context_values.at("first_deploy"), eval::EvalValue::boolean(true));
    EXPECT_EQ(ctx.eval.secrets.at("api"), "api-value-1");
    EXPECT_EQ(ctx.placeholder_secrets, std::vector<std::string>{"smtp"});
    EXPECT_FALSE(fs::exists(run.home / "secrets"));
    EXPECT_FALSE(fs::exists(run.home / "manifests"));
}

TEST(BuildContextPhase, SecretValuesBecomeTheRunsRedactionsInNameOrder) {
    PhaseRun run;
    kl::test::ScopedEnv smtp("KL_PHASE_SMTP", "smtp-value-2");
    PhaseReporter reporter("shop", "shop-1", false, DeployOutputFormat::json);
    DeployContext ctx = run_build_context(kTemplate, run.args(nullptr, &reporter));
    // The template declares `smtp` before `api`, so this order comes from sorting by name and not
    // from the declaration.
    EXPECT_EQ(reporter.redactions(), (std::vector<std::string>{"api-value-1", "smtp-value-2"}));
    EXPECT_EQ(reporter.redact("auth api-value-1 / smtp-value-2"), "auth *** / ***");
    // Later phases add to the same list; a value already there is not repeated.
    add_redactions(ctx, &reporter, {"provisioned-pw", "api-value-1"});
    // Of the two values passed, only `provisioned-pw` is new. It goes to the end, even though its
    // text sorts between the other two.
    EXPECT_EQ(reporter.redactions(), (std::vector<std::string>{"api-value-1", "smtp-value-2", "provisioned-pw"}));
    // The context and the reporter each keep a list, and both must stay equal after the addition.
    EXPECT_EQ(ctx.redactions, reporter.redactions());
}

TEST(BuildContextPhase, ConditionalEnvironmentAndItsWarnings) {
    // `mode` defaults to prod, so the first entry selects LOG=warn. The second evaluates to
    // `xprod`, which has no case, and is reported by its zero-based index, 1.
    const v3::TemplateV3 tpl = v3::read_template_text(
        kBase +
        "config:\n  optional:\n    mode: {type: string, default: prod}\n"
        "runtime:\n  conditional_env:\n"
        "    - when: '${input.mode}'\n      cases: {prod: {LOG: warn}, dev: {LOG: debug}}\n"
        "    - when: 'x${input.mode}'\n      cases: {nothing: {}}\n");
    // Keeps colour codes out of the warning, which is compared in full.
    kl::test::ScopedEnv no_colour("NO_COLOR", "1");
    for (const auto format : {DeployOutputFormat::human, DeployOutputFormat::json}) {
        // Created anew for each format, so the warning from the human run is not still there when
        // the JSON run expects none.
        PhaseRun run;
        const DeployContext ctx = run_build_context(tpl, run.args(nullptr, nullptr, format));
        EXPECT_EQ(ctx.conditional_env, (std::map<std::string, std::string>{{"LOG", "warn"}}));
        EXPECT_EQ(run.warnings, format == DeployOutputFormat::human
                                    ? "warn: conditional_env[1] when=`x${input.mode}` \u2014 no matching case "
                                      "(available: [\"nothing\"])\n"
                                    : "");
    }
}

TEST(BuildContextPhase, FailuresCarryTheirContext) {
    PhaseRun run;
    kl::test::ScopedEnv smtp("KL_PHASE_SMTP", std::nullopt);
    // The record cannot be saved: its directory is a file.
    manifest::RunRecord record = run.run_record(manifest::DeployRecord::create("shop-1", "shop"));
    // A plain file now sits where the instance's directory belongs, so saving the record fails.
    kl::test::write_text(run.records.instance_dir("shop-1"), "not a directory");
    const auto chain = kl::test::error_chain([&] { run_build_context(kTemplate, run.args(&record, nullptr)); });
    ASSERT_FALSE(chain.empty());
    // The front of the chain is the outermost context, the part that says what the phase was
    // doing. The system's own error text is not compared.
    EXPECT_EQ(chain.front(), "persisting placeholder_secrets in the deploy-record");

    const v3::TemplateV3 bad_env = v3::read_template_text(
        kBase + "runtime:\n  conditional_env:\n    - when: '${input.nowhere}'\n      cases: {a: {}}\n");
    // The last text appears twice because the evaluation error includes its cause in its own
    // message and also keeps it in the chain.
    EXPECT_EQ(kl::test::error_of([&] { run_build_context(bad_env, run.args(nullptr, nullptr)); }),
              "failed to evaluate conditional_env | eval failed: unknown namespace path: input.nowhere | "
              "unknown namespace path: input.nowhere");

    // The template is read without complaint even though it names `vault`; the failure comes when
    // the secret is resolved.
    const v3::TemplateV3 vault = v3::read_template_text(kBase + "secrets:\n  X: {kind: hex, providers: [vault]}\n");
    EXPECT_EQ(kl::test::error_of([&] { run_build_context(vault, run.args(nullptr, nullptr)); }),
              "failed to resolve secret `X` | provider not implemented in v3.0: vault");

    // `args` supplies only `domain`, so the required `email` has neither an input nor a default.
    const v3::TemplateV3 required = v3::read_template_text(kBase + "config:\n  required:\n    email: {type: email}\n");
    EXPECT_EQ(kl::test::error_of([&] { run_build_context(required, run.args(nullptr, nullptr)); }),
              "missing required input(s): email — pass with --input KEY=VALUE or declare a default in "
              "config.required");
}

}  // namespace
}  // namespace kl::deploy
