// How the asset registry reads Docker's listing and the adoption records:
// through a stand-in `docker` executable for the command line's own output
// and failures, and through the in-memory runtime for the merge rules.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/error.hpp"
#include "deploy/needs/asset_registry.hpp"
#include "manifest/adoption_record.hpp"
#include "support/command_line_runtime.hpp"
#include "support/fake_docker.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace kl::deploy::needs;
using kl::test::FakeDocker;
using kl::test::TempDir;

namespace {

const std::string kRegistryTarget = "kestrolane::playbook::v3::asset_dispatcher::registry";

std::string failure_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        EXPECT_NE(e.payload<AssetMatchError>(), nullptr) << e.message();
        return e.message();
    }
    return "<no error>";
}

// A `docker` that prints `out` on stdout and `err` on stderr and exits with
// `status`, whatever it is asked.
class StandInDocker {
public:
    StandInDocker(const std::string& out, const std::string& err = {}, int status = 0) {
        kl::test::write_text(dir_ / "out", out);
        kl::test::write_text(dir_ / "err", err);
        kl::test::write_executable(dir_ / "docker", "#!/bin/sh\ncat '" + (dir_ / "out").string() + "'\ncat '" +
                                                         (dir_ / "err").string() + "' >&2\nexit " +
                                                         std::to_string(status) + "\n");
    }
    std::string path() const { return (dir_ / "docker").string(); }

private:
    TempDir dir_;
};

std::string ps_line(const std::string& id, const std::string& names, const std::string& labels) {
    return R"({"ID":")" + id + R"(","Image":"busybox","Names":")" + names + R"(","Labels":")" + labels + "\"}\n";
}

struct CommandLineRun {
    std::vector<DiscoveredAsset> candidates;
    std::string error;
};

// The listing of a runtime that speaks the command line through `docker_bin`.
CommandLineRun list_through(const std::string& docker_bin) {
    TempDir adopted;
    kl::test::CommandLineRuntime docker(docker_bin);
    CommandLineRun run;
    run.error = failure_of([&] { run.candidates = list_assets(*docker, adopted.path()); });
    return run;
}

}  // namespace

TEST(AssetListing, TheCommandLinesRowsAreReadLineByLine) {
    const std::string out =
        ps_line("aaaaaaaaaaaa", " first , alias ",
                "qvr.labels/asset_class=cache, qvr.labels/uid = r1 ,stray,=x,qvr.labels/species=memcached,"
                "qvr.labels/species=redis,qvr.labels/version=7") +
        "\n   \n" +
        // Neither of the asset labels: skipped, however incomplete it is.
        ps_line("bbbbbbbbbbbb", "", "qvr.labels/type=app") +
        ps_line("cccccccccccc", "second", "qvr.labels/type=asset,qvr.labels/uid=t1");
    StandInDocker docker(out);
    const CommandLineRun run = list_through(docker.path());
    ASSERT_EQ(run.error, "<no error>");
    ASSERT_EQ(run.candidates.size(), 2u);
    DiscoveredAsset first;
    first.container_name = "first";
    first.container_id = "aaaaaaaaaaaa";
    first.species = "redis";
    first.version = "7";
    first.uid = "r1";
    EXPECT_EQ(run.candidates[0], first);
    EXPECT_EQ(run.candidates[1].container_name, "second");
    EXPECT_EQ(run.candidates[1].species, "asset");
}

TEST(AssetListing, FailuresOfTheCommandLineEndTheCall) {
    const std::string good = ps_line("aaaaaaaaaaaa", "a", "qvr.labels/asset_class=db,qvr.labels/uid=a1");
    StandInDocker third_line_bad(good + good + "{not json\n" + good);
    StandInDocker blank_lines_count(good + "\n\n" + "[1,\n");
    StandInDocker fails("", "Cannot connect to the Docker daemon\n", 1);
    StandInDocker no_name(good + ps_line("dddddddddddd", " , x", "qvr.labels/asset_class=db,qvr.labels/uid=d1"));
    // The first failing row decides, before a bad line further down.
    StandInDocker no_uid(ps_line("eeeeeeeeeeee", "e", "qvr.labels/asset_class=db") + "{not json\n");

    const std::pair<std::string, std::string> cases[] = {
        {third_line_bad.path(), "failed to parse docker ps output: line 3: "},
        {blank_lines_count.path(), "failed to parse docker ps output: line 4: "},
        {fails.path(), "docker command failed: Cannot connect to the Docker daemon\n"},
        {"/nonexistent/docker", "docker command failed: spawn failed: No such file or directory"},
        {no_name.path(), "missing required label: Names"},
        {no_uid.path(), "missing required label: qvr.labels/uid"},
    };
    for (const auto& [bin, expected] : cases) {
        const std::string error = list_through(bin).error;
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    }
    // The parser's own words follow the line number.
    EXPECT_NE(list_through(third_line_bad.path()).error.find("parse error"), std::string::npos);
}

TEST(AssetListing, MergeRulesOverTheRuntime) {
    TempDir adopted;
    auto labels = [](const std::string& uid, const std::string& species) {
        return std::map<std::string, std::string>{
            {"qvr.labels/asset_class", "db"}, {"qvr.labels/uid", uid}, {"qvr.labels/species", species}};
    };
    FakeDocker docker;
    FakeDocker::Container first, second, adopted_box;
    first.labels = labels("u", "mysql");
    second.labels = labels("u", "mariadb");  // listed later: replaces the first
    docker.with_container("a-first", first).with_container("b-second", second).with_container("c-adopted", adopted_box);
    kl::manifest::AdoptionRecord record;
    record.uid = "u";
    record.container = "c-adopted";
    record.species = "postgres";
    kl::test::write_text(adopted.path() / "u.json", kl::manifest::adoption_record_to_json(record));

    const auto candidates = list_assets(docker, adopted.path());
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].container_name, "b-second");
    EXPECT_EQ(candidates[0].species, "mariadb");
    // The record lost to the label, yet its container was still looked at.
    EXPECT_EQ(docker.count("container_state c-adopted"), 1u);

    // An adoption root that cannot be read only costs the adopted assets.
    kl::test::write_text(adopted.path() / "root-file", "");
    kl::test::LogCapture log({kRegistryTarget});
    EXPECT_EQ(list_assets(docker, adopted.path() / "root-file").size(), 1u);
    EXPECT_NE(log.text().find("failed to read adoption registry, continuing with labels only: "), std::string::npos)
        << log.text();

    docker.fail("list_running_with_label", FakeDocker::Fault::error);
    EXPECT_EQ(failure_of([&] { list_assets(docker, adopted.path()); }),
              "docker command failed: injected failure of list_running_with_label");
}
