/*
 * Plays the server side of one WebSocket connection from a script, on a thread started by the
 * constructor. The thread reads the upgrade request, writes the reply pieces, then decodes client
 * frames until a Close, the end of the stream or the deadline. What it records is shared with the
 * test without a lock, so it may be read only after the join in finish(). Frames are built and
 * parsed by hand here, which lets a test send bytes that a WebSocket library would not produce.
 */
#include "support/raw_ws_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/base64.hpp"

namespace kl::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there within the time left; nothing at the end of the
// stream, a reset or the deadline.
std::optional<std::string> read_some(int fd, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The deadline covers the whole conversation, so each read gets only what earlier ones left
    // over.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a connection the client has closed into an error return; without it
        // SIGPIPE could end the whole test process. The loop carries on after partial sends and
        // gives up silently on an error.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string lower(std::string s) {
    // Taken as unsigned char because tolower is undefined for negative values, which a plain char
    // can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The value of the request's Sec-WebSocket-Key field.
std::string request_key(const std::string& head) {
    // The leading line break makes the name match only at the start of a field.
    const std::string needle = "\r\nsec-websocket-key:";
    // Only the search uses the lowered copy. Lowering keeps the length, so the offset also fits
    // `head`, from which the value is cut with its case intact: base64 keys are case-sensitive.
    const std::size_t at = lower(head).find(needle);
    if (at == std::string::npos) return "";
    const std::size_t from = at + needle.size();
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
}

using Frame = RawWsPeer::Frame;

// Takes one whole client frame off the front of `buffer`, if it is there.
std::optional<Frame> take_frame(std::string& buffer) {
    // Each early return leaves the buffer untouched, so the caller can append more bytes and try
    // again.
    if (buffer.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
    std::size_t at = 2;
    // The low seven bits hold sizes up to 125. 126 means the size is in the next two bytes and 127
    // in the next eight, highest byte first: 01 00 gives 256.
    std::uint64_t size = byte(1) & 0x7F;
    if (size == 126 || size == 127) {
        const std::size_t width = size == 126 ? 2 : 8;
        if (buffer.size() < at + width) return std::nullopt;
        size = 0;
        for (std::size_t i = 0; i < width; ++i) size = size << 8 | byte(at + i);
        at += width;
    }
    const bool masked = byte(1) & 0x80;
    const std::size_t mask_at = at;
    if (masked) at += 4;
    // A masked frame of five bytes has its payload at 6 and needs 11 bytes in all.
    if (buffer.size() < at + size) return std::nullopt;
    // A first byte of 0x81 gives opcode 1 with the final bit set.
    Frame f{byte(0) & 0x0F, (byte(0) & 0x80) != 0, buffer.substr(at, size)};
    if (masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ buffer[mask_at + i % 4]);
    buffer.erase(0, at + size);
    return f;
}

}  // namespace

std::string RawWsPeer::text_frame(std::string_view payload) {
    // 0x81 marks a final text frame. A payload of 300 bytes is announced as 126, 0x01, 0x2C; the
    // two size bytes hold at most 65535, so callers must stay within that.
    std::string frame{'\x81'};
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8 & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    return frame + std::string(payload);
}

std::string RawWsPeer::accept_for(std::string_view key) {
    // The fixed suffix comes from the WebSocket standard, RFC 6455. The raw 20-byte SHA-1 digest
    // is encoded, not its hex form, which makes 28 characters.
    const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return kl::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

RawWsPeer::RawWsPeer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reports it.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("RawWsPeer: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    // The socket already listens at this point, so a client may connect as soon as the constructor
    // returns, even before the thread runs.
    thread_ = std::thread([this, script = std::move(script)]() mutable { serve(std::move(script)); });
}

RawWsPeer::~RawWsPeer() {
    // Joined before the listener is closed, because the thread still polls and accepts on it.
    // Without a client this can take the script's whole limit.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string RawWsPeer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1/ws/server"; }

RawWsPeer::Seen RawWsPeer::finish() {
    if (thread_.joinable()) thread_.join();
    return seen_;
}

void RawWsPeer::serve(Script script) {
    const Clock::time_point deadline = Clock::now() + script.limit;
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(script.limit).count())) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Without TCP_NODELAY small pieces could be held back and merged, and the client would not see
    // them arrive separately.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string buffer;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        std::optional<std::string> more = read_some(fd, deadline);
        if (!more) {
            ::close(fd);
            return;
        }
        buffer += *more;
    }
    seen_.request = buffer.substr(0, end + 4);
    // Whatever followed the blank line stays in the buffer as the start of the client's frames.
    buffer.erase(0, end + 4);
    const std::string accept = accept_for(request_key(seen_.request));
    for (std::size_t i = 0; i < script.reply.size(); ++i) {
        std::string piece = script.reply[i];
        // 8 is the length of "{accept}". The value put in is base64 and has no braces, so the loop
        // ends.
        for (std::size_t at; (at = piece.find("{accept}")) != std::string::npos;) piece.replace(at, 8, accept);
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        send_all(fd, piece);
    }
    if (script.close_after_reply) {
        ::close(fd);
        return;
    }

    bool close_sent = false;
    for (;;) {
        // One read can bring several frames; all complete ones are handled before the next read,
        // which might otherwise wait for bytes already here.
        while (std::optional<Frame> f = take_frame(buffer)) {
            seen_.frames.push_back(*f);
            if (f->opcode == 8) {
                // A Close the client sends on its own, before the one from here, does not count as
                // an answer.
                seen_.close_answered = close_sent;
                // The server closes the TCP connection first.
                ::close(fd);
                return;
            }
            if (f->opcode != 1) continue;
            seen_.texts.push_back(f->payload);
            // Later texts are still recorded, but the further frames and the Close go out only
            // once.
            if (close_sent) continue;
            for (const std::string& frame : script.then_frames) send_all(fd, frame);
            // A final Close frame with two payload bytes, 0x03E8, which is status 1000, normal
            // closure.
            send_all(fd, std::string("\x88\x02\x03\xE8", 4));
            close_sent = true;
            if (script.reset_after_close) {
                // Long enough for the client's answer to arrive unread: closing
                // then resets the connection.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Lingering for zero seconds makes close send a reset, whether or not the client's
                // answer has arrived.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
                return;
            }
        }
        std::optional<std::string> more = read_some(fd, deadline);
        if (!more) break;
        buffer += *more;
    }
    ::close(fd);
}

}  // namespace kl::test
