#include "http/url_credentials.hpp"

#include <algorithm>
#include <optional>

#include "http/url.hpp"

namespace kl::http {

namespace {

std::string masked_user_info(std::string_view url) {
    std::optional<Url> u = Url::parse(url);
    if (!u) {
        // Not a URL the parser takes (a port out of range, a blank, an
        // unclosed "["), but it may still carry a password: whatever stands
        // before the last "@" goes. Where the authority ends cannot be told
        // here: a password may hold a "/", "?" or "#" of its own, so an
        // address with an "@" further on loses more than its password.
        const std::size_t scheme_end = url.find("://");
        const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
        const std::size_t at = url.rfind('@');
        if (at == std::string_view::npos || at < authority) return std::string(url);
        return std::string(url.substr(0, authority)) + "***" + std::string(url.substr(at));
    }
    bool has_user = u->part(UrlPart::user).has_value();
    bool has_password = u->part(UrlPart::password).has_value();
    if (!has_user && !has_password) return std::string(url);
    u->set(UrlPart::password, std::nullopt);
    u->set(UrlPart::user, "***");
    return u->whole();
}

// A query parameter's name, as the server reads it: "+" a blank, "%XX"
// decoded, ASCII letters lower-cased.
std::string parameter_name(std::string_view raw) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            c = static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
        }
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Whether a query parameter carries a credential: its name holds one of
// the words such parameters are named with ("token", "access_token",
// "api_key", "apikey", "secret", "password", "auth", "signature", ...).
bool is_secret_parameter(std::string_view raw_name) {
    static constexpr std::string_view kWords[] = {"token", "key", "secret", "passw", "pwd",
                                                  "auth",  "credential", "signature", "session"};
    const std::string name = parameter_name(raw_name);
    if (name == "sig" || name == "pass") return true;
    for (std::string_view word : kWords)
        if (name.find(word) != std::string::npos) return true;
    return false;
}

// `url` with the value of every secret query parameter shown as "***"; the
// rest of the text as it stands.
std::string masked_query(std::string url) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return url;
    const std::size_t query_end = std::min(url.find('#', query), url.size());
    std::string out = url.substr(0, query + 1);
    std::size_t start = query + 1;
    while (start <= query_end) {
        std::size_t end = std::min(url.find('&', start), query_end);
        const std::string_view pair = std::string_view(url).substr(start, end - start);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && eq + 1 < pair.size() && is_secret_parameter(pair.substr(0, eq)))
            out += std::string(pair.substr(0, eq + 1)) + "***";
        else
            out += pair;
        if (end < query_end) out += '&';
        start = end + 1;
    }
    out += url.substr(query_end);
    return out;
}

}  // namespace

std::string mask_credentials(std::string_view url) { return masked_query(masked_user_info(url)); }

}  // namespace kl::http
