#include "corrections/auto_correction.hpp"

#include <utility>

#include "records/record.hpp"

namespace kl::corrections {

KL_DEFINE_ENUM(AutoCorrectionOutcome, "AutoCorrectionOutcome",
    {AutoCorrectionOutcome::not_needed, "not_needed"},
    {AutoCorrectionOutcome::fixed, "fixed"},
    {AutoCorrectionOutcome::handler_failed, "handler_failed"},
    {AutoCorrectionOutcome::skipped, "skipped"});

KL_DEFINE_RECORD(AutoCorrection, "AutoCorrection",
    KL_FIELD("code", code),
    KL_FIELD("target", target),
    KL_FIELD("outcome", outcome),
    KL_FIELD("attempts", attempts),
    KL_FIELD("detail", detail).with_default().omit_if_empty());

namespace {
// Per thread: a command records and drains on the thread it runs on, so
// concurrent commands in one process (tests, the daemon) never see each
// other's corrections.
std::vector<AutoCorrection>& thread_list() {
    thread_local std::vector<AutoCorrection> list;
    return list;
}
}  // namespace

void record_auto_correction(AutoCorrection correction) { thread_list().push_back(std::move(correction)); }

std::vector<AutoCorrection> drain_auto_corrections() { return std::exchange(thread_list(), {}); }

}  // namespace kl::corrections
