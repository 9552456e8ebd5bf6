/*
 * Carries HTTP requests to the engine over its unix socket with libcurl, and holds the text
 * helpers that build requests and reshape replies. A call first asks version_prefix for the API
 * version, which pings an engine not seen before and remembers the result per socket, and then
 * hands the prefixed path to send. send borrows the calling thread's curl handle and sets its
 * options afresh each time. The failures it meets are reported through the fields of Answer, not
 * by exceptions. The remaining functions work on strings alone and share no state.
 */
#include "support/engine_client.hpp"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kl::test::engine {

namespace {

// The newest API version the docker program installed beside the suite
// speaks; it speaks the engine's own when that is older.
constexpr int kClientMajor = 1, kClientMinor = 50;

// Appends, because curl delivers a body in as many pieces as it likes. Returning less than it was
// given would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// Curl calls this once per header line, with data that is not NUL-terminated, hence the copy. The
// name is compared without regard to case, and blanks and the line end are trimmed: "Api-Version:
// 1.47\r\n" leaves "1.47". Other lines leave the target untouched.
size_t header_line(char* data, size_t size, size_t count, void* into) {
    std::string line(data, size * count);
    const std::string key = "api-version:";
    if (line.size() > key.size() && strncasecmp(line.c_str(), key.c_str(), key.size()) == 0) {
        std::string value = line.substr(key.size());
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        *static_cast<std::string*>(into) = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    }
    return size * count;
}

// The connection is never handed to a program the test starts.
curl_socket_t cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One handle per thread: its connection to the engine stays open between
// calls. A forked child starts a connection of its own rather than talk over
// its parent's.
struct Handle {
    CURL* curl = nullptr;
    pid_t owner = 0;
    ~Handle() {
        // A forked child that still holds its parent's handle must not close it, so only the
        // process that made the handle cleans it up.
        if (curl && owner == ::getpid()) curl_easy_cleanup(curl);
    }
};

CURL* handle() {
    // A function-local static, so the global set-up runs once per process even when several
    // threads arrive together.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    thread_local Handle h;
    if (!ready) return nullptr;
    // The owner starts at 0, which is no process's own id here, so a thread's first call also
    // takes this branch. In a forked child the inherited pointer is simply overwritten.
    if (h.owner != ::getpid()) {
        h.curl = curl_easy_init();
        h.owner = ::getpid();
    } else if (h.curl) {
        // Clears the options of the previous call, among them pointers to that call's locals, but
        // keeps the open connection for reuse.
        curl_easy_reset(h.curl);
    }
    return h.curl;
}

Answer send(const std::string& socket, const std::string& method, const std::string& target,
            const std::optional<std::string>& body, std::chrono::milliseconds limit, std::string* api_version) {
    Answer answer;
    CURL* curl = handle();
    if (!curl) return answer;
    // Curl needs a host in the URL even though the unix socket decides where the connection goes.
    const std::string url = "http://localhost" + target;
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Sets the verb alone; whether a body goes along is decided by the POSTFIELDS options below.
    // That is how any method can carry one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Keeps curl from using signals for its timeouts, which would be unsound with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, cloexec_socket);
    if (api_version) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, api_version);
    }
    curl_slist* headers = nullptr;
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // Curl does not copy this data, so `body` has to outlive the perform call. The explicit
        // size lets it hold NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else if (method == "POST") {
        // No body and no type: the engine refuses a form's type.
        headers = curl_slist_append(headers, "Content-Type:");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    // A header name with nothing after the colon removes that header. Without this curl may
    // announce a larger body with "Expect: 100-continue" and wait before sending it.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    // The handle outlives this call, so it must not keep a pointer to the list just freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    // Stays 0 when no status line arrived, which version_prefix relies on. After a timeout the
    // status can be set and the body partly filled, with `complete` false.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // Nothing was sent when the socket did not take the connection.
    answer.reached = code != CURLE_COULDNT_CONNECT && code != CURLE_FAILED_INIT && code != CURLE_UNSUPPORTED_PROTOCOL;
    answer.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    answer.complete = code == CURLE_OK;
    return answer;
}

// "/v1.41" for an engine speaking 1.41, as the docker program negotiates it
// (its first request to a socket); "" when the engine did not answer.
std::optional<std::string> version_prefix(const std::string& socket) {
    static std::mutex mu;
    static std::map<std::string, std::string> known;
    {
        // The lock is let go before the ping so that a slow engine does not block threads asking
        // about other sockets. Two threads may therefore both ping a new socket, and the later one
        // stores its result over the other's.
        std::lock_guard lock(mu);
        if (auto found = known.find(socket); found != known.end()) return found->second;
    }
    std::string version;
    const Answer ping = send(socket, "GET", "/_ping", std::nullopt, std::chrono::seconds(30), &version);
    // A failure returns nullopt and is not remembered, so the next call pings again.
    if (!ping.reached || ping.status == 0) return std::nullopt;
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return std::nullopt;
    // Takes the lower of the two versions: an engine reporting 1.47 gives "/v1.47", one reporting
    // 1.52 gives "/v1.50".
    if (major > kClientMajor || (major == kClientMajor && minor > kClientMinor)) major = kClientMajor, minor = kClientMinor;
    const std::string prefix = "/v" + std::to_string(major) + "." + std::to_string(minor);
    std::lock_guard lock(mu);
    known[socket] = prefix;
    return prefix;
}

}  // namespace

std::string Answer::message() const {
    // With exceptions off, text that is not JSON yields a discarded value, which is no object, so
    // the plain body is used below.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) return doc["message"].get<std::string>();
    std::string text = body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<std::string> socket_for(const std::string& host) {
    std::string named = host;
    if (named.empty()) {
        const char* env = std::getenv("DOCKER_HOST");
        // Left to the docker program: its configuration picks the engine.
        if (!env || !*env) return std::nullopt;
        named = env;
    }
    // Checked even when `host` was passed in, since these variables steer the docker program
    // either way. A variable set to an empty value counts as unset.
    for (const char* steering : {"DOCKER_API_VERSION", "DOCKER_CONTEXT", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"})
        if (const char* v = std::getenv(steering); v && *v) return std::nullopt;
    const std::string scheme = "unix://";
    if (named.rfind(scheme, 0) != 0 || named.size() == scheme.size()) return std::nullopt;
    return named.substr(scheme.size());
}

std::string percent_escaped(const std::string& text, const std::string& kept) {
    std::string out;
    // Unsigned, because std::isalnum is undefined for negative values and %02X would print a
    // sign-extended byte. A space becomes "%20".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    // Only values are escaped, so keys must already be fit for a URL. The pairs all=1 and name=a/b
    // give "?all=1&name=a%2Fb".
    for (const auto& [key, value] : pairs) out += (out.empty() ? "?" : "&") + key + "=" + percent_escaped(value, "-_.~");
    return out;
}

Answer call(const std::string& socket, const std::string& method, const std::string& path,
            const std::optional<std::string>& body, std::chrono::milliseconds limit) {
    const auto prefix = version_prefix(socket);
    // With no version agreed nothing more is sent, and the default Answer has `reached` false.
    if (!prefix) return Answer{};
    return send(socket, method, *prefix + path, body, limit, nullptr);
}

std::pair<std::string, std::string> demultiplexed(const std::string& stream) {
    std::string out, err;
    std::size_t at = 0;
    // Each frame has an 8-byte head: the stream's kind, three bytes not read here, and a
    // big-endian length. Length bytes 00 00 01 05 mean 256 + 5 = 261 bytes of payload. A tail
    // shorter than a head is dropped.
    while (at + 8 <= stream.size()) {
        const auto kind = static_cast<unsigned char>(stream[at]);
        const std::size_t size = (std::size_t(static_cast<unsigned char>(stream[at + 4])) << 24) |
                                 (std::size_t(static_cast<unsigned char>(stream[at + 5])) << 16) |
                                 (std::size_t(static_cast<unsigned char>(stream[at + 6])) << 8) |
                                 std::size_t(static_cast<unsigned char>(stream[at + 7]));
        at += 8;
        // substr stops at the end of the stream, so a frame cut short yields what is there; `at`
        // then passes the end and the loop finishes.
        const std::string chunk = stream.substr(at, size);
        (kind == 2 ? err : out) += chunk;
        at += size;
    }
    return {out, err};
}

// A single pass over the characters, without parsing, so key order and number spelling survive.
// The input must be well-formed JSON, as nothing checks that brackets match.
std::string indented(const std::string& json) {
    std::string out;
    int depth = 0;
    const auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 4, ' ');
    };
    const auto next_significant = [&](std::size_t from) {
        while (from < json.size() && std::isspace(static_cast<unsigned char>(json[from]))) ++from;
        return from;
    };
    for (std::size_t i = next_significant(0); i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            // Copies a string whole, so that brackets, commas and colons inside it do not affect
            // the layout. A backslash skips two characters, which keeps an escaped quote from
            // ending the string.
            const std::size_t start = i++;
            while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
            out.append(json, start, i - start + 1);
        } else if (c == '{' || c == '[') {
            // Looks past blanks for the matching closer, so "{ }" comes out as "{}" without a
            // change of depth.
            const std::size_t after = next_significant(i + 1);
            if (after < json.size() && json[after] == (c == '{' ? '}' : ']')) {
                out += c;
                out += json[after];
                i = after;
            } else {
                out += c;
                ++depth;
                newline();
            }
        } else if (c == '}' || c == ']') {
            // The depth drops before the line break, so the closer lines up with the line that
            // opened it.
            --depth;
            newline();
            out += c;
        } else if (c == ',') {
            out += c;
            newline();
        } else if (c == ':') {
            out += ": ";
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            out += c;
        }
    }
    return out;
}

std::string go_json_string(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // U+2028 and U+2029 stay escaped even without HTML escaping.
                    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace kl::test::engine
