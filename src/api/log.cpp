#include "api/log.hpp"

namespace kl::api {

spdlog::logger& client_log() {
    static const std::string name = "kestrolane::api::client";
    if (auto existing = spdlog::get(name)) return *existing;
    // Share the sinks and level that start-up gave the default logger.
    auto logger = spdlog::default_logger()->clone(name);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered it first; use that one.
        if (auto existing = spdlog::get(name)) return *existing;
    }
    return *spdlog::get(name);
}

}  // namespace kl::api
