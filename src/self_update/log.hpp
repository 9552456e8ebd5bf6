#pragma once
// The logger of self-update (target `kestrolane::self_update`).

#include <spdlog/logger.h>

namespace kl::self_update {

spdlog::logger& log();

}  // namespace kl::self_update
