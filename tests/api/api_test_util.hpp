#pragma once
// Small helpers of the API tests.

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "api/log.hpp"
#include "core/error.hpp"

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
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), old_level_(kl::api::client_log().level()) {
        sink_->set_pattern("%l %v");
        kl::api::client_log().sinks().push_back(sink_);
        kl::api::client_log().set_level(level);
    }
    ~LogCapture() {
        auto& sinks = kl::api::client_log().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        kl::api::client_log().set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace kl::test
