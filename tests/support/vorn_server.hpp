#pragma once
// A local stand-in for the vorn server: HTTP/1.1 on 127.0.0.1 with an
// ephemeral port, serving fixture replies per method and target and recording
// every request it received. Runs on its own thread until destroyed.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl::test {

class VornServer {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query, as sent
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // The first header of that name (case-insensitive), or nullopt.
        std::optional<std::string> header(const std::string& name) const;
        // How many headers of that name arrived.
        std::size_t header_count(const std::string& name) const;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers{};  // e.g. Content-Type, ETag, Location
        std::chrono::milliseconds delay{0};                         // wait before answering
        // Bytes written to the connection as they are, which is then closed:
        // for replies the server would not form itself (a body shorter than
        // its Content-Length, a reply without one). `status`, `body` and
        // `headers` are not used.
        std::optional<std::string> raw{};
    };

    using Handler = std::function<Reply(const Request&)>;

    // The certificate and key (PEM) of a server that speaks TLS on every
    // connection; it serves only the WebSocket endpoint then.
    struct Tls {
        std::string cert_pem;
        std::string key_pem;
    };

    VornServer();
    explicit VornServer(Tls tls);
    ~VornServer();
    VornServer(const VornServer&) = delete;
    VornServer& operator=(const VornServer&) = delete;

    // "http://127.0.0.1:<port>" ("https://localhost:<port>" with TLS)
    std::string base_url() const;
    unsigned short port() const;

    // Serves `reply` for requests with this method and target. A target with
    // a '?' must match the whole request target; one without matches the
    // path whatever the query. Later registrations win. Unmatched requests
    // get 404 with a JSON error body.
    void on(const std::string& method, const std::string& target, Reply reply);
    void on(const std::string& method, const std::string& target, Handler handler);

    // Requests received so far, in arrival order.
    std::vector<Request> requests() const;
    void clear_requests();

    // WebSocket on /api/v1/ws/server: an upgrade request there opens a
    // connection that records what the client sends. The send_* calls go to
    // the latest connection (nothing happens without one).
    //
    // Text frames received, from every connection, in arrival order.
    std::vector<std::string> ws_texts() const;
    // Payloads of the Pong frames received (replies to ws_send_ping).
    std::vector<std::string> ws_pongs() const;
    // Upgrades accepted so far, and connections ended so far.
    std::size_t ws_connections() const;
    std::size_t ws_closed() const;
    // Called for each text frame received; the texts it returns are sent
    // back as text frames, in order.
    void on_ws_text(std::function<std::vector<std::string>(const std::string&)> reply);
    void ws_send_text(const std::string& text);
    void ws_send_binary(const std::string& bytes);
    void ws_send_ping(const std::string& payload);
    void ws_send_close();
    // Closes the TCP connection without a Close frame.
    void ws_drop();

    // A JSON body {"success":true,<key>:<payload>} for envelope replies.
    static std::string envelope(const std::string& key, const std::string& payload_json, bool success = true);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kl::test
