#include "daemon/connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "daemon/frames.hpp"
#include "daemon/ws_url.hpp"
#include "http/url_credentials.hpp"
#include "output/style.hpp"

namespace kl::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

kl::Error transport_error(const beast::error_code& ec) { return kl::Error(ec.message()); }

void keep_alive(tcp::socket& socket) {
    beast::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

// The frames after the handshake, for either kind of stream.
template <class Stream>
void serve(websocket::stream<Stream>& ws, const std::string& api_key, const HandlerOptions& options,
           const LinePrinter& print) {
    print(fmt::format("{} Connected!", style::bold_green("WS")));

    // The session's replies and the handler's go out one at a time: no read
    // is pending while the handler runs.
    FrameWriter write = [&ws](const std::string& frame) {
        beast::error_code ec;
        ws.text(true);
        ws.write(asio::buffer(frame), ec);
        if (ec) throw transport_error(ec);
    };
    try {
        write(auth_frame(api_key));
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to send auth message");
    }
    print(fmt::format("{} Authentication sent.", style::cyan("WS")));

    // Pings are answered by the stream itself with their payload while it
    // reads; binary frames are read and dropped.
    SessionState state;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec == websocket::error::closed) {
            print(fmt::format("{} Server closed connection.", style::yellow("WS")));
            return;
        }
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            print(fmt::format("{} Stream ended.", style::yellow("WS")));
            return;
        }
        if (ec) throw kl::Error(fmt::format("WebSocket error: {}", ec.message()));
        if (!ws.got_text()) continue;
        std::string text = beast::buffers_to_string(buffer.data());
        HandlerResult r = handle_server_message(text, write, state, options, print);
        if (r.verdict == Verdict::auth_refused) {
            beast::error_code ignored;
            ws.close(websocket::close_code::policy_error, ignored);
            throw kl::Error(r.message);
        }
    }
}

// Runs one asynchronous step under the connect limit; a step still running
// then is cancelled by closing the socket.
template <class Stream, class Start>
auto bounded(asio::io_context& io, websocket::stream<Stream>& ws, Start&& start) {
    auto fut = start();
    io.restart();
    io.run_for(kConnectLimit);
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        io.restart();
        io.run();
        throw kl::Error(fmt::format("no answer within {}s", kConnectLimit.count()));
    }
    return fut.get();
}

// The connection and the handshakes run asynchronously, each under the
// connect limit; the session then uses the stream synchronously, its one
// task waiting for each frame and each request in turn.
template <class Stream>
void handshake(asio::io_context& io, websocket::stream<Stream>& ws, const WsEndpoint& ep) {
    tcp::resolver resolver(io);
    auto endpoints = bounded(io, ws, [&] { return resolver.async_resolve(ep.host, ep.port, asio::use_future); });
    bounded(io, ws, [&] { return asio::async_connect(beast::get_lowest_layer(ws), endpoints, asio::use_future); });
    keep_alive(beast::get_lowest_layer(ws));
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), ep.host.c_str()))
            throw kl::Error("could not set the TLS server name");
        ws.next_layer().set_verify_callback(ssl::host_name_verification(ep.host));
        bounded(io, ws, [&] { return ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_future); });
    }
    std::string host = ep.host;
    if (!((ep.tls && ep.port == "443") || (!ep.tls && ep.port == "80"))) host += ":" + ep.port;
    bounded(io, ws, [&] { return ws.async_handshake(host, ep.target, asio::use_future); });
}

template <class Stream>
void connect(asio::io_context& io, websocket::stream<Stream>& ws, const WsEndpoint& ep) {
    try {
        handshake(io, ws, ep);
    } catch (const boost::system::system_error& e) {
        throw kl::Error(e.code().message()).context("Failed to connect to WebSocket");
    } catch (kl::Error& e) {
        throw std::move(e).context("Failed to connect to WebSocket");
    }
}

}  // namespace

void run_daemon_session(const std::string& url, const std::string& api_key, const HandlerOptions& options,
                        const LinePrinter& print) {
    asio::io_context io;
    WsEndpoint ep = ws_endpoint(url);
    if (!ep.tls) {
        websocket::stream<tcp::socket> ws(io);
        connect(io, ws, ep);
        serve(ws, api_key, options, print);
        return;
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<tcp::socket>> ws(io, ctx);
    connect(io, ws, ep);
    serve(ws, api_key, options, print);
}

void connection_loop(const std::string& ws_url, const LoopHooks& hooks) {
    constexpr std::chrono::seconds max_delay{60};
    std::chrono::seconds delay{1};
    for (;;) {
        hooks.print(fmt::format("{} Connecting to {}...", style::cyan("WS"), http::mask_credentials(ws_url)));
        try {
            hooks.session();
            hooks.print(fmt::format("{} Connection closed normally.", style::yellow("WS")));
            delay = std::chrono::seconds(1);
        } catch (const kl::Error& e) {
            hooks.print(fmt::format("{} Connection error: {}", style::red("WS"), kl::terminal_safe(e.message())));
        }
        hooks.print(fmt::format("{} Reconnecting in {}s...", style::yellow("WS"), delay.count()));
        hooks.sleep(delay);
        delay = std::min(delay * 2, max_delay);
    }
}

}  // namespace kl::daemon
