#include "daemon/upgrade.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/terminal_safe.hpp"

namespace kl::daemon {

namespace {

// The GUID every server appends to the key before hashing it.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The blanks HTTP allows around a field value and around list elements.
constexpr std::string_view kFieldBlanks = " \t";

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The reply's fields by lower-cased name. HTTP lets a list-valued field come
// in several lines; they mean the lines' values joined with commas.
using Fields = std::map<std::string, std::string>;

// The status code of a status line "HTTP/1.x NNN reason", x at least 1 (a
// later minor version reads as 1.1). The reason may be empty and the blank
// before it missing: a client has no use for it.
int status_code(std::string_view line) {
    const bool http11 = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && is_digit(line[7]) && line[7] != '0' &&
                        line[8] == ' ' && is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11]) &&
                        (line.size() == 12 || line[12] == ' ');
    if (!http11) throw kl::Error("the server's reply is not an HTTP/1.1 status line");
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

Fields read_fields(const std::vector<std::string_view>& lines) {
    Fields fields;
    std::string* last = nullptr;
    for (std::string_view line : lines) {
        if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
            throw kl::Error("the server's reply holds a stray carriage return or NUL");
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A folded line continues the field before it, read as one blank.
            if (!last) throw kl::Error("the server's reply begins its fields with a folded line");
            *last += ' ';
            *last += trim_ascii(line, kFieldBlanks);
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        bool token = colon != std::string_view::npos && !name.empty();
        for (char c : name) token = token && is_token_char(c);
        if (!token) throw kl::Error("the server's reply holds a line that is no header field");
        std::string& value = fields[ascii_lower(name)];
        const std::string_view v = trim_ascii(line.substr(colon + 1), kFieldBlanks);
        if (!value.empty()) value += ", ";
        value += v;
        last = &value;
    }
    return fields;
}

// The non-empty elements of a comma-separated field value.
std::vector<std::string_view> elements(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view e = trim_ascii(value.substr(0, comma), kFieldBlanks);
        if (!e.empty()) out.push_back(e);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

std::string_view field(const Fields& fields, const std::string& name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string new_upgrade_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw kl::Error("the system's random source failed");
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string upgrade_accept(std::string_view key) {
    const std::string text = std::string(key) + std::string(kAcceptGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw kl::Error("SHA-1 is not available");
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string upgrade_request(const WsEndpoint& ep, std::string_view key) {
    // An IPv6 literal is bracketed in the Host field as in the address.
    std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (!((ep.tls && ep.port == "443") || (!ep.tls && ep.port == "80"))) host += ":" + ep.port;
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n",
        ep.target, host, key);
}

std::optional<std::size_t> reply_head_length(std::string_view bytes) {
    // HTTP lines end in CR LF; a reader may take a bare LF for one, and the
    // daemon does rather than wait for a CR LF that such a server never sends.
    for (std::size_t start = 0;;) {
        const std::size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos) return std::nullopt;
        const std::string_view line = bytes.substr(start, lf - start);
        if (line.empty() || line == "\r") return lf + 1;
        start = lf + 1;
    }
}

UpgradeReply judge_upgrade_reply(std::string_view head, std::string_view key) {
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t lf = head.find('\n');
        if (lf == std::string_view::npos) throw kl::Error("the server's reply head does not end with an empty line");
        std::string_view line = head.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        head.remove_prefix(lf + 1);
        if (line.empty()) break;
        lines.push_back(line);
    }
    if (lines.empty()) throw kl::Error("the server's reply is not an HTTP/1.1 status line");
    const int status = status_code(lines.front());
    lines.erase(lines.begin());
    const Fields fields = read_fields(lines);
    if (status != 101 && status / 100 == 1) return UpgradeReply::interim;
    if (status != 101) throw kl::Error(fmt::format("the server answered {} instead of switching protocols", status));

    const auto upgrade = elements(field(fields, "upgrade"));
    bool websocket = !upgrade.empty();
    for (std::string_view e : upgrade) websocket = websocket && equals_ignoring_ascii_case(e, "websocket");
    if (!websocket) throw kl::Error("the server's reply does not upgrade to websocket");

    bool connection_upgrade = false;
    for (std::string_view e : elements(field(fields, "connection")))
        connection_upgrade = connection_upgrade || equals_ignoring_ascii_case(e, "upgrade");
    if (!connection_upgrade) throw kl::Error("the server's reply has no Connection: Upgrade");

    // One accept line, the exact Base64 text: two lines read as their
    // joined values and confirm nothing.
    if (field(fields, "sec-websocket-accept") != upgrade_accept(key))
        throw kl::Error("the server's reply does not confirm this connection's key");

    // The request offered neither; a server that picks one speaks a
    // protocol the daemon does not.
    for (const char* offered : {"sec-websocket-protocol", "sec-websocket-extensions"}) {
        const std::string_view chosen = field(fields, offered);
        if (!elements(chosen).empty())
            throw kl::Error(fmt::format("the server chose {} \"{}\", which the daemon did not offer",
                                        offered == std::string_view("sec-websocket-protocol") ? "the subprotocol"
                                                                                            : "the extension",
                                        terminal_safe(chosen.substr(0, 200))));
    }
    return UpgradeReply::switched;
}

}  // namespace kl::daemon
