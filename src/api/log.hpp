#pragma once
// The logger of the API client module (target `kestrolane::api::client`).

#include "core/log.hpp"

namespace kl::api {

extern kl::log::Logger client_log;

}  // namespace kl::api
