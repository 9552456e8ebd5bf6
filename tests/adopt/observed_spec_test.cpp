// A container's inspect JSON read into the observed record, and how two host
// paths relate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adopt/observed_spec.hpp"
#include "adopt/path_tree.hpp"

namespace {

using kl::adopt::compare_path_trees;
using kl::adopt::MountKind;
using kl::adopt::ObservedMount;
using kl::adopt::PathRelation;
using kl::adopt::split_image_ref;
using kl::adopt::synthesize_spec_from_inspect;

// Feeds literal inspect JSON and path strings to the adoption readers and compares the whole
// result, with no Docker engine involved. The synthesize tests follow one document at a time into
// a single record: odd entries are dropped or given defaults, and collections come out in a fixed
// order. The path test checks the relation of two host paths and the segment split that explains
// it. The tests share no state and can run in any order; table cases print their input when they
// fail.
TEST(ObservedSpec, ImageReferences) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"postgres:16", "postgres", "16"},
        {"redis", "redis", "latest"},
        {"registry:5000/app", "registry:5000/app", "latest"},
        {"registry:5000/team/app:1.2", "registry:5000/team/app", "1.2"},
        {"app:", "app", ""},
        {"", "", "latest"},
        {"app@sha256:abc", "app@sha256", "abc"},
    };
    for (const auto& [ref, repo, tag] : cases) EXPECT_EQ(split_image_ref(ref), std::make_pair(repo, tag)) << ref;
}

TEST(ObservedSpec, NameImageLabelsMountsAndState) {
    // The mount list holds one entry per rule. A volume's source is its Name, not the host path
    // Docker reports, while a bind keeps its Source. An unknown type such as npipe falls back to
    // volume, and an entry that is no object still yields a record, with empty target and source,
    // which sorts first. The string "false" under RW is not a boolean, so /a is not read-only.
    auto spec = synthesize_spec_from_inspect(nlohmann::json::parse(R"({
        "Name": "//db",
        "Config": {"Image": "postgres:16", "Labels": {"a": "1", "n": 2, "z": null}},
        "State": {"Running": true},
        "Mounts": [
            {"Type": "volume", "Name": "pgdata", "Source": "/var/lib/docker/volumes/pgdata/_data",
             "Destination": "/var/lib/postgresql/data", "RW": true},
            {"Type": "bind", "Source": "/srv/x", "Destination": "/x", "RW": false},
            {"Type": "tmpfs", "Source": "", "Destination": "/run"},
            {"Type": "npipe", "Name": "p", "Destination": "/b"},
            "not an object",
            {"Type": "bind", "Source": "/srv/a", "Destination": "/a", "RW": "false"}
        ]})"));
    // Every leading slash goes, not just the one Docker puts before a name.
    EXPECT_EQ(spec.name, "db");
    EXPECT_EQ(spec.image_repo, "postgres");
    EXPECT_EQ(spec.image_tag, "16");
    // Only string values survive: the number and the null are dropped, not turned into text.
    EXPECT_EQ(spec.labels, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_TRUE(spec.running);
    // Sorted by target; a mount without a boolean RW is writable.
    EXPECT_THAT(spec.mounts, testing::ElementsAre(ObservedMount{"", "", false, MountKind::volume},
                                                  ObservedMount{"/a", "/srv/a", false, MountKind::bind},
                                                  ObservedMount{"/b", "p", false, MountKind::volume},
                                                  ObservedMount{"/run", "", false, MountKind::tmpfs},
                                                  ObservedMount{"/var/lib/postgresql/data", "pgdata", false,
                                                                MountKind::volume},
                                                  ObservedMount{"/x", "/srv/x", true, MountKind::bind}));
}

TEST(ObservedSpec, NetworksPortsRestartAndEnv) {
    // The second argument is the image's own environment, which is subtracted from the
    // container's. FLAG has no "=" and 7 is no string, so neither gives a variable; A=1=2 is split
    // at its first "=", which leaves 1=2 as the value.
    auto spec = synthesize_spec_from_inspect(
        nlohmann::json::parse(R"({
        "Config": {"Env": ["PATH=/usr/bin", "HOME=/root", "TZ=UTC", "FLAG", "A=1=2", 7, "TZ=Europe/Lisbon"]},
        "HostConfig": {"RestartPolicy": {"Name": "on-failure", "MaximumRetryCount": 3}},
        "NetworkSettings": {
            "Networks": {"b-net": {}, "a-net": {}},
            "Ports": {"5432/tcp": [{"HostIp": "0.0.0.0", "HostPort": "15432"}], "9000/udp": null,
                      "abc/tcp": [], "53/udp": [{"HostPort": "x"}], "53": [], "70000/tcp": null,
                      "0008080/tcp": [{"HostPort": "+018080"}], "0000000000065536/tcp": null}
        }})"),
        {"PATH=/usr/bin", "HOME=/home/app", "NOEQUALS"});
    // The order does not depend on the text: nlohmann::json keeps object keys sorted, so a-net is
    // met first although b-net is written first.
    EXPECT_EQ(spec.networks, (std::vector<std::string>{"a-net", "b-net"}));
    using kl::adopt::ObservedPort;
    // Order is by numeric container port, then protocol; as text, 0008080 would come before 53. A
    // key without a protocol means tcp. Leading zeros and a plus sign are accepted, so +018080 is
    // 18080, but abc, 70000 and 65536 give no port, since 65535 is the highest. A null, empty or
    // unreadable binding keeps the port with no host side.
    EXPECT_THAT(spec.ports, testing::ElementsAre(ObservedPort{"tcp", std::nullopt, 53}, ObservedPort{"udp", std::nullopt, 53},
                                                 ObservedPort{"tcp", 15432, 5432}, ObservedPort{"tcp", 18080, 8080},
                                                 ObservedPort{"udp", std::nullopt, 9000}));
    EXPECT_EQ(spec.restart, "on-failure:3");
    // The image's unchanged PATH is left out; a changed HOME stays; the later
    // TZ wins.
    EXPECT_EQ(spec.env, (std::map<std::string, std::string>{{"A", "1=2"}, {"HOME", "/root"}, {"TZ", "Europe/Lisbon"}}));
}

TEST(ObservedSpec, RestartPolicies) {
    // A retry count is appended only when it is a positive whole number; 0, 2.5 and -1 leave the
    // bare name. The policy "no", an empty name and a name that is no string all count as having
    // no policy.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"Name": "on-failure", "MaximumRetryCount": 0})", "on-failure"},
        {R"({"Name": "on-failure", "MaximumRetryCount": 2.5})", "on-failure"},
        {R"({"Name": "on-failure", "MaximumRetryCount": -1})", "on-failure"},
        {R"({"Name": "unless-stopped"})", "unless-stopped"},
        {R"({"Name": "no"})", std::nullopt},
        {R"({"Name": ""})", std::nullopt},
        {R"({"Name": 1})", std::nullopt},
    };
    for (const auto& [policy, expected] : cases) {
        // The policy is pasted in as raw text, so each case must itself be valid JSON or parse
        // throws before the reader is reached.
        auto inspect = nlohmann::json::parse(R"({"HostConfig": {"RestartPolicy": )" + policy + "}}");
        EXPECT_EQ(synthesize_spec_from_inspect(inspect).restart, expected) << policy;
    }
}

TEST(ObservedSpec, WrongShapesGiveDefaults) {
    // These texts are valid JSON of the wrong shape, at the top level and inside the fields, so
    // what is tested is that the reader falls back instead of throwing.
    for (const char* text : {"[]", "null", R"({"Name": 5, "Config": [], "State": {"Running": "yes"}, "Mounts": {}})",
                             R"({"Config": {"Image": 3, "Labels": []}, "State": []})"}) {
        auto spec = synthesize_spec_from_inspect(nlohmann::json::parse(text));
        EXPECT_EQ(spec.name, "") << text;
        EXPECT_EQ(spec.image_repo, "") << text;
        // A missing or non-string image acts as an empty reference, whose tag is latest.
        EXPECT_EQ(spec.image_tag, "latest") << text;
        EXPECT_TRUE(spec.labels.empty()) << text;
        EXPECT_TRUE(spec.mounts.empty()) << text;
        // Running must be a boolean; the string "yes" does not count.
        EXPECT_FALSE(spec.running) << text;
        EXPECT_TRUE(spec.networks.empty() && spec.ports.empty() && spec.env.empty() && !spec.restart) << text;
    }
}

TEST(PathTrees, Relations) {
    // Paths are compared segment by segment, not as text, so /data/xy is not inside /data/x. A
    // trailing slash is ignored, but a doubled one inside adds an empty segment and makes /a//b
    // differ from /a/b.
    const std::vector<std::tuple<std::string, std::string, PathRelation>> cases = {
        {"/data/x", "/data/x", PathRelation::same},
        {"/data/x/", "/data/x", PathRelation::same},
        {"/data/x/db", "/data/x", PathRelation::first_inside_second},
        {"/data/x", "/data/x/db/", PathRelation::second_inside_first},
        {"/data/x", "/data/xy", PathRelation::unrelated},
        {"/", "/data", PathRelation::second_inside_first},
        {"/a//b", "/a/b", PathRelation::unrelated},
        {"data/x", "/data/x", PathRelation::unrelated},
    };
    for (const auto& [a, b, relation] : cases) EXPECT_EQ(compare_path_trees(a, b), relation) << a << " " << b;
    // The leading slash gives an empty first segment, which is what tells /data/x from data/x; the
    // trailing slash gives none.
    EXPECT_THAT(kl::adopt::split_path_segments("/a//b/"), testing::ElementsAre("", "a", "", "b"));
    // The root is that empty segment alone, a prefix of every absolute path, which is why /data
    // counts as inside it.
    EXPECT_THAT(kl::adopt::split_path_segments("/"), testing::ElementsAre(""));
}

}  // namespace
