// The lines of the full container listing on the command line: cut at tabs,
// labels as a map.

#include <gtest/gtest.h>

#include "docker/cli.hpp"

namespace {

TEST(ContainerRowLine, CutAtTabs) {
    using kl::docker::ContainerRow;
    struct Case {
        std::string line;
        std::optional<ContainerRow> expected;
    };
    const std::vector<Case> cases = {
        {"a\tb", std::nullopt},
        {"just-a-name", std::nullopt},
        {"a\tb\texited", ContainerRow{"b", "a", "exited", {}}},
        {" web \t 123 \t running \tx=1,y, z = 2 \r", ContainerRow{"123", "web", "running", {{"x", "1"}, {"z", "2"}}}},
        {"w\ti\tcreated\tk=1,k=2", ContainerRow{"i", "w", "created", {{"k", "2"}}}},
        {"w\ti\trunning\tqvr.labels/uid=app-1\textra", ContainerRow{"i", "w", "running", {{"qvr.labels/uid", "app-1\textra"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::docker::cli::parse_container_row_line(c.line), c.expected) << c.line;
}

TEST(ContainerRowLine, Counts) {
    EXPECT_EQ(kl::docker::cli::parse_count(" 0\n"), 0u);
    EXPECT_EQ(kl::docker::cli::parse_count("+2"), 2u);
    EXPECT_EQ(kl::docker::cli::parse_count("two"), std::nullopt);
    EXPECT_EQ(kl::docker::cli::parse_count(""), std::nullopt);
    EXPECT_EQ(kl::docker::cli::parse_count("-1"), std::nullopt);
}

}  // namespace
