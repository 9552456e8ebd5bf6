#include "support/vorn_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

namespace kl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct Route {
    std::string method;
    std::string target;
    VornServer::Handler handler;
};

}  // namespace

std::optional<std::string> VornServer::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::size_t VornServer::Request::header_count(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& kv) { return iequals(kv.first, name); }));
}

struct VornServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<Request> received;

    Reply dispatch(const Request& req) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            received.push_back(req);
            std::string path = req.target.substr(0, req.target.find('?'));
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->method != req.method) continue;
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

    // One connection: read requests until the peer closes. A WebSocket
    // upgrade would be recognised here (beast::websocket::is_upgrade) and the
    // stream handed to a WebSocket session instead.
    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            Request rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            rec.body = req.body();
            Reply reply = dispatch(rec);
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(stream.get_executor(), reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (reply.raw) {
                co_await asio::async_write(stream, asio::buffer(*reply.raw), asio::as_tuple(asio::use_awaitable));
                beast::error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            bool has_type = false;
            for (const auto& [k, v] : reply.headers) {
                res.insert(k, v);
                if (iequals(k, "Content-Type")) has_type = true;
            }
            if (!has_type && !reply.body.empty() && reply.status != 204 && reply.status != 304) res.set(http::field::content_type, "application/json");
            // These statuses carry no body on the wire.
            bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
            if (!bodiless) res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            // A reply to HEAD announces the body it would have sent, and sends none.
            if (req.method() == http::verb::head) {
                res.body().clear();
                res.content_length(bodiless ? 0 : reply.body.size());
            }
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

VornServer::VornServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

VornServer::~VornServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short VornServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string VornServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void VornServer::on(const std::string& method, const std::string& target, Reply reply) {
    on(method, target, Handler([reply](const Request&) { return reply; }));
}

void VornServer::on(const std::string& method, const std::string& target, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({method, target, std::move(handler)});
}

std::vector<VornServer::Request> VornServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

void VornServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
}

std::string VornServer::envelope(const std::string& key, const std::string& payload_json, bool success) {
    return std::string("{\"success\":") + (success ? "true" : "false") + ",\"" + key + "\":" + payload_json + "}";
}

}  // namespace kl::test
