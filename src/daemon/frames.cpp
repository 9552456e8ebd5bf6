/*
 * Builds each outgoing frame as a JSON object whose "type" member names its kind, then serialises
 * it through compact().
 */
#include "daemon/frames.hpp"

#include <nlohmann/json.hpp>

#include "actions/report_text.hpp"

namespace kl::daemon {

namespace {

// nlohmann::json objects keep their members in byte order of the names.
std::string compact(const nlohmann::json& frame) {
    // Indent -1 keeps the frame on one line; the replace handler turns invalid UTF-8 into U+FFFD,
    // where the default one would throw.
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string auth_frame(std::string_view api_key) {
    // nlohmann reads a list made only of pairs that start with a string as an object, not an
    // array.
    return compact({{"type", "auth"}, {"api_key", api_key}});
}

std::string pong_frame() { return compact({{"type", "pong"}}); }

std::string action_started_frame(std::string_view execution_id) {
    return compact({{"type", "action_started"}, {"execution_id", execution_id}});
}

std::string action_completed_frame(std::string_view execution_id, std::int32_t exit_code, std::string_view output,
                                   std::string_view error_output) {
    // The cuts come before serialising, so the limits count unescaped bytes: a newline counts as
    // one but is sent as two.
    return compact({{"type", "action_completed"},
                    {"execution_id", execution_id},
                    {"exit_code", exit_code},
                    {"output", actions::utf8_prefix(output, actions::kReportOutputLimit)},
                    {"error_output", actions::utf8_prefix(error_output, actions::kReportErrorLimit)}});
}

std::string action_failed_frame(std::string_view execution_id, std::string_view error) {
    return compact({{"type", "action_failed"}, {"execution_id", execution_id}, {"error", error}});
}

}  // namespace kl::daemon
