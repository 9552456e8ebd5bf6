#pragma once
// A socket of the test's own in front of the private engine, for the
// program under test to reach the engine through (its DOCKER_HOST): every
// connection is handed on to the engine byte for byte, except where the
// test asks otherwise. It can replace a text of what the program sends by
// another of the same length (a request changed on its way, its length
// kept), and it can stop handing anything on once the program has started a
// container and been told so (an engine that answers at first and then
// falls silent), or answer nothing but pings; and it can kill the program at
// one of the changes it asks for. It notes the request line of every request
// it hands on.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace kl::test {

class EngineRelay {
public:
    EngineRelay();
    ~EngineRelay();
    EngineRelay(const EngineRelay&) = delete;
    EngineRelay& operator=(const EngineRelay&) = delete;

    // "unix://<its socket>".
    std::string docker_host() const;
    // What the program sends holding `from` reaches the engine holding `to`
    // instead; both of one length.
    void replace(std::string from, std::string to);
    // What the engine answers holding `from` reaches the program holding
    // `to` instead (both of one length), in the replies to requests whose
    // request line holds `request` (an inspect of one container by name,
    // say) alone.
    void replace_in_replies(std::string request, std::string from, std::string to);
    // Once the engine has answered a container's start, nothing more is
    // handed on either way: every request after it waits for ever.
    void fall_silent_after_a_start() { silence_after_start_ = true; }
    // An engine that answers its ping and then nothing: every ping is handed
    // on and answered, and on each connection the first request that is no
    // ping is held, with all that follows it either way, for as long as the
    // relay lives. The program's own time limits end its waits.
    void answer_only_pings() { only_pings_ = true; }
    // Once the engine has answered a container's start, the next request is
    // not handed on: the relay answers it with a reply that never ends (a
    // status line, headers and JSON-looking bytes without end) until the
    // program hangs up. Every other request is handed on as usual.
    void answer_endlessly_after_a_start() { endless_after_start_ = true; }
    // A kill at one step of a run: the `nth` request that changes something
    // (a POST, PUT or DELETE; the first is 1), counted from this call, is
    // handed on and, once the engine has answered it, `kill` runs and the
    // answer is not handed back (`after`): the step is done and the program
    // never learns it. Without `after` the request is held instead and
    // `kill` runs at once: the step is never done. Nothing else changes;
    // `nth` 0 kills at no step.
    void kill_at_change(int nth, bool after, std::function<void()> kill);
    // The request lines of the changes handed on since the last
    // kill_at_change (or since the relay began).
    std::vector<std::string> changes() const;
    // The request line the endless reply answered; empty before it.
    std::string answered_endlessly() const;
    bool silent() const { return silent_; }
    // The request line of each request handed on so far, without its
    // protocol ("GET /v1.47/containers/web/json"), in the order sent.
    std::vector<std::string> requests() const;

private:
    void accept_loop();
    void relay(int client);
    struct Connection {
        std::atomic<bool> start_asked{false};
        std::atomic<bool> held{false};
        // The answer of the change the round kills at is on its way.
        std::atomic<bool> kill_on_answer{false};
        // The request last handed on over this connection is one whose
        // reply is changed.
        std::atomic<bool> reply_replaced{false};
    };
    void pump(int from, int to, bool to_engine, const std::shared_ptr<Connection>& connection);
    void kill_now();
    void answer_endlessly(int client);

    TempDir dir_;
    std::string socket_;
    std::string engine_socket_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> silence_after_start_{false};
    std::atomic<bool> only_pings_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> endless_after_start_{false};
    std::atomic<bool> start_answered_{false};
    std::atomic<bool> endless_sent_{false};
    std::string answered_endlessly_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> replacements_;
    std::string reply_request_;
    std::vector<std::pair<std::string, std::string>> reply_replacements_;
    int kill_at_ = 0;
    bool kill_after_ = false;
    std::function<void()> kill_;
    std::vector<std::string> changes_;
    std::vector<std::string> requests_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace kl::test
