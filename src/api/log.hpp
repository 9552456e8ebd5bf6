#pragma once
// The logger of the API client module (target `kestrolane::api::client`).

#include <spdlog/spdlog.h>

namespace kl::api {

spdlog::logger& client_log();

}  // namespace kl::api
