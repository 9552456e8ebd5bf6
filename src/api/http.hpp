#pragma once
// A small blocking HTTP/1.1 client over libcurl, used by the server API
// client. It never follows redirects (the API key would travel to whatever
// host a redirect names), accepts only http and https, verifies TLS with the
// system roots and bounds every request by one total time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::api {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;  // sent after the client's default headers
    std::optional<std::string> body;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<HttpHeader> headers;  // as received, in order
    // The first header of that name (case-insensitive), raw bytes, untrimmed.
    std::optional<std::string> header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status <= 299; }
};

// "404 Not Found": the status number and its standard reason phrase (the
// number alone for a status without one).
std::string status_text(int status);

// A header value may hold a tab, bytes 32..126 and bytes 128..255; anything
// else (CR, LF, other control bytes, DEL) could split or forge headers.
bool is_valid_header_value(std::string_view value);

// Whether the HTTP library can parse `url` as an absolute http(s) URL.
bool is_parsable_url(const std::string& url);

class HttpClient {
public:
    HttpClient(std::vector<HttpHeader> default_headers, std::chrono::milliseconds timeout);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Sends the request and reads the whole reply. Throws kl::Error when the
    // request cannot be sent or no complete reply arrives in time (a reply
    // with any status, 4xx and 5xx included, is a result). Header values are
    // checked before anything is sent.
    HttpResponse send(const HttpRequest& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kl::api
