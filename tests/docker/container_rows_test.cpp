// The container listing's labels text (docker's "k=v,k2=v2") as a map, and
// the counts of the command line's listings.

#include <gtest/gtest.h>

#include "docker/cli.hpp"
#include "docker/common.hpp"

namespace {

TEST(ContainerRowLine, LabelsTextAsAMap) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> expected;
    };
    // In the second case `y` has no `=` and yields no entry, while the spaces around `z` and `2`
    // are trimmed. A repeated key keeps its last value, and a tab or line break inside a value
    // survives.
    const std::vector<Case> cases = {
        {"", {}},
        {"x=1,y, z = 2 ", {{"x", "1"}, {"z", "2"}}},
        {"k=1,k=2", {{"k", "2"}}},
        {"qvr.labels/uid=app-1\textra", {{"qvr.labels/uid", "app-1\textra"}}},
        {"note=a\nb,qvr.labels/uid=app-1", {{"note", "a\nb"}, {"qvr.labels/uid", "app-1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::docker::parse_label_list(c.text), c.expected) << c.text;
}

TEST(ContainerRowLine, Counts) {
    // Zero is a real count, so text that is no number must give nullopt instead.
    EXPECT_EQ(kl::docker::cli::parse_count(" 0\n"), 0u);
    EXPECT_EQ(kl::docker::cli::parse_count("+2"), 2u);
    EXPECT_EQ(kl::docker::cli::parse_count("two"), std::nullopt);
    EXPECT_EQ(kl::docker::cli::parse_count(""), std::nullopt);
    EXPECT_EQ(kl::docker::cli::parse_count("-1"), std::nullopt);
}

}  // namespace
