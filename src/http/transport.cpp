/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or a typed Error.
 * Both `send` overloads go through `perform`, which checks the request, takes the lock, resets the
 * shared curl handle and configures it for one transfer. While curl runs, the callbacks record
 * headers, body and abort reasons in an Exchange on `perform`'s stack. A callback can only tell
 * curl to stop, so afterwards `perform` reads the Exchange first and curl's own result code
 * second. Without a sink the body is collected up to a bound; with one it is passed on piece by
 * piece.
 */
#include "http/transport.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "http/url.hpp"
#include "http/url_credentials.hpp"

namespace kl::http {

namespace {

using Clock = std::chrono::steady_clock;

// The static makes the initialisation run once, even with several threads arriving together. The
// result is remembered, so after a failure each later call throws again without a retry.
void global_init() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw Error("the HTTP library could not be initialised");
}

Error failure(Failure kind, std::string message) { return Error::with_payload(std::move(message), kind); }

// An empty string is refused. The cast to unsigned char matters because `std::isalnum` is
// undefined for negative values, which a plain char above 127 can have.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return std::isalnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Owns the curl list. curl reads the list in place during the transfer, so this object has to
// outlive `curl_easy_perform`.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const Header& h) {
        // "Name;" is curl's way to send a header with an empty value; "Name:"
        // would remove the header instead.
        add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    void add_line(const std::string& line) {
        // curl copies the line, so a temporary string is fine. On failure it returns null and
        // leaves the old list intact; going through `next` keeps that list reachable for the
        // destructor.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw Error("out of memory building request headers");
        list = next;
    }
};

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
    CURL* curl = nullptr;
    Response* response = nullptr;
    // Null means the body is collected in `response`; otherwise the sink receives it.
    const Sink* sink = nullptr;
    const BodySource* source = nullptr;
    Clock::time_point start;
    std::optional<std::chrono::milliseconds> head_limit;
    // Set once, at the blank line that ends a head with status 200 or above. It also switches off
    // the head time limit.
    bool head_done = false;
    bool head_timed_out = false;
    bool body_begun = false;  // whether the collected body received its first bytes
    std::size_t body_bound = kHeldBodyBound;  // of a collected body
    // Summed over the whole exchange, interim replies included, and not restarted at a new status
    // line.
    std::size_t head_bytes = 0;
    std::optional<std::size_t> outgrew;  // the bound the reply went past
    std::exception_ptr raised;  // from the caller's sink or source

    // Runs a caller's callback; an exception is kept for `send` to rethrow
    // and the transfer is aborted.
    template <class F>
    bool guarded(F&& f) {
        // An exception must not unwind through libcurl's C frames, so it stops here. The false
        // result makes the calling callback return its abort value.
        try {
            f();
            return true;
        } catch (...) {
            raised = std::current_exception();
            return false;
        }
    }
};

// curl calls this once per header line, line ending included. Returning anything other than `n`
// aborts the transfer, which is how the size bound and a throwing sink stop it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Headers that never end would grow without limit like a body would.
    x->head_bytes += n;
    if (x->head_bytes > kHeadBound) {
        x->outgrew = kHeadBound;
        return 0;
    }
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an interim 1xx reply): start over.
        x->response->headers.clear();
        return n;
    }
    // The blank line ends one head. For an interim status such as 100 nothing is recorded and the
    // wait goes on; for 200 or above the status is stored before `on_head` runs, so the sink sees
    // status and headers complete. The `head_done` test keeps a later blank line, such as one
    // after trailers, from calling `on_head` again.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && !x->head_done) {
            x->head_done = true;
            x->response->status = static_cast<int>(code);
            if (x->sink && x->sink->on_head && !x->guarded([&] { x->sink->on_head(*x->response); })) return 0;
        }
        return n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    // A line without a colon is skipped but reported as consumed, so it does not end the transfer.
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    x->response->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (!x->sink) {
        std::string& body = x->response->body;
        // Written as a subtraction so that the sum cannot overflow; `body.size()` never exceeds
        // the bound because this check precedes each append. With a bound of 10 and 7 bytes held,
        // a piece of 3 fits and a piece of 4 aborts, with none of it appended.
        if (n > x->body_bound - body.size()) {
            x->outgrew = x->body_bound;
            return 0;
        }
        if (!x->body_begun) {
            // A long reply grown by doubling is copied whole each time, into
            // fresh pages: room for what the head announces, when that is
            // within the bound (a larger one fails at the bound, unheld).
            x->body_begun = true;
            curl_off_t announced = -1;
            if (curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
                static_cast<std::uint64_t>(announced) <= x->body_bound)
                body.reserve(static_cast<std::size_t>(announced));
        }
        body.append(data, n);
        return n;
    }
    // No bound applies to a streamed body. A sink without `on_data` has its body read and dropped.
    if (x->sink->on_data && !x->guarded([&] { x->sink->on_data(std::string_view(data, n)); })) return 0;
    return n;
}

// Fills curl's buffer from the caller's source; a return of 0 tells curl the body has ended. The
// count is capped at the buffer size, since curl rejects a larger one.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t wrote = 0;
    if (!x->guarded([&] { wrote = (*x->source)(buffer, size * count); })) return CURL_READFUNC_ABORT;
    return std::min(wrote, size * count);
}

// curl calls this regularly during a transfer, also while nothing arrives, so it can end a wait
// for a silent server. A nonzero return aborts; the flag lets `perform` tell this from other
// aborts. The limit is only as exact as the interval between calls.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (!x->head_done && x->head_limit && Clock::now() - x->start > *x->head_limit) {
        x->head_timed_out = true;
        return 1;
    }
    return 0;
}

// Raises zero and negative durations to 1 ms, because curl reads a timeout of 0 as "use the
// default" and not as "at once".
long as_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::chrono::milliseconds::rep>(d.count(), 1)); }

}  // namespace

// The first match wins when a name is repeated. A header present with an empty value gives an
// empty string, while an absent one gives nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equals_ignoring_ascii_case(h.name, name)) return h.value;
    return std::nullopt;
}

// Gives "404 Not Found" for 404, and just the number, such as "299", for a code outside the table.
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

std::string too_large_text(std::string_view method, std::string_view url, std::size_t bound) {
    // Masked before the query is cut: a password may hold a "?" of its own.
    std::string shown = mask_credentials(url);
    shown.erase(std::min(shown.size(), shown.find_first_of("?#")));
    return fmt::format("the reply to {} {} is larger than the {} it may hold; it was cut there", method, shown,
                       size_text(bound));
}

// Tab, printable ASCII and bytes from 128 up pass, and so does an empty value. Refusing CR and LF
// keeps a value from ending its line and starting another header.
bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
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
    const std::optional<Url> parsed = Url::parse(url);
    return parsed && !parsed->part(UrlPart::host).value_or("").empty();
}

struct Transport::Impl {
    Options options;
    // One handle per transport so that its connection cache serves the
    // requests of one command; a curl handle is not thread-safe, hence the lock.
    mutable std::mutex mutex;
    CURL* curl = nullptr;
    ~Impl() {
        // Null when the constructor threw before the handle was made.
        if (curl) curl_easy_cleanup(curl);
    }

    Response perform(const Request& request, const Sink* sink) const;
};

Transport::Transport(Options options) : impl_(std::make_unique<Impl>()) {
    // Has to come before `curl_easy_init`, so that the global setup is done and checked first.
    global_init();
    for (const auto& h : options.default_headers)
        if (!is_token(h.name) || !is_valid_header_value(h.value))
            throw failure(Failure::refused_request, fmt::format("invalid value for header {}", h.name));
    impl_->options = std::move(options);
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw Error("the HTTP library could not create a connection handle");
}

// Defaulted here, where Impl is a complete type, as deleting it through the smart pointer
// requires. A moved-from Transport has no Impl, so `send` must not be called on it.
Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

Response Transport::send(const Request& request) const { return impl_->perform(request, nullptr); }

Response Transport::send(const Request& request, const Sink& sink) const { return impl_->perform(request, &sink); }

Response Transport::Impl::perform(const Request& request, const Sink* sink) const {
    const bool over_socket = options.unix_socket.has_value();
    // A request over a Unix socket skips this check, as its URL does not decide where the
    // connection goes.
    if (!over_socket && !is_parsable_url(request.url))
        throw failure(Failure::refused_request, fmt::format("invalid URL `{}`", mask_credentials(request.url)));
    if (!is_token(request.method))
        throw failure(Failure::refused_request, fmt::format("invalid request method `{}`", request.method));
    for (const auto& h : request.headers)
        if (!is_token(h.name) || !is_valid_header_value(h.value))
            throw failure(Failure::refused_request,
                          fmt::format("invalid value for header {}: control characters are not allowed", h.name));

    // Each limit is overridden separately: a request that sets only `head` keeps the transport's
    // `connect` and `total`.
    Limits limits = options.limits;
    if (request.limits.connect) limits.connect = request.limits.connect;
    if (request.limits.head) limits.head = request.limits.head;
    if (request.limits.total) limits.total = request.limits.total;

    // Held for the whole transfer, so concurrent sends on one transport run one after another. The
    // caller's sink and source run under it too and must not call `send` on the same transport.
    std::lock_guard lock(mutex);
    CURL* c = curl;
    // The reset also drops the previous call's pointers to its Exchange and error buffer, which
    // ended with that call's stack frame.
    curl_easy_reset(c);  // keeps the open connections for the next request

    HeaderList headers;
    for (const auto& h : options.default_headers) headers.add(h);
    for (const auto& h : request.headers) headers.add(h);
    // curl would otherwise add "Expect: 100-continue" to larger bodies.
    headers.add_line("Expect:");

    Response response;
    Exchange x;
    x.curl = c;
    x.response = &response;
    x.sink = sink;
    // Null when no source is set, which selects the in-memory body branches below.
    x.source = request.body_source ? &request.body_source : nullptr;
    x.head_limit = limits.head;
    x.body_bound = request.max_body.value_or(options.max_body);

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    if (over_socket) {
        curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket->c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");  // a socket is never reached through a proxy
    }
    // Otherwise proxies from the environment stay honoured (curl's default),
    // as do the system TLS roots and peer and host verification.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned to the caller as an ordinary reply.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    if (limits.connect) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, as_ms(*limits.connect));
    if (limits.total) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, as_ms(*limits.total));
    if (limits.head) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    }

    const std::string& m = request.method;
    if (x.source) {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &x);
        // A size of -1 tells curl that the length is unknown.
        const curl_off_t size = request.body_size ? static_cast<curl_off_t>(*request.body_size) : -1;
        if (m == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
            // UPLOAD by itself sends a PUT; CUSTOMREQUEST changes only the method word and leaves
            // the transfer as it is.
            if (m != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
        }
        // Without a length the body goes chunked; curl adds that header itself
        // for a POST but not for an upload.
        if (size < 0 && m != "POST") headers.add_line("Transfer-Encoding: chunked");
    } else if (m == "GET" && !request.body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        // Tells curl not to expect a body. With only the method word replaced by HEAD, curl would
        // wait for the bytes that Content-Length announces.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (m == "POST" || request.body) {
        // The request outlives the transfer: curl reads the body in place.
        const char* body = request.body ? request.body->data() : "";
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
        // So a GET with a body is set up as a POST and then sent under the word GET.
        if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // Set after the body options: the chunked header may have been added.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);

    // Taken after the lock is held, so time spent queuing behind another request does not count,
    // but connecting does.
    x.start = Clock::now();
    CURLcode rc = curl_easy_perform(c);

    // These three checks come before `rc`: an abort from a callback reaches curl only as a general
    // write or callback error, which would be reported as a transport failure and hide the real
    // cause.
    if (x.raised) std::rethrow_exception(x.raised);
    if (x.outgrew) {
        // Over the engine's socket the host is a placeholder: the path names
        // the request.
        std::string_view url = request.url;
        if (over_socket)
            if (auto authority = url.find("://"); authority != std::string_view::npos)
                url = url.substr(std::min(url.size(), url.find('/', authority + 3)));
        throw failure(Failure::too_large, too_large_text(request.method, url, *x.outgrew));
    }
    if (x.head_timed_out)
        throw failure(Failure::timed_out,
                      fmt::format("timed out after {} ms waiting for the reply", limits.head ? limits.head->count() : 0));
    if (rc != CURLE_OK) {
        // curl fills the buffer only for some errors, so the generic text for the code is the
        // fallback.
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        while (!detail.empty() && detail.back() == '\n') detail.pop_back();
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT: throw failure(Failure::timed_out, detail);
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY: throw failure(Failure::connect, detail);
            default: throw failure(Failure::transport, detail);
        }
    }
    // Reached when curl succeeded but `on_header` saw no end of a head with status 200 or above.
    // The status is then whatever curl recorded, or 0 if it has none.
    if (!x.head_done) {
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        response.status = static_cast<int>(code);
    }
    return response;
}

}  // namespace kl::http
