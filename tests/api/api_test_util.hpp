#pragma once
// Small helpers of the API tests.

#include <string>

#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::test {

// Captures what the API client logs while alive, at the given level.
class ClientLogCapture : public LogCapture {
public:
    explicit ClientLogCapture(spdlog::level::level_enum level = spdlog::level::info)
        : LogCapture({"kestrolane::api::client"}, level) {}
};

}  // namespace kl::test
