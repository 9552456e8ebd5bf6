// A container's labels held side by side: looked up, added and compared as
// a map of them would be.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "docker/labels.hpp"

namespace kl::docker {
namespace {

// Built three ways (a list with a key given twice, a map, one by one in no
// order), the labels are the same: each key once, in key order, a repeated
// key with its later value.
TEST(ContainerLabels, ReadAsAMapOfThemWouldBe) {
    const std::map<std::string, std::string> map = {{"b", "2"}, {"a", "1"}, {"c.d/e", ""}};
    Labels added;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"c.d/e", "x"}, {"b", "2"}, {"a", "1"}, {"c.d/e", ""}})
        added[key] = value;
    const Labels listed = {{"c.d/e", "x"}, {"a", "0"}, {"b", "2"}, {"a", "1"}, {"c.d/e", ""}};
    for (const Labels& labels : {Labels(map), added, listed}) {
        EXPECT_EQ(labels.as_map(), map);
        EXPECT_EQ(labels, Labels(map));
        std::string keys;
        for (const auto& [key, value] : labels) keys += key + ";";
        EXPECT_EQ(keys, "a;b;c.d/e;");
        struct Case {
            std::string key;
            const char* value;  // null: no such label
        };
        for (const Case& c : {Case{"a", "1"}, Case{"b", "2"}, Case{"c.d/e", ""}, Case{"", nullptr}, Case{"aa", nullptr},
                              Case{"c", nullptr}, Case{"z", nullptr}}) {
            SCOPED_TRACE(c.key);
            EXPECT_EQ(labels.contains(c.key), c.value != nullptr);
            EXPECT_EQ(labels.count(c.key), c.value ? 1u : 0u);
            const auto it = labels.find(c.key);
            if (!c.value) {
                EXPECT_EQ(it, labels.end());
                EXPECT_THROW((void)labels.at(c.key), std::out_of_range);
                continue;
            }
            ASSERT_NE(it, labels.end());
            EXPECT_EQ(it->second, c.value);
            EXPECT_EQ(labels.at(c.key), c.value);
        }
    }
    // A label added in its place keeps the order; one set again keeps its
    // place and takes the new value.
    Labels labels(map);
    labels["bb"] = "new";
    labels.insert_or_assign("a", "again");
    EXPECT_EQ(labels.as_map(), (std::map<std::string, std::string>{{"a", "again"}, {"b", "2"}, {"bb", "new"}, {"c.d/e", ""}}));
    EXPECT_NE(labels, Labels(map));
}

}  // namespace
}  // namespace kl::docker
