#pragma once
// The logger of self-update (target `kestrolane::self_update`).

#include "core/log.hpp"

namespace kl::self_update {

extern kl::log::Logger update_log;

}  // namespace kl::self_update
