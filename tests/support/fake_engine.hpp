#pragma once
// A stand-in engine on a unix socket: records each request and answers it
// with what the test's handler returns. One request per connection; the
// connections are served one after another, or side by side (each on its
// own thread, so the handler must be safe to call from several at once).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kl::test {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct FakeReply {
    FakeReply() = default;
    FakeReply(int s, std::string b, std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), headers(std::move(h)) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;  // never answer (the client's time limit must fire)
    // A slow answer: its status line and headers after `head_delay`, its
    // body `body_delay` after them.
    std::chrono::milliseconds head_delay{0};
    std::chrono::milliseconds body_delay{0};
    // A reply that never ends: after the status line, its headers and then
    // `body` over and over (no length given), or, with `endless_headers`,
    // header lines without end, until the client hangs up.
    bool endless = false;
    bool endless_headers = false;
};

class FakeEngine {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;
    enum class Serving { one_at_a_time, side_by_side };
    FakeEngine(std::filesystem::path socket_path, Handler handler, Serving serving = Serving::one_at_a_time);
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    const std::filesystem::path& socket_path() const { return path_; }
    std::vector<FakeRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    std::filesystem::path path_;
    Handler handler_;
    Serving serving_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<FakeRequest> requests_;
    std::vector<std::thread> connections_;  // side by side: one per connection
    std::thread thread_;
};

}  // namespace kl::test
