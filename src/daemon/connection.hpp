#pragma once
// One WebSocket session with the server, and the loop that opens one session
// after another for as long as the process runs.

#include <chrono>
#include <functional>
#include <string>

#include "daemon/handler.hpp"

namespace kl::daemon {

// Time limit of the TCP connection, the TLS handshake and the WebSocket
// handshake, each.
inline constexpr std::chrono::seconds kConnectLimit{30};

// Connects to `url` (TLS for wss, verified against the system's trusted
// roots), sends the auth frame and serves frames until the server closes
// (success) or the connection fails (kl::Error: "Failed to connect to
// WebSocket", "Failed to send auth message", "WebSocket error: {}", a
// reply's write error, "Authentication failed: {}" after "auth_error").
// Requests are handled one at a time; nothing is read meanwhile.
void run_daemon_session(const std::string& url, const std::string& api_key, const HandlerOptions& options,
                        const LinePrinter& print);

struct LoopHooks {
    std::function<void()> session;  // one session; throws kl::Error when it failed
    std::function<void(std::chrono::seconds)> sleep;
    LinePrinter print;
};

// Forever: a session, then a pause of 1 s after a clean close, else the
// pause doubled after each further failure up to 60 s. Returns only when a
// hook throws something that is not a kl::Error.
void connection_loop(const std::string& ws_url, const LoopHooks& hooks);

}  // namespace kl::daemon
