#include "self_update/log.hpp"

#include "core/log.hpp"

namespace kl::self_update {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> logger = kl::log::get("kestrolane::self_update");
    return *logger;
}

}  // namespace kl::self_update
