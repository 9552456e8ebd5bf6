// gc's removals (through the in-memory runtime and a temporary cache), its
// counts and both of its printed forms; its inventory's listing failures on
// both back-ends, against a stand-in engine and a stand-in docker.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "deploy/removal/gc.hpp"
#include "docker/runtime.hpp"
#include "support/command_context.hpp"
#include "support/fake_docker.hpp"
#include "support/fake_engine.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace {

using kl::removal::GcAction;
using kl::removal::GcCandidate;

// Owner, reason and authority are fixed so that the expected texts can be spelled out in full.
// `removed` and `error` are left at their defaults, which lets a test tell a candidate that was
// never tried from one that failed.
GcCandidate candidate(const std::string& kind, const std::string& id, GcAction action,
                      const std::string& container_id = "") {
    GcCandidate c;
    c.kind = kind;
    c.id = id;
    c.owner_uid = "app-1";
    c.action = action;
    c.reason = "why";
    c.authority = "evidence";
    c.container_id = container_id;
    return c;
}

// The assertions address candidates by their index in `cs`, so a new case belongs at the end of
// the list; one inserted earlier shifts each check after it and changes the counts at the bottom.
TEST(GcRemoval, EveryRemoveCandidateIsTriedOnceAndFailuresAreRecorded) {
    kl::test::FakeDocker docker;
    // The container's id differs from its name, so the recorded calls show which of the two the
    // removal used.
    kl::test::FakeDocker::Container old;
    old.id = "abc123";
    docker.with_container("web__old", old).with_network("n1").with_volume("app-1-data");
    kl::test::TempDir cache;
    kl::test::write_text(cache / "redis.yaml", "x");  // no .etag beside it
    std::filesystem::create_directories(cache / "odd.yaml");  // cannot be unlinked

    // Candidates already gone (another gc, or an operator, got there first)
    // count as removed: "gone", "n2", "app-1-old" and "mongo".
    std::vector<GcCandidate> cs = {
        candidate("stash_container", "web__old", GcAction::remove, "abc123"),
        candidate("orphan_container", "gone", GcAction::remove, "def456"),
        candidate("orphan_network", "n1", GcAction::remove),
        candidate("dangling_volume", "app-1-data", GcAction::report),
        candidate("stale_cache", "redis", GcAction::remove),
        candidate("stale_cache", "mongo", GcAction::remove),
        candidate("orphan_network", "n3", GcAction::keep),
        candidate("orphan_network", "n2", GcAction::remove),
        candidate("dangling_volume", "app-1-old", GcAction::remove),
        candidate("stale_cache", "odd", GcAction::remove),
    };
    // Results are written back into the same vector: `removed` becomes true or false for a
    // candidate that was tried, with the refusal in `error`, and stays without a value for one
    // that was not. A stale_cache id names a file in the cache directory, so "redis" stands for
    // redis.yaml.
    kl::removal::remove_gc_candidates(cs, docker, cache.path());

    // Containers are removed by the listing's id, never by name.
    EXPECT_EQ(docker.count("remove_container_forced abc123"), 1u);
    EXPECT_EQ(docker.count("remove_container_forced web__old"), 0u);
    // The fake knows no container def456, yet the call is still made: that it is gone shows from
    // the answer to the removal.
    EXPECT_EQ(docker.count("remove_container_forced def456"), 1u);
    EXPECT_EQ(cs[0].removed, true);
    EXPECT_EQ(cs[1].removed, true);
    EXPECT_EQ(cs[1].error, "");
    EXPECT_EQ(cs[2].removed, true);
    EXPECT_FALSE(cs[3].removed.has_value());  // report: never touched
    EXPECT_EQ(docker.count("remove_volume app-1-data"), 0u);
    EXPECT_EQ(cs[4].removed, true);
    EXPECT_FALSE(std::filesystem::exists(cache / "redis.yaml"));
    EXPECT_EQ(cs[5].removed, true);
    EXPECT_FALSE(cs[6].removed.has_value());
    EXPECT_EQ(cs[7].removed, true);
    EXPECT_EQ(docker.count("remove_network n2"), 1u);
    EXPECT_EQ(cs[8].removed, true);
    EXPECT_EQ(docker.count("remove_volume app-1-old"), 1u);
    // Any other refusal is still the removal's failure.
    EXPECT_EQ(cs[9].removed, false);
    // The text is what Linux says when unlink meets a directory, passed on without a prefix.
    EXPECT_EQ(cs[9].error, "Is a directory");

    // Ten candidates go in. Eight have the action remove, and `to_remove` counts them whatever the
    // outcome; seven of those succeeded, since "odd" failed. `kept` is the rest, one keep plus one
    // report.
    const auto report = kl::removal::gc_report(true, cs);
    EXPECT_EQ(report.to_remove, 8u);
    EXPECT_EQ(report.removed, 7u);
    EXPECT_EQ(report.kept, 2u);
}

// Network n1 is not in the fake either, so without the injected fault it would count as removed,
// like n2 above. The test holds the line between "already gone" and an error that says nothing
// about whether the network exists.
TEST(GcRemoval, DockerThatCannotBeAskedIsTheRemovalsFailure) {
    kl::test::FakeDocker docker;
    docker.fail("remove_network", kl::test::FakeDocker::Fault::error);
    std::vector<GcCandidate> cs = {candidate("orphan_network", "n1", GcAction::remove)};
    // The cache path need not exist here, because the only candidate is a network.
    kl::removal::remove_gc_candidates(cs, docker, "/nonexistent");
    EXPECT_EQ(cs[0].removed, false);
    EXPECT_EQ(cs[0].error, "docker network rm n1: injected failure of remove_network");
}

TEST(GcOutput, EmptyReport) {
    // Output is compared byte for byte, so colour has to be off for as long as the test renders.
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    const auto report = kl::removal::gc_report(false, {});
    EXPECT_EQ(kl::removal::render_gc_human(report), "✓ nenhum leftover encontrado\n");
    // The human form shrinks to a single line when there is nothing to list, but the machine form
    // keeps its five keys, with an empty array and zero counts, so a reader of it needs no special
    // case.
    EXPECT_EQ(kl::removal::render_gc_machine(report, kl::output::OutputFormat::json),
              "{\n  \"applied\": false,\n  \"candidates\": [],\n  \"to_remove\": 0,\n  \"removed\": 0,\n  \"kept\": 0\n}\n");
}

TEST(GcOutput, PlanAndAppliedForms) {
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    auto plan = candidate("stash_container", "web__old", GcAction::remove);
    auto keep = candidate("orphan_network", "n1", GcAction::keep);
    // Without an owner the machine form has to leave the `owner_uid` key out, which the JSON and
    // YAML checks below rely on.
    keep.owner_uid.reset();
    auto report_only = candidate("stale_record", "app-1", GcAction::report);
    const auto dry = kl::removal::gc_report(false, {plan, keep, report_only});
    // In a dry run the tag comes from the action. Kind and id are padded but the tag is not, so
    // the columns move with its length: the row with [manter] starts its kind one place left of
    // the row with [remover].
    EXPECT_EQ(kl::removal::render_gc_human(dry),
              "  [remover] stash_container            web__old                                 why\n"
              "  [manter] orphan_network             n1                                       why\n"
              "  [reportar] stale_record               app-1                                    why\n"
              "\n3 candidato(s): 1 a remover, 2 mantido(s)/reportado(s) — dry-run (use --apply)\n");

    auto done = plan;
    done.removed = true;
    auto failed = candidate("orphan_container", "x", GcAction::remove);
    failed.removed = false;
    failed.error = "docker rm -f x falhou: boom";
    const auto applied = kl::removal::gc_report(true, {done, failed});
    // Once applied, the tag follows the outcome instead of the action, and a failure's error gets
    // a line of its own under the row. The failed candidate still counts among the 2 to remove,
    // while the last figure counts only the one that went; it takes the place of the dry-run hint.
    EXPECT_EQ(kl::removal::render_gc_human(applied),
              "  [removido] stash_container            web__old                                 why\n"
              "  [FALHOU] orphan_container           x                                        why\n"
              "             docker rm -f x falhou: boom\n"
              "\n2 candidato(s): 2 a remover, 0 mantido(s)/reportado(s), 1 removido(s)\n");

    // Machine form: keys in order, owner/removed only when known, error only when set.
    const auto json = nlohmann::ordered_json::parse(
        kl::removal::render_gc_machine(kl::removal::gc_report(true, {done, failed, keep}), kl::output::OutputFormat::json));
    // Comparing the dumped text checks key order as well as values. That works only because the
    // text was parsed as ordered_json; the plain json type would sort the keys by name.
    EXPECT_EQ(json["candidates"][0].dump(),
              R"({"kind":"stash_container","id":"web__old","owner_uid":"app-1","action":"remove","reason":"why","authority":"evidence","removed":true})");
    EXPECT_EQ(json["candidates"][1]["error"], "docker rm -f x falhou: boom");
    // A kept candidate has no `removed` key even in an applied report, since it was not tried.
    EXPECT_EQ(json["candidates"][2].dump(),
              R"({"kind":"orphan_network","id":"n1","action":"keep","reason":"why","authority":"evidence"})");
    const std::string yaml =
        kl::removal::render_gc_machine(kl::removal::gc_report(false, {keep}), kl::output::OutputFormat::yaml);
    // YAML carries the same keys in the same order and omits the same ones; its text ends with an
    // empty line.
    EXPECT_EQ(yaml,
              "applied: false\ncandidates:\n- kind: orphan_network\n  id: n1\n  action: keep\n  reason: why\n  "
              "authority: evidence\nto_remove: 0\nremoved: 0\nkept: 1\n\n");
}

TEST(GcInventoryFiles, CachedSpeciesAndSecretDirectories) {
    kl::test::TempDir dir;
    kl::test::write_text(dir / "cache/redis.yaml", "");
    kl::test::write_text(dir / "cache/.yaml", "");
    kl::test::write_text(dir / "cache/redis.yml", "");
    kl::test::write_text(dir / "cache/notes.txt", "");
    auto species = kl::removal::cached_species(dir / "cache");
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(species.begin(), species.end());
    // A species is what is left of the file name once ".yaml" is taken off, so a file called just
    // ".yaml" gives the empty name. The .yml and .txt files are not counted.
    EXPECT_EQ(species, (std::vector<std::string>{"", "redis"}));
    EXPECT_TRUE(kl::removal::cached_species(dir / "missing").empty());

    kl::test::write_text(dir / "home/app-9/secrets/KEY", "v");
    kl::test::write_text(dir / "home/logs/secrets/KEY", "v");
    kl::test::write_text(dir / "home/templates/secrets/KEY", "v");
    std::filesystem::create_directories(dir / "home/app-8");
    kl::test::write_text(dir / "home/app-7/secrets", "a file, not a directory");
    // Only app-9 qualifies: `logs` and `templates` are passed over even though they hold a secrets
    // directory, app-8 has none, and in app-7 the name belongs to a plain file.
    EXPECT_EQ(kl::removal::secret_dirs(dir / "home"), (std::set<std::string>{"app-9"}));
}

// A listing gc cannot take ends the command in gc's words, the same on both
// back-ends: "docker <the listing's arguments> falhou: <Docker's refusal>",
// or "docker <arguments>" over why docker could not be started.
TEST(GcInventoryListings, FailuresReadInGcsWordsOnBothBackEnds) {
    // The \t here are real tab characters, so the expected message contains tabs, not backslashes.
    const std::string ps = "docker ps -a --format {{.Names}}\t{{.ID}}\t{{.State}}\t{{.Labels}}";
    const std::string down =
        "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?";
    kl::test::TempDir dir;
    // The runtime is opened anew on each call, so the environment variables in force at that
    // moment decide which back-end is asked. Each block below therefore sets its environment
    // before calling this.
    const auto inventory = [&] {
        auto runtime = kl::docker::open_runtime();
        kl::removal::gather_gc_inventory(*runtime, kl::test::roots_under(dir / "home"), {});
    };
    // The first pass fails the container listing. The second answers it with an empty list, so
    // that gathering gets as far as the network listing and fails there.
    for (const bool networks : {false, true}) {
        SCOPED_TRACE(networks ? "networks" : "containers");
        const std::string socket = (dir / (networks ? "n.sock" : "c.sock")).string();
        kl::test::FakeEngine engine(socket, [&](const kl::test::FakeRequest& r) {
            // The ping gets a proper answer, so the failure comes from a listing and not from
            // making contact.
            if (r.target == "/_ping") return kl::test::FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
            if (networks && r.target.find("/containers/json") != std::string::npos)
                return kl::test::FakeReply{200, "[]"};
            // The engine's JSON message has to come out as "Error response from daemon: engine
            // busy", the wording the docker program itself uses.
            return kl::test::FakeReply{500, R"({"message":"engine busy"})"};
        });
        kl::test::ScopedEnv host("DOCKER_HOST", "unix://" + socket);
        kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", std::nullopt);
        EXPECT_EQ(kl::test::error_chain(inventory),
                  std::vector<std::string>{(networks ? std::string("docker network ls --format {{.Name}}") : ps) +
                                           " falhou: Error response from daemon: engine busy"});
    }
    {
        // The script stands in for the docker program, with its refusal on stderr and exit status
        // 1. The text sits in single quotes for the shell, so it must not contain one.
        kl::test::ScriptedDocker docker("echo '" + down + "' >&2; exit 1");
        EXPECT_EQ(kl::test::error_chain(inventory), std::vector<std::string>{ps + " falhou: " + down});
    }
    // Neither route works now: nothing listens on this socket, and the program named below does
    // not exist.
    kl::test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "none.sock").string());
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    const auto chain = kl::test::error_chain(inventory);
    // The chain runs from the outermost context to the cause. The length is asserted first because
    // both entries are indexed next.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], ps);
    // A docker program that cannot be started fails in the system's words.
    EXPECT_EQ(chain[1], "No such file or directory");
}

}  // namespace
