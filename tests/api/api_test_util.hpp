#pragma once
// Small helpers of the API tests.

#include <string>

#include "core/error.hpp"
#include "support/log_capture.hpp"

namespace kl::test {

// Every message of the error `fn` throws, outermost first, joined by " | ";
// "<no error>" when it does not throw.
template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        std::string out;
        for (const auto& m : e.chain()) out += (out.empty() ? "" : " | ") + m;
        return out;
    }
    return "<no error>";
}

// Captures what the API client logs while alive, at the given level.
class ClientLogCapture : public LogCapture {
public:
    explicit ClientLogCapture(spdlog::level::level_enum level = spdlog::level::info)
        : LogCapture({"kestrolane::api::client"}, level) {}
};

}  // namespace kl::test
