// Needs provisioning on the private engine: a labelled busybox provider
// whose template (tests/fixtures/templates/needs) declares functions that
// are shell commands, its admin credential in the secret store, and for the
// credential check a stand-in database client copied into the provider.
// Every test lists the engine's asset-labelled containers, so the suite
// runs under the asset registry's lock (its name, see tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <sstream>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text_lines.hpp"
#include "corrections/auto_correction.hpp"
#include "deploy/context/deploy_context.hpp"
#include "deploy/needs/provision_needs.hpp"
#include "docker/runtime.hpp"
#include "playbook/v3/profile_merge/apply.hpp"
#include "playbook/v3/template_io.hpp"
#include "secrets/store.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"
#include "support/v3_template.hpp"

namespace kl::deploy::needs {
namespace {

using kl::corrections::AutoCorrection;
using kl::corrections::AutoCorrectionOutcome;
using kl::test::docker_cmd;

const std::filesystem::path kProviders = kl::test::fixtures_dir() / "templates" / "needs";

playbook::v3::TemplateV3 consumer(const std::string& needs) {
    return kl::test::v3_template("shop", "application", needs);
}

class AssetDiscoveryEngineNeeds : public ::testing::Test {
protected:
    void SetUp() override {
        kl::test::docker_host();
        kl::corrections::drain_auto_corrections();
        args.instance_uid = "shop";
        args.species = "shop";
        args.templates_dir = kProviders;
        args.offline = true;
        context.eval.instance_uid = "shop";
        host.docker = docker.get();
        host.adopted_root = adopted.path();
        host.secrets_root = secrets.path();
        host.catalog.cache_dir = cache.path();
    }

    // A running provider of `species` whose admin secret is stored; returns
    // its uid (also its container name).
    std::string provider(const std::string& species) {
        const std::string name = litter.container(species);
        auto r = docker_cmd({"run", "-d", "--name", name, "-e", "ADMIN_EXPECTED=" + admin_pw,
                             "--label", "qvr.labels/asset_class=" + species, "--label", "qvr.labels/type=asset",
                             "--label", "qvr.labels/species=" + species, "--label", "qvr.labels/uid=" + name,
                             "--label", "qvr.labels/network=kl_assets", kl::test::test_image(), "sleep", "600"});
        EXPECT_TRUE(r.success()) << r.err;
        kl::secrets::write_instance_secret(secrets.path(), name, "ROOT_PW", admin_pw);
        return name;
    }

    NeedsRun run() {
        NeedsRun r;
        r.docker = docker.get();
        r.args = &args;
        r.context = &context;
        r.record = &record;
        r.secrets_root = secrets.path();
        r.provision = [this](const ProvisionRequest& request, const kl::eval::EvalContext& ctx) {
            return provision_need(request, ctx, host);
        };
        r.out = [this](std::string_view s) { out += s; };
        r.err = [this](std::string_view s) { err += s; };
        return r;
    }

    ProvisionedNeeds provision(const playbook::v3::TemplateV3& t) {
        NeedsRun r = run();
        return provision_needs(t, r);
    }

    const std::string admin_pw = "adm1n-pw-" + kl::test::unique_name("x");
    kl::test::EngineLitter litter;
    kl::test::TempDir adopted, secrets, cache;
    std::unique_ptr<kl::docker::Runtime> docker = kl::docker::open_runtime();
    ProvisionHost host;
    DeployArgs args;
    DeployContext context;
    kl::manifest::DeployRecord record = kl::manifest::DeployRecord::create("shop", "shop");
    std::string out, err;
};

constexpr const char* kCacheNeed =
    "needs:\n"
    "  cache:\n"
    "    class: kv\n"
    "    options: [redis]\n"
    "    per_instance: {on_provision: FUNCTION, user: '${instance.uid}_u', password: 'pw-${instance.uid}-123',"
    " database: shop_db}\n"
    "    exports:\n"
    "      - {from: token, to: '${secrets.CACHE_TOKEN}'}\n"
    "      - {from: container.name, to: CACHE_HOST}\n";

std::string cache_need(const std::string& function) {
    std::string text = kCacheNeed;
    text.replace(text.find("FUNCTION"), 8, function);
    return text;
}

TEST_F(AssetDiscoveryEngineNeeds, AProviderFunctionHandsItsValuesToTheConsumer) {
    const std::string uid = provider("redis");
    kl::secrets::write_instance_secret(secrets.path(), uid, "APP_TOKEN", "t0ken-" + uid);
    const auto result = provision(consumer(cache_need("make_user")));

    EXPECT_EQ(out, "→ Provisioning need 'cache' via redis...\n"
                   "  OK provisioned via asset `" + uid + "` (function: make_user, exports: 2)\n");
    EXPECT_EQ(err, "");
    const std::map<std::string, std::string> env{{"CACHE_HOST", uid},
                                                 {"CACHE_URL", "redis://shop_u@" + uid + ":6379/0"},
                                                 {"user", "shop_u"}};
    EXPECT_EQ(result.env, env);
    ASSERT_EQ(result.deps.size(), 1u);
    EXPECT_EQ(result.deps[0].asset_uid, uid);
    EXPECT_EQ(result.deps[0].species, "redis");
    EXPECT_EQ(result.deps[0].user, "shop_u");
    EXPECT_EQ(kl::secrets::read_instance_secret(secrets.path(), "shop", "CACHE_TOKEN"), "t0ken-" + uid);
    EXPECT_EQ(kl::test::file_mode(kl::secrets::instance_secret_path(secrets.path(), "shop", "CACHE_TOKEN")), 0600u);
    EXPECT_EQ(context.eval.needs.at("cache").host, uid);
    EXPECT_EQ(context.eval.assets.at("cache").at("url"), "redis://shop_u@" + uid + ":6379/0");
    EXPECT_EQ(result.deps[0].db, "shop_db");
    // A redis provider has no login probe.
    const std::vector<AutoCorrection> skipped{{"asset_credential_desync", "cache@" + uid,
                                               AutoCorrectionOutcome::skipped, 0,
                                               "species `redis` sem verificador de login"}};
    EXPECT_EQ(kl::corrections::drain_auto_corrections(), skipped);
}

TEST_F(AssetDiscoveryEngineNeeds, FunctionFailuresReachTheOperator) {
    const std::string uid = provider("redis");
    struct Case {
        const char* function;
        std::string error;
        std::string err;
    } cases[] = {
        {"broken", "aborting deploy: need `cache` failed to provision",
         "ERROR Provisioning of need 'cache' failed: docker command failed (exit 3): boom\\n\n"
         "  hint: make sure an asset matching class `kv` (options: [\"redis\"]) is running\n"},
        {"missing", "aborting deploy: need `cache` failed to provision",
         "ERROR Provisioning of need 'cache' failed: function not found in asset template: `missing` (asset template "
         "`redis` declares: broken, make_user, silent)\n"},
        {"silent",
         "need `cache`: função `silent` do asset `" + uid +
             "` declara `returns.url` mas não imprimiu `url=<valor>` no stdout\n  stdout: other=1\n  stderr: note",
         ""},
    };
    for (const auto& c : cases) {
        out.clear();
        err.clear();
        EXPECT_EQ(kl::test::error_message([&] { provision(consumer(cache_need(c.function))); }), c.error)
            << c.function;
        EXPECT_EQ(err, c.err) << c.function;
    }
}

TEST_F(AssetDiscoveryEngineNeeds, NoRunningProviderNamesBothHints) {
    EXPECT_EQ(kl::test::error_message([&] { provision(consumer(cache_need("make_user"))); }),
              "aborting deploy: need `cache` failed to provision");
    EXPECT_EQ(err,
              "ERROR Provisioning of need 'cache' failed: no running asset matched class `kv` with options "
              "[\"redis\"]\n"
              "  hint: make sure an asset matching class `kv` (options: [\"redis\"]) is running\n"
              "  hint: re-run with `--provision-missing-assets` to auto-deploy `redis`\n");
}

// The credential check against a provider whose database client is a
// script checking $MYSQL_PWD against what the function stored; docker is
// run through a wrapper that logs every argument.
TEST_F(AssetDiscoveryEngineNeeds, TheConsumersLoginIsCheckedAndResynchronised) {
    kl::test::TempDir bin;
    const auto log = bin / "argv.log";
    kl::test::write_text(bin / "docker", "#!/bin/sh\nprintf 'CALL %s\\n' \"$*\" >> '" + log.string() +
                                              "'\nexec docker \"$@\"\n");
    std::filesystem::permissions(bin / "docker", std::filesystem::perms::owner_all);
    // The stand-in client logs each probe's arguments in the provider.
    kl::test::write_text(bin / "mysql", "#!/bin/sh\nprintf 'PROBE %s\\n' \"$*\" >> /tmp/probes\n"
                                        "[ -n \"$MYSQL_PWD\" ] && [ \"$MYSQL_PWD\" = \"$(cat /tmp/pw)\" ]\n");
    std::filesystem::permissions(bin / "mysql", std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec | std::filesystem::perms::others_read);
    // The runtime chose the Engine API before the test names its docker
    // program: a docker command line the run started would show in its log.
    ASSERT_EQ(docker->backend(), kl::docker::Backend::engine_api);
    kl::test::ScopedEnv docker_bin("KESTROLANE_DOCKER_BIN", (bin / "docker").string());

    const std::string need =
        "needs:\n"
        "  db:\n"
        "    class: relational\n"
        "    options: [mysql]\n"
        "    per_instance: {on_provision: create_db, user: shop_u, password: 'Consumer-Pw-77', database: shop_db}\n";
    struct Case {
        const char* fix_at;
        AutoCorrectionOutcome outcome;
        std::uint32_t attempts;
        bool fails;
    } cases[] = {
        {"1", AutoCorrectionOutcome::not_needed, 0, false},
        {"2", AutoCorrectionOutcome::fixed, 1, false},
        {"99", AutoCorrectionOutcome::handler_failed, 1, true},
    };
    std::string probes;
    for (const auto& c : cases) {
        const std::string uid = provider("mysql");
        ASSERT_TRUE(docker_cmd({"cp", (bin / "mysql").string(), uid + ":/bin/mysql"}).success());
        ASSERT_TRUE(docker_cmd({"exec", uid, "sh", "-c", std::string("echo ") + c.fix_at + " > /tmp/fix_at"}).success());
        args.need = {{"db", uid}};
        kl::corrections::drain_auto_corrections();
        err.clear();
        const std::string error = kl::test::error_message([&] { provision(consumer(need)); });
        EXPECT_EQ(error != "<no error>", c.fails) << c.fix_at << ": " << error;
        const auto entries = kl::corrections::drain_auto_corrections();
        ASSERT_EQ(entries.size(), 1u) << c.fix_at;
        EXPECT_EQ(entries[0].code, "asset_credential_desync");
        EXPECT_EQ(entries[0].target, "db@" + uid);
        EXPECT_EQ(entries[0].outcome, c.outcome) << c.fix_at;
        EXPECT_EQ(entries[0].attempts, c.attempts) << c.fix_at;
        probes += docker_cmd({"exec", uid, "cat", "/tmp/probes"}).out;
    }
    // The provider functions and the login probes ran through the run's
    // runtime (the Engine API): no docker command line at all, five login
    // probes (1, then 2, then 2), and the consumer's password only ever in
    // the probes' environment, never among their arguments.
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string argv = kl::read_file_if_exists(log).value_or("");
    EXPECT_EQ(count(argv, "CALL "), 0u) << argv;
    EXPECT_EQ(count(probes, "PROBE "), 5u) << probes;
    EXPECT_EQ(count(probes + argv, "Consumer-Pw-77"), 0u) << probes;
}

// A function Docker refuses fails with "docker command failed (exit {}):
// {}", docker's exit status and standard error, on both back-ends: an exec
// into a container that is gone, and a run of an image that cannot be
// pulled (docker's first line, "Unable to find image '...' locally",
// included; here docker itself says what the unreachable registry is).
TEST_F(AssetDiscoveryEngineNeeds, FunctionsDockerRefusesFailAsTheCommandLineWould) {
    auto tpl = playbook::v3::read_template_text(kl::read_file_if_exists(kProviders / "redis.yaml").value_or(""));
    const std::string image = kl::test::unique_name("kl-unpullable") + "/image:1";
    auto from_registry = tpl.provides->functions.at("broken");
    from_registry.command.kind = playbook::v3::CommandKind::docker_run;
    from_registry.command.target = image;
    tpl.provides->functions["from_registry"] = from_registry;
    const auto ran = kl::test::docker_program({"run", "--rm", image, "sh", "-c", "echo boom >&2; exit 3"});
    ASSERT_EQ(ran.exit_code, 125) << ran.err;
    DiscoveredAsset gone;
    gone.container_name = kl::test::unique_name("gone");
    // A container that is there but not running: docker's own answer.
    DiscoveredAsset stopped;
    stopped.container_name = litter.container("stopped");
    ASSERT_TRUE(kl::test::docker_cmd({"create", "--name", stopped.container_name, kl::test::test_image(), "true"}).success());
    const auto refused_exec = kl::test::docker_program({"exec", stopped.container_name, "sh", "-c", "true"});
    ASSERT_EQ(refused_exec.exit_code, 1) << refused_exec.err;

    for (const auto backend : {kl::docker::Backend::engine_api, kl::docker::Backend::command_line}) {
        kl::test::BackendRuntime runtime(backend);
        SCOPED_TRACE(backend == kl::docker::Backend::engine_api ? "engine api" : "command line");
        EXPECT_EQ(kl::test::error_message([&] { invoke_asset_function(tpl, "broken", {}, gone, "pw", *runtime); }),
                  "docker command failed (exit 1): Error response from daemon: No such container: " +
                      gone.container_name + "\n");
        EXPECT_EQ(kl::test::error_message([&] { invoke_asset_function(tpl, "broken", {}, stopped, "pw", *runtime); }),
                  "docker command failed (exit 1): " + refused_exec.err);
        EXPECT_EQ(
            kl::test::error_message([&] { invoke_asset_function(tpl, "from_registry", {}, gone, "pw", *runtime); }),
            "docker command failed (exit 125): " + ran.err);
    }
}

// A parameter's default reaches the provider's command as the template
// wrote it, on both back-ends, whether read from the template's text or
// put there by a profile: a version 1.10 is not 1.1 and a mask 0x1F is not
// 31. A parameter declared an integer takes its decimal digits.
TEST_F(AssetDiscoveryEngineNeeds, ParameterDefaultsReachTheCommandAsWritten) {
    const std::string uid = provider("redis");
    auto tpl = kl::test::v3_template(
        "pg-written", "asset",
        "provides:\n"
        "  functions:\n"
        "    show:\n"
        "      params:\n"
        "        version: {type: string, default: 1.10}\n"
        "        mask: {type: string, default: 0x1F}\n"
        "        scale: {type: string, default: 1e3}\n"
        "        tagged: {type: string, default: !!float 2.50}\n"
        "        port: {type: integer, default: 0x1F}\n"
        "        flag: {type: boolean, default: true}\n"
        "        later: {type: string}\n"
        "      command:\n"
        "        kind: docker_exec\n"
        "        target: ${self.container.name}\n"
        "        argv: [sh, -c, 'for a in \"$@\"; do echo \"$a\"; done', sh, 'version=${version}', 'mask=${mask}',\n"
        "               'scale=${scale}', 'tagged=${tagged}', 'port=${port}', 'flag=${flag}',\n"
        "               'later=${later}']\n"
        "profiles:\n"
        "  pinned:\n"
        "    overrides:\n"
        "      provides.functions.show.params.later.default: 3.00\n");
    kl::profile_merge::apply_profile(tpl, "pinned");
    DiscoveredAsset asset;
    asset.container_name = uid;
    const std::map<std::string, std::string> expected{
        {"flag", "true"}, {"later", "3.00"},  {"mask", "0x1F"},
        {"port", "31"},   {"scale", "1e3"}, {"tagged", "2.50"}, {"version", "1.10"}};
    for (const auto backend : {kl::docker::Backend::engine_api, kl::docker::Backend::command_line}) {
        kl::test::BackendRuntime runtime(backend);
        SCOPED_TRACE(backend == kl::docker::Backend::engine_api ? "engine api" : "command line");
        const auto ran = invoke_asset_function(tpl, "show", {}, asset, "pw", *runtime);
        EXPECT_EQ(ran.returns, expected) << ran.stdout_text;
    }
}

}  // namespace
}  // namespace kl::deploy::needs
