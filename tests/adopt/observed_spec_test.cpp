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
    EXPECT_EQ(spec.name, "db");
    EXPECT_EQ(spec.image_repo, "postgres");
    EXPECT_EQ(spec.image_tag, "16");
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

TEST(ObservedSpec, WrongShapesGiveDefaults) {
    for (const char* text : {"[]", "null", R"({"Name": 5, "Config": [], "State": {"Running": "yes"}, "Mounts": {}})",
                             R"({"Config": {"Image": 3, "Labels": []}, "State": []})"}) {
        auto spec = synthesize_spec_from_inspect(nlohmann::json::parse(text));
        EXPECT_EQ(spec.name, "") << text;
        EXPECT_EQ(spec.image_repo, "") << text;
        EXPECT_EQ(spec.image_tag, "latest") << text;
        EXPECT_TRUE(spec.labels.empty()) << text;
        EXPECT_TRUE(spec.mounts.empty()) << text;
        EXPECT_FALSE(spec.running) << text;
    }
}

TEST(PathTrees, Relations) {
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
    EXPECT_THAT(kl::adopt::split_path_segments("/a//b/"), testing::ElementsAre("", "a", "", "b"));
    EXPECT_THAT(kl::adopt::split_path_segments("/"), testing::ElementsAre(""));
}

}  // namespace
