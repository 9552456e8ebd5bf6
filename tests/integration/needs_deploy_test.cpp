// `deploy --apply` through the built binary on the private engine with one
// need, to the running consumer: on a running labelled provider (the needs
// lines, the record's dependencies and pin, the exported secret, the
// provisioned values in the created container's environment and the
// provider reachable by the host it handed over); without one (the abort);
// with --provision-missing-assets, the provider deployed by a nested run
// from tests/fixtures/templates/needs; and a database provider's returned
// values in the schema gate's report. The provider is found among every
// asset-labelled container of the engine, so the suite runs under the asset
// registry's lock (its name, see tests/CMakeLists.txt).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/files.hpp"
#include "secrets/store.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::docker_cmd;
using nlohmann::ordered_json;
using testing::HasSubstr;

// The cascade deploys the provider as a singleton named after its species,
// on the network its template names.
const std::string kCascadeProvider = "redis";
const std::string kCascadeNetwork = "kl-needs-cache";

// A worker that idles; its environment shows what the need handed over.
std::string consumer_template(const std::string& options, const std::string& network) {
    return "spec: '3'\n"
           "identity: {slug: shop, name: Shop, archetype: worker, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/shop'}}\n"
           "image: kl-test/busybox:1\n"
           "runtime:\n"
           "  command: [sh, -c, 'trap \"exit 0\" TERM; while :; do sleep 1; done']\n"
           "  restart_policy: 'no'\n"
           "  network: {name: " + network + "}\n"
           "  env: {CACHE_REF: '${needs.cache.host}', CACHE_USER_REF: '${asset.cache.user}',\n"
           "        TOKEN_REF: '${secrets.CACHE_TOKEN}'}\n"
           "healthcheck: {mode: skip}\n"
           "needs:\n"
           "  cache:\n"
           "    class: kv\n"
           "    options: " + options + "\n"
           "    per_instance: {on_provision: make_user, user: '${instance.uid}_u', password: 'pw-${instance.uid}-9876'}\n"
           "    exports:\n"
           "      - {from: token, to: '${secrets.CACHE_TOKEN}'}\n"
           "      - {from: container.name, to: CACHE_HOST}\n";
}

// An identifier-safe unique uid: the provider's function takes the user
// derived from it as an identifier.
std::string identifier_uid() {
    std::string uid = kl::test::unique_name("shop");
    std::replace(uid.begin(), uid.end(), '-', '_');
    return uid;
}

class AssetDiscoveryEngineNeedsDeploy : public ::testing::Test {
protected:
    void SetUp() override {
        kl::test::docker_host();
        // The consumer's deploys run to their end: whatever carries its uid
        // goes with the test.
        litter.also_instance(uid);
        fs::create_directories(templates);
        fs::copy_file(kl::test::fixtures_dir() / "templates" / "needs" / "redis.yaml", templates / "redis.yaml");
        consumer_options("[redis]");
    }

    void consumer_options(const std::string& options) {
        kl::test::write_text(templates / "shop.yaml", consumer_template(options, consumer_network));
    }

    // A running labelled provider on a network of its own, its admin
    // credential and token in the secret store.
    std::string provider() {
        const std::string name = litter.container("redis");
        auto r = docker_cmd({"run", "-d", "--name", name, "--network", provider_network, "-e",
                             "ADMIN_EXPECTED=" + admin_pw, "--label", "qvr.labels/asset_class=kv", "--label",
                             "qvr.labels/type=asset", "--label", "qvr.labels/species=redis", "--label",
                             "qvr.labels/uid=" + name, "--label", "qvr.labels/network=" + provider_network,
                             kl::test::test_image(), "sleep", "600"});
        EXPECT_TRUE(r.success()) << r.err;
        kl::secrets::write_instance_secret(dir / "secrets", name, "ROOT_PW", admin_pw);
        kl::secrets::write_instance_secret(dir / "secrets", name, "APP_TOKEN", "t0ken-" + name);
        return name;
    }

    kl::ProcessResult deploy(std::vector<std::string> more) {
        std::vector<std::string> args{"deploy",        "--species", "shop",      "--instance-uid",
                                      uid,             "--templates-dir", templates.string(), "--offline",
                                      "--apply"};
        args.insert(args.end(), more.begin(), more.end());
        return kl::test::run_kestrolane(args, env);
    }

    ordered_json record(const std::string& instance) const {
        return ordered_json::parse(kl::read_file(dir / "home" / "manifests" / instance / "deploy.json"));
    }

    // The environment of the created container, as the engine holds it.
    std::map<std::string, std::string> container_env(const std::string& name) const {
        auto r = docker_cmd({"inspect", "-f", "{{json .Config.Env}}", name});
        EXPECT_TRUE(r.success()) << r.err;
        std::map<std::string, std::string> out;
        if (!r.success()) return out;
        const auto entries = ordered_json::parse(r.out);
        for (const std::string entry : entries) {
            const auto eq = entry.find('=');
            out.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
        }
        return out;
    }

    std::vector<std::string> container_networks(const std::string& name) const {
        auto r = docker_cmd({"inspect", "-f", "{{json .NetworkSettings.Networks}}", name});
        EXPECT_TRUE(r.success()) << r.err;
        std::vector<std::string> out;
        if (!r.success()) return out;
        const auto networks = ordered_json::parse(r.out);
        for (const auto& [network, settings] : networks.items()) out.push_back(network);
        return out;
    }

    const std::string uid = identifier_uid();
    const std::string user = uid + "_u";
    const std::string admin_pw = "adm1n-" + kl::test::unique_name("pw");
    kl::test::TempDir dir;
    fs::path templates = dir / "templates";
    // Declared after the directories: the containers go before their mounts.
    kl::test::EngineLitter litter;
    const std::string consumer_network = litter.network_name("kl-shop");
    const std::string provider_network = litter.network("kl-cache");
    std::map<std::string, std::string> env{
        {"KESTROLANE_HOME", (dir / "home").string()},       {"KESTROLANE_DATA_ROOT", (dir / "data").string()},
        {"KESTROLANE_ADOPTED_ROOT", (dir / "adopted").string()}, {"KESTROLANE_SECRETS_ROOT", (dir / "secrets").string()},
        {"KESTROLANE_STATE_ROOT", (dir / "state").string()}, {"KESTROLANE_CACHE_ROOT", (dir / "cache").string()},
    };
};

TEST_F(AssetDiscoveryEngineNeedsDeploy, AConsumerGetsItsProvidersValues) {
    const std::string prov = provider();
    auto r = deploy({"--need", "cache=" + prov, "--need", "unknown=nothing"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("→ Provisioning need 'cache' pinned to `" + prov + "`...\n"
                         "  OK provisioned via asset `" + prov + "` (function: make_user, exports: 2)\n"),
              std::string::npos)
        << r.out << r.err;
    // The printed spec holds the provisioned values, the returned ones
    // masked; no credential is printed anywhere.
    EXPECT_NE(r.out.find("\"CACHE_HOST\": \"" + prov + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"CACHE_REF\": \"" + prov + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"CACHE_USER_REF\": \"***\""), std::string::npos) << r.out;
    for (const std::string& secret : {user, "pw-" + uid + "-9876", admin_pw, "t0ken-" + prov})
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;

    // The container got the returned values (under their declared names),
    // the exports, and the references rendered from both.
    const auto env_of = container_env(uid);
    const std::map<std::string, std::string> expected{
        {"CACHE_URL", "redis://" + user + "@" + prov + ":6379/0"},
        {"user", user},
        {"CACHE_HOST", prov},
        {"CACHE_REF", prov},
        {"CACHE_USER_REF", user},
        {"TOKEN_REF", "t0ken-" + prov},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(env_of.count(key)) << key;
        EXPECT_EQ(env_of.at(key), value) << key;
    }
    // It joined the provider's network: the host it was handed answers.
    EXPECT_THAT(container_networks(uid), testing::UnorderedElementsAre(consumer_network, provider_network));
    auto ping = docker_cmd({"exec", uid, "sh", "-c", "ping -c 1 -W 5 \"$CACHE_HOST\""});
    EXPECT_TRUE(ping.success()) << ping.out << ping.err;

    const auto rec = record(uid);
    EXPECT_EQ(rec["state"], "COMMITTED");
    ASSERT_EQ(rec["deps"].size(), 1u) << rec.dump(2);
    EXPECT_EQ(rec["deps"][0]["need"], "cache");
    EXPECT_EQ(rec["deps"][0]["asset_uid"], prov);
    EXPECT_EQ(rec["deps"][0]["owner"], uid);
    EXPECT_EQ(rec["deps"][0]["user"], user);
    EXPECT_EQ(rec["deps"][0]["returns"]["user"], user);
    EXPECT_EQ(rec["needs_pins"], ordered_json({{"cache", prov}}));
    const fs::path token = kl::secrets::instance_secret_path(dir / "secrets", uid, "CACHE_TOKEN");
    EXPECT_EQ(kl::read_file(token), "t0ken-" + prov);
    EXPECT_EQ(kl::test::file_mode(token), 0600u);

    // A stored pin alone is used and stays as it was.
    auto again = deploy({});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("→ Provisioning need 'cache' pinned to `" + prov + "`...\n"), std::string::npos)
        << again.out << again.err;
    EXPECT_EQ(record(uid)["needs_pins"], ordered_json({{"cache", prov}}));
}

// A provider's secret that is a directory ends in the reader's error as it
// stands, "Is a directory", on both back-ends: its admin credential fails
// the provisioning, before the consumer is created; a secret it exports is
// warned about, and the consumer is deployed without it.
TEST_F(AssetDiscoveryEngineNeedsDeploy, AProviderSecretThatIsADirectoryFailsInTheReadersWords) {
    const std::string prov = provider();
    struct Case {
        std::string secret;
        int exit_code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"ROOT_PW", 1, "failed to spawn child process: Is a directory"},
        {"APP_TOKEN", 0,
         "warn: dep export `token` -> `${secrets.CACHE_TOKEN}` could not be resolved against asset `redis` (" + prov +
             "): I/O error reading secret `APP_TOKEN` for asset `" + prov + "`: Is a directory. The consumer env will "
             "not receive this variable"},
    };
    kl::test::TempDir bin;
    const std::map<std::string, std::string> backends[] = {
        {}, {{"KESTROLANE_DOCKER_BIN", kl::test::engine_docker(bin.path()).string()}}};
    for (const auto& c : cases) {
        const fs::path file = kl::secrets::instance_secret_path(dir / "secrets", prov, c.secret);
        const std::string kept = kl::read_file(file);
        fs::remove(file);
        fs::create_directories(file);
        for (const auto& backend : backends) {
            SCOPED_TRACE(c.secret + (backend.empty() ? ", engine api" : ", command line"));
            for (const auto& [key, value] : backend) env[key] = value;
            auto r = deploy({"--need", "cache=" + prov});
            env.erase("KESTROLANE_DOCKER_BIN");
            EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
            EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
            EXPECT_EQ((r.out + r.err).find("Failed to read"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(docker_cmd({"inspect", uid}).success(), c.exit_code == 0);
        }
        fs::remove(file);
        kl::secrets::write_instance_secret(dir / "secrets", prov, c.secret, kept);
    }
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
    EXPECT_EQ(record(uid)["state"], "FAILED");
    EXPECT_FALSE(docker_cmd({"inspect", uid}).success());
}

TEST_F(AssetDiscoveryEngineNeedsDeploy, AMissingProviderIsDeployedThenProvisioned) {
    litter.also_instance(kCascadeProvider);
    litter.also_network(kCascadeNetwork);
    ASSERT_FALSE(docker_cmd({"inspect", kCascadeProvider}).success()) << "a container named redis is in the way";
    // The first option has no template here, and offline there is no
    // catalogue to ask: the cascade fails over to the second.
    consumer_options("[memcache, redis]");

    auto r = deploy({"--provision-missing-assets", "--output-format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // The cascade's lines, in order, with the nested deploy's own output
    // between them, all on stderr: stdout holds the envelope alone.
    std::size_t at = 0;
    for (const std::string_view line :
         {"→ Provisioning need 'cache' via memcache...\n",
          "→ Asset 'memcache' not found, auto-provisioning (cascade)...\n",
          "warn: cascade de `memcache` falhou: failed to fetch asset template `memcache` for cascade deploy: ",
          "→ Cascade-deploying asset `redis` (singleton uid=redis)\n", "Container started: ",
          "OK Asset `redis` is running (no docker HEALTHCHECK declared).\n",
          "  OK provisioned via asset `redis` (function: make_user, exports: 2)\n"}) {
        const auto found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << r.err;
        at = found + line.size();
    }
    const auto envelope = ordered_json::parse(r.out);
    EXPECT_EQ(envelope["success"], true);
    const ordered_json* failover = nullptr;
    for (const auto& entry : envelope["data"]["auto_corrections"])
        if (entry["code"] == "asset_option_failover") failover = &entry;
    ASSERT_TRUE(failover) << envelope.dump(2);
    EXPECT_EQ((*failover)["target"], "memcache");
    EXPECT_EQ((*failover)["outcome"], "fixed");
    EXPECT_EQ((*failover)["attempts"], 1);
    EXPECT_EQ((*failover)["detail"],
              "`memcache` não subiu (memcache: failed to fetch asset template `memcache` for cascade deploy: no cached "
              "copy and offline: offline mode and no cached template for `memcache`); provisionado `redis` (option 2 "
              "de 2)");

    // The provider: a committed singleton of its own, labelled as the asset
    // of its species, holding the admin password it generated, which no
    // output shows.
    EXPECT_EQ(record(kCascadeProvider)["state"], "COMMITTED");
    auto labels = docker_cmd({"inspect", "-f",
                              "{{.State.Running}} {{index .Config.Labels \"qvr.labels/uid\"}} "
                              "{{index .Config.Labels \"qvr.labels/species\"}} {{index .Config.Labels \"qvr.labels/type\"}}",
                              kCascadeProvider});
    EXPECT_EQ(labels.out, "true redis redis asset\n") << labels.err;
    const std::string root_pw = kl::read_file(kl::secrets::instance_secret_path(dir / "secrets", "redis", "ROOT_PW"));
    const std::string token = kl::read_file(kl::secrets::instance_secret_path(dir / "secrets", "redis", "APP_TOKEN"));
    EXPECT_EQ(container_env(kCascadeProvider).at("ADMIN_EXPECTED"), root_pw);
    for (const std::string& secret : {root_pw, token, user})
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;

    // The consumer completed on it.
    const auto rec = record(uid);
    EXPECT_EQ(rec["state"], "COMMITTED");
    ASSERT_EQ(rec["deps"].size(), 1u) << rec.dump(2);
    EXPECT_EQ(rec["deps"][0]["asset_uid"], "redis");
    EXPECT_EQ(rec["deps"][0]["species"], "redis");
    EXPECT_FALSE(rec.contains("needs_pins") && !rec["needs_pins"].empty()) << rec.dump(2);
    const auto env_of = container_env(uid);
    EXPECT_EQ(env_of.at("CACHE_URL"), "redis://" + user + "@redis:6379/0");
    EXPECT_EQ(env_of.at("TOKEN_REF"), token);
    EXPECT_THAT(container_networks(uid), testing::UnorderedElementsAre(consumer_network, kCascadeNetwork));
}

// A database provider whose function prints the database it made and a
// password for it: the database name is no secret, and the schema gate names
// it as it is in every form of the readiness report; the password stays
// masked wherever it would be printed.
TEST_F(AssetDiscoveryEngineNeedsDeploy, TheSchemaGateNamesTheDatabaseAFunctionReturnedAndMasksItsPassword) {
    kl::test::write_text(templates / "mariadb.yaml",
                         "spec: '3'\n"
                         "identity: {slug: mariadb, name: MariaDB stand-in, archetype: asset, app_version: '11',\n"
                         "           family: database, links: {repo: 'https://github.com/kestrolane-tests/mariadb'}}\n"
                         "image: kl-test/busybox:1\n"
                         "healthcheck: {mode: skip}\n"
                         "provides:\n"
                         "  exports:\n"
                         "    - {from: secrets.ROOT_PW, to: admin_credentials}\n"
                         "  functions:\n"
                         "    make_db:\n"
                         "      params:\n"
                         "        db_name: {type: identifier, required: true}\n"
                         "      command:\n"
                         "        kind: docker_exec\n"
                         "        target: ${self.container.name}\n"
                         "        argv: [sh, -c, 'echo \"DB_CREATED=$1\"; echo \"DB_PASSWORD=pw-$1-5150\"', sh,"
                         " '${db_name}']\n");
    kl::test::write_text(templates / "shop.yaml",
                         "spec: '3'\n"
                         "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: tools,\n"
                         "           links: {repo: 'https://github.com/me/shop'}}\n"
                         "image: kl-test/busybox:1\n"
                         "runtime:\n"
                         "  command: [sh, -c, 'trap \"exit 0\" TERM; while :; do sleep 1; done']\n"
                         "  restart_policy: 'no'\n"
                         "  network: {name: " + consumer_network + "}\n"
                         "  env: {DB_PASSWORD_REF: '${asset.db.DB_PASSWORD}'}\n"
                         "healthcheck: {mode: skip}\n"
                         "config:\n"
                         "  required:\n"
                         "    domain: {type: hostname, help: Public name}\n"
                         "routes:\n"
                         "  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n"
                         "storage:\n"
                         "  - {id: scratch, kind: tmpfs, mount: /scratch}\n"
                         "needs:\n"
                         "  db:\n"
                         "    class: relational\n"
                         "    options: [mariadb]\n"
                         "    per_instance: {on_provision: make_db, database: webapp_db}\n");
    // The provider's client finds no table in any database.
    const fs::path client = dir / "mariadb";
    kl::test::write_executable(client, "#!/bin/sh\necho 0\n");
    const std::string prov = litter.container("mariadb");
    auto started = docker_cmd({"run", "-d", "--name", prov, "--network", provider_network, "-v",
                               client.string() + ":/bin/mariadb:ro", "--label", "qvr.labels/asset_class=relational",
                               "--label", "qvr.labels/type=asset", "--label", "qvr.labels/species=mariadb", "--label",
                               "qvr.labels/uid=" + prov, "--label", "qvr.labels/network=" + provider_network,
                               kl::test::test_image(), "sleep", "600"});
    ASSERT_TRUE(started.success()) << started.err;
    kl::secrets::write_instance_secret(dir / "secrets", prov, "ROOT_PW", admin_pw);

    // The route answers through a `curl` that always reads 200: the gate
    // goes on to the schema.
    const fs::path bin = dir / "bin";
    kl::test::write_executable(bin / "curl", "#!/bin/sh\nprintf 200\n");
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");

    const std::string empty = "empty: [\"" + prov + ":webapp_db\"]";
    const std::string password = "pw-webapp_db-5150";
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        kl::test::TempDir docker_bin;
        std::map<std::string, std::string> run_env = env;
        if (!engine_api) run_env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(docker_bin.path()).string();
        // Each run a first deploy of an instance of its own, left running
        // for diagnosis when it fails.
        const auto first_deploy = [&](const std::string& instance, std::vector<std::string> more) {
            litter.also_instance(instance);
            std::vector<std::string> args{"deploy",          "--species", "shop", "--instance-uid", instance,
                                          "--templates-dir", templates.string(), "--offline", "--apply",
                                          "--need",          "db=" + prov, "--input", "domain=shop.example"};
            args.insert(args.end(), more.begin(), more.end());
            return kl::test::run_kestrolane(args, run_env);
        };

        const std::string human_uid = identifier_uid();
        auto human = first_deploy(human_uid, {});
        EXPECT_EQ(human.exit_code, 1) << human.out << human.err;
        EXPECT_THAT(human.out, HasSubstr("  readiness readiness.L5 [failed] " + empty +
                                         " (expected DB schema present (≥1 table))\n"));
        EXPECT_THAT(human.out, HasSubstr("\"DB_PASSWORD_REF\": \"***\""));
        EXPECT_THAT(human.err, HasSubstr("readiness gate app_ready failed: expected `DB schema present (≥1 table)`, "
                                         "got `" + empty + "`"));
        // The consumer got the password all the same.
        EXPECT_EQ(container_env(human_uid).at("DB_PASSWORD_REF"), password);

        auto json = first_deploy(identifier_uid(), {"--output-format", "json"});
        EXPECT_EQ(json.exit_code, 1) << json.out << json.err;
        const auto envelope = ordered_json::parse(json.out);
        const ordered_json* gate = nullptr;
        for (const auto& g : envelope["data"]["gates"])
            if (g["gate"] == "app_ready") gate = &g;
        ASSERT_TRUE(gate) << envelope.dump(2);
        EXPECT_EQ((*gate)["status"], "failed");
        EXPECT_EQ((*gate)["actual"], empty);
        EXPECT_THAT(envelope["error"]["message"].get<std::string>(), HasSubstr("got `" + empty + "`"));

        for (const std::string& secret : {password, admin_pw})
            EXPECT_EQ((human.out + human.err + json.out + json.err).find(secret), std::string::npos) << secret;
    }
}

// A provider function whose target docker refuses before it asks the
// engine (an image reference it cannot read) fails as the docker program
// fails then, on both back-ends; a container name the program refuses
// itself (empty, or one docker would read as an option) fails as that
// refusal, never as a docker that could not be started or that ran.
TEST_F(AssetDiscoveryEngineNeedsDeploy, ATargetRefusedBeforeTheEngineIsAskedReadsAsDockerOrTheProgramRefusesIt) {
    // docker's whole error output, its last line end included.
    const std::string run_help = "\n\nRun 'docker run --help' for more information\n";
    const struct Case {
        std::string function;
        std::string kind;
        std::string target;
        std::string failure;
    } cases[] = {
        {"upper", "docker_run", "Bad:Image",
         "docker command failed (exit 125): docker: invalid reference format: repository name (library/Bad) must be "
         "lowercase" + run_help},
        {"blank", "docker_run", "kl-test/busybox:1 ", "docker command failed (exit 125): docker: invalid reference format" + run_help},
        {"run_empty", "docker_run", "", "docker command failed (exit 125): docker: invalid reference format" + run_help},
        {"run_dash", "docker_run", "-kl-nothing", "docker command failed (exit 125): docker: invalid reference format" + run_help},
        {"exec_empty", "docker_exec", "", "invalid container name or ID: value is empty"},
        {"exec_dash", "docker_exec", "-kl-nothing", "invalid container name `-kl-nothing`: it must not begin with \"-\""},
    };
    std::string functions;
    for (const Case& c : cases)
        functions += "    " + c.function + ":\n      command: {kind: " + c.kind + ", target: '" + c.target +
                     "', argv: [echo, made=1]}\n";
    kl::test::write_text(templates / "redis.yaml",
                         "spec: '3'\n"
                         "identity: {slug: redis, name: Redis stand-in, archetype: asset, app_version: '7',\n"
                         "           family: cache, links: {repo: 'https://github.com/kestrolane-tests/redis-stub'}}\n"
                         "image: kl-test/busybox:1\n"
                         "healthcheck: {mode: skip}\n"
                         "provides:\n"
                         "  exports:\n"
                         "    - {from: secrets.ROOT_PW, to: admin_credentials}\n"
                         "  functions:\n" + functions);
    const std::string prov = provider();
    for (const bool engine_api : {true, false}) {
        kl::test::TempDir docker_bin;
        std::map<std::string, std::string> run_env = env;
        if (!engine_api) run_env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(docker_bin.path()).string();
        for (const Case& c : cases) {
            SCOPED_TRACE((engine_api ? "Engine API, " : "command line, ") + c.function);
            std::string consumer = consumer_template("[redis]", consumer_network);
            const std::string make_user = "on_provision: make_user";
            consumer.replace(consumer.find(make_user), make_user.size(), "on_provision: " + c.function);
            kl::test::write_text(templates / "shop.yaml", consumer);
            auto r = kl::test::run_kestrolane({"deploy", "--species", "shop", "--instance-uid", uid, "--templates-dir",
                                               templates.string(), "--offline", "--apply", "--need", "cache=" + prov,
                                               "--output-format", "json"},
                                              run_env);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            // The error line shows each line break of docker's text as "\n".
            std::string shown = c.failure;
            for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2)
                shown.replace(at, 1, "\\n");
            EXPECT_THAT(r.err, HasSubstr("ERROR Provisioning of need 'cache' failed: " + shown + "\n"));
            EXPECT_EQ(r.err.find("spawn"), std::string::npos) << r.err;
            EXPECT_FALSE(docker_cmd({"inspect", uid}).success()) << "the consumer was never created";
        }
    }
}

// A parameter's default under a tag of its own reaches the provider's
// command as its YAML text, tag included; a default without one, or under a
// standard tag, as the template wrote it. On both back-ends.
TEST_F(AssetDiscoveryEngineNeedsDeploy, ADefaultUnderATagOfItsOwnReachesTheProviderAsItsYamlText) {
    kl::test::write_text(
        templates / "redis.yaml",
        "spec: '3'\n"
        "identity: {slug: redis, name: Redis stand-in, archetype: asset, app_version: '7',\n"
        "           family: cache, links: {repo: 'https://github.com/kestrolane-tests/redis-stub'}}\n"
        "image: kl-test/busybox:1\n"
        "secrets:\n"
        "  ROOT_PW: {kind: hex, length: 24, providers: [random]}\n"
        "  APP_TOKEN: {kind: hex, length: 16, providers: [random]}\n"
        "healthcheck: {mode: skip}\n"
        "provides:\n"
        "  exports:\n"
        "    - {from: secrets.ROOT_PW, to: admin_credentials}\n"
        "    - {from: secrets.APP_TOKEN, to: token}\n"
        "  functions:\n"
        "    make_user:\n"
        "      params:\n"
        "        user: {type: identifier, required: true}\n"
        "        password: {type: secret, required: true}\n"
        "        version: {type: string, default: !ver 1.10}\n"
        "        plain: {type: string, default: 1.10}\n"
        "        typed: {type: string, default: !!float 2.50}\n"
        "      command:\n"
        "        kind: docker_exec\n"
        "        target: ${self.container.name}\n"
        "        argv: [sh, -c, 'printf \"user=%s\\nversion=%s\\nplain=%s\\ntyped=%s\\n\" \"$@\"', sh,\n"
        "               '${user}', '${version}', '${plain}', '${typed}']\n"
        "      returns:\n"
        "        user: {}\n"
        "        version: {env: GIVEN_VERSION}\n"
        "        plain: {env: GIVEN_PLAIN}\n"
        "        typed: {env: GIVEN_TYPED}\n");
    const std::string prov = provider();
    kl::test::TempDir docker_bin;
    for (const bool engine_api : {true, false}) {
        SCOPED_TRACE(engine_api ? "Engine API" : "command line");
        std::map<std::string, std::string> run_env = env;
        if (!engine_api) run_env["KESTROLANE_DOCKER_BIN"] = kl::test::engine_docker(docker_bin.path()).string();
        auto r = kl::test::run_kestrolane({"deploy", "--species", "shop", "--instance-uid", uid, "--templates-dir",
                                           templates.string(), "--offline", "--apply", "--need", "cache=" + prov},
                                          run_env);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto given = container_env(uid);
        EXPECT_EQ(given.count("GIVEN_VERSION") ? given.at("GIVEN_VERSION") : "<unset>", "!ver 1.10");
        EXPECT_EQ(given.count("GIVEN_PLAIN") ? given.at("GIVEN_PLAIN") : "<unset>", "1.10");
        EXPECT_EQ(given.count("GIVEN_TYPED") ? given.at("GIVEN_TYPED") : "<unset>", "2.50");
    }
}

}  // namespace
