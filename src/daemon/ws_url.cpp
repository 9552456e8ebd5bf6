/*
 * Both functions parse an address with http::Url and turn a parser failure into a kl::Error whose
 * context says which kind of address was bad. One rewrites the parsed address in place and returns
 * it as text; the other takes a ws or wss address apart into the strings that connecting and
 * upgrade_request need.
 */
#include "daemon/ws_url.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "http/url.hpp"

namespace kl::daemon {

using http::UrlPart;

std::string derive_ws_url(std::string_view api_url) {
    std::string why;
    std::optional<http::Url> u = http::Url::parse(api_url, &why);
    if (!u) throw kl::Error(why).context("Invalid API URL");
    // The parser gives the scheme lower-cased.
    std::string scheme = u->part(UrlPart::scheme).value_or("");
    if (scheme == "http") {
        if (!u->set(UrlPart::scheme, "ws")) throw kl::Error("Failed to set WS scheme");
    } else if (scheme == "https") {
        if (!u->set(UrlPart::scheme, "wss")) throw kl::Error("Failed to set WSS scheme");
    } else {
        throw kl::Error(fmt::format("Unexpected URL scheme: {}", scheme));
    }
    if (!u->set(UrlPart::path, "/api/v1/ws/server")) throw kl::Error("Failed to set WebSocket path");
    return u->whole();
}

WsEndpoint ws_endpoint(std::string_view ws_url) {
    std::string why;
    std::optional<http::Url> u = http::Url::parse(ws_url, &why);
    if (!u) throw kl::Error(why).context("Invalid WebSocket URL");
    WsEndpoint e;
    std::string scheme = u->part(UrlPart::scheme).value_or("");
    if (scheme != "ws" && scheme != "wss") throw kl::Error(fmt::format("Unexpected URL scheme: {}", scheme));
    e.tls = scheme == "wss";
    e.host = u->part(UrlPart::host).value_or("");
    // An IPv6 literal comes bracketed; the resolver wants it bare.
    if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
    // The port stays text. When the parser reports none, the scheme decides, with the same two
    // defaults that upgrade_request leaves out of the Host field.
    e.port = u->part(UrlPart::port).value_or(e.tls ? "443" : "80");
    e.target = u->part(UrlPart::path).value_or("/");
    if (auto q = u->part(UrlPart::query)) e.target += "?" + *q;
    return e;
}

}  // namespace kl::daemon
