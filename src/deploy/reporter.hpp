#pragma once
// The phase reporter of one deploy run. The pipeline tells it when each
// phase starts, completes, fails or is skipped and hands it what the
// terminal envelope reports; with JSON Lines output it also writes one frame
// per phase start, completion and failure as they happen. Used by the one
// task that runs the deploy; not shared between threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/deploy_host.hpp"
#include "deploy/preflight_finding.hpp"
#include "observe/phase_records.hpp"
#include "output/format.hpp"

namespace kl::output {
class FrameSink;
}

namespace kl::deploy {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;

// `text` with every occurrence of each listed value of 4 bytes or more
// replaced by "***", values taken in list order, each searched in the text
// the previous ones left (so a value inside an earlier one no longer
// matches). Shorter values are left visible.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Milliseconds from `start` to `now`, 0 when the clock reads earlier.
std::uint64_t elapsed_ms(MonotonicInstant start, MonotonicInstant now);

class PhaseReporter {
public:
    // Frames are written to `emitter` only when the format is jsonl; the
    // clock defaults to the monotonic clock of the process, `out` and `err`
    // to its stdout and stderr.
    PhaseReporter(std::string species, std::string instance_uid, bool applied,
                  kl::output::DeployOutputFormat output_format,
                  std::shared_ptr<kl::output::FrameSink> emitter = nullptr, MonotonicClock clock = {},
                  TextSink out = {}, TextSink err = {});

    // The run's human text: what it shows on stdout (specs, reports, gate
    // lines, the terminal envelope) and what it tells on stderr (warnings,
    // progress in machine formats). Every line a deploy writes goes through
    // one of them.
    void print(std::string_view text) const { out_(text); }
    void warn(std::string_view text) const { err_(text); }
    const TextSink& out() const { return out_; }
    const TextSink& err() const { return err_; }

    // Makes `phase` current from now (a phase still current is dropped
    // without a record) and announces it.
    void start_phase(std::string phase);
    // Ends the current phase as completed; nothing without a current phase.
    void complete_phase();
    // Ends the current phase as failed with the message masked; nothing (the
    // message dropped) without a current phase.
    void fail_phase(std::string_view message);
    // Records `phase` as skipped (0 ms, no frame); the current phase stays.
    void skip_phase(std::string phase);

    void set_preflight_findings(std::vector<PreflightFinding> findings) { preflight_findings_ = std::move(findings); }
    void set_readiness(std::string summary, std::vector<observe::GateRecord> gates);
    // Keeps the first 12 characters (the short id).
    void set_container_id(std::string_view id);
    void set_redactions(std::vector<std::string> secrets) { redactions_ = std::move(secrets); }
    void set_action_required(std::vector<observe::ActionRequired> actions) { action_required_ = std::move(actions); }

    // `text` masked with this run's secret values.
    std::string redact(std::string_view text) const { return redact_secrets(text, redactions_); }

    const std::string& species() const { return species_; }
    const std::string& instance_uid() const { return instance_uid_; }
    const std::vector<observe::PhaseRecord>& phases() const { return phases_; }
    const std::vector<observe::GateRecord>& gates() const { return gates_; }
    const std::vector<PreflightFinding>& preflight_findings() const { return preflight_findings_; }
    const std::vector<std::string>& redactions() const { return redactions_; }
    const std::vector<observe::ActionRequired>& action_required() const { return action_required_; }
    const std::optional<std::string>& current_phase() const { return current_phase_; }
    const std::optional<std::string>& container_id() const { return container_id_; }
    const std::optional<std::string>& readiness_summary() const { return readiness_summary_; }
    bool applied() const { return applied_; }
    kl::output::DeployOutputFormat output_format() const { return output_format_; }
    // Milliseconds since the reporter was built.
    std::uint64_t total_ms() const { return elapsed_ms(started_at_, clock_()); }

private:
    void end_phase(const char* status, std::optional<std::string> error);
    void emit(const std::string& phase, const char* status, std::optional<std::uint64_t> duration_ms,
              std::optional<std::string> error);

    std::string species_;
    std::string instance_uid_;
    std::vector<observe::PhaseRecord> phases_;
    std::vector<observe::GateRecord> gates_;
    std::vector<PreflightFinding> preflight_findings_;
    std::vector<std::string> redactions_;
    std::vector<observe::ActionRequired> action_required_;
    std::optional<std::string> current_phase_;
    MonotonicInstant current_started_{};
    std::optional<std::string> container_id_;
    std::optional<std::string> readiness_summary_;
    MonotonicClock clock_;
    TextSink out_;
    TextSink err_;
    MonotonicInstant started_at_;
    std::shared_ptr<kl::output::FrameSink> emitter_;
    bool applied_;
    kl::output::DeployOutputFormat output_format_;
};

}  // namespace kl::deploy
