#pragma once
// A WebSocket server on 127.0.0.1 that answers one upgrade request with the
// bytes a test gives it, piece by piece, each piece its own TCP segment: for
// replies that HTTP lets a server write and that the vorn stand-in (which
// answers through its WebSocket library) never writes. After the reply it
// reads the client's frames; when the first text frame has arrived it sends
// its further frames and a Close, then waits for the client's Close.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kl::test {

class RawWsPeer {
public:
    struct Script {
        // Written in turn once the request has arrived; "{accept}" in a piece
        // stands for the accept value that confirms the request's key.
        std::vector<std::string> reply;
        // Frames sent after the client's first text frame, before the Close.
        std::vector<std::string> then_frames{};
        // Resets the connection right after the Close instead of waiting for
        // the client's answer.
        bool reset_after_close = false;
        // Closes the connection once the reply is written.
        bool close_after_reply = false;
        // How long the peer waits for the client in all.
        std::chrono::seconds limit{10};
    };

    // One frame as it came from the client, unmasked.
    struct Frame {
        int opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
        bool fin = false;
        std::string payload;
    };

    // What the peer saw, once the connection has ended.
    struct Seen {
        std::string request;             // the upgrade request's head
        std::vector<std::string> texts;  // text frames from the client
        std::vector<Frame> frames;       // every frame from the client, in order
        bool close_answered = false;     // the client answered the Close
    };

    explicit RawWsPeer(Script script);
    ~RawWsPeer();
    RawWsPeer(const RawWsPeer&) = delete;
    RawWsPeer& operator=(const RawWsPeer&) = delete;

    // "ws://127.0.0.1:<port>/api/v1/ws/server"
    std::string ws_url() const;

    // Waits for the connection to end (at most about the script's limit)
    // and tells what
    // the peer saw.
    Seen finish();

    // An unmasked, final text frame as a server writes it.
    static std::string text_frame(std::string_view payload);
    // The accept value that confirms `key`, computed here from its definition.
    static std::string accept_for(std::string_view key);

private:
    void serve(Script script);

    int listener_ = -1;
    unsigned short port_ = 0;
    Seen seen_;
    std::thread thread_;
};

}  // namespace kl::test
