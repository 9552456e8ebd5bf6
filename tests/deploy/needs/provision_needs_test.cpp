// The provision_needs phase over a stand-in provisioning call: order, pins,
// progress and failure lines, what each provisioned need leaves in the
// record, the environment and the references, the declared returns, the
// exports and the values the run masks from then on.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/context/deploy_context.hpp"
#include "deploy/needs/provision_needs.hpp"
#include "deploy/reporter.hpp"
#include "playbook/v3/template_io.hpp"
#include "secrets/store.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"
#include "support/v3_template.hpp"

namespace kl::deploy::needs {
namespace {

using kl::test::error_message;

playbook::v3::TemplateV3 tpl(const std::string& slug, const std::string& archetype, const std::string& body) {
    return kl::test::v3_template(slug, archetype, body);
}

playbook::v3::TemplateV3 consumer(const std::string& needs) { return tpl("shop", "application", needs); }

// The provider of the stand-in provisioning: a cache whose function prints
// two values, one of them declared as a return.
playbook::v3::TemplateV3 cache_provider() {
    return tpl("cache-test", "asset",
               "provides:\n"
               "  exports:\n"
               "    - {from: secrets.ROOT_PW, to: admin_credentials}\n"
               "    - {from: secrets.APP_TOKEN, to: token}\n"
               "    - {from: species, to: kind}\n"
               "    - {from: container.network, to: net}\n"
               "  functions:\n"
               "    make_user:\n"
               "      command: {kind: docker_exec, target: x, argv: [x]}\n"
               "      returns:\n"
               "        url: {env: CACHE_URL}\n"
               "        user: {}\n");
}

ProvisionedNeed provisioned_cache(const std::string& uid = "cache_1") {
    ProvisionedNeed p;
    p.provider_template = cache_provider();
    p.asset_uid = uid;
    p.function_name = "make_user";
    p.output.stdout_text = "url=redis://u:tok3n@cache/0\nuser=shop_user\nextra=visible-extra\n";
    p.output.stderr_text = "  created  \n";
    p.output.returns = {{"url", "redis://u:tok3n@cache/0"}, {"user", "shop_user"}, {"extra", "visible-extra"}};
    p.asset.container_name = "cache-main";
    p.asset.network = "kl_assets";
    p.asset.species = "redis";
    p.asset.version = "7";
    p.asset.uid = uid;
    p.admin_credential = "adm1n-credential";
    return p;
}

kl::Error no_running_asset() {
    return kl::Error::with_payload("no running asset matched class `kv` with options [\"redis\"]",
                                   AssetDispatchError{AssetDispatchError::Kind::asset_not_found, std::nullopt});
}

// One phase run over a stand-in provisioning call with its output captured.
struct Harness {
    DeployArgs args;
    DeployContext context;
    std::optional<kl::manifest::DeployRecord> record = kl::manifest::DeployRecord::create("shop", "shop");
    kl::test::TempDir secrets;
    kl::test::FakeDocker docker;
    std::string out, err;
    std::vector<ProvisionRequest> requests;
    std::function<ProvisionedNeed(const ProvisionRequest&)> answer = [](const ProvisionRequest&) {
        return provisioned_cache();
    };

    Harness() {
        args.instance_uid = "shop";
        args.species = "shop";
        context.eval.instance_uid = "shop";
        kl::corrections::drain_auto_corrections();
    }

    NeedsRun run() {
        NeedsRun r;
        r.args = &args;
        r.context = &context;
        r.record = record ? &*record : nullptr;
        r.secrets_root = secrets.path();
        r.provision = [this](const ProvisionRequest& request, const kl::eval::EvalContext&) {
            requests.push_back(request);
            return answer(request);
        };
        docker.exec_answer = [](const std::string&, const std::vector<std::string>&) -> kl::docker::ExecOutput {
            throw kl::Error("no docker in this test");
        };
        r.docker = &docker;
        r.out = [this](std::string_view s) { out += s; };
        r.err = [this](std::string_view s) { err += s; };
        return r;
    }
    ProvisionedNeeds provision(const playbook::v3::TemplateV3& t) {
        NeedsRun r = run();
        return provision_needs(t, r);
    }
};

constexpr const char* kCacheNeed =
    "needs:\n"
    "  cache:\n"
    "    class: kv\n"
    "    options: [redis, valkey]\n"
    "    per_instance: {on_provision: make_user, user: '${instance.uid}_user'}\n";

TEST(ProvisionNeeds, NeedsWithoutAPerInstanceFunctionAreSkippedSilently) {
    Harness h;
    const auto result = h.provision(consumer(
        "needs:\n"
        "  a: {class: kv, options: [redis]}\n"
        "  b: {class: kv, options: [redis], per_instance: {on_provision: ''}}\n"));
    EXPECT_TRUE(result.env.empty());
    EXPECT_TRUE(result.deps.empty());
    EXPECT_TRUE(h.requests.empty());
    EXPECT_EQ(h.out + h.err, "");
    EXPECT_TRUE(h.context.eval.needs.empty());
}

TEST(ProvisionNeeds, AProvisionedNeedReachesRecordEnvironmentAndReferences) {
    Harness h;
    const auto result = h.provision(consumer(kCacheNeed));

    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(h.requests[0].class_name, "kv");
    EXPECT_EQ(h.requests[0].options, (std::vector<std::string>{"redis", "valkey"}));
    EXPECT_EQ(h.requests[0].consumer_uid, "shop");
    EXPECT_EQ(h.requests[0].pin, std::nullopt);
    EXPECT_EQ(h.out,
              "→ Provisioning need 'cache' via redis...\n"
              "  OK provisioned via asset `cache_1` (function: make_user, exports: 0)\n");

    ASSERT_EQ(result.deps.size(), 1u);
    const auto& dep = result.deps[0];
    EXPECT_EQ(dep.need, "cache");
    EXPECT_EQ(dep.asset_uid, "cache_1");
    EXPECT_EQ(dep.owner, "shop");
    EXPECT_EQ(dep.user, "shop_user");
    EXPECT_EQ(dep.db, std::nullopt);
    EXPECT_EQ(dep.species, "redis");
    EXPECT_FALSE(dep.db_mutated);
    EXPECT_EQ(dep.returns, (std::map<std::string, std::string>{{"url", "redis://u:tok3n@cache/0"}, {"user", "shop_user"}}));

    // Declared returns only, under their env names.
    EXPECT_EQ(result.env, (std::map<std::string, std::string>{{"CACHE_URL", "redis://u:tok3n@cache/0"}, {"user", "shop_user"}}));

    const auto& binding = h.context.eval.needs.at("cache");
    EXPECT_EQ(binding.class_name, "kv");
    EXPECT_EQ(binding.option, "redis");
    EXPECT_EQ(binding.asset_uid, "cache_1");
    EXPECT_EQ(binding.host, "cache-main");
    EXPECT_EQ(binding.network, "kl_assets");
    const kl::eval::TextMap extra{{"CACHE_URL", "redis://u:tok3n@cache/0"}, {"container.name", "cache-main"},
                                  {"container.network", "kl_assets"}, {"host", "cache-main"},
                                  {"url", "redis://u:tok3n@cache/0"}, {"user", "shop_user"}};
    EXPECT_EQ(binding.extra, extra);
    // Every printed value, declared or not.
    EXPECT_EQ(h.context.eval.assets.at("cache").at("extra"), "visible-extra");

    // The admin credential and what the function returned are masked from
    // now on, in whatever a later failure prints.
    for (const char* v : {"adm1n-credential", "redis://u:tok3n@cache/0", "shop_user"})
        EXPECT_NE(std::find(h.context.redactions.begin(), h.context.redactions.end(), v), h.context.redactions.end())
            << v;
}

// A function may print back what the deploy shows in the clear anyway (the
// database the consumer named, the provider's own uid, container, network,
// species, version): those stay readable wherever the run prints them, the
// schema gate's "empty: [...]" among them. Everything else it returned, and
// the admin credential, stays masked; so does a shown value that is a secret
// by another road.
// A value shown in the clear (here the database the consumer named) that
// holds a returned secret is masked whole, never half: "mydb-***" would tell
// the rest of it.
TEST(ProvisionNeeds, AValueShownInTheClearThatHoldsASecretIsMaskedWhole) {
    Harness h;
    h.answer = [](const ProvisionRequest&) {
        auto p = provisioned_cache();
        p.output.returns.insert({{"DB_CREATED", "mydb-s3cret-pass"}, {"DB_PASSWORD", "s3cret-pass"}});
        return p;
    };
    h.provision(consumer("needs:\n"
                         "  cache:\n"
                         "    class: kv\n"
                         "    options: [redis]\n"
                         "    per_instance: {on_provision: make_user, user: 'u1', database: 'mydb-s3cret-pass'}\n"));
    EXPECT_EQ(redact_secrets(R"(empty: ["cache_1:mydb-s3cret-pass"] pw s3cret-pass)", h.context.redactions),
              R"(empty: ["cache_1:***"] pw ***)");
}

TEST(ProvisionNeeds, ReturnedSecretsAreMaskedAndTheValuesShownInTheClearAreNot) {
    struct Case {
        const char* name;
        const char* database;  // the consumer's per_instance.database
        std::string gate_text, gate_shown;
    } cases[] = {
        {"a database named in the clear", "webapp_db", R"(empty: ["cache_1:webapp_db"])",
         R"(empty: ["cache_1:webapp_db"])"},
        {"a database named by a secret", "${secrets.DB_NAME}", R"(empty: ["cache_1:hidden_db"])",
         R"(empty: ["cache_1:***"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // What build_context leaves: the resolved secret, already masked.
        h.context.eval.secrets["DB_NAME"] = "hidden_db";
        h.context.redactions = {"hidden_db"};
        h.answer = [](const ProvisionRequest&) {
            auto p = provisioned_cache();
            p.asset.version = "11.4.2";
            p.output.returns.insert({{"DB_CREATED", "webapp_db"},
                                     {"DB_CREATED_TOO", "hidden_db"},
                                     {"DB_HOST", "cache-main"},
                                     {"DB_NET", "kl_assets"},
                                     {"ASSET", "cache_1"},
                                     {"KIND", "redis"},
                                     {"VERSION", "11.4.2"},
                                     {"DB_PASSWORD", "s3cret-pass"},
                                     {"API_TOKEN", "tok-9f8e7d"}});
            return p;
        };
        h.provision(consumer(std::string("needs:\n"
                                         "  cache:\n"
                                         "    class: kv\n"
                                         "    options: [redis]\n"
                                         "    per_instance: {on_provision: make_user, user: '${instance.uid}_user',"
                                         " database: '") +
                             c.database + "'}\n"));
        EXPECT_EQ(redact_secrets(c.gate_text, h.context.redactions), c.gate_shown);
        EXPECT_EQ(redact_secrets("redis 11.4.2 on cache-main (cache_1) in kl_assets", h.context.redactions),
                  "redis 11.4.2 on cache-main (cache_1) in kl_assets");
        EXPECT_EQ(redact_secrets("login s3cret-pass tok-9f8e7d adm1n-credential redis://u:tok3n@cache/0 shop_user",
                                 h.context.redactions),
                  "login *** *** *** *** ***");
    }
}

TEST(ProvisionNeeds, PinsComeFromTheCommandLineFirstAndOnlyThoseAreStored) {
    struct Case {
        const char* name;
        KeyValuePairs pins;
        std::map<std::string, std::string> stored;
        std::optional<std::string> used;
        std::map<std::string, std::string> stored_after;
        const char* line;
    } cases[] = {
        {"command line beats the stored pin and is written back", {{"cache", "x"}}, {{"cache", "y"}}, "x",
         {{"cache", "x"}}, "→ Provisioning need 'cache' pinned to `x`...\n"},
        {"a stored pin alone is used and not rewritten", {}, {{"cache", "mysql_dev"}}, "mysql_dev",
         {{"cache", "mysql_dev"}}, "→ Provisioning need 'cache' pinned to `mysql_dev`...\n"},
        {"two pins for one alias: the first", {{"cache", "a"}, {"cache", "b"}}, {}, "a", {{"cache", "a"}},
         "→ Provisioning need 'cache' pinned to `a`...\n"},
        {"an alias that names no need does nothing", {{"db", "z"}}, {}, std::nullopt, {},
         "→ Provisioning need 'cache' via redis...\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.args.need = c.pins;
        h.record->needs_pins = c.stored;
        h.provision(consumer(kCacheNeed));
        ASSERT_EQ(h.requests.size(), 1u) << c.name;
        EXPECT_EQ(h.requests[0].pin, c.used) << c.name;
        EXPECT_EQ(h.record->needs_pins, c.stored_after) << c.name;
        EXPECT_EQ(h.out.substr(0, h.out.find('\n') + 1), c.line) << c.name;
    }
}

TEST(ProvisionNeeds, FailuresPrintTheirLinesAndAbortNamingTheNeed) {
    const kl::Error function_missing = kl::Error::with_payload(
        "function not found in asset template: `make_user` (asset template `cache-test` declares: none)",
        AssetDispatchError{AssetDispatchError::Kind::function, AssetFunctionError::Kind::function_not_found});
    const kl::Error boom = kl::Error::with_payload(
        "docker command failed (exit 3): boom",
        AssetDispatchError{AssetDispatchError::Kind::function, AssetFunctionError::Kind::docker_failed});
    struct Case {
        const char* name;
        kl::Error error;
        std::string err;
    } cases[] = {
        {"no running provider", no_running_asset(),
         "ERROR Provisioning of need 'cache' failed: no running asset matched class `kv` with options [\"redis\"]\n"
         "  hint: make sure an asset matching class `kv` (options: [\"redis\", \"valkey\"]) is running\n"
         "  hint: re-run with `--provision-missing-assets` to auto-deploy `redis`\n"},
        {"function not found", function_missing,
         "ERROR Provisioning of need 'cache' failed: function not found in asset template: `make_user` (asset "
         "template `cache-test` declares: none)\n"},
        {"function failed", boom,
         "ERROR Provisioning of need 'cache' failed: docker command failed (exit 3): boom\n"
         "  hint: make sure an asset matching class `kv` (options: [\"redis\", \"valkey\"]) is running\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.answer = [&](const ProvisionRequest&) -> ProvisionedNeed { throw c.error; };
        EXPECT_EQ(error_message([&] { h.provision(consumer(kCacheNeed)); }),
                  "aborting deploy: need `cache` failed to provision")
            << c.name;
        EXPECT_EQ(h.err, c.err) << c.name;
        EXPECT_TRUE(h.context.eval.needs.empty()) << c.name;
    }
}

TEST(ProvisionNeeds, TheFirstFailingNeedEndsThePhaseInNameOrder) {
    Harness h;
    h.answer = [](const ProvisionRequest& r) -> ProvisionedNeed {
        if (r.options.front() == "b") throw no_running_asset();
        return provisioned_cache();
    };
    EXPECT_EQ(error_message([&] {
                  h.provision(consumer("needs:\n"
                                       "  n3: {class: kv, options: [c], per_instance: {on_provision: make_user}}\n"
                                       "  n1: {class: kv, options: [a], per_instance: {on_provision: make_user}}\n"
                                       "  n2: {class: kv, options: [b], per_instance: {on_provision: make_user}}\n"));
              }),
              "aborting deploy: need `n2` failed to provision");
    ASSERT_EQ(h.requests.size(), 2u);
    EXPECT_EQ(h.requests[0].options.front(), "a");
    EXPECT_EQ(h.requests[1].options.front(), "b");
}

TEST(ProvisionNeeds, ANeedWithoutOptionsIsLabelledUnknown) {
    Harness h;
    h.provision(consumer("needs:\n  n: {class: kv, options: [], per_instance: {on_provision: make_user}}\n"));
    EXPECT_EQ(h.out.substr(0, h.out.find('\n') + 1), "→ Provisioning need 'n' via <unknown>...\n");
}

TEST(ProvisionNeeds, UnrenderableUserOrDatabaseLeavesThemOutOfTheRecord) {
    Harness h;
    const auto result = h.provision(consumer(
        "needs:\n"
        "  cache:\n"
        "    class: kv\n"
        "    options: [redis]\n"
        "    per_instance: {on_provision: make_user, user: '${input.missing}', database: '${nope.x}',"
        " password: pw-123456, on_decommission: drop_user}\n"));
    ASSERT_EQ(result.deps.size(), 1u);
    EXPECT_EQ(result.deps[0].user, std::nullopt);
    EXPECT_EQ(result.deps[0].db, std::nullopt);
    EXPECT_EQ(result.deps[0].on_decommission, "drop_user");
    // No credential check without all three values.
    EXPECT_TRUE(kl::corrections::drain_auto_corrections().empty());
}

TEST(ProvisionNeeds, AMissingDeclaredReturnQuotesTheTrimmedOutput) {
    Harness h;
    h.answer = [](const ProvisionRequest&) {
        auto p = provisioned_cache();
        p.output.returns.erase("user");
        return p;
    };
    EXPECT_EQ(error_message([&] { h.provision(consumer(kCacheNeed)); }),
              "need `cache`: função `make_user` do asset `cache_1` declara `returns.user` mas não imprimiu "
              "`user=<valor>` no stdout\n"
              "  stdout: url=redis://u:tok3n@cache/0\nuser=shop_user\nextra=visible-extra\n"
              "  stderr: created");
    // The output quoted above is masked wherever the failure is printed.
    EXPECT_EQ(redact_secrets("url=redis://u:tok3n@cache/0", h.context.redactions), "url=***");
}

class NeedExports : public ::testing::Test {
protected:
    Harness h;
    void SetUp() override {
        kl::secrets::write_instance_secret(h.secrets.path(), "cache_1", "APP_TOKEN", "t0ken-value");
    }
    ProvisionedNeeds provision_with_exports(const std::string& exports) {
        return h.provision(consumer(std::string(kCacheNeed) + "    exports:\n" + exports));
    }
};

TEST_F(NeedExports, SourcesResolveToEveryDestinationForm) {
    h.context.eval.inputs["db_host"] = "kept";
    const auto result = provision_with_exports(
        "      - {from: species, to: KIND}\n"
        "      - {from: container.name, to: '  DB_HOST  '}\n"
        "      - {from: version, to: VERSION}\n"
        "      - {from: net, to: NET}\n"
        "      - {from: secrets.APP_TOKEN, to: '${secrets.CACHE_TOKEN}'}\n"
        "      - {from: token, to: '${input.token}'}\n"
        "      - {from: container.name, to: '${input.db_host}'}\n");
    EXPECT_EQ(result.env.at("KIND"), "redis");
    EXPECT_EQ(result.env.at("DB_HOST"), "cache-main");
    EXPECT_EQ(result.env.at("VERSION"), "7");
    EXPECT_EQ(result.env.at("NET"), "kl_assets");
    EXPECT_EQ(h.context.eval.secrets.at("CACHE_TOKEN"), "t0ken-value");
    EXPECT_EQ(h.context.eval.inputs.at("token"), "t0ken-value");
    EXPECT_EQ(h.context.eval.inputs.at("db_host"), "kept");
    EXPECT_EQ(h.context.eval.assets.at("cache").at("DB_HOST"), "cache-main");
    EXPECT_EQ(kl::secrets::read_instance_secret(h.secrets.path(), "shop", "CACHE_TOKEN"), "t0ken-value");
    EXPECT_EQ(kl::test::file_mode(kl::secrets::instance_secret_path(h.secrets.path(), "shop", "CACHE_TOKEN")), 0600u);
    EXPECT_NE(h.out.find("exports: 7)"), std::string::npos) << h.out;
    EXPECT_EQ(h.err, "");
}

TEST_F(NeedExports, ASecretDestinationIsStoredWhateverItsSizeAndAnExistingContextSecretStays) {
    const std::string big(5000, 'v');
    kl::secrets::write_instance_secret(h.secrets.path(), "cache_1", "BIG", big);
    h.context.eval.secrets["KEEP"] = "mine";
    provision_with_exports(
        "      - {from: secrets.BIG, to: '${secrets.BIG_COPY}'}\n"
        "      - {from: container.name, to: '${secrets.KEEP}'}\n");
    EXPECT_EQ(kl::secrets::read_instance_secret(h.secrets.path(), "shop", "BIG_COPY"), big);
    EXPECT_EQ(h.context.eval.secrets.at("KEEP"), "mine");
    EXPECT_EQ(kl::secrets::read_instance_secret(h.secrets.path(), "shop", "KEEP"), "cache-main");
    EXPECT_NE(std::find(h.context.redactions.begin(), h.context.redactions.end(), "cache-main"),
              h.context.redactions.end());
}

TEST_F(NeedExports, ASecretTheStoreRefusesFailsTheDeployNamingIt) {
    EXPECT_EQ(error_message([&] { provision_with_exports("      - {from: container.name, to: '${secrets.a.b}'}\n"); }),
              "failed to persist dep-exported secret `a.b` under `shop`");
}

TEST_F(NeedExports, UnresolvableSourcesAndUnusableDestinationsAreWarnedAndDropped) {
    const auto result = provision_with_exports(
        "      - {from: kind, to: A}\n"
        "      - {from: nothing, to: B}\n"
        "      - {from: secrets.MISSING, to: C}\n"
        "      - {from: container.name, to: 1DB}\n"
        "      - {from: container.name, to: DB-HOST}\n");
    EXPECT_EQ(result.env.count("A") + result.env.count("B") + result.env.count("C"), 0u);
    const std::string expected =
        "warn: dep export `kind` -> `A` could not be resolved against asset `redis` (cache_1): asset alias `kind` "
        "(declared as `species`) points at unsupported source `species` (expected `container.{name,network}` or "
        "`secrets.<NAME>`). The consumer env will not receive this variable — check the asset's `provides.exports[]` "
        "block.\n"
        "warn: dep export `nothing` -> `B` could not be resolved against asset `redis` (cache_1): neither a built-in "
        "source nor an alias declared by asset `cache-test` (known aliases: admin_credentials, token, kind, net). The "
        "consumer env will not receive this variable — check the asset's `provides.exports[]` block.\n"
        "warn: dep export `secrets.MISSING` -> `C` could not be resolved against asset `redis` (cache_1): secret "
        "`MISSING` was never persisted for asset `cache_1` — re-deploy the asset so its local provider materializes "
        "the value on disk. The consumer env will not receive this variable — check the asset's `provides.exports[]` "
        "block.\n"
        "warn: dep export destination `1DB` is not a valid env var name or `${secrets.X}`/`${input.X}` ref — skipping "
        "(asset value still reachable via `${asset.cache.1DB}`)\n"
        "warn: dep export destination `DB-HOST` is not a valid env var name or `${secrets.X}`/`${input.X}` ref — "
        "skipping (asset value still reachable via `${asset.cache.DB-HOST}`)\n";
    EXPECT_EQ(h.err, expected);
    EXPECT_EQ(h.context.eval.assets.at("cache").at("1DB"), "cache-main");
    EXPECT_NE(h.out.find("exports: 2)"), std::string::npos) << h.out;
}

TEST_F(NeedExports, AProviderWithoutProvidesKnowsNoAliases) {
    h.answer = [](const ProvisionRequest&) {
        auto p = provisioned_cache();
        p.provider_template.provides.reset();
        return p;
    };
    provision_with_exports("      - {from: token, to: T}\n");
    EXPECT_NE(h.err.find("(known aliases: <none>)"), std::string::npos) << h.err;
}

}  // namespace
}  // namespace kl::deploy::needs
