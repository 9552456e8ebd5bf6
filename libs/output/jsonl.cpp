/*
 * Turns deploy events into JSON objects and writes them to stdout as one-line envelopes.
 * emit_phase_frame builds the event, wraps it in a success envelope and hands it to the sink,
 * which serializes it and writes the line under its lock. A kl::Error on the way costs the frame
 * but not the deploy.
 */
#include "output/jsonl.hpp"

#include <nlohmann/json.hpp>

#include "core/fault.hpp"
#include "output/print.hpp"

namespace kl::output {

using json = nlohmann::ordered_json;

namespace {

// Visitor with one overload for each event type; a new alternative in DeployEvent does not compile
// until it has one here.
struct EventWriter {
    json operator()(const DeployPhaseEvent& e) const {
        // A braced list of pairs that start with a string becomes a JSON object, with keys in the
        // order written.
        json v = {{"event_type", "deploy_phase"}, {"app", e.app}, {"phase", e.phase}, {"status", e.status}};
        if (e.duration_ms) v["duration_ms"] = *e.duration_ms;
        if (e.error) v["error"] = *e.error;
        return v;
    }
    json operator()(const ValidateStepEvent& e) const {
        json v = {{"event_type", "validate_step"},
                  {"template", e.template_name},
                  {"step", e.step},
                  {"severity", e.severity}};
        if (e.message) v["message"] = *e.message;
        return v;
    }
    json operator()(const FetchProgressEvent& e) const {
        json v = {{"event_type", "fetch_progress"}, {"repo", e.repo}, {"step", e.step}};
        if (e.bytes) v["bytes"] = *e.bytes;
        return v;
    }
    json operator()(const ReconcileStepEvent& e) const {
        return {{"event_type", "reconcile_step"}, {"app", e.app}, {"drift_kind", e.drift_kind}, {"action", e.action}};
    }
};

}  // namespace

json deploy_event_value(const DeployEvent& event) { return std::visit(EventWriter{}, event); }

void FrameSink::write_frame(const Envelope& envelope) {
    std::string line;
    try {
        line = envelope.to_json();
        line += '\n';
        // Taken only after the line is complete, so threads serialize in parallel and wait only
        // for the write.
        std::lock_guard lock(mutex_);
        write_stdout(line);  // one write of the whole line; nothing stays buffered
    } catch (const kl::Error& e) {
        kl::write_stderr("warn: failed to emit JSONL phase frame: " + e.message() + "\n");
    }
}

void emit_phase_frame(FrameSink* sink, const std::string& app, const std::string& phase, const std::string& status,
                      std::optional<std::uint64_t> duration_ms, std::optional<std::string> error) {
    // Returning first means that without a sink no event is built and no clock is read.
    if (!sink) return;
    DeployEvent event = DeployPhaseEvent{app, phase, status, duration_ms, std::move(error)};
    sink->write_frame(Envelope::success("deploy.phase", deploy_event_value(event)));
}

}  // namespace kl::output
