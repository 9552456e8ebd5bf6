#pragma once
// The daemon's frames to the server: compact JSON objects with their members
// in byte order of the names.

#include <cstdint>
#include <string>
#include <string_view>

namespace kl::daemon {

std::string auth_frame(std::string_view api_key);
std::string pong_frame();
std::string action_started_frame(std::string_view execution_id);
// `output` and `error_output` are cut to 50000 and 10000 bytes, never inside
// a character.
std::string action_completed_frame(std::string_view execution_id, std::int32_t exit_code, std::string_view output,
                                   std::string_view error_output);
std::string action_failed_frame(std::string_view execution_id, std::string_view error);

}  // namespace kl::daemon
