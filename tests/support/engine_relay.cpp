/*
 * Listens on a unix socket in its own temporary directory and relays each accepted connection to
 * the engine. Every connection gets a thread running relay, which opens the engine's side and
 * starts a second thread, so that one pump serves each direction. The two pumps share a
 * Connection, through which the request side tells the reply side what to expect. Lists and
 * settings used across connections are guarded by mu_, while simple switches are atomics. File
 * descriptors stay in fds_ until the destructor has joined the threads.
 */
#include "support/engine_relay.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kl::test {

namespace {

// Opens either end: a listening socket when `listen` is true, otherwise a connection to `path`.
// The caller owns the returned descriptor; failures throw.
int unix_socket(const std::string& path, bool listen) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, since the copy below includes the
    // terminating NUL.
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* at = reinterpret_cast<const sockaddr*>(&address);
    const int done = listen ? ::bind(fd, at, sizeof(address)) : ::connect(fd, at, sizeof(address));
    if (done != 0 || (listen && ::listen(fd, 64) != 0)) {
        // Taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error((listen ? "listening on " : "connecting to ") + path + ": " + why);
    }
    return fd;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a peer that hung up into
// a false return instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void EngineRelay::answer_endlessly(int client) {
    // With no Content-Length and "Connection: close", the body lasts until the connection closes,
    // so the client keeps reading a JSON string that is never finished.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nApi-Version: 1.47\r\nConnection: close\r\n\r\n{\"Id\":\"";
    if (!write_all(client, head.data(), head.size())) return;
    const std::string piece(65536, 'a');
    // Ends when the client hangs up or the relay is being destroyed.
    while (!stopping_ && write_all(client, piece.data(), piece.size())) {
    }
}

EngineRelay::EngineRelay() : socket_((dir_ / "engine.sock").string()) {
    std::string engine = kl::test::docker_host();
    if (engine.rfind("unix://", 0) == 0) engine.erase(0, 7);
    engine_socket_ = engine;
    // Listening starts before the thread does, so a program can connect as soon as the constructor
    // returns, and accept_loop finds listener_ set.
    listener_ = unix_socket(socket_, true);
    acceptor_ = std::thread([this] { accept_loop(); });
}

EngineRelay::~EngineRelay() {
    // The order matters. Setting the flag first lets accept_loop take its failed accept as the
    // end, and joining it means no further connection threads are added. Shutting the descriptors
    // down then wakes pumps blocked in read or send.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    // Joined without holding mu_, because the threads take it themselves and would otherwise
    // deadlock. Descriptors are closed only afterwards, so that no pump can touch a number already
    // reused.
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
}

std::string EngineRelay::docker_host() const { return "unix://" + socket_; }

std::vector<std::string> EngineRelay::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string EngineRelay::answered_endlessly() const {
    std::lock_guard lock(mu_);
    return answered_endlessly_;
}

void EngineRelay::replace(std::string from, std::string to) {
    // Pumps rewrite bytes without adjusting Content-Length or chunk sizes, so a different length
    // would break the HTTP framing.
    if (from.size() != to.size()) throw std::invalid_argument("a replacement keeps the length: " + from + " / " + to);
    std::lock_guard lock(mu_);
    replacements_.emplace_back(std::move(from), std::move(to));
}

void EngineRelay::replace_in_replies(std::string request, std::string from, std::string to) {
    if (from.size() != to.size()) throw std::invalid_argument("a replacement keeps the length: " + from + " / " + to);
    std::lock_guard lock(mu_);
    // There is one request text for all reply replacements: a later call changes it for the pairs
    // added earlier as well.
    reply_request_ = std::move(request);
    reply_replacements_.emplace_back(std::move(from), std::move(to));
}

void EngineRelay::accept_loop() {
    while (!stopping_) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_) return;
            continue;
        }
        // Held across both additions, as running relay threads add their engine descriptors to the
        // same list.
        std::lock_guard lock(mu_);
        fds_.push_back(client);
        threads_.emplace_back([this, client] { relay(client); });
    }
}

void EngineRelay::kill_at_change(int nth, bool after, std::function<void()> kill) {
    std::lock_guard lock(mu_);
    kill_at_ = nth;
    kill_after_ = after;
    kill_ = std::move(kill);
    // Counting restarts here, so the next change is number 1.
    changes_.clear();
}

std::vector<std::string> EngineRelay::changes() const {
    std::lock_guard lock(mu_);
    return changes_;
}

void EngineRelay::kill_now() {
    std::function<void()> kill;
    {
        std::lock_guard lock(mu_);
        // Moving the callback out makes it run at most once per kill_at_change. It is called after
        // the lock is released, so it may itself use changes() or requests().
        kill = std::exchange(kill_, nullptr);
    }
    if (kill) kill();
}

void EngineRelay::relay(int client) {
    int engine = -1;
    try {
        // When the engine refuses, the program sees its connection end. The client descriptor
        // stays open in fds_ for the destructor to close.
        engine = unix_socket(engine_socket_, false);
    } catch (const std::exception&) {
        ::shutdown(client, SHUT_RDWR);
        return;
    }
    auto connection = std::make_shared<Connection>();
    std::thread back;
    {
        std::lock_guard lock(mu_);
        fds_.push_back(engine);
        // Covers a connection made during destruction: either the destructor finds this descriptor
        // in fds_, or this check sees the flag, so the pumps cannot block for good.
        if (stopping_) ::shutdown(engine, SHUT_RDWR);
    }
    back = std::thread([this, engine, client, connection] { pump(engine, client, false, connection); });
    pump(client, engine, true, connection);
    back.join();
}

// Copies one direction until end of file or an error, then closes the writing half of `to` to pass
// the end on. Dropped chunks use `continue` rather than `break`, which keeps the connection open
// and looking merely slow to the program.
void EngineRelay::pump(int from, int to, bool to_engine, const std::shared_ptr<Connection>& connection) {
    char buffer[65536];
    auto& start_asked = connection->start_asked;
    auto& held = connection->held;
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof(buffer));
        if (n <= 0) break;
        // Fallen silent: whatever comes is kept, nothing answers.
        if (silent_ || held) continue;
        // The answer of the step the round kills at: the program dies
        // without it. A program waits for each answer before it asks again,
        // so what comes once the change was asked is that change's answer.
        if (!to_engine && connection->kill_on_answer) {
            held = true;
            kill_now();
            continue;
        }
        // An answer read once the start was asked is the start's: the last
        // of the answer before it may still be on its way out when the
        // program, having read it, already asks the start.
        const bool answers_a_start = !to_engine && start_asked;
        std::string chunk(buffer, static_cast<std::size_t>(n));
        if (!to_engine && connection->reply_replaced) {
            std::lock_guard lock(mu_);
            // Each chunk is searched by itself, and the search resumes behind the inserted text so
            // that bytes just written are not matched again.
            for (const auto& [was, is] : reply_replacements_)
                for (auto at = chunk.find(was); at != std::string::npos; at = chunk.find(was, at + is.size()))
                    chunk.replace(at, was.size(), is);
        }
        if (to_engine) {
            {
                std::lock_guard lock(mu_);
                for (const auto& [was, is] : replacements_)
                    for (auto at = chunk.find(was); at != std::string::npos; at = chunk.find(was, at + is.size()))
                        chunk.replace(at, was.size(), is);
            }
            const std::string first_line = chunk.substr(0, chunk.find('\r'));
            if (only_pings_) {
                const auto path_at = first_line.find(' ');
                const auto path_end = first_line.rfind(" HTTP/");
                // "GET /v1.47/_ping HTTP/1.1" has the path "/v1.47/_ping" and passes, with or
                // without a version in front. Anything else, a body included, puts the connection
                // on hold.
                const bool ping = path_at != std::string::npos && path_end != std::string::npos && path_end > path_at &&
                                  first_line.substr(path_at + 1, path_end - path_at - 1).ends_with("/_ping");
                if (!ping) {
                    held = true;
                    continue;
                }
            }
            // Set before the chunk is written to the engine, so the other pump cannot read the
            // answer while the flag is still unset.
            if (first_line.rfind("POST ", 0) == 0 && first_line.find("/start") != std::string::npos) start_asked = true;
            // A request's head comes first in its chunk; what else a chunk
            // begins with is a body.
            if (const auto space = first_line.find(' ');
                space != std::string::npos && space > 0 && first_line.compare(space, 2, " /") == 0 &&
                std::all_of(first_line.begin(), first_line.begin() + static_cast<long>(space),
                            [](char c) { return c >= 'A' && c <= 'Z'; })) {
                const std::string request = first_line.substr(0, first_line.rfind(" HTTP/"));
                bool kill_here = false;
                bool after = false;
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(request);
                    // Worked out anew for each request, so a request that does not match turns the
                    // replacement off again on a reused connection.
                    connection->reply_replaced =
                        !reply_request_.empty() && request.find(reply_request_) != std::string::npos;
                    if (request.rfind("POST ", 0) == 0 || request.rfind("PUT ", 0) == 0 ||
                        request.rfind("DELETE ", 0) == 0) {
                        changes_.push_back(request);
                        // With `nth` 2, a POST, a GET and a DELETE kill at the DELETE, as the GET
                        // is not counted. The request is listed before the decision, so one that
                        // is held still shows in changes() and requests().
                        kill_here = kill_at_ > 0 && static_cast<int>(changes_.size()) == kill_at_;
                        after = kill_after_;
                    }
                }
                if (kill_here && !after) {
                    // Held before the kill runs, so neither pump hands anything more on meanwhile.
                    held = true;
                    kill_now();
                    continue;
                }
                if (kill_here) connection->kill_on_answer = true;
                // The exchange comes last, so it is spent only when both other conditions hold,
                // and just one request over all connections gets the endless reply.
                if (endless_after_start_ && start_answered_ && !endless_sent_.exchange(true)) {
                    {
                        std::lock_guard lock(mu_);
                        answered_endlessly_ = request;
                    }
                    // In this direction `from` is the program's side, so the reply goes back to
                    // the asker and the engine never sees the request.
                    answer_endlessly(from);
                    break;
                }
            }
        }
        if (!write_all(to, chunk.data(), chunk.size())) break;
        // Both flags change only after the write, so the program has been sent the start's answer
        // before silence or the endless reply can begin.
        if (answers_a_start) start_answered_ = true;
        if (answers_a_start && silence_after_start_) silent_ = true;
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace kl::test
