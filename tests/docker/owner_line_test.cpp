/*
 * Compares the whole optional result of parse_owner_line, so a refused line and a wrong field both
 * show. An empty third field and `<no value>` both read as no uid, while a missing separator or an
 * empty id gives nullopt, whatever follows.
 */
#include <gtest/gtest.h>

#include "docker/cli.hpp"

namespace {

using kl::docker::ContainerOwner;
using kl::docker::cli::parse_owner_line;

TEST(OwnerLine, ReadsIdStateAndUidAndRefusesWhatHasNoId) {
    struct Case {
        const char* line;
        std::optional<ContainerOwner> owner;
    };
    const Case cases[] = {
        {"3f2a|true|app-1\n", ContainerOwner{"3f2a", true, "app-1"}},
        {"3f2a|false|<no value>", ContainerOwner{"3f2a", false, std::nullopt}},
        {"3f2a|false|", ContainerOwner{"3f2a", false, std::nullopt}},
        {"3f2a|true|a|b", ContainerOwner{"3f2a", true, "a|b"}},  // a label value may hold "|"
        {"3f2a", std::nullopt},
        {"", std::nullopt},
        {"|true|app-1", std::nullopt},  // no id: nothing to act on
        {"|0|5||2024", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_owner_line(c.line), c.owner) << c.line;
}

}  // namespace
