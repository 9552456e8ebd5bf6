#include "api/log.hpp"

#include "core/log.hpp"

namespace kl::api {

spdlog::logger& client_log() {
    static const std::shared_ptr<spdlog::logger> logger = kl::log::get("kestrolane::api::client");
    return *logger;
}

}  // namespace kl::api
