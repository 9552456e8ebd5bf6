/*
 * Serves scripted HTTP/1.1 replies on a unix socket from a background thread, so a client can be
 * tried against chosen answers, stalls and endless streams. The constructor binds and listens
 * before it starts the thread running serve(), so a client may connect as soon as construction
 * returns. serve() passes each accepted connection to handle(), inline or on a thread of its own;
 * handle() reads one request, records it under mu_, calls the handler and sends the reply. The
 * atomic stop_ ends the accept loop and the hanging and endless replies.
 */
#include "support/fake_engine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kl::test {

namespace {

// The header fields of a request head (the lines after the request line),
// names lower-cased, values without leading blanks.
std::map<std::string, std::string> header_fields(const std::string& head) {
    // A line without a colon is skipped, and when a name comes twice the later value wins.
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < head.size()) {
        auto eol = head.find("\r\n", at);
        // The last line has no CRLF, because handle() cuts the block before the blank line; `at`
        // then passes the end and the loop stops.
        if (eol == std::string::npos) eol = head.size();
        auto line = head.substr(at, eol - at);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            out[name] = value;
        }
        at = eol + 2;
    }
    return out;
}

}  // namespace

FakeEngine::FakeEngine(std::filesystem::path socket_path, Handler handler, Serving serving)
    : path_(std::move(socket_path)), handler_(std::move(handler)), serving_(serving) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake engine: cannot listen on " + path_.string());
    thread_ = std::thread([this] { serve(); });
}

FakeEngine::~FakeEngine() {
    stop_ = true;
    // The accept thread goes first: it alone appends to connections_, so the vector no longer
    // changes while the next loop walks it.
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
}

std::vector<FakeRequest> FakeEngine::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeEngine::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit brings the loop back to look at stop_ when no client comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (serving_ == Serving::side_by_side) {
            connections_.emplace_back([this, fd] {
                handle(fd);
                ::close(fd);
            });
            continue;
        }
        handle(fd);
        ::close(fd);
    }
}

void FakeEngine::handle(int fd) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t need = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Two seconds of silence, or a close before the request is complete, drops the connection
        // with nothing recorded.
        if (::poll(&p, 1, 2000) <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            auto pos = data.find("\r\n");
            // The whole request's length: with the blank line found at 40 and a Content-Length of
            // 5, need is 40 + 4 + 5 = 49. Without that field the body counts as empty.
            need = header_end + 4;
            auto fields = header_fields(data.substr(pos + 2, header_end - pos - 2));
            if (auto it = fields.find("content-length"); it != fields.end()) need += std::stoul(it->second);
        }
        if (data.size() >= need) break;
    }

    FakeRequest req;
    auto first = data.substr(0, data.find("\r\n"));
    req.method = first.substr(0, first.find(' '));
    // What lies between the first and last blank: in "GET /a?b=1 HTTP/1.1" these are at 3 and 10,
    // so 6 characters from 4 give "/a?b=1".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    req.headers = header_fields(data.substr(first.size() + 2, header_end - first.size() - 2));
    req.body = data.substr(header_end + 4);
    {
        // Recorded before the handler runs, so a client that has its answer finds the request in
        // requests(). The lock is released first, so the handler may call requests() itself.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
    }

    FakeReply reply = handler_(req);
    if (reply.hang) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                if (::read(fd, buf, sizeof buf) <= 0) return;  // the client gave up
            }
        }
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // The blank line that ends the head is left out here: an endless body sends it later, endless
    // headers never do.
    if (reply.endless || reply.endless_headers)
        head += "Connection: close\r\n";
    else
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    const auto send_all = [fd](const std::string& out) {
        std::size_t sent = 0;
        while (sent < out.size()) {
            // A client that gave up has closed its end: no SIGPIPE for it.
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::this_thread::sleep_for(reply.head_delay);
    if (!send_all(head)) return;
    if (reply.endless || reply.endless_headers) {
        std::string piece;
        if (reply.endless_headers) {
            piece = "X-Filler: " + std::string(1000, 'h') + "\r\n";
        } else {
            if (!send_all("\r\n")) return;
            while (piece.size() < 65536) piece += reply.body.empty() ? std::string("x") : reply.body;
        }
        // Until the client hangs up, or the engine is taken down while a
        // client holds on without reading.
        for (std::size_t at = 0; !stop_;) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            // MSG_DONTWAIT turns a full socket buffer into EAGAIN instead of a block, so stop_ is
            // still checked when the client does not read.
            const ssize_t n = ::send(fd, piece.data() + at, piece.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            // A partial send resumes mid-piece, and the end wraps to the start: at 65000 of 65536,
            // sending 536 more gives 0.
            at = (at + static_cast<std::size_t>(n)) % piece.size();
        }
        return;
    }
    std::this_thread::sleep_for(reply.body_delay);
    send_all(reply.body);
}

}  // namespace kl::test
