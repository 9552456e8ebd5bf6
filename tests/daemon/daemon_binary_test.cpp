// `daemon` through the built program against the local test server's
// WebSocket: authentication, keep-alive, reconnects, TLS, and action and
// scale requests run on the private engine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/waits.hpp"
#include "support/background_run.hpp"
#include "support/command_line_runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/engine_relay.hpp"
#include "support/hostile_text.hpp"
#include "support/raw_ws_peer.hpp"
#include "support/support.hpp"
#include "support/test_certs.hpp"
#include "support/vorn_server.hpp"

namespace kl::test {
namespace {

using namespace std::chrono_literals;

const std::string kAuth = R"({"api_key":"k-secret-1","type":"auth"})";

struct Home {
    TempDir dir;
    explicit Home(const std::string& api_url) {
        write_text(dir.path() / "config.yaml", "api_url: " + api_url + "\napi_key: k-secret-1\n");
    }
    std::map<std::string, std::string> env() const {
        return {{"KESTROLANE_HOME", dir.path().string()},
                {"KESTROLANE_ADOPTED_ROOT", (dir.path() / "adopted").string()},
                {"DOCKER_HOST", docker_host()}};
    }
};

bool wait_texts(const VornServer& s, std::size_t n, std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return s.ws_texts().size() >= n; }, std::chrono::duration_cast<std::chrono::seconds>(limit));
}

// The server answers the auth frame with auth_ok.
void accept_auth(VornServer& s) {
    s.on_ws_text([](const std::string& text) {
        if (text == kAuth) return std::vector<std::string>{R"({"type":"auth_ok"})"};
        return std::vector<std::string>{};
    });
}

// Runs the daemon with `extra` in its environment and asks it to scale the
// `web` component of `parent` from one replica to two: the reply frame, and
// the daemon's stderr in `err`; null when the daemon never answered.
nlohmann::json scale_web_to_two(const std::string& parent, const std::map<std::string, std::string>& extra,
                                std::string& err) {
    VornServer server;
    accept_auth(server);
    Home home(server.base_url());
    auto env = home.env();
    env.insert(extra.begin(), extra.end());
    BackgroundRun daemon({"daemon"}, env);
    if (!daemon.wait_for("WS Authenticated successfully.", 20s)) {
        ADD_FAILURE() << daemon.out() << daemon.err();
        return nullptr;
    }
    server.ws_send_text(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-1"}, {"parent_uid", parent},
                                       {"component", "web"}, {"from_replicas", 1}, {"to_replicas", 2}}
                            .dump());
    if (!wait_texts(server, 3, 120s)) {
        ADD_FAILURE() << daemon.out() << daemon.err();
        return nullptr;
    }
    err = daemon.err();
    return nlohmann::json::parse(server.ws_texts().at(2));
}

TEST(DaemonBinary, SessionFramesKeepAliveAndReconnect) {
    VornServer server;
    accept_auth(server);
    Home home(server.base_url());
    BackgroundRun daemon({"daemon"}, home.env());
    ASSERT_TRUE(wait_texts(server, 1)) << daemon.out() << daemon.err();
    EXPECT_EQ(server.ws_texts().at(0), kAuth);
    ASSERT_TRUE(daemon.wait_for("WS Authenticated successfully.", 10s)) << daemon.out();
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(daemon.out().rfind("DAEMON Kestrolane daemon starting...\n"
                                 "  API: http://127.0.0.1:" + port + "\n"
                                 "  Mode: foreground (daemon mode not yet implemented)\n"
                                 "  WS:  ws://127.0.0.1:" + port + "/api/v1/ws/server\n\n"
                                 "WS Connecting to ws://127.0.0.1:" + port + "/api/v1/ws/server...\n"
                                 "WS Connected!\nWS Authentication sent.\n",
                                 0),
              0u)
        << daemon.out();
    // The key never reaches the terminal.
    EXPECT_EQ(daemon.out().find("k-secret-1"), std::string::npos);
    // The handshake carried no extra header.
    EXPECT_FALSE(server.requests().at(0).header("X-API-Key"));

    server.ws_send_binary("\x01\x02");
    server.ws_send_text("ping");
    server.ws_send_text(R"({"type":"ping"})");
    ASSERT_TRUE(wait_texts(server, 2));
    EXPECT_EQ(server.ws_texts().at(1), R"({"type":"pong"})");
    server.ws_send_ping("a\x01z");
    ASSERT_TRUE(wait_until([&] { return !server.ws_pongs().empty(); }, 10s));
    EXPECT_EQ(server.ws_pongs().at(0), "a\x01z");

    // A Close from the server: a clean end, and a new session after 1 s.
    server.ws_send_close();
    ASSERT_TRUE(wait_texts(server, 3)) << daemon.out();
    EXPECT_EQ(server.ws_texts().at(2), kAuth);
    EXPECT_NE(daemon.out().find("WS Server closed connection.\nWS Connection closed normally.\n"
                                "WS Reconnecting in 1s...\nWS Connecting to"),
              std::string::npos)
        << daemon.out();
    // A dropped connection ends the stream: clean as well.
    ASSERT_TRUE(daemon.wait_for("WS Authenticated successfully.", 10s, 2));
    server.ws_drop();
    ASSERT_TRUE(wait_texts(server, 4)) << daemon.out();
    EXPECT_NE(daemon.out().find("WS Stream ended.\nWS Connection closed normally.\nWS Reconnecting in 1s..."),
              std::string::npos)
        << daemon.out();
}

TEST(DaemonBinary, ServerDownPausesDouble) {
    const int port = free_port();
    Home home("http://127.0.0.1:" + std::to_string(port));
    BackgroundRun daemon({"daemon", "--foreground"}, home.env());
    ASSERT_TRUE(daemon.wait_for("WS Reconnecting in 4s...", 15s)) << daemon.out() << daemon.err();
    EXPECT_NE(daemon.out().find("  Mode: foreground\n"), std::string::npos);
    const std::string error = "WS Connection error: Failed to connect to WebSocket\n";
    EXPECT_NE(daemon.out().find(error + "WS Reconnecting in 1s...\n"), std::string::npos) << daemon.out();
    EXPECT_NE(daemon.out().find(error + "WS Reconnecting in 2s...\n"), std::string::npos) << daemon.out();
    EXPECT_NE(daemon.out().find(error + "WS Reconnecting in 4s...\n"), std::string::npos) << daemon.out();
}

TEST(DaemonBinary, StartUpErrors) {
    Home ftp("ftp://vorn.example");
    auto r = run_kestrolane({"daemon"}, ftp.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "DAEMON Kestrolane daemon starting...\n  API: ftp://vorn.example\n"
                     "  Mode: foreground (daemon mode not yet implemented)\n");
    EXPECT_NE(r.err.find("Error: Unexpected URL scheme: ftp"), std::string::npos) << r.err;

    Home masked("http://user:pw@127.0.0.1:1");
    BackgroundRun daemon({"daemon"}, masked.env());
    ASSERT_TRUE(daemon.wait_for("Reconnecting", 10s));
    EXPECT_EQ(daemon.out().find("pw"), std::string::npos) << daemon.out();
    EXPECT_NE(daemon.out().find("  API: http://***@127.0.0.1:1"), std::string::npos) << daemon.out();

    TempDir empty;
    r = run_kestrolane({"daemon"}, {{"KESTROLANE_HOME", empty.path().string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Failed to load config. Run 'kestrolane init' first."), std::string::npos) << r.err;
}

// The address comes from the operator's file: each line that names it (the
// banner's API and WS lines, each connection attempt) shows it escaped, as
// `config status` does. An address the parser refuses still has its banner.
TEST(DaemonBinary, EveryLineNamingTheAddressShowsItEscaped) {
    const std::string base = "http://127.0.0.1:" + std::to_string(free_port());
    for (const auto& c : ordinary_and_hostile_texts(false)) {
        SCOPED_TRACE(c.name);
        TempDir home;
        write_text(home.path() / "config.yaml",
                   "api_url: " + yaml_double_quoted(base + "/p?q=" + c.text) + "\napi_key: k\n");
        BackgroundRun daemon({"daemon"}, {{"KESTROLANE_HOME", home.path().string()}});
        // It connects (and retries) when the parser takes the address, and
        // ends with status 1 when it refuses it.
        bool parsed = false;
        int status = -1;
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             !parsed && status == -1 && std::chrono::steady_clock::now() < until;) {
            parsed = daemon.out().find("Reconnecting in 1s") != std::string::npos;
            if (!parsed) status = daemon.wait_exit(100ms);
        }
        ASSERT_TRUE(parsed || status == 1) << status << daemon.out() << daemon.err();
        const std::string out = daemon.out();
        EXPECT_EQ(raw_terminal_control(out), std::nullopt) << out;
        EXPECT_NE(out.find("  API: " + base + "/p?q=" + c.shown + "\n"), std::string::npos) << out;
        if (parsed) {
            const std::string ws = "ws://127.0.0.1:" + base.substr(base.rfind(':') + 1) + "/api/v1/ws/server?q=";
            EXPECT_NE(out.find("  WS:  " + ws + c.shown + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("WS Connecting to " + ws + c.shown + "...\n"), std::string::npos) << out;
        }
    }
}

TEST(DaemonBinary, TlsNeedsATrustedCertificate) {
    TestCert cert = make_test_cert("localhost", std::time(nullptr) - 3600, std::time(nullptr) + 86400);
    VornServer server(VornServer::Tls{cert.cert_pem, cert.key_pem});
    accept_auth(server);
    Home home(server.base_url());
    {
        BackgroundRun untrusted({"daemon"}, home.env());
        ASSERT_TRUE(untrusted.wait_for("WS Reconnecting in 1s...", 15s)) << untrusted.out();
        EXPECT_NE(untrusted.out().find("WS Connection error: Failed to connect to WebSocket"), std::string::npos)
            << untrusted.out();
        EXPECT_EQ(server.ws_connections(), 0u);
    }
    write_text(home.dir.path() / "ca.pem", cert.cert_pem);
    auto env = home.env();
    env["SSL_CERT_FILE"] = (home.dir.path() / "ca.pem").string();
    BackgroundRun trusted({"daemon"}, env);
    ASSERT_TRUE(wait_texts(server, 1)) << trusted.out();
    EXPECT_EQ(server.ws_texts().at(0), kAuth);
    EXPECT_NE(trusted.out().find("WS:  wss://localhost:" + std::to_string(server.port()) + "/api/v1/ws/server"),
              std::string::npos);
}

TEST(DaemonBinary, RequestLogShowsServerTextsEscaped) {
    VornServer server;
    accept_auth(server);
    Home home(server.base_url());
    BackgroundRun daemon({"daemon"}, home.env());
    ASSERT_TRUE(daemon.wait_for("WS Authenticated successfully.", 20s)) << daemon.out() << daemon.err();
    // Neither request reaches Docker: no action, and a parent that is no name.
    server.ws_send_text(nlohmann::json{{"type", "action_request"}, {"execution_id", "e\x1b[31m1"},
                                       {"container_name", "c\x1b]0;title\x07"}}.dump());
    server.ws_send_text(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-1"}, {"parent_uid", "p\x1b[2J"},
                                       {"component", "web"}, {"from_replicas", 1}, {"to_replicas", 2}}.dump());
    ASSERT_TRUE(wait_texts(server, 5)) << daemon.out();
    ASSERT_TRUE(daemon.wait_for("Scale failed", 10s)) << daemon.out();
    const std::string out = daemon.out();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_NE(out.find("ACTION Action request: unknown on c\\u{1b}]0;title\\u{7} (e\\u{1b}[31m1)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("SCALE Scale request: p\\u{1b}[2J/web from 1 -> 2 (s-1)"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR Scale failed: invalid parent_uid 'p\\u{1b}[2J'"), std::string::npos) << out;
    // The server gets its texts back as they were.
    EXPECT_EQ(nlohmann::json::parse(server.ws_texts().at(1))["execution_id"], "e\x1b[31m1");
}

// A frame nested past the ceiling is refused as a bad frame, before and
// after "auth_ok", without a reply and without ending the session; one
// within it is read as a request.
TEST(DaemonBinary, DeepFramesAreBadFrames) {
    VornServer server;
    Home home(server.base_url());
    BackgroundRun daemon({"daemon"}, home.env());
    ASSERT_TRUE(wait_texts(server, 1)) << daemon.out() << daemon.err();
    const std::string prefix = R"({"type":"action_request","execution_id":"d1","container_name":"c","action":)";
    auto nested = [&](std::size_t levels) {
        std::string text = prefix;
        for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
        text += "1";
        text += std::string(levels, '}');
        return text + "}";
    };
    const std::string refusal = "Invalid JSON message: recursion limit exceeded at line 1 column " +
                                std::to_string(prefix.size() + 5 * 1023 + 1);
    const std::string bomb = nested(100'000);
    ASSERT_GT(bomb.size(), 500'000u);

    server.ws_send_text(bomb);
    server.ws_send_text(R"({"type":"ping"})");
    ASSERT_TRUE(wait_texts(server, 2)) << daemon.out() << daemon.err();
    EXPECT_EQ(server.ws_texts().at(1), R"({"type":"pong"})");
    EXPECT_TRUE(wait_until([&] { return occurrences(daemon.err(), refusal) == 1; }, 10s)) << daemon.err();

    server.ws_send_text(R"({"type":"auth_ok"})");
    ASSERT_TRUE(daemon.wait_for("WS Authenticated successfully.", 10s)) << daemon.out();
    server.ws_send_text(bomb);
    server.ws_send_text(R"({"type":"ping"})");
    ASSERT_TRUE(wait_texts(server, 3)) << daemon.out() << daemon.err();
    EXPECT_EQ(server.ws_texts().at(2), R"({"type":"pong"})");
    EXPECT_TRUE(wait_until([&] { return occurrences(daemon.err(), refusal) == 2; }, 10s)) << daemon.err();
    EXPECT_EQ(daemon.out().find("Action request"), std::string::npos) << daemon.out();

    server.ws_send_text(nested(1000));
    ASSERT_TRUE(wait_texts(server, 5)) << daemon.out() << daemon.err();
    EXPECT_EQ(server.ws_texts().at(3), R"({"execution_id":"d1","type":"action_started"})");
    EXPECT_EQ(nlohmann::json::parse(server.ws_texts().at(4))["type"], "action_failed");
    EXPECT_EQ(server.ws_connections(), 1u);
    EXPECT_EQ(daemon.out().find("Connection error"), std::string::npos) << daemon.out();
}

// The engine-side requests: an action in a managed busybox container, and
// replicas cloned and removed.
struct Served {
    ScopedEnv host{"DOCKER_HOST", docker_host()};
    VornServer server;
    Home home{server.base_url()};
    std::unique_ptr<BackgroundRun> daemon;
    Served() {
        accept_auth(server);
        daemon = std::make_unique<BackgroundRun>(std::vector<std::string>{"daemon"}, home.env());
        EXPECT_TRUE(daemon->wait_for("WS Authenticated successfully.", 20s)) << daemon->out() << daemon->err();
    }
    // Sends a request and waits for its answer: the frames after it.
    std::vector<nlohmann::json> request(const std::string& frame, std::size_t replies = 2) {
        std::size_t before = server.ws_texts().size();
        server.ws_send_text(frame);
        EXPECT_TRUE(wait_texts(server, before + replies, 120s)) << daemon->out();
        std::vector<nlohmann::json> out;
        auto texts = server.ws_texts();
        for (std::size_t i = before; i < texts.size(); ++i) out.push_back(nlohmann::json::parse(texts[i]));
        return out;
    }
};

TEST(DaemonBinary, ActionRequests) {
    Served s;
    EngineLitter litter;
    const std::string managed = litter.container("dmact");
    const std::string foreign = litter.container("dmforeign");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", managed, "--label", "kl_managed=true", test_image(), "sleep", "600"})
                    .success());
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", foreign, test_image(), "sleep", "600"}).success());

    // 50002 bytes of output whose byte 50000 is inside "é", 12000 of errors.
    const std::string script = "printf '%49999s' '' | tr ' ' a; printf '\\303\\251b'; "
                               "printf '%12000s' '' | tr ' ' e >&2; echo \"$0\" >&2; exit 3";
    nlohmann::json action = {{"slug", "big"}, {"type", "exec"}, {"command", {"sh", "-c", script, "{{params.who}}"}},
                             {"params", {{"who", "x y"}}}};
    auto replies = s.request(nlohmann::json{{"type", "action_request"}, {"execution_id", "e-1"},
                                            {"container_name", managed}, {"action", action}}.dump());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], (nlohmann::json{{"type", "action_started"}, {"execution_id", "e-1"}}));
    EXPECT_EQ(replies[1]["type"], "action_completed");
    EXPECT_EQ(replies[1]["exit_code"], 3);
    EXPECT_EQ(replies[1]["output"], std::string(49999, 'a'));
    EXPECT_EQ(replies[1]["error_output"], std::string(10000, 'e'));
    EXPECT_TRUE(s.daemon->wait_for("  FAILED exit_code=3", 5s)) << s.daemon->out();
    EXPECT_NE(s.daemon->out().find("ACTION Action request: big on " + managed + " (e-1)"), std::string::npos);

    // The parameter value reached the command as one argument ($0).
    action["command"] = {"sh", "-c", "echo \"[$0]\"", "{{params.who}}"};
    replies = s.request(nlohmann::json{{"type", "action_request"}, {"execution_id", "e-2"},
                                       {"container_name", managed}, {"action", action}}.dump());
    EXPECT_EQ(replies.at(1)["output"], "[x y]\n");
    EXPECT_EQ(replies.at(1)["exit_code"], 0);

    // A container this program does not manage is not touched.
    replies = s.request(nlohmann::json{{"type", "action_request"}, {"execution_id", "e-3"},
                                       {"container_name", foreign}, {"action", action}}.dump());
    EXPECT_EQ(replies.at(1), (nlohmann::json{{"type", "action_failed"}, {"execution_id", "e-3"},
                                              {"error", "container '" + foreign + "' is not managed by kestrolane"}}));
    // One Docker says it has not is not there: the only "not found".
    const std::string gone = managed + "-gone";
    replies = s.request(nlohmann::json{{"type", "action_request"}, {"execution_id", "e-4"},
                                       {"container_name", gone}, {"action", action}}.dump());
    EXPECT_EQ(replies.at(1), (nlohmann::json{{"type", "action_failed"}, {"execution_id", "e-4"},
                                              {"error", "container '" + gone + "' not found"}}));
    // A backup of a volume the container does not mount (another tenant's,
    // or one no one has) is refused: nothing copied, no volume made.
    const std::string tenant_volume = litter.volume("dmtenant"), unknown_volume = litter.volume("dmnone");
    ASSERT_TRUE(docker_cmd({"volume", "create", tenant_volume}).success());
    const std::string tenant_before = docker_cmd({"volume", "inspect", tenant_volume}).out;
    for (const std::string& volume : {tenant_volume, unknown_volume}) {
        nlohmann::json backup = {{"slug", "copy"}, {"type", "docker_op"}, {"operation", "backup_volume"},
                                 {"volume", volume}};
        replies = s.request(nlohmann::json{{"type", "action_request"}, {"execution_id", "e-b"},
                                           {"container_name", managed}, {"action", backup}}.dump());
        EXPECT_EQ(replies.at(1), (nlohmann::json{{"type", "action_failed"}, {"execution_id", "e-b"},
                                                  {"error", "backup_volume: container '" + managed +
                                                                "' does not mount volume '" + volume + "'"}}));
    }
    EXPECT_EQ(docker_cmd({"volume", "inspect", tenant_volume}).out, tenant_before);
    EXPECT_FALSE(docker_cmd({"volume", "inspect", unknown_volume}).success());

    // No action: the reader's message.
    replies = s.request(R"({"type":"action_request","execution_id":"e-4","container_name":"x"})");
    EXPECT_EQ(replies.at(0)["type"], "action_started");
    EXPECT_EQ(replies.at(1)["type"], "action_failed");
    EXPECT_EQ(replies.at(1)["error"].get<std::string>().rfind("Failed to parse action spec: ", 0), 0u);
}

// A server that reads frames, not messages, gets whole JSON: every message
// leaves as one final text frame however long it is, the auth frame of a
// long key and an action's 60 KB report alike, on either back-end.
TEST(DaemonBinary, EveryMessageIsOneTextFrame) {
    ScopedEnv host("DOCKER_HOST", docker_host());
    EngineLitter litter;
    const std::string managed = litter.container("dmframes");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", managed, "--label", "kl_managed=true", test_image(), "sleep", "600"})
                    .success());
    const std::string key(5000, 'k');
    const std::string script = "printf '%50000s' '' | tr ' ' o; printf '%10000s' '' | tr ' ' e >&2";
    const std::string request =
        nlohmann::json{{"type", "action_request"}, {"execution_id", "f-1"}, {"container_name", managed},
                       {"action", {{"slug", "big"}, {"type", "exec"}, {"command", {"sh", "-c", script}}}}}
            .dump();
    TempDir bin;
    const std::pair<std::string, std::map<std::string, std::string>> back_ends[] = {
        {"Engine API", {}},
        {"command line", {{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}}},
    };
    for (const auto& [name, extra] : back_ends) {
        SCOPED_TRACE(name);
        RawWsPeer::Script peer_script{{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
                                      {RawWsPeer::text_frame(R"({"type":"auth_ok"})"), RawWsPeer::text_frame(request)}};
        peer_script.limit = 120s;
        RawWsPeer peer(peer_script);
        const std::string ws = peer.ws_url();
        TempDir home;
        write_text(home / "config.yaml",
                   "api_url: http://" + ws.substr(5, ws.find('/', 5) - 5) + "\napi_key: " + key + "\n");
        std::map<std::string, std::string> env{{"KESTROLANE_HOME", home.path().string()},
                                               {"KESTROLANE_ADOPTED_ROOT", (home / "adopted").string()},
                                               {"DOCKER_HOST", docker_host()}};
        env.insert(extra.begin(), extra.end());
        BackgroundRun daemon({"daemon"}, env);
        const RawWsPeer::Seen seen = peer.finish();

        std::vector<RawWsPeer::Frame> data;
        for (const auto& f : seen.frames)
            if (f.opcode != 8 && f.opcode != 9 && f.opcode != 10) data.push_back(f);
        ASSERT_EQ(data.size(), 3u) << daemon.out() << daemon.err();
        for (const auto& f : data) {
            EXPECT_EQ(f.opcode, 1);
            EXPECT_TRUE(f.fin);
        }
        EXPECT_EQ(data[0].payload, R"({"api_key":")" + key + R"(","type":"auth"})");
        EXPECT_EQ(data[1].payload, R"({"execution_id":"f-1","type":"action_started"})");
        const auto completed = nlohmann::json::parse(data[2].payload);
        EXPECT_EQ(completed["type"], "action_completed");
        EXPECT_EQ(completed["exit_code"], 0);
        EXPECT_EQ(completed["output"], std::string(50000, 'o'));
        EXPECT_EQ(completed["error_output"], std::string(10000, 'e'));
    }
}

TEST(DaemonBinary, ScaleUpAndDown) {
    Served s;
    EngineLitter litter;
    const std::string parent = "p" + std::to_string(::getpid()) + std::to_string(std::rand() % 100000);
    const std::string source = parent + "_web_0", clone = parent + "_web_1", clone2 = parent + "_web_2",
                      stray = parent + "_web_3";
    for (const auto& n : {source, clone, clone2, stray}) litter.also_container(n);
    // Clones join the source's network under the component's alias, which
    // needs a network of the user's own.
    const std::string network = litter.network("dmnet");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", source, "--network", network, "--label", "qvr.labels/uid=" + parent, "--label",
                            "qvr.labels/replica-index=0", "--label", "tier=front", "-e", "DB_PASSWORD=s3cret",
                            test_image(), "sleep", "600"})
                    .success());

    auto replies = s.request(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-1"}, {"parent_uid", parent},
                                            {"component", "web"}, {"from_replicas", 1}, {"to_replicas", 3}}
                                 .dump());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], (nlohmann::json{{"type", "action_completed"}, {"execution_id", "s-1"}, {"exit_code", 0},
                                          {"output", "scaled up: created 2 replicas of `web` (now 3 total)"},
                                          {"error_output", ""}}));
    // Every clone carries the source's settings and its own index.
    for (const auto& [name, index] : {std::pair{clone, "1"}, std::pair{clone2, "2"}}) {
        SCOPED_TRACE(name);
        auto inspected = docker_cmd({"inspect", name});
        ASSERT_TRUE(inspected.success());
        nlohmann::json c = nlohmann::json::parse(inspected.out)[0];
        EXPECT_EQ(c["Config"]["Labels"]["qvr.labels/component"], "web");
        EXPECT_EQ(c["Config"]["Labels"]["qvr.labels/replica-index"], index);
        EXPECT_EQ(c["Config"]["Labels"]["tier"], "front");
        EXPECT_EQ(c["Config"]["Labels"]["qvr.labels/uid"], parent);
        EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
        auto aliases = c["NetworkSettings"]["Networks"][network]["Aliases"];
        EXPECT_NE(std::find(aliases.begin(), aliases.end(), "web"), aliases.end()) << c["NetworkSettings"].dump();
        auto env = c["Config"]["Env"];
        EXPECT_NE(std::find(env.begin(), env.end(), "DB_PASSWORD=s3cret"), env.end());
        EXPECT_TRUE(c["State"]["Running"].get<bool>());
    }
    // The password reached neither a command line nor the log.
    EXPECT_EQ(s.daemon->out().find("s3cret"), std::string::npos);
    EXPECT_EQ(s.daemon->err().find("s3cret"), std::string::npos);

    // Scale down removes the labelled replicas; another tenant's container in
    // a replica's place, with look-alike replica labels but none of the
    // instance's, is refused; a missing one counts as removed.
    ASSERT_TRUE(docker_cmd({"create", "--name", stray, "--label", "qvr.labels/component=web", "--label",
                            "qvr.labels/replica-index=3", test_image(), "true"})
                    .success());
    const std::string stray_before = docker_cmd({"inspect", stray}).out;
    replies = s.request(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-2"}, {"parent_uid", parent},
                                       {"component", "web"}, {"from_replicas", 4}, {"to_replicas", 1}}
                            .dump());
    EXPECT_EQ(replies.at(1)["type"], "action_failed");
    EXPECT_EQ(replies.at(1)["error"], "Scale failed: could not remove " + stray + " (not replica 3 of `web` of instance `" +
                                          parent + "`)");
    EXPECT_EQ(docker_cmd({"inspect", stray}).out, stray_before);
    EXPECT_FALSE(docker_cmd({"inspect", clone}).success());
    EXPECT_FALSE(docker_cmd({"inspect", clone2}).success());
    EXPECT_TRUE(docker_cmd({"inspect", stray}).success());
    docker_cmd({"rm", "-f", stray});
    replies = s.request(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-3"}, {"parent_uid", parent},
                                       {"component", "web"}, {"from_replicas", 4}, {"to_replicas", 1}}
                            .dump());
    EXPECT_EQ(replies.at(1)["output"], "scaled down: removed 3 replicas of `web` (now 1 total)");
    EXPECT_TRUE(docker_cmd({"inspect", source}).success());

    // A count above the maximum is refused before Docker is asked: no
    // clone is made.
    for (const std::uint64_t count : {101ULL, 4294967295ULL}) {
        replies = s.request(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-max"}, {"parent_uid", parent},
                                           {"component", "web"}, {"from_replicas", 1}, {"to_replicas", count}}
                                .dump());
        EXPECT_EQ(replies.at(0)["type"], "action_started");
        EXPECT_EQ(replies.at(1), (nlohmann::json{{"type", "action_failed"}, {"execution_id", "s-max"},
                                                  {"error", "Scale failed: to_replicas " + std::to_string(count) +
                                                                " is above the maximum of 100 replicas"}}));
        EXPECT_FALSE(docker_cmd({"inspect", clone}).success());
    }
    replies = s.request(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-max"}, {"parent_uid", parent},
                                       {"component", "web"}, {"from_replicas", 5000}, {"to_replicas", 0}}
                            .dump());
    EXPECT_EQ(replies.at(1)["error"], "Scale failed: from_replicas 5000 is above the maximum of 100 replicas");
    EXPECT_TRUE(docker_cmd({"inspect", source}).success());

    // No source to clone.
    replies = s.request(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-4"}, {"parent_uid", parent},
                                       {"component", "api"}, {"from_replicas", 0}, {"to_replicas", 1}}
                            .dump());
    EXPECT_EQ(replies.at(1)["error"], "Scale failed: no source container found to clone (tried `" + parent +
                                          "_api_0` and `" + parent + "_api`)");
}


// A Docker that does not answer is never a missing container to the daemon:
// an action on a managed container that is there, and a scale-up of a
// component whose source is there, end with Docker's own error, never "not
// found" or "no source container", with the engine down and with one that
// answers its ping and then nothing, on both back-ends.
TEST(DaemonBinary, AnUnansweredDockerIsNoMissingContainer) {
    EngineLitter litter;
    const std::string parent = "sd" + std::to_string(::getpid());
    const std::string managed = parent + "_web_0";
    litter.also_container(managed);
    litter.also_container(parent + "_web_1");
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", managed, "--label", "kl_managed=true", "--label",
                            "qvr.labels/uid=" + parent, test_image(), "sleep", "600"})
                    .success());
    EngineRelay silent;
    silent.answer_only_pings();
    TempDir dir;
    const std::string down = "unix://" + (dir.path() / "no-engine.sock").string();
    const std::string cannot_connect = "Cannot connect to the Docker daemon at " + down;
    struct Engine {
        const char* what;
        std::map<std::string, std::string> env;
        std::string docker_says;  // a piece of Docker's own error, where it has one
    };
    const Engine engines[] = {
        {"engine down, the Engine API first", {{"DOCKER_HOST", down}}, cannot_connect},
        {"engine down, command line", {{"DOCKER_HOST", down}, {"KESTROLANE_DOCKER_BIN", "docker"}}, cannot_connect},
        {"silent engine, Engine API", {{"DOCKER_HOST", silent.docker_host()}}, ""},
        {"silent engine, command line",
         {{"DOCKER_HOST", silent.docker_host()}, {"KESTROLANE_DOCKER_BIN", "docker"}}, ""},
    };
    // What the daemon answered an action and a scale-up, with what it
    // printed; none when it never answered.
    struct Answers {
        std::optional<nlohmann::json> action, scale;
        std::string shown;
    };
    const auto ask = [&](const Engine& engine) {
        Answers out;
        VornServer server;
        accept_auth(server);
        Home home(server.base_url());
        auto env = home.env();
        for (const auto& [key, value] : engine.env) env.insert_or_assign(key, value);
        // The engine's answer awaited two seconds rather than two minutes.
        env[kl::kTestWaitsVariable] = waits_with_docker_answer(2s);
        BackgroundRun daemon({"daemon"}, env);
        const auto shown = [&] { return daemon.out() + daemon.err(); };
        if (!daemon.wait_for("WS Authenticated successfully.", 20s)) {
            out.shown = shown();
            return out;
        }
        server.ws_send_text(nlohmann::json{{"type", "action_request"}, {"execution_id", "e-1"},
                                           {"container_name", managed},
                                           {"action", {{"slug", "hi"}, {"type", "exec"}, {"command", {"true"}}}}}
                                .dump());
        if (!wait_texts(server, 3, 60s)) {
            out.shown = shown();
            return out;
        }
        out.action = nlohmann::json::parse(server.ws_texts().at(2));
        server.ws_send_text(nlohmann::json{{"type", "scale_request"}, {"execution_id", "s-1"}, {"parent_uid", parent},
                                           {"component", "web"}, {"from_replicas", 1}, {"to_replicas", 2}}
                                .dump());
        if (wait_texts(server, 5, 60s)) out.scale = nlohmann::json::parse(server.ws_texts().at(4));
        out.shown = shown();
        return out;
    };
    // Each daemon waits out time limits of its own: side by side, they take
    // that long together.
    std::vector<std::future<Answers>> asked;
    for (const Engine& engine : engines) asked.push_back(std::async(std::launch::async, ask, std::cref(engine)));
    for (std::size_t e = 0; e < std::size(engines); ++e) {
        const Engine& engine = engines[e];
        SCOPED_TRACE(engine.what);
        const Answers answers = asked[e].get();
        ASSERT_TRUE(answers.action && answers.scale) << answers.shown;
        for (const auto& [reply, id] : {std::pair{*answers.action, "e-1"}, std::pair{*answers.scale, "s-1"}}) {
            EXPECT_EQ(reply["type"], "action_failed") << reply.dump();
            EXPECT_EQ(reply["execution_id"], id) << reply.dump();
            const std::string error = reply.value("error", "");
            EXPECT_EQ(error.find("not found"), std::string::npos) << error;
            EXPECT_EQ(error.find("not managed"), std::string::npos) << error;
            if (!engine.docker_says.empty()) {
                EXPECT_NE(error.find(engine.docker_says), std::string::npos) << error;
            }
        }
        EXPECT_EQ(answers.scale->value("error", "").rfind("Scale failed: ", 0), 0u) << answers.scale->dump();
    }
    // Nothing was cloned; the source runs on.
    EXPECT_FALSE(docker_cmd({"inspect", parent + "_web_1"}).success());
    EXPECT_EQ(docker_inspect(managed, "{{.State.Status}}"), "running");
}
}  // namespace
}  // namespace kl::test

namespace kl::test {
namespace {

// A clone's environment (a password among it) is never written to a file
// nor put on an argument list: through the Engine API it travels in the
// request, on the command line in docker's own environment, named by "-e"
// (no temporary directory can even be made here).
TEST(DaemonBinary, ScaleUpLeavesNoEnvironmentFile) {
    ScopedEnv host{"DOCKER_HOST", docker_host()};
    EngineLitter litter;
    const std::string network = litter.network("dmenv");
    TempDir t;
    const std::filesystem::path tmp = t.path() / "tmp", calls = t.path() / "calls", wrapper = t.path() / "docker";
    std::filesystem::create_directories(tmp);
    // Records each call's first argument, the files of the temporary
    // directory while it runs, and a password among its arguments.
    write_text(wrapper, "#!/bin/sh\n{ printf '%s' \"$1\"; for f in \"$TMPDIR\"/*; do "
                        "[ -e \"$f\" ] && printf ' %s' \"$f\"; done; "
                        "case \"$*\" in *s3cret*) printf ' argument';; esac; echo; } >> '" +
                            calls.string() + "'\nexec docker \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    const std::pair<const char*, std::map<std::string, std::string>> backends[] = {
        {"engine api", {{"TMPDIR", (t.path() / "none").string()}}},
        {"command line", {{"TMPDIR", tmp.string()}, {"KESTROLANE_DOCKER_BIN", wrapper.string()}}},
    };
    int round = 0;
    for (const auto& [backend, extra] : backends) {
        SCOPED_TRACE(backend);
        const std::string parent = "pe" + std::to_string(::getpid()) + "x" + std::to_string(++round);
        const std::string source = parent + "_web_0", clone = parent + "_web_1";
        litter.also_container(source);
        litter.also_container(clone);
        ASSERT_TRUE(docker_cmd({"run", "-d", "--name", source, "--network", network, "--label",
                                "qvr.labels/uid=" + parent, "-e", "DB_PASSWORD=s3cret", test_image(), "sleep", "600"})
                        .success());
        std::string err;
        const nlohmann::json reply = scale_web_to_two(parent, extra, err);
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["output"], "scaled up: created 1 replicas of `web` (now 2 total)") << reply.dump();
        EXPECT_EQ(docker_inspect(clone, "{{range .Config.Env}}{{if eq . \"DB_PASSWORD=s3cret\"}}found{{end}}{{end}}"),
                  "found");
        EXPECT_EQ(err.find("s3cret"), std::string::npos);
    }
    const std::string log = kl::read_file(calls);
    // No file anywhere, no password among the arguments, while the clone is
    // created and started (by the id its create answered: nothing is
    // resolved between the two).
    EXPECT_NE(log.find("\ncreate\nstart\n"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// A source on the engine's default bridge is cloned onto that network
// without the component's alias, which the engine refuses there, whichever
// back-end the daemon speaks.
TEST(DaemonBinary, ScaleUpOfASourceOnTheDefaultBridge) {
    ScopedEnv host{"DOCKER_HOST", docker_host()};
    EngineLitter litter;
    TempDir bin;
    const std::pair<const char*, std::map<std::string, std::string>> backends[] = {
        {"engine api", {}},
        {"command line", {{"KESTROLANE_DOCKER_BIN", engine_docker(bin.path()).string()}}},
    };
    int round = 0;
    for (const auto& [backend, extra] : backends) {
        SCOPED_TRACE(backend);
        const std::string parent = "pb" + std::to_string(::getpid()) + "x" + std::to_string(++round);
        const std::string source = parent + "_web_0", clone = parent + "_web_1";
        litter.also_container(source);
        litter.also_container(clone);
        ASSERT_TRUE(docker_cmd({"run", "-d", "--name", source, "--label", "qvr.labels/uid=" + parent, test_image(),
                                "sleep", "600"})
                        .success());
        std::string err;
        const nlohmann::json reply = scale_web_to_two(parent, extra, err);
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply,
                  (nlohmann::json{{"type", "action_completed"}, {"execution_id", "s-1"}, {"exit_code", 0},
                                  {"output", "scaled up: created 1 replicas of `web` (now 2 total)"},
                                  {"error_output", ""}}));
        EXPECT_EQ(docker_inspect(clone, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}};{{end}}{{.State.Running}}"),
                  "bridge;true");
    }
}

}  // namespace
}  // namespace kl::test
