/*
 * Times the phases of a deploy run and gathers what its end is reported from. A phase is opened by
 * start_phase and closed by complete_phase or fail_phase, both through end_phase, which stores the
 * record and then sends the frame. Without a sink the same records are collected and no frame goes
 * out. Secrets have to be set before a failure is reported, since the message is masked at that
 * moment.
 */
#include "deploy/reporter.hpp"

#include "core/fault.hpp"
#include "core/masking.hpp"
#include "output/jsonl.hpp"
#include "output/print.hpp"

namespace kl::deploy {

using observe::GateRecord;
using observe::PhaseRecord;

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    // Values under four bytes would mask ordinary words.
    return kl::mask_occurrences(text, secrets, 4);
}

std::uint64_t elapsed_ms(MonotonicInstant start, MonotonicInstant now) {
    // Without this a negative difference would be cast to a huge unsigned number.
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Members are built in declaration order, which puts clock_ ahead of started_at_; declaring
// started_at_ first would call a clock that does not exist yet.
PhaseReporter::PhaseReporter(std::string species, std::string instance_uid, bool applied,
                             kl::output::DeployOutputFormat output_format,
                             std::shared_ptr<kl::output::FrameSink> emitter, MonotonicClock clock, TextSink out,
                             TextSink err)
    : species_(std::move(species)),
      instance_uid_(std::move(instance_uid)),
      clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      out_(out ? std::move(out) : TextSink([](std::string_view text) { kl::output::write_stdout(text); })),
      err_(err ? std::move(err) : TextSink([](std::string_view text) { kl::write_stderr(text); })),
      started_at_(clock_()),
      emitter_(output_format == kl::output::DeployOutputFormat::jsonl ? std::move(emitter) : nullptr),
      applied_(applied),
      output_format_(output_format) {}

void PhaseReporter::emit(const std::string& phase, const char* status, std::optional<std::uint64_t> duration_ms,
                         std::optional<std::string> error) {
    if (!emitter_) return;
    kl::output::emit_phase_frame(emitter_.get(), instance_uid_, phase, status, duration_ms, std::move(error));
}

void PhaseReporter::start_phase(std::string phase) {
    current_phase_ = std::move(phase);
    current_started_ = clock_();
    emit(*current_phase_, "started", std::nullopt, std::nullopt);
}

// Needs a current phase, which both callers check before the optional is dereferenced here.
void PhaseReporter::end_phase(const char* status, std::optional<std::string> error) {
    std::string phase = std::move(*current_phase_);
    current_phase_.reset();
    std::uint64_t duration = elapsed_ms(current_started_, clock_());
    // The record takes a copy of the error, because the frame below moves it away.
    phases_.push_back(PhaseRecord{phase, status, error, duration});
    emit(phase, status, duration, std::move(error));
}

void PhaseReporter::complete_phase() {
    if (!current_phase_) return;
    end_phase("completed", std::nullopt);
}

void PhaseReporter::fail_phase(std::string_view message) {
    if (!current_phase_) return;
    end_phase("failed", redact(message));
}

void PhaseReporter::skip_phase(std::string phase) {
    phases_.push_back(PhaseRecord{std::move(phase), "skipped", std::nullopt, 0});
}

void PhaseReporter::set_readiness(std::string summary, std::vector<GateRecord> gates) {
    readiness_summary_ = std::move(summary);
    gates_ = std::move(gates);
}

// An id shorter than 12 characters is kept whole, as substr stops at the end.
void PhaseReporter::set_container_id(std::string_view id) { container_id_ = std::string(id.substr(0, 12)); }

}  // namespace kl::deploy
