#pragma once
// The daemon's WebSocket address, derived from the configured API address.

#include <string>
#include <string_view>

namespace kl::daemon {

// `api_url` with "http" turned into "ws" and "https" into "wss", and its path
// replaced by "/api/v1/ws/server"; user, host, port, query and fragment kept.
// Errors: "Invalid API URL" over the parser's, "Unexpected URL scheme: {}",
// "Failed to set WS scheme", "Failed to set WSS scheme".
std::string derive_ws_url(std::string_view api_url);

// Where to connect for a ws/wss URL, and the request target of the handshake.
struct WsEndpoint {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;  // path and query
};
WsEndpoint ws_endpoint(std::string_view ws_url);

}  // namespace kl::daemon
