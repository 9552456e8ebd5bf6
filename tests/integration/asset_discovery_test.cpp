// Finding provider assets on the private engine: labelled containers, the
// containers of adoption records (running, stopped and removed), and the
// choice among them. Every test here lists every asset-labelled container of
// the engine, so the suite runs alone (see tests/CMakeLists.txt).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/waits.hpp"
#include "deploy/needs/asset_registry.hpp"
#include "docker/api.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "manifest/adoption_record.hpp"
#include "support/engine_relay.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace kl::deploy::needs;
using kl::test::docker_cmd;

namespace {

const std::string kRegistryTarget = "kestrolane::playbook::v3::asset_dispatcher::registry";

class AssetDiscoveryEngine : public ::testing::Test {
protected:
    void SetUp() override { kl::test::docker_host(); }

    // A busybox container with these labels, running unless `stopped`.
    std::string container(const std::string& stem, const std::map<std::string, std::string>& labels,
                          bool stopped = false) {
        const std::string name = litter.container(stem);
        std::vector<std::string> args = {stopped ? "create" : "run"};
        if (!stopped) args.push_back("-d");
        args.insert(args.end(), {"--name", name});
        for (const auto& [k, v] : labels) args.insert(args.end(), {"--label", k + "=" + v});
        args.insert(args.end(), {kl::test::test_image(), "sleep", "600"});
        auto r = docker_cmd(args);
        EXPECT_TRUE(r.success()) << r.err;
        return name;
    }

    static std::map<std::string, std::string> asset_labels(const std::string& uid, const std::string& species) {
        return {{"qvr.labels/asset_class", "database"}, {"qvr.labels/type", "asset"},
                {"qvr.labels/uid", uid},                {"qvr.labels/species", species},
                {"qvr.labels/version", "8.0"},          {"qvr.labels/network", "kl-net"},
                {"qvr.labels/deployed_at", "2024-05-01T10:00:00Z"}};
    }

    static std::string short_id(const std::string& name) {
        auto r = docker_cmd({"inspect", "--format", "{{.Id}}", name});
        return r.out.substr(0, 12);
    }

    void adopt(const std::string& uid, const std::string& container, const std::string& species) {
        kl::manifest::AdoptionRecord r;
        r.uid = uid;
        r.container = container;
        r.class_ = "database";
        r.species = species;
        r.version = "15";
        r.network = "legacy";
        r.adopted_at = "2023-01-02T03:04:05+00:00";
        kl::test::write_text(adopted.path() / (uid + ".json"), kl::manifest::adoption_record_to_json(r));
    }

    kl::test::EngineLitter litter;
    kl::test::TempDir adopted;
    std::unique_ptr<kl::docker::Runtime> docker = kl::docker::open_runtime();
};

// The outermost message of the failure `fn` throws.
std::string failure_of(const std::function<void()>& fn) {
    const auto chain = kl::test::error_chain(fn);
    return chain.empty() ? "<no error>" : chain.front();
}

TEST_F(AssetDiscoveryEngine, LabelsAndAdoptionRecordsMergeIntoOneCandidateListAndTheChoiceHonoursIt) {
    // Names begin with the letter that gives their expected order.
    const std::string mysql_b = container("d-mysql", asset_labels("m2", "mysql"));
    const std::string mysql_a = container("c-mysql", asset_labels("m1", "mysql"));
    const std::string maria = container("e-maria", asset_labels("x1", "mariadb"));
    const std::string redis = container("f-redis", asset_labels("r1", "redis"));
    auto typed_labels = asset_labels("t1", "");
    typed_labels.erase("qvr.labels/species");
    const std::string typed = container("g-typed", typed_labels);
    // Not an asset to this registry: the listing's label is missing.
    container("h-plain", {{"qvr.labels/uid", "p1"}, {"qvr.labels/species", "mysql"}});

    const std::string adopted_running = container("a-adopted", {});
    const std::string adopted_stopped = container("b-stopped", {}, true);
    adopt("ad1", adopted_running, "postgres");
    adopt("ad2", adopted_stopped, "postgres");
    adopt("ad3", litter.container("never-created"), "postgres");
    adopt("m1", adopted_running, "postgres");  // a label already claims m1

    kl::test::LogCapture log({kRegistryTarget});
    const std::vector<DiscoveredAsset> candidates = list_assets(*docker, adopted.path());

    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& c : candidates) order.emplace_back(c.uid, c.container_name);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{
                         {"ad1", adopted_running}, {"m1", mysql_a}, {"m2", mysql_b}, {"x1", maria},
                         {"r1", redis}, {"t1", typed}}));
    ASSERT_EQ(candidates.size(), 6u);
    auto expected = [](std::string name, std::string id, std::string species, std::string version,
                       std::string network, std::string deployed_at, std::string uid) {
        DiscoveredAsset a;
        a.container_name = std::move(name);
        a.container_id = std::move(id);
        a.species = std::move(species);
        a.version = std::move(version);
        a.network = std::move(network);
        a.deployed_at = std::move(deployed_at);
        a.uid = std::move(uid);
        return a;
    };
    EXPECT_EQ(candidates[0], expected(adopted_running, short_id(adopted_running), "postgres", "15", "legacy",
                                      "2023-01-02T03:04:05+00:00", "ad1"));
    EXPECT_EQ(candidates[1],
              expected(mysql_a, short_id(mysql_a), "mysql", "8.0", "kl-net", "2024-05-01T10:00:00Z", "m1"));
    EXPECT_EQ(candidates[5].species, "asset");  // the type label stands in

    const std::string warnings = log.text();
    EXPECT_NE(warnings.find("adopted container no longer exists; skipping (record left on disk) "
                            "event=orphan_adoption_record uid=ad3"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("adopted container exists but isn't running; skipping until it's started (record left "
                            "on disk) event=adopted_container_not_running uid=ad2 container=" + adopted_stopped),
              std::string::npos)
        << warnings;
    for (const char* uid : {"ad1", "ad2", "ad3", "m1"}) EXPECT_TRUE(fs::exists(adopted.path() / (std::string(uid) + ".json")));

    auto choose = [&](std::vector<std::string> options, std::optional<std::string> pin) {
        auto chosen = discover_assets(*docker, adopted.path(), "database", options, pin);
        return chosen ? chosen->uid : std::string("<none>");
    };
    EXPECT_EQ(failure_of([&] { choose({"mysql", "mariadb"}, {}); }),
              "[ambiguous_asset_match] class `database` option `mysql` matched 2 candidates, refusing to guess: m1 (" +
                  mysql_a + "), m2 (" + mysql_b + ") — disambiguate with `--need database=<uid>`");
    EXPECT_EQ(choose({"postgres", "mysql"}, {}), "ad1");
    EXPECT_EQ(choose({"oracle", "mariadb"}, {}), "x1");
    EXPECT_EQ(choose({"asset"}, {}), "t1");
    EXPECT_EQ(choose({"oracle"}, {}), "<none>");
    EXPECT_EQ(choose({"mysql"}, "m2"), "m2");
    EXPECT_EQ(failure_of([&] { choose({"mysql"}, "r1"); }),
              "[asset_pin_species_not_allowed] pin `r1` has species `redis`, which is not in options [\"mysql\"]");
    EXPECT_EQ(failure_of([&] { choose({"mysql"}, "ad2"); }),
              "[asset_pin_not_found] pin `ad2` not found among running candidates: [ad1, m1, m2, r1, t1, x1]");
}

TEST_F(AssetDiscoveryEngine, ALabelledAssetWithoutItsUidFailsTheWholeListing) {
    container("a-good", asset_labels("g1", "mysql"));
    auto labels = asset_labels("", "mysql");
    labels.erase("qvr.labels/uid");
    container("b-nouid", labels);
    EXPECT_EQ(failure_of([&] { discover_assets(*docker, adopted.path(), "database", {"mysql"}, {}); }),
              "missing required label: qvr.labels/uid");
}

// Both back-ends list the same containers the same way, reading labels as
// `docker ps` prints them: keys and values trimmed, a value cut at a comma.
TEST_F(AssetDiscoveryEngine, TheEngineApiAndTheCommandLineListAlike) {
    const std::string a = container("a-both", asset_labels("b1", "redis"));
    // Blanks are trimmed as characters: a no-break space and an em space
    // around the uid are blanks like the ASCII ones.
    auto with_comma = asset_labels(" \u00a0b2\u2003 ", "redis");
    with_comma["qvr.labels/network"] = "one,two";
    with_comma["qvr.labels/version"] = " ";
    const std::string b = container("b-both", with_comma);

    auto engine = kl::docker::api::Engine::open();
    std::map<std::string, kl::docker::ListedContainer> by_api, by_cli;
    // Tests beside this one run labelled containers of their own: only this
    // test's two are compared.
    const auto mine = [&](std::map<std::string, kl::docker::ListedContainer>& into) {
        return [&into, &a, &b](const kl::docker::ListedContainer& c) {
            if (c.name == a || c.name == b) into[c.name] = c;
        };
    };
    kl::docker::api::list_running_with_label(engine, "qvr.labels/asset_class", mine(by_api));
    kl::docker::cli::list_running_with_label("qvr.labels/asset_class", mine(by_cli));
    ASSERT_EQ(by_api.size(), 2u);
    ASSERT_EQ(by_cli.size(), 2u);
    for (const auto& name : {a, b}) {
        EXPECT_EQ(by_api[name].id, short_id(name));
        EXPECT_EQ(by_cli[name].id, short_id(name));
        EXPECT_EQ(by_api[name].labels, by_cli[name].labels) << name;
    }
    EXPECT_EQ(by_api[a].labels, asset_labels("b1", "redis"));
    auto read_b = asset_labels("b2", "redis");
    read_b["qvr.labels/network"] = "one";
    read_b["qvr.labels/version"] = "";
    EXPECT_EQ(by_api[b].labels, read_b);

    // Discovery through either back-end finds the padded uid by its trimmed
    // value, with the same record.
    kl::test::TempDir bin;
    std::optional<DiscoveredAsset> through_api, through_cli;
    through_api = discover_assets(*docker, adopted.path(), "cache", {"redis"}, std::string("b2"));
    {
        kl::test::CommandLineRuntime cli(kl::test::engine_docker(bin.path()));
        through_cli = discover_assets(*cli, adopted.path(), "cache", {"redis"}, std::string("b2"));
    }
    ASSERT_TRUE(through_api);
    ASSERT_TRUE(through_cli);
    EXPECT_EQ(through_api->container_name, b);
    EXPECT_EQ(through_api->uid, "b2");
    EXPECT_EQ(through_api->network, "one");
    EXPECT_EQ(through_api->version, "");
    EXPECT_EQ(*through_api, *through_cli);
}

}  // namespace

namespace {

// An engine that refuses the listing: the Engine API answers as the docker
// program does for the same refusal, "Error response from daemon: " and the
// engine's message on a line of its own, never in its own words.
TEST_F(AssetDiscoveryEngine, AListingTheEngineRefusesReadsAsDockerWouldSayIt) {
    kl::test::EngineRelay relay;
    // The label filter reaches the engine under a name it does not know.
    relay.replace("%22label%22%3A%5B%22qvr.labels%2Fasset_class", "%22lbbel%22%3A%5B%22qvr.labels%2Fasset_class");
    const char* before = std::getenv("DOCKER_HOST");
    const std::string saved = before ? before : "";
    ::setenv("DOCKER_HOST", relay.docker_host().c_str(), 1);
    std::string failure;
    {
        auto runtime = kl::docker::open_runtime();
        failure = failure_of([&] { discover_assets(*runtime, adopted.path(), "cache", {"redis"}, {}); });
    }
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
    // What docker prints when the engine refuses a filter of that name.
    const auto docker_says = kl::test::docker_cmd({"ps", "--filter", "lbbel=qvr.labels/asset_class"});
    ASSERT_FALSE(docker_says.success());
    EXPECT_EQ(failure, "docker command failed: " + docker_says.err);
}

}  // namespace

namespace {

// An engine that answers its ping and then nothing: the listing fails
// saying so, its cause kept, never as an empty list.
TEST_F(AssetDiscoveryEngine, AListingTheEngineNeverAnswersSaysWhy) {
    kl::test::EngineRelay relay;
    relay.answer_only_pings();
    const char* before = std::getenv("DOCKER_HOST");
    const std::string saved = before ? before : "";
    const char* waits_before = std::getenv(kl::kTestWaitsVariable);
    const std::string saved_waits = waits_before ? waits_before : "";
    ::setenv("DOCKER_HOST", relay.docker_host().c_str(), 1);
    // The engine's answer is waited for a second, not two minutes.
    ::setenv(kl::kTestWaitsVariable, "docker_answer=1000ms", 1);
    std::string failure, through_cli;
    {
        auto runtime = kl::docker::open_runtime();
        failure = failure_of([&] { discover_assets(*runtime, adopted.path(), "cache", {"redis"}, {}); });
    }
    {
        // The docker program asks the same silent engine.
        kl::test::ScopedEnv program("KESTROLANE_DOCKER_BIN", "docker");
        auto runtime = kl::docker::open_runtime();
        through_cli = failure_of([&] { discover_assets(*runtime, adopted.path(), "cache", {"redis"}, {}); });
    }
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
    ::setenv(kl::kTestWaitsVariable, saved_waits.c_str(), 1);
    EXPECT_EQ(failure, "docker command failed: Failed to list containers: Timeout error");
    EXPECT_EQ(through_cli, failure);
}

}  // namespace
