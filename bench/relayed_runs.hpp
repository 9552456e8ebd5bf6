#pragma once
// What the timing programs that set a command of ours beside a docker command
// on a running engine share: a relay that counts the Engine API requests a
// run sends, and interleaved rounds of the command and its reference.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "spawn_cost.hpp"

namespace kl::bench {

namespace fs = std::filesystem;

// A relay between a socket of its own and the engine's, counting the
// requests that pass towards the engine: a request line at the start of
// what the client sends (the program sends one request at a time and waits
// for its answer), and among them those about one container
// (/containers/<name or id>/...).
class CountingRelay {
public:
    CountingRelay(fs::path engine, fs::path own) : engine_(std::move(engine)), own_(std::move(own)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address(own_);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 64) != 0)
            throw std::runtime_error("cannot listen on " + own_.string());
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
        close(listener_);
        for (auto& t : relays_) t.join();
        fs::remove(own_);
    }
    long requests() const { return requests_; }
    long marked() const { return marked_; }
    void reset() {
        requests_ = 0;
        marked_ = 0;
    }

private:
    static sockaddr_un address(const fs::path& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return addr;
    }
    void accept_loop() {
        while (!stop_) {
            pollfd pending{listener_, POLLIN, 0};
            if (poll(&pending, 1, 200) <= 0) continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            int upstream = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = address(engine_);
            if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(client);
                close(upstream);
                continue;
            }
            std::lock_guard lock(mu_);
            relays_.emplace_back([this, client, upstream] { relay(client, upstream); });
        }
    }
    void count(std::string_view chunk) {
        static const char* methods[] = {"GET /", "POST /", "PUT /", "DELETE /", "HEAD /"};
        for (const char* m : methods) {
            if (chunk.substr(0, std::strlen(m)) != m) continue;
            ++requests_;
            const std::string_view line = chunk.substr(0, chunk.find('\r'));
            const auto at = line.find("/containers/");
            if (at != std::string_view::npos && line.substr(at, 17) != "/containers/json?" &&
                line.substr(at, 17) != "/containers/json ")
                ++marked_;
        }
    }
    void relay(int client, int upstream) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        std::vector<char> buf(1 << 16);
        while (!stop_ && poll(fds, 2, 200) >= 0) {
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                if (n <= 0) {
                    closed = true;
                    break;
                }
                if (i == 0) count(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = write(fds[1 - i].fd, buf.data() + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) {
                        closed = true;
                        break;
                    }
                    off += w;
                }
            }
            if (closed) break;
        }
        close(client);
        close(upstream);
    }

    fs::path engine_, own_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> requests_{0}, marked_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> relays_;
};

// Runs `what`, failing the bench when it ends with another status.
inline Cost checked(const std::vector<std::string>& what, const std::map<std::string, std::string>& env, int expected) {
    const Cost c = run_once(what, env);
    if (c.exit_code != expected)
        throw std::runtime_error(what[0] + " " + what[1] + " ended with status " + std::to_string(c.exit_code) +
                                 ", not " + std::to_string(expected));
    return c;
}

// `rounds` interleaved rounds of our command and the reference, each
// round starting with the other one; a first run of each is not counted.
inline std::pair<Series, Series> compare(int rounds, const std::vector<std::string>& ours, int ours_exit,
                                  const std::vector<std::string>& reference,
                                  const std::map<std::string, std::string>& env) {
    checked(ours, env, ours_exit);
    checked(reference, env, 0);
    Series k, r;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            k.add(checked(ours, env, ours_exit));
            r.add(checked(reference, env, 0));
        } else {
            r.add(checked(reference, env, 0));
            k.add(checked(ours, env, ours_exit));
        }
    }
    return {k, r};
}

// Prints both medians and their ratio; whether our wall-clock median is
// within `budget` times the reference's.
inline bool print(const char* what, const char* reference, const std::pair<Series, Series>& c, double budget) {
    const double wall = median(c.first.wall) / median(c.second.wall);
    const double cpu = median(c.first.cpu) / median(c.second.cpu);
    std::printf("  %-34s %9.1f ms wall %9.1f ms CPU\n", what, median(c.first.wall), median(c.first.cpu));
    std::printf("  %-34s %9.1f ms wall %9.1f ms CPU\n", reference, median(c.second.wall), median(c.second.cpu));
    std::printf("  ratio of medians: wall %.2fx, CPU %.2fx (budget %.1fx wall: %s)\n", wall, cpu, budget,
                wall <= budget ? "within" : "OVER");
    return wall <= budget;
}

}  // namespace kl::bench
