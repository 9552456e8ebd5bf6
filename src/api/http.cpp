/*
 * Turns a request into one blocking libcurl transfer and hands back status, headers and body as
 * plain values. Default headers are checked and stored when a client is built; each send checks
 * the URL and the request's own headers, takes the client's lock, resets the shared handle and
 * sets its options afresh. During the transfer two callbacks fill the response in place. A failed
 * check or transfer leaves as an Error, while a reply of any status is an ordinary result.
 * libcurl's global setup runs once, before the first URL parser or client handle is made.
 */
#include "api/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/error.hpp"

namespace kl::api {

namespace {

// The sizes are compared first because this form of std::equal reads `b` as far as `a` reaches.
// The casts matter because std::tolower is undefined for the negative values that bytes above 127
// have where char is signed.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the header list for one send. curl keeps only the pointer, so the guard must outlive the
// transfer; its destructor also frees the list when send throws.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void add(const HttpHeader& h) {
        // "Name;" is curl's way to send a header with an empty value; "Name:"
        // would remove the header instead.
        add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    void add_line(const std::string& line) {
        // curl copies the line, so a temporary string is fine. On failure it returns null and
        // leaves the old list intact, so `list` is replaced only after the check and can still be
        // freed.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw Error("out of memory building request headers");
        list = next;
    }
};

// curl delivers the body in pieces, so each call appends. Returning any count other than the one
// received would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    static_cast<std::string*>(user)->append(data, size * nmemb);
    return size * nmemb;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto* headers = static_cast<std::vector<HttpHeader>*>(user);
    std::string_view line(data, size * nmemb);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an interim 1xx reply): start over.
        headers->clear();
        return size * nmemb;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    // The blank line that ends the header block has no colon and is dropped here.
    if (colon == std::string_view::npos) return size * nmemb;
    std::string_view value = line.substr(colon + 1);
    // At most one leading blank goes: "X:  b" with two spaces yields " b". Trailing blanks stay in
    // the value.
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers->push_back({std::string(line.substr(0, colon)), std::string(value)});
    return size * nmemb;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::string status_text(int status) {
    static const std::pair<int, const char*> reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : reasons)
        if (code == status) return fmt::format("{} {}", status, reason);
    return std::to_string(status);
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        // Without the unsigned cast, bytes from 128 up would be negative where char is signed, and
        // UTF-8 values would be refused.
        return b == '\t' || (b >= 32 && b != 127);
    });
}

bool is_parsable_url(const std::string& url) {
    // curl's parser is lenient: "http:/api/x" would name the host "api".
    // Insist on the scheme, "//" and a non-empty authority.
    std::string_view rest(url);
    if (rest.rfind("http://", 0) == 0)
        rest.remove_prefix(7);
    else if (rest.rfind("https://", 0) == 0)
        rest.remove_prefix(8);
    else
        return false;
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
    global_init();
    CURLU* handle = curl_url();
    if (!handle) return false;
    CURLUcode rc = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
    bool ok = rc == CURLUE_OK;
    if (ok) {
        char* host = nullptr;
        // curl allocates the host text, which has to be released with curl_free; that accepts the
        // null left by a failed call.
        ok = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return ok;
}

struct HttpClient::Impl {
    std::vector<HttpHeader> default_headers;
    // Covers a whole request, from name lookup to the last byte. curl reads 0 as no limit at all.
    std::chrono::milliseconds timeout;
    // One handle per client so its connection cache is reused between the
    // requests of one command; curl handles are not thread-safe, hence the lock.
    mutable std::mutex mutex;
    // Stays null if the constructor throws before creating the handle, hence the test in the
    // destructor.
    CURL* curl = nullptr;
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::vector<HttpHeader> default_headers, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    global_init();
    for (const auto& h : default_headers)
        if (!is_valid_header_value(h.value)) throw Error(fmt::format("invalid value for header {}", h.name));
    // Moved only after the loop above has checked every value, so send need not check the defaults
    // again.
    impl_->default_headers = std::move(default_headers);
    impl_->timeout = timeout;
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw Error("Failed to create HTTP client");
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it. A
// moved-from client has no Impl and may only be destroyed or assigned to.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResponse HttpClient::send(const HttpRequest& request) const {
    if (!is_parsable_url(request.url)) throw Error(fmt::format("invalid URL `{}`", request.url));
    for (const auto& h : request.headers)
        if (!is_valid_header_value(h.value))
            throw Error(fmt::format("invalid value for header {}: control characters are not allowed", h.name));

    // Held until the reply is complete, so concurrent sends on one client run one after another.
    std::lock_guard lock(impl_->mutex);
    CURL* c = impl_->curl;
    // Clears the previous request's method, body and pointers to its locals, but keeps open
    // connections for reuse.
    curl_easy_reset(c);

    SlistGuard headers;
    // Defaults go first and nothing is merged: a name present in both lists is sent twice.
    for (const auto& h : impl_->default_headers) headers.add(h);
    for (const auto& h : request.headers) headers.add(h);
    // curl would otherwise add "Expect: 100-continue" to larger bodies.
    headers.add_line("Expect:");

    HttpResponse response;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
    // Proxies from the environment stay honoured (curl's default), as do the
    // system TLS roots and peer/host verification.
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        // Replaces only the method word. For a PUT with a body, the options below select curl's
        // POST behaviour and this name still goes on the request line.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // curl does not copy the body, so `request` must stay alive through the transfer. The
        // explicit size lets a body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // curl may leave the buffer empty, in which case the generic text for the code is used.
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        while (!detail.empty() && detail.back() == '\n') detail.pop_back();
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw Error(fmt::format("request timed out after {} ms: {}", impl_->timeout.count(), detail));
        throw Error(fmt::format("error sending request: {}", detail));
    }
    // curl writes through a pointer to long here, so an int cannot be passed directly.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
}

}  // namespace kl::api
