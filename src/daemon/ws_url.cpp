#include "daemon/ws_url.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"

namespace kl::daemon {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

Url parse(std::string_view text, std::string* error) {
    Url u(curl_url());
    if (!u) throw kl::Error("out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags);
    if (rc != CURLUE_OK) {
        if (error) *error = curl_url_strerror(rc);
        return nullptr;
    }
    return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

std::string whole(CURLU* u) { return part(u, CURLUPART_URL, kParseFlags).value_or(""); }

}  // namespace

std::string derive_ws_url(std::string_view api_url) {
    std::string why;
    Url u = parse(api_url, &why);
    if (!u) throw kl::Error(why).context("Invalid API URL");
    // The parser gives the scheme lower-cased.
    std::string scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    if (scheme == "http") {
        if (curl_url_set(u.get(), CURLUPART_SCHEME, "ws", kParseFlags) != CURLUE_OK)
            throw kl::Error("Failed to set WS scheme");
    } else if (scheme == "https") {
        if (curl_url_set(u.get(), CURLUPART_SCHEME, "wss", kParseFlags) != CURLUE_OK)
            throw kl::Error("Failed to set WSS scheme");
    } else {
        throw kl::Error(fmt::format("Unexpected URL scheme: {}", scheme));
    }
    if (curl_url_set(u.get(), CURLUPART_PATH, "/api/v1/ws/server", 0) != CURLUE_OK)
        throw kl::Error("Failed to set WebSocket path");
    return whole(u.get());
}

WsEndpoint ws_endpoint(std::string_view ws_url) {
    std::string why;
    Url u = parse(ws_url, &why);
    if (!u) throw kl::Error(why).context("Invalid WebSocket URL");
    WsEndpoint e;
    std::string scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    if (scheme != "ws" && scheme != "wss") throw kl::Error(fmt::format("Unexpected URL scheme: {}", scheme));
    e.tls = scheme == "wss";
    e.host = part(u.get(), CURLUPART_HOST).value_or("");
    // An IPv6 literal comes bracketed; the resolver wants it bare.
    if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
    e.port = part(u.get(), CURLUPART_PORT).value_or(e.tls ? "443" : "80");
    e.target = part(u.get(), CURLUPART_PATH).value_or("/");
    if (auto q = part(u.get(), CURLUPART_QUERY)) e.target += "?" + *q;
    return e;
}

}  // namespace kl::daemon
