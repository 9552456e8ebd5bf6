// The HTTP transport against the local test server and the stand-in engine
// socket: methods and bodies both ways, streamed replies, time limits,
// redirects left alone, and requests refused before anything is sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/error.hpp"
#include "http/transport.hpp"
#include "support/fake_engine.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::http {
namespace {

using kl::test::VornServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The Failure an error carries, or nullopt when `fn` does not throw one.
std::optional<Failure> failure_from(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        if (const auto* f = e.payload<Failure>()) return *f;
        ADD_FAILURE() << "error without a failure kind: " << e.message();
    }
    return std::nullopt;
}

// A body of `size` bytes that is not one byte repeated.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}

Request get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
}

TEST(HttpTransport, MethodsBodiesAndHeadersTravelBothWays) {
    VornServer server;
    server.on("GET", "/echo", [](const VornServer::Request& r) {
        return VornServer::Reply{200, r.method + " " + r.target + " " + r.body, {{"X-Answer", "two  words"}}};
    });
    for (const char* method : {"POST", "PUT", "DELETE"})
        server.on(method, "/echo", [](const VornServer::Request& r) {
            return VornServer::Reply{201, r.method + " " + r.body, {}};
        });

    Options options;
    options.default_headers = {{"X-API-Key", "k 1"}, {"X-Empty", ""}};
    Transport transport(options);

    Request req = get(server.base_url() + "/echo?a=1");
    req.headers = {{"X-Extra", "yes"}};
    Response res = transport.send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "GET /echo?a=1 ");
    EXPECT_EQ(res.header("x-answer"), "two  words");  // looked up case-insensitively
    EXPECT_FALSE(res.header("X-Missing"));

    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string reply;
    };
    for (const auto& c : std::vector<Case>{{"POST", std::string("{\"a\":1}"), "POST {\"a\":1}"},
                                           {"POST", std::nullopt, "POST "},
                                           {"PUT", std::string("bytes\0with nul", 14), std::string("PUT bytes\0with nul", 18)},
                                           {"DELETE", std::nullopt, "DELETE "}}) {
        Request r = get(server.base_url() + "/echo");
        r.method = c.method;
        r.body = c.body;
        Response reply = transport.send(r);
        EXPECT_EQ(reply.status, 201) << c.method;
        EXPECT_EQ(reply.body, c.reply) << c.method;
    }

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].header("X-API-Key"), "k 1");
    EXPECT_EQ(seen[0].header("X-Empty"), "");
    EXPECT_EQ(seen[0].header("X-Extra"), "yes");
    EXPECT_FALSE(seen[1].header("Expect")) << "no 100-continue round trip";
    EXPECT_EQ(seen[4].method, "DELETE");
}

TEST(HttpTransport, HeadGivesTheHeadersWithoutTheBody) {
    VornServer server;
    server.on("HEAD", "/release.tar.gz", VornServer::Reply{200, pattern(4096), {{"ETag", "\"v2\""}}});
    server.on("GET", "/after", VornServer::Reply{200, "still in step", {}});
    Transport transport({});
    Request req = get(server.base_url() + "/release.tar.gz");
    req.method = "HEAD";
    Response res = transport.send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Length"), "4096");
    EXPECT_EQ(res.header("ETag"), "\"v2\"");
    EXPECT_TRUE(res.body.empty());
    // The connection the HEAD left behind serves the next request cleanly.
    EXPECT_EQ(transport.send(get(server.base_url() + "/after")).body, "still in step");
}

TEST(HttpTransport, StreamedReplyReachesTheSinkInPiecesAndIsNotKept) {
    const std::string body = pattern(8 * 1024 * 1024);
    VornServer server;
    server.on("GET", "/big", VornServer::Reply{200, body, {{"Content-Type", "application/octet-stream"}}});
    Transport transport({});

    std::vector<std::string> events;
    std::string received;
    std::size_t pieces = 0, largest = 0;
    Sink sink;
    sink.on_head = [&](const Response& head) {
        events.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or("?"));
        EXPECT_TRUE(received.empty());
    };
    sink.on_data = [&](std::string_view piece) {
        ++pieces;
        largest = std::max(largest, piece.size());
        received.append(piece);
    };
    Response res = transport.send(get(server.base_url() + "/big"), sink);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(events, std::vector<std::string>{"head 200 application/octet-stream"});
    EXPECT_TRUE(received == body);
    EXPECT_GT(pieces, 8u);
    EXPECT_LE(largest, 1024u * 1024u) << "pieces are handed on as they arrive";
}

TEST(HttpTransport, AnExceptionFromTheSinkStopsTheTransferAndReachesTheCaller) {
    struct DiskFull : std::runtime_error {
        DiskFull() : std::runtime_error("disk full") {}
    };
    VornServer server;
    server.on("GET", "/big", VornServer::Reply{200, pattern(4 * 1024 * 1024), {}});
    Transport transport({});
    std::size_t received = 0;
    Sink sink;
    sink.on_data = [&](std::string_view piece) {
        received += piece.size();
        if (received > 64 * 1024) throw DiskFull();
    };
    EXPECT_THROW(transport.send(get(server.base_url() + "/big"), sink), DiskFull);
    EXPECT_LT(received, 4u * 1024 * 1024);

    // A refusing head stops it before any body byte.
    Sink refuse;
    refuse.on_head = [](const Response&) { throw DiskFull(); };
    refuse.on_data = [](std::string_view) { ADD_FAILURE() << "body after a refused head"; };
    EXPECT_THROW(transport.send(get(server.base_url() + "/big"), refuse), DiskFull);
}

TEST(HttpTransport, StreamedRequestBodies) {
    VornServer server;
    server.on("POST", "/upload", [](const VornServer::Request& r) {
        return VornServer::Reply{200,
                                 std::to_string(r.body.size()) + " " + r.header("Transfer-Encoding").value_or("-") +
                                     " " + r.header("Content-Length").value_or("-"),
                                 {}};
    });
    server.on("PUT", "/upload", [](const VornServer::Request& r) {
        return VornServer::Reply{200, r.body, {}};
    });
    Transport transport({});
    const std::string payload = pattern(300 * 1000);

    auto source_of = [](const std::string& data) {
        return [&data, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
            std::size_t n = std::min(size, data.size() - at);
            std::copy_n(data.data() + at, n, buffer);
            at += n;
            return n;
        };
    };

    Request chunked = get(server.base_url() + "/upload");
    chunked.method = "POST";
    chunked.body_source = source_of(payload);
    EXPECT_EQ(transport.send(chunked).body, "300000 chunked -");

    Request sized = chunked;
    sized.body_source = source_of(payload);
    sized.body_size = payload.size();
    EXPECT_EQ(transport.send(sized).body, "300000 - 300000");

    Request put = get(server.base_url() + "/upload");
    put.method = "PUT";
    put.body_source = source_of(payload);
    EXPECT_TRUE(transport.send(put).body == payload);

    // A source that fails aborts the request with its own exception.
    Request failing = chunked;
    failing.body_source = [](char*, std::size_t) -> std::size_t { throw kl::Error("archive vanished"); };
    EXPECT_EQ(kl::test::error_chain([&] { transport.send(failing); }), std::vector<std::string>{"archive vanished"});
}

TEST(HttpTransport, RedirectsAreReturnedNotFollowed) {
    VornServer server;
    server.on("GET", "/moved", VornServer::Reply{302, "", {{"Location", "/elsewhere"}}});
    server.on("GET", "/elsewhere", VornServer::Reply{200, "followed", {}});
    Options options;
    options.default_headers = {{"X-API-Key", "secret"}};
    Response res = Transport(options).send(get(server.base_url() + "/moved"));
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/elsewhere");
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(HttpTransport, TimeLimits) {
    VornServer server;
    server.on("GET", "/slow", VornServer::Reply{200, "late", {}, 3s});
    server.on("GET", "/quick", VornServer::Reply{200, "on time", {}});
    Options options;
    options.limits.total = 250ms;
    Transport transport(options);

    auto start = Clock::now();
    EXPECT_EQ(failure_from([&] { transport.send(get(server.base_url() + "/slow")); }), Failure::timed_out);
    EXPECT_LT(Clock::now() - start, 2s);

    // A request's own limit replaces the transport's.
    Request patient = get(server.base_url() + "/quick");
    patient.limits.total = 10s;
    EXPECT_EQ(transport.send(patient).body, "on time");

    Request head_only = get(server.base_url() + "/slow");
    head_only.limits.total = 20s;
    head_only.limits.head = 300ms;
    start = Clock::now();
    EXPECT_EQ(failure_from([&] { transport.send(head_only); }), Failure::timed_out);
    EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST(HttpTransport, NothingListeningIsAConnectFailure) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);  // the port is now free and nobody listens on it
    Options options;
    options.limits.connect = 2s;
    EXPECT_EQ(failure_from([&] {
                  Transport(options).send(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
              }),
              Failure::connect);
}

TEST(HttpTransport, UnixSocket) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    kl::test::FakeEngine engine(socket, [](const kl::test::FakeRequest& r) {
        if (r.target == "/hang") {
            kl::test::FakeReply hang;
            hang.hang = true;
            return hang;
        }
        return kl::test::FakeReply{200, "OK", {{"Api-Version", "1.47"}}};
    });
    Options options;
    options.unix_socket = socket;
    options.limits.head = 300ms;
    Transport transport(options);

    Response res = transport.send(get("http://localhost/_ping"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "OK");
    EXPECT_EQ(res.header("api-version"), "1.47");
    ASSERT_EQ(engine.requests().size(), 1u);
    EXPECT_EQ(engine.requests()[0].target, "/_ping");

    // An engine that accepts and never answers.
    auto start = Clock::now();
    EXPECT_EQ(failure_from([&] { transport.send(get("http://localhost/hang")); }), Failure::timed_out);
    EXPECT_LT(Clock::now() - start, 3s);

    Options absent;
    absent.unix_socket = (dir / "absent.sock").string();
    EXPECT_EQ(failure_from([&] { Transport(absent).send(get("http://localhost/_ping")); }), Failure::connect);
}

// A reply whose body or headers never end, or whose announced length is
// past the bound, is cut at its bound, with an error that names the request
// (without its query) and the bound; a body within the bound, and one of any
// length handed to a sink, are read whole.
TEST(HttpTransport, ARepliesBodyAndHeadersAreHeldOnlyUpToTheirBounds) {
    kl::test::TempDir dir;
    const std::string socket = (dir / "engine.sock").string();
    kl::test::FakeEngine engine(
        socket,
        [](const kl::test::FakeRequest& r) {
            kl::test::FakeReply reply{200, "[{\"Id\":\"a\"},", {}};
            if (r.target.rfind("/endless-head", 0) == 0) reply.endless_headers = true;
            else if (r.target.rfind("/endless", 0) == 0) reply.endless = true;
            else if (r.target.rfind("/past-the-bound", 0) == 0) reply.body = pattern((1 << 20) + 1);
            else reply.body = pattern(1000);
            return reply;
        },
        kl::test::FakeEngine::Serving::side_by_side);
    Options options;
    options.unix_socket = socket;
    options.max_body = 1 << 20;
    Transport transport(options);

    struct Case {
        std::string what, target;
        std::optional<std::size_t> bound;  // the request's own
        std::string said;
    };
    for (const auto& c : std::vector<Case>{
             {"the transport's bound", "/endless?all=1&secret=s", std::nullopt,
              "the reply to GET /endless is larger than the 1 MiB it may hold; it was cut there"},
             {"the request's bound", "/endless", 4096,
              "the reply to GET /endless is larger than the 4 KiB it may hold; it was cut there"},
             {"a length one byte past the bound", "/past-the-bound", std::nullopt,
              "the reply to GET /past-the-bound is larger than the 1 MiB it may hold; it was cut there"},
             {"headers", "/endless-head", std::nullopt,
              "the reply to GET /endless-head is larger than the 256 KiB it may hold; it was cut there"}}) {
        Request req = get("http://localhost" + c.target);
        req.max_body = c.bound;
        const auto start = Clock::now();
        try {
            transport.send(req);
            ADD_FAILURE() << c.what << ": an endless reply was read";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.message(), c.said) << c.what;
            ASSERT_TRUE(e.payload<Failure>()) << c.what;
            EXPECT_EQ(*e.payload<Failure>(), Failure::too_large) << c.what;
        }
        EXPECT_LT(Clock::now() - start, 10s) << c.what;
    }
    // Over a URL the request is named by its URL, credentials masked.
    EXPECT_EQ(too_large_text("POST", "http://u:p?w@127.0.0.1:9/a/b?key=k", std::size_t{64} << 20),
              "the reply to POST http://***@127.0.0.1:9/a/b is larger than the 64 MiB it may hold; it was cut there");

    Request small = get("http://localhost/small");
    small.max_body = 1000;  // exactly what it holds
    EXPECT_EQ(transport.send(small).body, pattern(1000));

    // A stream goes to its sink unbounded, and its sink ends it.
    std::size_t seen = 0;
    Sink sink;
    sink.on_data = [&](std::string_view piece) {
        seen += piece.size();
        if (seen > (std::size_t{4} << 20)) throw std::runtime_error("enough");
    };
    EXPECT_THROW(transport.send(get("http://localhost/endless"), sink), std::runtime_error);
    EXPECT_GT(seen, std::size_t{4} << 20);
}

TEST(HttpTransport, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    VornServer server;
    Transport transport({});
    struct Case {
        std::string what;
        Request request;
    };
    Request forged = get(server.base_url() + "/x");
    forged.headers = {{"X-API-Key", "k\r\nX-Admin: 1"}};
    Request bad_name = get(server.base_url() + "/x");
    bad_name.headers = {{"X Key", "v"}};
    Request bad_method = get(server.base_url() + "/x");
    bad_method.method = "GET /other";
    for (const auto& c : std::vector<Case>{{"header value with a line break", forged},
                                           {"header name with a blank", bad_name},
                                           {"method with a blank", bad_method},
                                           {"not http", get("ftp://127.0.0.1/x")},
                                           {"no host", get("http:///x")}}) {
        EXPECT_EQ(failure_from([&] { transport.send(c.request); }), Failure::refused_request) << c.what;
    }
    EXPECT_TRUE(server.requests().empty());

    Options bad_default;
    bad_default.default_headers = {{"X-API-Key", "key\n"}};
    EXPECT_EQ(failure_from([&] { Transport{bad_default}; }), Failure::refused_request);
}

TEST(HttpTransport, StatusTexts) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace kl::http
