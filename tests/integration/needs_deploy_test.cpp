// `deploy --apply` through the built binary on the private engine with one
// need on a running labelled provider (tests/fixtures/templates/needs): the
// needs lines, the record's dependencies and pin, the exported secret and
// the provisioned values in the rendered spec. The run goes as far as this
// build's pipeline does. The provider is found among every asset-labelled
// container of the engine, so the suite runs under the asset registry's
// lock (its name, see tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "secrets/store.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using nlohmann::ordered_json;

const std::string kConsumer =
    "spec: '3'\n"
    "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: web,\n"
    "           links: {repo: 'https://github.com/me/shop'}}\n"
    "image: kl-test/busybox:1\n"
    "config:\n"
    "  required:\n"
    "    domain: {type: hostname, help: Public name}\n"
    "routes:\n"
    "  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n"
    "storage:\n"
    "  - {id: data, kind: volume, mount: /data}\n"
    "runtime:\n"
    "  env: {CACHE_REF: '${needs.cache.host}', CACHE_USER_REF: '${asset.cache.user}'}\n"
    "needs:\n"
    "  cache:\n"
    "    class: kv\n"
    "    options: [redis]\n"
    "    per_instance: {on_provision: make_user, user: '${instance.uid}_u', password: 'pw-${instance.uid}-9876'}\n"
    "    exports:\n"
    "      - {from: token, to: '${secrets.CACHE_TOKEN}'}\n"
    "      - {from: container.name, to: CACHE_HOST}\n";

class AssetDiscoveryEngineNeedsDeploy : public ::testing::Test {
protected:
    void SetUp() override {
        kl::test::docker_host();
        // The consumer's deploys run to their end: its containers and its
        // network go with the test.
        litter.also_instance("shop");
        std::string consumer = kConsumer;
        consumer.insert(consumer.find("runtime:\n") + 9, "  network: {name: " + litter.network_name("kl-shop") + "}\n");
        kl::test::write_text(templates / "shop.yaml", consumer);
        fs::copy_file(fs::path(KL_FIXTURES) / "templates" / "needs" / "redis.yaml", templates / "redis.yaml");
    }

    std::string provider() {
        const std::string name = litter.container("redis");
        auto r = docker_cmd({"run", "-d", "--name", name, "-e", "ADMIN_EXPECTED=" + admin_pw, "--label",
                             "qvr.labels/asset_class=kv", "--label", "qvr.labels/type=asset", "--label",
                             "qvr.labels/species=redis", "--label", "qvr.labels/uid=" + name, "--label",
                             "qvr.labels/network=bridge", kl::test::test_image(), "sleep", "600"});
        EXPECT_TRUE(r.success()) << r.err;
        kl::secrets::write_instance_secret(dir / "secrets", name, "ROOT_PW", admin_pw);
        kl::secrets::write_instance_secret(dir / "secrets", name, "APP_TOKEN", "t0ken-" + name);
        return name;
    }

    kl::ProcessResult deploy(std::vector<std::string> more) {
        std::vector<std::string> args{"deploy", "--species", "shop", "--instance-uid", "shop",
                                      "--templates-dir", templates.string(), "--offline", "--apply",
                                      "--input", "domain=shop.example"};
        args.insert(args.end(), more.begin(), more.end());
        return kl::test::run_kestrolane(args, env);
    }

    ordered_json record() const {
        return ordered_json::parse(kl::read_file(dir / "home" / "manifests" / "shop" / "deploy.json"));
    }

    const std::string admin_pw = "adm1n-" + kl::test::unique_name("pw");
    kl::test::EngineLitter litter;
    kl::test::TempDir dir;
    fs::path templates = dir / "templates";
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},       {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()}, {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };
};

TEST_F(AssetDiscoveryEngineNeedsDeploy, AConsumerGetsItsProvidersValues) {
    const std::string uid = provider();
    auto r = deploy({"--need", "cache=" + uid, "--need", "unknown=nothing"});
    EXPECT_NE(r.out.find("→ Provisioning need 'cache' pinned to `" + uid + "`...\n"
                         "  OK provisioned via asset `" + uid + "` (function: make_user, exports: 2)\n"),
              std::string::npos)
        << r.out << r.err;
    // The provisioned values reach the rendered spec; a returned value is
    // masked wherever it is printed.
    EXPECT_NE(r.out.find("\"CACHE_HOST\": \"" + uid + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"CACHE_REF\": \"" + uid + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"CACHE_USER_REF\": \"***\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("shop_u"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("pw-shop-9876"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(admin_pw), std::string::npos);

    const auto rec = record();
    ASSERT_EQ(rec["deps"].size(), 1u) << rec.dump(2);
    EXPECT_EQ(rec["deps"][0]["need"], "cache");
    EXPECT_EQ(rec["deps"][0]["asset_uid"], uid);
    EXPECT_EQ(rec["deps"][0]["owner"], "shop");
    EXPECT_EQ(rec["deps"][0]["user"], "shop_u");
    EXPECT_EQ(rec["deps"][0]["returns"]["user"], "shop_u");
    EXPECT_EQ(rec["needs_pins"], ordered_json({{"cache", uid}}));
    const fs::path token = kl::secrets::instance_secret_path(dir / "secrets", "shop", "CACHE_TOKEN");
    EXPECT_EQ(kl::read_file(token), "t0ken-" + uid);
    EXPECT_EQ(kl::test::file_mode(token), 0600u);

    // A stored pin alone is used and stays as it was.
    auto again = deploy({});
    EXPECT_NE(again.out.find("→ Provisioning need 'cache' pinned to `" + uid + "`...\n"), std::string::npos)
        << again.out << again.err;
    EXPECT_EQ(record()["needs_pins"], ordered_json({{"cache", uid}}));
}

TEST_F(AssetDiscoveryEngineNeedsDeploy, WithoutAProviderTheDeployAbortsWithBothHints) {
    auto r = deploy({"--output-format", "json"});
    EXPECT_EQ(r.exit_code, 1);
    // In a machine format stdout holds the envelope alone.
    const auto envelope = ordered_json::parse(r.out);
    EXPECT_EQ(envelope["success"], false);
    EXPECT_NE(r.err.find("ERROR Provisioning of need 'cache' failed: no running asset matched class `kv` with options "
                         "[\"redis\"]\n"
                         "  hint: make sure an asset matching class `kv` (options: [\"redis\"]) is running\n"
                         "  hint: re-run with `--provision-missing-assets` to auto-deploy `redis`\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("→ Provisioning need 'cache' via redis...\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("aborting deploy: need `cache` failed to provision"), std::string::npos) << r.err;
    EXPECT_EQ(record()["state"], "FAILED");
}

}  // namespace
