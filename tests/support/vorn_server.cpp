/*
 * Runs a scripted HTTP and WebSocket server on a loopback port, with one background thread driving
 * a coroutine per connection. The test's thread registers routes and replies and reads back what
 * arrived, and the two sides share that state under one mutex. A plain connection is answered from
 * the routes until it ends or upgrades to a WebSocket; one with TLS is served only if its first
 * request is such an upgrade. Frames the test wants sent are posted to the server's thread and go
 * to the latest WebSocket connection. Callbacks run on that thread without the mutex, so they may
 * call the server's methods, but a slow one holds up the other connections.
 */
#include "support/vorn_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

namespace kl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

bool iequals(const std::string& a, const std::string& b) {
    // The size comparison comes first because this form of std::equal reads as many characters
    // from b as a has. The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Route {
    std::string method;
    std::string target;
    VornServer::Handler handler;
};

const std::string kWsPath = "/api/v1/ws/server";

// What the test asks of the open WebSocket connection.
struct WsCommand {
    // The payload counts for text, binary and ping only. close performs the WebSocket closing
    // handshake, while drop cuts the TCP connection without one.
    enum Kind { text, binary, ping, close, drop } kind;
    std::string payload;
};

// One WebSocket connection: the stream, and the queue of frames to send,
// written by one writer coroutine so that writes never overlap.
template <class Next>
struct WsConn {
    // The arguments go to the stream's constructor: a socket for a plain connection, a socket and
    // the TLS context for an encrypted one.
    template <class... Args>
    explicit WsConn(asio::io_context& io, Args&&... args) : ws(std::forward<Args>(args)...), signal(io) {}
    websocket::stream<Next> ws;
    // Used as a wake-up call and not as a clock: the writer waits on it without a deadline, and
    // cancelling it resumes the writer.
    asio::steady_timer signal;
    // Touched only on the io thread, so it needs no lock.
    std::deque<WsCommand> queue;
    // Set when the read loop ends. The writer looks at it only once the queue is empty.
    bool done = false;
    // No wake-up is lost: the writer checks the queue and starts its wait without yielding in
    // between, and this runs on the same thread.
    void push(WsCommand c) {
        queue.push_back(std::move(c));
        signal.cancel();
    }
};

}  // namespace

// Returns the first match, ignoring case; header_count tells whether a field was sent more than
// once.
std::optional<std::string> VornServer::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::size_t VornServer::Request::header_count(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& kv) { return iequals(kv.first, name); }));
}

// State shared by the test's thread and the io thread. io is declared first and so destroyed last,
// because the acceptor and the connection held by ws_push use it.
struct VornServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<Request> received;
    std::optional<ssl::context> tls;
    // WebSocket state, under `mutex`.
    std::vector<std::string> ws_texts, ws_pongs;
    std::size_t ws_connections = 0, ws_closed = 0;
    std::function<std::vector<std::string>(const std::string&)> ws_reply;
    // Queues a command on the latest connection; runs on the io thread.
    std::function<void(WsCommand)> ws_push;

    // Copies each part into strings of its own, since Beast's views point into the request.
    // Repeated headers stay separate entries.
    static Request request_of(const http::request<http::string_body>& req) {
        Request rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        rec.body = req.body();
        return rec;
    }

    // An upgrade request on the WebSocket path (a query allowed).
    static bool is_ws_upgrade(const http::request<http::string_body>& req) {
        return websocket::is_upgrade(req) && req.target().substr(0, req.target().find('?')) == kWsPath;
    }

    // Upgrade requests don't pass through dispatch, which records the others, so ws_session calls
    // this to list them in requests() as well.
    void record(const http::request<http::string_body>& req) {
        std::lock_guard lock(mutex);
        received.push_back(request_of(req));
    }

    // Callable from any thread. The connection is looked up when the posted work runs, and with
    // none accepted yet the command is dropped, so a test should first wait for ws_connections()
    // to rise.
    void ws_command(WsCommand c) {
        asio::post(io, [this, c = std::move(c)]() mutable {
            std::function<void(WsCommand)> push;
            {
                std::lock_guard lock(mutex);
                push = ws_push;
            }
            if (push) push(std::move(c));
        });
    }

    // Runs beside the read loop of ws_session, as Beast allows one read and one write at a time.
    // Both hold the connection by shared_ptr, so it lives until the later of them ends.
    template <class Next>
    asio::awaitable<void> ws_writer(std::shared_ptr<WsConn<Next>> c) {
        for (;;) {
            while (c->queue.empty()) {
                if (c->done) co_return;
                // With the latest possible expiry only a cancel ends the wait. as_tuple returns
                // that cancellation as a value, where a plain await would throw.
                c->signal.expires_at(asio::steady_timer::time_point::max());
                co_await c->signal.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            WsCommand cmd = std::move(c->queue.front());
            c->queue.pop_front();
            beast::error_code ec;
            switch (cmd.kind) {
                case WsCommand::text:
                case WsCommand::binary:
                    // Sets the type of the next message: true sends text, false binary.
                    c->ws.text(cmd.kind == WsCommand::text);
                    std::tie(ec, std::ignore) = co_await c->ws.async_write(asio::buffer(cmd.payload),
                                                                           asio::as_tuple(asio::use_awaitable));
                    break;
                case WsCommand::ping:
                    // WebSocket control frames carry at most 125 bytes, and c_str() ends the
                    // payload at its first zero byte.
                    std::tie(ec) = co_await c->ws.async_ping(websocket::ping_data(cmd.payload.c_str()),
                                                             asio::as_tuple(asio::use_awaitable));
                    break;
                case WsCommand::close:
                    std::tie(ec) = co_await c->ws.async_close(websocket::close_code::normal,
                                                              asio::as_tuple(asio::use_awaitable));
                    break;
                // The peer sees the connection end without a close frame. The pending read fails
                // too, so ws_session finishes and counts the connection as closed.
                case WsCommand::drop: {
                    auto& socket = beast::get_lowest_layer(c->ws);
                    socket.shutdown(tcp::socket::shutdown_both, ec);
                    socket.close(ec);
                    co_return;
                }
            }
            if (ec) co_return;
        }
    }

    // Serves one accepted WebSocket connection until it ends.
    template <class Next>
    asio::awaitable<void> ws_session(std::shared_ptr<WsConn<Next>> c, http::request<http::string_body> req) {
        // Recorded before the handshake, so a failed accept leaves a request in the list but
        // raises no connection count.
        record(req);
        // Beast calls this from within a read, so pongs are noticed only while the loop below is
        // reading.
        c->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(mutex);
            ws_pongs.emplace_back(payload);
        });
        auto [aec] = co_await c->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        {
            // Count and sender change under one lock: a test that sees the count rise can send to
            // that connection at once. The sender keeps the connection object alive until the next
            // one replaces it.
            std::lock_guard lock(mutex);
            ++ws_connections;
            ws_push = [c](WsCommand cmd) { c->push(std::move(cmd)); };
        }
        asio::co_spawn(io, ws_writer(c), asio::detached);
        beast::flat_buffer buffer;
        for (;;) {
            // async_read appends to the buffer, so without this each text would start with the
            // ones before it.
            buffer.clear();
            auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            // Binary messages are read but neither recorded nor answered.
            if (!c->ws.got_text()) continue;
            std::string text = beast::buffers_to_string(buffer.data());
            std::function<std::vector<std::string>(const std::string&)> reply;
            {
                // The text is stored before the reply is queued, so a client that has the reply
                // can rely on ws_texts() holding its message. The callback is copied to be called
                // after the lock is released, as the mutex isn't recursive.
                std::lock_guard lock(mutex);
                ws_texts.push_back(text);
                reply = ws_reply;
            }
            if (reply)
                for (std::string& out : reply(text)) c->push({WsCommand::text, std::move(out)});
        }
        // Set before the cancel, so that the woken writer finds it and stops.
        c->done = true;
        c->signal.cancel();
        std::lock_guard lock(mutex);
        ++ws_closed;
    }

    // Handshakes, reads one request and hands the connection on. A failed handshake, or a request
    // that isn't an upgrade on the WebSocket path, ends the connection unanswered and unrecorded.
    asio::awaitable<void> tls_session(tcp::socket socket) {
        auto c = std::make_shared<WsConn<ssl::stream<tcp::socket>>>(io, std::move(socket), *tls);
        auto [hec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                                  asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(c->ws.next_layer(), buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec || !is_ws_upgrade(req)) co_return;
        co_await ws_session(c, std::move(req));
    }

    // Records the request even when no route matches. The handler is copied under the lock and
    // called after it, so it may itself call on() or requests().
    Reply dispatch(const Request& req) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            received.push_back(req);
            std::string path = req.target.substr(0, req.target.find('?'));
            // Searching from the newest lets a test override an earlier route by registering
            // again.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->method != req.method) continue;
                // A route for "/a?x=1" answers just that target, while one for "/a" also answers
                // "/a?x=2". Age decides before precision: "/a" registered after "/a?x=1" hides it.
                bool has_query = it->target.find('?') != std::string::npos;
                if ((has_query && it->target == req.target) || (!has_query && it->target == path)) {
                    handler = it->handler;
                    break;
                }
            }
        }
        if (!handler) return Reply{404, R"({"error":"not_found","message":"no fixture for this request"})", {}};
        return handler(req);
    }

    // One connection: read requests until the peer closes; an upgrade on
    // the WebSocket path hands the connection to a WebSocket session.
    asio::awaitable<void> session(tcp::socket socket) {
        if (tls) {
            co_await tls_session(std::move(socket));
            co_return;
        }
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (is_ws_upgrade(req)) {
                auto c = std::make_shared<WsConn<tcp::socket>>(io, stream.release_socket());
                co_await ws_session(c, std::move(req));
                co_return;
            }
            Reply reply = dispatch(request_of(req));
            if (reply.delay.count() > 0) {
                // A timer and not a sleep, so the single thread goes on serving other connections
                // during the delay.
                asio::steady_timer timer(stream.get_executor(), reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            // Raw bytes go out exactly as given, with no status line or headers added, and the
            // connection ends after them. This allows replies that aren't valid HTTP.
            if (reply.raw) {
                co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::as_tuple(asio::use_awaitable));
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            bool has_type = false;
            for (const auto& [k, v] : reply.headers) {
                // insert keeps repeated headers, such as two Set-Cookie lines, where set would
                // replace the first.
                res.insert(k, v);
                if (iequals(k, "Content-Type")) has_type = true;
            }
            if (!has_type && !reply.body.empty() && reply.status != 204 && reply.status != 304) res.set(http::field::content_type, "application/json");
            // These statuses carry no body on the wire.
            bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
            if (!bodiless) res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            // Derives Content-Length from the body, so the body has to be in place before it.
            res.prepare_payload();
            // A reply to HEAD announces the body it would have sent, and sends none.
            if (req.method() == http::verb::head) {
                res.body().clear();
                // Has to follow prepare_payload, which would otherwise count the emptied body: for
                // "abc" the header says 3 and nothing follows.
                res.content_length(bodiless ? 0 : reply.body.size());
            }
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    // Each connection gets its own coroutine, so one that waits doesn't keep the next from being
    // accepted. An accept error ends the loop for good.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

// The delegated constructor has already started the thread. If the certificate or key can't be
// read, the exception still runs the destructor, which stops and joins it.
VornServer::VornServer(Tls tls) : VornServer() {
    // The accept loop reads `tls` only when a connection arrives; set it
    // before the port is handed out.
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(tls.cert_pem));
    ctx.use_private_key(asio::buffer(tls.key_pem), ssl::context::pem);
    std::lock_guard lock(impl_->mutex);
    impl_->tls.emplace(std::move(ctx));
}

VornServer::VornServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system pick a free port, so servers running side by side don't collide.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Queued before the thread starts, because run() returns at once when there is no work. Since
    // the socket already listens, a client may connect as soon as the constructor returns.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

VornServer::~VornServer() {
    // Stopping abandons waiting connections without a closing handshake. The join must come before
    // Impl is destroyed, as the thread works on its members.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the socket, since the port bound was 0 and the real one is known only to the system.
unsigned short VornServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string VornServer::base_url() const {
    // The name is used with TLS, so a client that checks names needs a certificate for localhost.
    if (impl_->tls) return "https://localhost:" + std::to_string(port());
    return "http://127.0.0.1:" + std::to_string(port());
}

// This and the getters below return a copy made under the lock, so a test waiting for a message
// must ask again.
std::vector<std::string> VornServer::ws_texts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_texts;
}

std::vector<std::string> VornServer::ws_pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_pongs;
}

std::size_t VornServer::ws_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_connections;
}

std::size_t VornServer::ws_closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ws_closed;
}

// One callback serves all connections, and a change takes effect from the next text read.
void VornServer::on_ws_text(std::function<std::vector<std::string>(const std::string&)> reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->ws_reply = std::move(reply);
}

// These five return before anything is sent. Commands from one thread keep their order.
void VornServer::ws_send_text(const std::string& text) { impl_->ws_command({WsCommand::text, text}); }
void VornServer::ws_send_binary(const std::string& bytes) { impl_->ws_command({WsCommand::binary, bytes}); }
void VornServer::ws_send_ping(const std::string& payload) { impl_->ws_command({WsCommand::ping, payload}); }
void VornServer::ws_send_close() { impl_->ws_command({WsCommand::close, ""}); }
void VornServer::ws_drop() { impl_->ws_command({WsCommand::drop, ""}); }

void VornServer::on(const std::string& method, const std::string& target, Reply reply) {
    on(method, target, Handler([reply](const Request&) { return reply; }));
}

// Adds without removing, so the older route for the same target stays behind the new one. May be
// called while the server is running.
void VornServer::on(const std::string& method, const std::string& target, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({method, target, std::move(handler)});
}

std::vector<VornServer::Request> VornServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Forgets the requests only; routes, WebSocket texts and counts stay.
void VornServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

// Both strings are pasted in without escaping, so the payload must already be JSON: "data" and
// "[1]" give {"success":true,"data":[1]}.
std::string VornServer::envelope(const std::string& key, const std::string& payload_json, bool success) {
    return std::string("{\"success\":") + (success ? "true" : "false") + ",\"" + key + "\":" + payload_json + "}";
}

}  // namespace kl::test
