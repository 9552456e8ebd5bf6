#pragma once
// What self-update's steps share of the system interface: errno as a
// message.

#include "core/error.hpp"

namespace kl::self_update {

// The system's text for `err` ("No such file or directory").
kl::Error os_error(int err);

}  // namespace kl::self_update
