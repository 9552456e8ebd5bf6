/*
 * Checks the JSON text of a correction record, then that recorded corrections gather in a separate
 * list for each thread, which a drain returns in recording order and empties.
 */
#include <gtest/gtest.h>

#include <thread>

#include "corrections/auto_correction.hpp"
#include "records/record.hpp"

namespace {

using kl::corrections::AutoCorrection;
using kl::corrections::AutoCorrectionOutcome;
using kl::corrections::drain_auto_corrections;
using kl::corrections::record_auto_correction;

TEST(AutoCorrections, WrittenInOrderWithTheDetailOnlyWhenSet) {
    AutoCorrection c{"template_source_failover", "pg", AutoCorrectionOutcome::fixed, 1, "used the copy"};
    EXPECT_EQ(kl::records::to_json(c), R"({"code":"template_source_failover","target":"pg","outcome":"fixed",)"
                                       R"("attempts":1,"detail":"used the copy"})");
    // With an empty detail the key is left out altogether, not written as an empty string.
    c.detail.clear();
    c.outcome = AutoCorrectionOutcome::handler_failed;
    EXPECT_EQ(kl::records::to_json(c), R"({"code":"template_source_failover","target":"pg",)"
                                       R"("outcome":"handler_failed","attempts":1})");
}

TEST(AutoCorrections, EachThreadDrainsItsOwnList) {
    // Discards whatever this thread recorded earlier, which would otherwise add to the two entries
    // counted below.
    drain_auto_corrections();
    record_auto_correction({"a", "x", AutoCorrectionOutcome::fixed, 1, ""});
    // Joined before "b" is recorded: with one shared list, this thread would drain two entries and
    // leave only "b" outside.
    std::thread([] {
        record_auto_correction({"other", "y", AutoCorrectionOutcome::skipped, 0, ""});
        EXPECT_EQ(drain_auto_corrections().size(), 1u);
    }).join();
    record_auto_correction({"b", "x", AutoCorrectionOutcome::not_needed, 2, ""});
    auto list = drain_auto_corrections();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].code, "a");
    EXPECT_EQ(list[1].code, "b");
    EXPECT_TRUE(drain_auto_corrections().empty());
}

}  // namespace
