// The rows of `actions list` and the shortening of reported output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/report_text.hpp"
#include "actions/rows.hpp"
#include "actions/target.hpp"

namespace kl::actions {
namespace {

using playbook::ActionParam;
using playbook::ActionSpec;
using playbook::Lifecycle;

TEST(ManualActionRows, OnlyManualActionsInListOrderWithSortedKeys) {
    ActionSpec pre;
    pre.slug = "migrate";
    pre.type = "exec";
    pre.lifecycle = {Lifecycle::pre_deploy};
    ActionSpec dump;
    dump.slug = "dump";
    dump.type = "exec";
    dump.name = "Dump";
    dump.description = "Dumps it";
    dump.dangerous = true;
    dump.lifecycle = {Lifecycle::manual, Lifecycle::upgrade};
    ActionParam db;
    db.name = "db";
    db.required = true;
    dump.params = {db};
    ActionSpec bare;  // no name, no description: empty strings
    bare.slug = "restart";
    bare.type = "docker_op";
    ActionSpec none;  // an explicit empty lifecycle is never listed
    none.slug = "hidden";
    none.type = "exec";
    none.lifecycle = {};

    std::vector<ActionSpec> actions{pre, dump, none, bare};
    ManualActionRows rows(actions);
    auto first = rows.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dump(),
              R"({"action_type":"exec","dangerous":true,"description":"Dumps it","lifecycle":["manual","upgrade"],)"
              R"("name":"Dump","params":[{"default":null,"description":null,"name":"db","required":true,)"
              R"("secret":false,"type":"string","validation":null}],"slug":"dump"})");
    auto second = rows.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dump(),
              R"({"action_type":"docker_op","dangerous":false,"description":"","lifecycle":["manual"],)"
              R"("name":"","params":[],"slug":"restart"})");
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.next());

    std::vector<ActionSpec> empty;
    EXPECT_FALSE(ManualActionRows(empty).next());
}

TEST(TruncateOutput, KeepsTextWithinTheLimitAndCutsOnCharacterBoundaries) {
    const std::string note_50001 = "...\n[truncated, 50001 bytes total]";
    // Within the limit: unchanged, the empty text included.
    EXPECT_EQ(truncate_output(std::string(50000, 'a'), 50000), std::string(50000, 'a'));
    EXPECT_EQ(truncate_output("", 0), "");
    // One byte over: the first 50000 bytes, then the note with the full length.
    EXPECT_EQ(truncate_output(std::string(50001, 'a'), 50000), std::string(50000, 'a') + note_50001);
    // Byte 50000 (the last one kept) is the first half of "é": the cut moves
    // back before the character.
    std::string split = std::string(49999, 'a') + "\xC3\xA9" + "b";
    ASSERT_EQ(split.size(), 50002u);
    EXPECT_EQ(truncate_output(split, 50000), std::string(49999, 'a') + "...\n[truncated, 50002 bytes total]");
    // A four-byte character straddling the limit goes whole.
    std::string emoji = "ab\xF0\x9F\x98\x80";
    EXPECT_EQ(truncate_output(emoji, 4), "ab...\n[truncated, 6 bytes total]");
    EXPECT_EQ(truncate_output(emoji, 6), emoji);
    EXPECT_EQ(utf8_prefix(emoji, 5), "ab");
}

TEST(NameFilter, EveryMetaCharacterIsEscaped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"shop", "shop"},
        {"pg-16.2", "pg\\-16\\.2"},
        {"a\\b+c*d?e(f)g|h[i]j{k}l^m$n#o&p~q", "a\\\\b\\+c\\*d\\?e\\(f\\)g\\|h\\[i\\]j\\{k\\}l\\^m\\$n\\#o\\&p\\~q"},
        {"under_score", "under_score"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_name_filter(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kl::actions
