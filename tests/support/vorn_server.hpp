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

    VornServer();
    ~VornServer();
    VornServer(const VornServer&) = delete;
    VornServer& operator=(const VornServer&) = delete;

    // "http://127.0.0.1:<port>"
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

    // A JSON body {"success":true,<key>:<payload>} for envelope replies.
    static std::string envelope(const std::string& key, const std::string& payload_json, bool success = true);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kl::test
