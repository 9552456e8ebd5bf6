#pragma once
// JSON Lines progress frames of a deploy: each phase event becomes one
// "deploy.phase" envelope written as one compact line, flushed at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

#include "output/envelope.hpp"

namespace kl::output {

// The events a frame can carry, written as one object whose first key is
// "event_type"; absent optional fields are left out.
struct DeployPhaseEvent {  // "deploy_phase"
    std::string app;
    std::string phase;
    std::string status;  // "started", "completed", "failed"
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> error;
};
struct ValidateStepEvent {  // "validate_step"
    std::string template_name;
    std::string step;
    std::string severity;
    std::optional<std::string> message;
};
struct FetchProgressEvent {  // "fetch_progress"
    std::string repo;
    std::string step;
    std::optional<std::uint64_t> bytes;
};
struct ReconcileStepEvent {  // "reconcile_step"
    std::string app;
    std::string drift_kind;
    std::string action;
};
using DeployEvent = std::variant<DeployPhaseEvent, ValidateStepEvent, FetchProgressEvent, ReconcileStepEvent>;

nlohmann::ordered_json deploy_event_value(const DeployEvent& event);

// stdout as a frame stream. Its own lock serializes whole frames (text,
// newline, flush); each write also takes the process-wide stdout lock.
class FrameSink {
public:
    // Writes the envelope as one line and flushes. On failure writes
    // "warn: failed to emit JSONL phase frame: <error>" to stderr; the frame
    // is lost and the caller goes on.
    void write_frame(const Envelope& envelope);

private:
    std::mutex mutex_;
};

// One phase event of a deploy as a frame: nothing without a sink; otherwise a
// "deploy.phase" envelope, made now, around a "deploy_phase" event.
void emit_phase_frame(FrameSink* sink, const std::string& app, const std::string& phase, const std::string& status,
                      std::optional<std::uint64_t> duration_ms, std::optional<std::string> error);

}  // namespace kl::output
