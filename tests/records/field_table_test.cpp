// Field tables defined apart from their records, members kept out of
// documents on purpose, and a table that names one member twice.
#include <gtest/gtest.h>

#include <stdexcept>

#include "declared_record.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::records::sample {
namespace {

TEST(FieldTables, RecordsDeclaredInAHeaderReadAndWriteThroughTheirTableElsewhere) {
    auto account = read_yaml<Account>("owner: ana\nplan:\n  name: team\n  tier: gold\n  cached_summary: stale\n");
    EXPECT_EQ(account.owner, "ana");
    EXPECT_EQ(account.plan.name, "team");
    EXPECT_EQ(account.plan.tier, Tier::gold);
    EXPECT_EQ(account.plan.seats, 1u);
    // A member outside every document is neither read nor written.
    EXPECT_EQ(account.plan.cached_summary, "");
    account.plan.cached_summary = "team (gold)";
    EXPECT_EQ(to_json(account), R"({"owner":"ana","plan":{"name":"team","tier":"gold","seats":1}})");
    EXPECT_EQ(kl::test::error_chain([] { read_json<Account>(R"({"owner":"x","plan":{"name":"y","tier":"bronze"}})"); }),
              std::vector<std::string>{"unknown variant `bronze`, expected `gold` or `silver` at line 1 column 40"});
}

struct Twice {
    std::string a;
    std::string b;
};
KL_RECORD(Twice, "Twice",
    KL_FIELD("a", a),
    KL_FIELD("also_a", a));

TEST(FieldTables, ATableNamingOneMemberTwiceFailsAtFirstUse) {
    try {
        to_json(Twice{});
        ADD_FAILURE() << "a table that names `a` twice and `b` never was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the field table of Twice names one member twice (entries 1 and 2)");
    }
}

}  // namespace
}  // namespace kl::records::sample
