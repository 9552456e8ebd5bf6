#include "daemon/connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "daemon/frames.hpp"
#include "daemon/upgrade.hpp"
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

// The stream under the WebSocket layer. The daemon reads the server's reply
// to its upgrade request itself (see upgrade.hpp): the WebSocket layer would
// look at one line per field and refuse a reply that HTTP allows. That layer
// still performs a handshake of its own before it frames messages, so once
// the real one has succeeded it is given one in memory: its request goes
// nowhere (the server has had the daemon's) and it reads the plain reply to
// its own key. From then on reads give first what the server sent behind
// its reply, then the connection's bytes; writes go to the connection.
template <class Next>
class UpgradedStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit UpgradedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    // The server has switched; `ahead` is what it sent behind its reply. The
    // next request written is the WebSocket layer's own.
    void switched(std::string ahead) {
        ahead_ = std::move(ahead);
        in_memory_ = true;
    }
    // Called with the key of the WebSocket layer's request.
    void confirm_in_memory(std::string_view key) {
        in_memory_reply_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + upgrade_accept(key) + "\r\n\r\n";
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        std::string& held = in_memory_ ? in_memory_reply_ : ahead_;
        if (in_memory_ || !ahead_.empty()) {
            const std::size_t n = asio::buffer_copy(buffers, asio::buffer(held));
            held.erase(0, n);
            if (in_memory_ && held.empty()) in_memory_ = false;
            return n;
        }
        return next_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        if (in_memory_) return asio::buffer_size(buffers);
        return next_.write_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
    }

private:
    template <class Op>
    static std::size_t or_throw(Op&& op) {
        beast::error_code ec;
        const std::size_t n = op(ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    Next next_;
    std::string ahead_;
    bool in_memory_ = false;
    std::string in_memory_reply_;
};

// Closing the WebSocket closes what is under the wrapper.
template <class Next>
void teardown(beast::role_type role, UpgradedStream<Next>& stream, beast::error_code& ec) {
    using beast::teardown;
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

// The frames after the handshake, for either kind of stream.
template <class Stream>
void serve(websocket::stream<Stream>& ws, const std::string& api_key, const HandlerOptions& options,
           const LinePrinter& print) {
    print(fmt::format("{} Connected!", style::bold_green("WS")));

    // The session's replies and the handler's go out one at a time: no read
    // is pending while the handler runs. Each message is one whole frame,
    // never split at the write buffer's size: a server that reads frames
    // would otherwise get pieces of JSON.
    ws.auto_fragment(false);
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

    // Once the server's Close has arrived the session has ended as the
    // server wanted, even if the server then drops the connection before
    // the daemon's answering Close reaches it.
    bool close_received = false;
    ws.control_callback([&close_received](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) close_received = true;
    });

    // Pings are answered by the stream itself with their payload while it
    // reads; binary frames are read and dropped.
    SessionState state;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec == websocket::error::closed || (ec && close_received)) {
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

// Runs one asynchronous step for at most `limit`; a step still running then
// is cancelled by closing the socket.
template <class Start>
auto bounded(asio::io_context& io, tcp::socket& socket, Start&& start,
             std::chrono::steady_clock::duration limit = kConnectLimit) {
    auto fut = start();
    io.restart();
    io.run_for(limit);
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        beast::error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        throw kl::Error(fmt::format("no answer within {}s", kConnectLimit.count()));
    }
    return fut.get();
}

// Sends the upgrade request over `link` and reads the server's reply heads
// up to the one that switches protocols, all within the connect limit;
// yields what follows that head.
template <class Link>
std::string request_upgrade(asio::io_context& io, tcp::socket& socket, Link& link, const std::string& request,
                            const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    auto left = [&] { return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}); };
    bounded(io, socket, [&] { return asio::async_write(link, asio::buffer(request), asio::use_future); }, left());
    std::string bytes;
    std::size_t heads = 0;  // bytes of the heads already judged
    char chunk[4096];
    for (;;) {
        const std::optional<std::size_t> head = reply_head_length(bytes);
        if (!head) {
            if (heads + bytes.size() >= kReplyHeadLimit)
                throw kl::Error(fmt::format("the server's reply head exceeds {} bytes", kReplyHeadLimit));
            std::size_t n = 0;
            try {
                n = bounded(io, socket, [&] { return link.async_read_some(asio::buffer(chunk), asio::use_future); },
                            left());
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::eof || e.code() == asio::ssl::error::stream_truncated)
                    throw kl::Error("the server closed the connection before its reply ended");
                throw;
            }
            bytes.append(chunk, n);
            continue;
        }
        heads += *head;
        if (heads > kReplyHeadLimit)
            throw kl::Error(fmt::format("the server's reply head exceeds {} bytes", kReplyHeadLimit));
        const UpgradeReply reply = judge_upgrade_reply(std::string_view(bytes).substr(0, *head), key);
        bytes.erase(0, *head);
        if (reply == UpgradeReply::switched) return bytes;
    }
}

// The connection and the handshakes run asynchronously, each under the
// connect limit; the session then uses the stream synchronously, its one
// task waiting for each frame and each request in turn.
template <class Link>
void handshake(asio::io_context& io, websocket::stream<UpgradedStream<Link>>& ws, const WsEndpoint& ep) {
    UpgradedStream<Link>& upgraded = ws.next_layer();
    Link& link = upgraded.next_layer();
    tcp::socket& socket = beast::get_lowest_layer(ws);
    tcp::resolver resolver(io);
    auto endpoints = bounded(io, socket, [&] { return resolver.async_resolve(ep.host, ep.port, asio::use_future); });
    bounded(io, socket, [&] { return asio::async_connect(socket, endpoints, asio::use_future); });
    keep_alive(socket);
    if constexpr (!std::is_same_v<Link, tcp::socket>) {
        if (!SSL_set_tlsext_host_name(link.native_handle(), ep.host.c_str()))
            throw kl::Error("could not set the TLS server name");
        link.set_verify_callback(ssl::host_name_verification(ep.host));
        bounded(io, socket, [&] { return link.async_handshake(ssl::stream_base::client, asio::use_future); });
    }
    const std::string key = new_upgrade_key();
    std::string ahead = request_upgrade(io, socket, link, upgrade_request(ep, key), key);

    upgraded.switched(std::move(ahead));
    ws.set_option(websocket::stream_base::decorator([&upgraded](websocket::request_type& req) {
        upgraded.confirm_in_memory(req[beast::http::field::sec_websocket_key]);
    }));
    beast::error_code ec;
    ws.handshake(ep.host, ep.target, ec);
    if (ec) throw kl::Error(fmt::format("the WebSocket layer refused the confirmed upgrade: {}", ec.message()));
}

template <class Link>
void connect(asio::io_context& io, websocket::stream<UpgradedStream<Link>>& ws, const WsEndpoint& ep) {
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
        websocket::stream<UpgradedStream<tcp::socket>> ws(io);
        connect(io, ws, ep);
        serve(ws, api_key, options, print);
        return;
    }
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<UpgradedStream<ssl::stream<tcp::socket>>> ws(io, ctx);
    connect(io, ws, ep);
    serve(ws, api_key, options, print);
}

void connection_loop(const std::string& ws_url, const LoopHooks& hooks) {
    constexpr std::chrono::seconds max_delay{60};
    std::chrono::seconds delay{1};
    for (;;) {
        hooks.print(
            fmt::format("{} Connecting to {}...", style::cyan("WS"), kl::terminal_safe(http::mask_credentials(ws_url))));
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
