/*
 * Defines the logger that self-update writes through, set up before any dynamic initialization.
 */
#include "self_update/log.hpp"

namespace kl::self_update {

constinit kl::log::Logger update_log{"kestrolane::self_update"};

}  // namespace kl::self_update
