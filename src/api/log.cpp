/*
 * Defines the API client's logger; constinit makes it ready before any dynamic initialiser runs.
 */
#include "api/log.hpp"

namespace kl::api {

constinit kl::log::Logger client_log{"kestrolane::api::client"};

}  // namespace kl::api
