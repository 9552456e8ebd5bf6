#pragma once
// The program's one HTTP/1.1 client, over libcurl: URLs (http and https with
// the system's TLS roots) and unix-domain sockets (the Docker engine). A reply
// body is either collected in memory, up to a bound, or handed to the caller's
// sink piece by piece as it arrives, so a large download never sits in
// memory; a request
// body is either bytes in memory or pulled from the caller's source. Every
// exchange is bounded by the time limits it is given. Redirects are never
// followed: a credential header would travel to whatever host a reply names.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::http {

struct Header {
    std::string name;
    std::string value;
};

// Unset limits do not apply. A request's own limits replace the transport's
// defaults one by one.
struct Limits {
    // Until the connection (TLS included) is established.
    std::optional<std::chrono::milliseconds> connect;
    // Until the final status line and headers have arrived; the body may then
    // take as long as it takes (a long download, a pull's progress stream).
    std::optional<std::chrono::milliseconds> head;
    // The whole exchange, body included.
    std::optional<std::chrono::milliseconds> total;
};

// Pulls a request body: fills `buffer` with at most `size` bytes and returns
// how many it wrote; 0 ends the body. An exception aborts the request and
// reaches the caller of `send`.
using BodySource = std::function<std::size_t(char* buffer, std::size_t size)>;

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
    // The absolute URL. Over a unix socket the host part only fills the Host
    // header ("http://localhost/v1.47/_ping").
    std::string url;
    std::vector<Header> headers;  // after the transport's default headers
    std::optional<std::string> body;
    // A streamed body instead of `body`; sent chunked unless `body_size`
    // gives its length.
    BodySource body_source;
    std::optional<std::uint64_t> body_size;
    Limits limits;
    // The most reply body `send` collects; replaces the transport's bound.
    std::optional<std::size_t> max_body;
};

struct Response {
    int status = 0;
    std::vector<Header> headers;  // as received, in order; values untrimmed
    std::string body;             // empty when the body went to a sink, and for HEAD
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status <= 299; }
};

// Receives a streamed reply. `on_head` is called once, with the final status
// and headers and before any body byte; `on_data` then gets the body in
// pieces. An exception from either aborts the transfer and reaches the
// caller of `send` unchanged.
struct Sink {
    std::function<void(const Response& head)> on_head;
    std::function<void(std::string_view piece)> on_data;
};

// Why an exchange failed, carried as the payload of the kl::Error that
// `send` throws (`error.payload<http::Failure>()`), so that callers can tell
// "did not answer in time" apart from "could not connect" without reading
// messages.
// `too_large`: a collected reply body, or any reply's headers, went past
// their bound, and the transfer was cut there.
enum class Failure { timed_out, connect, refused_request, transport, too_large };

// What a collected reply body may hold unless the transport or the request
// sets a bound of its own: far above any document the program reads, far
// below what an endless reply would take before anything noticed.
inline constexpr std::size_t kHeldBodyBound = std::size_t{64} << 20;
// What the status line and headers of any reply may hold together (below
// the HTTP library's own limit, so that the error is ours and names the
// request).
inline constexpr std::size_t kHeadBound = std::size_t{256} << 10;

struct Options {
    std::vector<Header> default_headers;  // sent with every request
    // Every request goes through this socket instead of the URL's host.
    std::optional<std::string> unix_socket;
    Limits limits;
    // The most reply body `send` collects (see Request::max_body).
    std::size_t max_body = kHeldBodyBound;
};

class Transport {
public:
    explicit Transport(Options options);
    ~Transport();
    Transport(Transport&&) noexcept;
    Transport& operator=(Transport&&) noexcept;

    // Sends the request and collects the reply. A reply with any status is a
    // result; kl::Error (with a Failure payload) is thrown when the request
    // cannot be sent, the reply does not arrive within the limits, or its
    // body would outgrow the bound (named in the error with the request).
    Response send(const Request& request) const;
    // The same, with the body handed to `sink` instead of collected.
    Response send(const Request& request, const Sink& sink) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The error of a reply cut at `bound` bytes: it names the request (its
// method and its URL without query or credentials) and the bound.
std::string too_large_text(std::string_view method, std::string_view url, std::size_t bound);

// "404 Not Found": the status number and its standard reason phrase (the
// number alone for a status without one).
std::string status_text(int status);

// A header value may hold a tab, bytes 32..126 and bytes 128..255; anything
// else (CR, LF, other control bytes, DEL) could split or forge headers.
bool is_valid_header_value(std::string_view value);

// Whether `url` is an absolute http(s) URL with a host that the HTTP library
// parses.
bool is_parsable_url(const std::string& url);

}  // namespace kl::http
