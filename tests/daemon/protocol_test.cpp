// The daemon's address, frames, reconnect loop and the handler's replies to
// frames that need no container.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "daemon/connection.hpp"
#include "daemon/frames.hpp"
#include "daemon/handler.hpp"
#include "daemon/ws_url.hpp"
#include "support/fake_docker.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::daemon {
namespace {

// The rewrite swaps http for ws and https for wss, puts the fixed path in place of whatever path
// the API URL had, and keeps user info, port, query and fragment. A scheme that is neither http
// nor https is an error.
TEST(DaemonUrl, SchemesPathsAndErrors) {
    struct Case {
        std::string api_url, ws_url;
    };
    // "/base/" and "/x" both disappear, while "?q=1#f" moves behind the new path. The capital
    // "HTTP" shows that the scheme is matched without regard to case.
    const Case cases[] = {
        {"http://vorn.example", "ws://vorn.example/api/v1/ws/server"},
        {"https://vorn.example:8443/base/?q=1#f", "wss://vorn.example:8443/api/v1/ws/server?q=1#f"},
        {"HTTP://user:pw@10.0.0.1:81/x", "ws://user:pw@10.0.0.1:81/api/v1/ws/server"},
    };
    for (const Case& c : cases) EXPECT_EQ(derive_ws_url(c.api_url), c.ws_url) << c.api_url;
    EXPECT_EQ(test::error_of([] { derive_ws_url("ftp://vorn.example"); }), "Unexpected URL scheme: ftp");
    // Only the outermost message is fixed here, so the causes beneath it may change. at(0) throws
    // when the call raised no error at all, which fails the test as well.
    EXPECT_EQ(test::error_chain([] { derive_ws_url("not a url"); }).at(0), "Invalid API URL");

    // The endpoint splits the URL into what a connection needs: the TLS flag, host and port as
    // text, and a target that keeps its query because it goes into the request line.
    WsEndpoint e = ws_endpoint("wss://vorn.example:8443/api/v1/ws/server?q=1");
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.host, "vorn.example");
    EXPECT_EQ(e.port, "8443");
    EXPECT_EQ(e.target, "/api/v1/ws/server?q=1");
    // Without a port in the URL, a ws address gets "80".
    EXPECT_EQ(ws_endpoint("ws://h/api/v1/ws/server").port, "80");
}

// The frames are compared as whole strings, so a space between members, another member order or a
// missing escape fails the test.
TEST(DaemonFrames, CompactWithSortedMembers) {
    EXPECT_EQ(auth_frame("k\"1"), R"({"api_key":"k\"1","type":"auth"})");
    EXPECT_EQ(pong_frame(), R"({"type":"pong"})");
    EXPECT_EQ(action_started_frame("e1"), R"({"execution_id":"e1","type":"action_started"})");
    EXPECT_EQ(action_failed_frame("e1", "boom"), R"({"error":"boom","execution_id":"e1","type":"action_failed"})");
    // A negative exit code is passed on unchanged, as a JSON number.
    EXPECT_EQ(action_completed_frame("e1", -1, "out", "err"),
              R"({"error_output":"err","execution_id":"e1","exit_code":-1,"output":"out","type":"action_completed"})");
    // Outputs are cut at 50000 and 10000 bytes, before a split character.
    std::string out = std::string(49999, 'a') + "\xC3\xA9";
    // The two-byte character makes 50001 bytes. A cut at 50000 would leave half of it, so the
    // whole character goes and 49999 bytes remain. The error output is plain ASCII and is cut from
    // 12000 to exactly 10000.
    std::string frame = action_completed_frame("e", 0, out, std::string(12000, 'e'));
    // The quotes on both sides are part of the searched text and pin the exact length: one byte
    // more or less would not match.
    EXPECT_NE(frame.find(R"("output":")" + std::string(49999, 'a') + "\""), std::string::npos);
    EXPECT_NE(frame.find(R"("error_output":")" + std::string(10000, 'e') + "\""), std::string::npos);
}

// Thrown out of the sleep hook to leave a loop that otherwise keeps reconnecting. It derives from
// nothing, so a handler for std::exception does not catch it.
struct StopLoop {};

// The script drives eleven sessions: false makes a session throw, true lets it return as a clean
// close. The hooks stand in for network, clock and terminal, so the test takes no real time.
TEST(DaemonLoop, PausesDoubleToSixtyAndResetAfterACleanClose) {
    // Sessions: six failures, a clean close, two failures, then stop.
    std::vector<bool> outcomes{false, false, false, false, false, false, false, false, true, false, false};
    // Index of the session to play next. The lookup goes through at(), which throws instead of
    // reading past the list.
    std::size_t next = 0;
    std::vector<long> pauses;
    std::vector<std::string> lines;
    LoopHooks hooks;
    hooks.session = [&] {
        // context() wraps the error in a further message, so "unused" becomes the outermost one
        // and is the text the loop prints.
        if (!outcomes.at(next++)) throw kl::Error("Failed to connect to WebSocket").context("unused");
    };
    // Records the pause and returns at once. One pause follows each session, so the eleventh ends
    // the test after the last outcome was used.
    hooks.sleep = [&](std::chrono::seconds d) {
        pauses.push_back(d.count());
        if (pauses.size() == outcomes.size()) throw StopLoop{};
    };
    hooks.print = [&](const std::string& line) { lines.push_back(line); };
    test::ScopedEnv no_colour("NO_COLOR", "1");
    EXPECT_THROW(connection_loop("ws://h/api/v1/ws/server", hooks), StopLoop);
    // After 32 the next doubling would be 64 and is held at 60. The ninth session closes cleanly
    // and puts the pause back to 1; the failures after it wait 2 and 4.
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 1, 2, 4}));
    // Stops the test here when lines are missing, since the checks below index the first three.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "WS Connecting to ws://h/api/v1/ws/server...");
    // Only the outermost message of the error is shown.
    EXPECT_EQ(lines[1], "WS Connection error: unused");
    EXPECT_EQ(lines[2], "WS Reconnecting in 1s...");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WS Connection closed normally."), lines.end());
}

// The handler's replies to frames that ask for no Docker work.
TEST(DaemonHandler, FramesWithoutWork) {
    test::ScopedEnv no_colour("NO_COLOR", "1");
    // Bad frames are reported in the log and not to the server, so the test captures this log
    // target.
    test::LogCapture log({"kestrolane::daemon::handler"});
    std::vector<std::string> sent, printed;
    FrameWriter write = [&](const std::string& f) { sent.push_back(f); };
    LinePrinter print = [&](const std::string& l) { printed.push_back(l); };
    // One state serves all the calls below, so their order matters: requests are refused until
    // "auth_ok" sets it, and "auth_error" clears it again.
    SessionState state;
    HandlerOptions options;
    auto handle = [&](const std::string& text) { return handle_server_message(text, write, state, options, print); };

    handle("ping");  // not JSON
    // Frame types are case-sensitive: "PING" gets no pong.
    handle(R"({"type":"PING"})");
    // Valid JSON, but an array has no type member; it is logged as type "unknown".
    handle("[1,2]");
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(log.text().find("Invalid JSON message: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Unknown message type: PING"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Unknown message type: unknown"), std::string::npos) << log.text();

    handle(R"({"type":"ping"})");
    EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"pong"})"});

    // Requests before "auth_ok" do no work.
    sent.clear();
    // The refusal is the only reply. No action_started precedes it, unlike the requests after
    // authentication.
    handle(R"({"type":"action_request","execution_id":"e1","container_name":"c","action":{"slug":"s"}})");
    handle(R"({"type":"scale_request","execution_id":"e2","parent_uid":"p","component":"c"})");
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"error":"not authenticated","execution_id":"e1","type":"action_failed"})",
                        R"({"error":"not authenticated","execution_id":"e2","type":"action_failed"})"}));

    handle(R"({"type":"auth_ok"})");
    EXPECT_TRUE(state.authenticated);
    sent.clear();
    // No action at all; a bad container name; a count beyond 32 bits;
    // replicas already at the count run nothing.
    handle(R"({"type":"action_request","execution_id":"e3","container_name":"c"})");
    // A name with a leading dash could be read as an option on a command line, so it is turned
    // down before any container is touched.
    handle(R"({"type":"action_request","execution_id":"e4","container_name":"-rm",
               "action":{"slug":"s","type":"exec","command":["id"]}})");
    // 4294967296 is 2 to the power of 32. Cut to 32 bits it would become 0, a request to remove
    // every replica, so it has to be refused and not narrowed.
    handle(R"({"type":"scale_request","execution_id":"e5","parent_uid":"p","component":"c","to_replicas":4294967296})");
    handle(R"({"type":"scale_request","execution_id":"e6","parent_uid":"p","component":"c",
               "from_replicas":2,"to_replicas":2})");
    handle(R"({"type":"scale_request","execution_id":"e7","parent_uid":"--all","component":"c","to_replicas":1})");
    // Five requests give two frames each, a start and a result. The results of e3 to e7 therefore
    // sit at the odd indexes 1, 3, 5, 7 and 9.
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0], R"({"execution_id":"e3","type":"action_started"})");
    // rfind with position 0 tests for a prefix. What follows the prefix is the parser's own text
    // and is left open.
    EXPECT_EQ(sent[1].rfind(R"({"error":"Failed to parse action spec: )", 0), 0u) << sent[1];
    EXPECT_EQ(sent[3], R"({"error":"invalid container name '-rm'","execution_id":"e4","type":"action_failed"})");
    EXPECT_EQ(sent[5],
              R"({"error":"Scale failed: replica count out of range","execution_id":"e5","type":"action_failed"})");
    // Having nothing to do counts as success: the scale completes with exit code 0.
    EXPECT_EQ(sent[7], R"({"error_output":"","execution_id":"e6","exit_code":0,"output":"noop: already at 2 replicas",)"
                       R"("type":"action_completed"})");
    EXPECT_EQ(sent[9], R"({"error":"Scale failed: invalid parent_uid '--all'","execution_id":"e7","type":"action_failed"})");
    EXPECT_NE(std::find(printed.begin(), printed.end(), "SCALE Scale request: p/c from 2 -> 2 (e6)"), printed.end());

    // The error member is a number, not text, so the message falls back to "Unknown auth error".
    // The state was authenticated until this frame, which is why the last check means something.
    HandlerResult r = handle(R"({"type":"auth_error","error":42})");
    EXPECT_EQ(r.verdict, Verdict::auth_refused);
    EXPECT_EQ(r.message, "Authentication failed: Unknown auth error");
    EXPECT_EQ(printed.back(), "WS Authentication failed: Unknown auth error");
    EXPECT_FALSE(state.authenticated);
}

// The docker calls of an action and of a scale-down run on the handler's
// runtime, with their texts kept: the exec's outputs and exit code go into
// the report; a scale-down removes its own replicas by the id it inspected,
// and a refused removal, or a look-alike without the instance's label, is
// the scale's failure.
TEST(DaemonHandler, DockerCommandLinesGoThroughTheHandlersRuntime) {
    test::ScopedEnv no_colour("NO_COLOR", "1");
    // The test keeps its own share of the fake, so it can read the recorded calls after the
    // handler has used it.
    auto docker = std::make_shared<test::FakeDocker>();
    test::FakeDocker::Container app;
    app.labels = {{"qvr.labels/uid", "u1"}};
    docker->with_container("app", app);
    for (const char* index : {"0", "1", "2"}) {
        test::FakeDocker::Container replica;
        // The id differs from the container name, so the counts below can tell a removal by id
        // from one by name.
        replica.id = std::string("id-web-") + index;
        replica.labels = {{"qvr.labels/component", "web"}, {"qvr.labels/replica-index", index}};
        // Replica 2 fits by name, component and index but lacks the instance's uid. The
        // std::string on the right makes this a comparison of text and not of pointers.
        if (index != std::string("2")) replica.labels["qvr.labels/uid"] = "shop";
        docker->with_container(std::string("shop_web_") + index, replica);
    }
    // The key is the recorded call with its argument, so only the removal of replica 1 is refused.
    docker->refusals["remove_container_forced id-web-1"] = "Error response from daemon: busy";
    // The next exec yields this standard output, error output and exit code 3.
    docker->queued_outcomes.push_back({"uid=0\n", "warned\n", 3, false});
    std::vector<std::string> sent;
    FrameWriter write = [&](const std::string& f) { sent.push_back(f); };
    LinePrinter print = [](const std::string&) {};
    SessionState state;
    state.authenticated = true;
    HandlerOptions options;
    options.docker = docker;
    auto handle = [&](const std::string& text) { return handle_server_message(text, write, state, options, print); };

    // The placeholder in the command is filled from params, so the exec receives "id" and "-u" as
    // separate arguments.
    handle(R"({"type":"action_request","execution_id":"a1","container_name":"app",
               "action":{"slug":"who","type":"exec","user":"root","command":["id","{{params.flag}}"],
               "params":{"flag":"-u"}}})");
    handle(R"({"type":"scale_request","execution_id":"s1","parent_uid":"shop","component":"web",
               "from_replicas":3,"to_replicas":0})");

    ASSERT_EQ(sent.size(), 4u);
    // A command that exits with 3 has still run, so the action is reported as completed and
    // carries the code; action_failed is not used for it.
    EXPECT_EQ(sent[1], action_completed_frame("a1", 3, "uid=0\n", "warned\n"));
    // One refused removal does not end the scale-down: both problems are gathered, each with its
    // container name, into a single failure frame.
    EXPECT_EQ(sent[3], action_failed_frame("s1", "Scale failed: could not remove shop_web_1 (Error response from "
                                                 "daemon: busy) shop_web_2 (not replica 2 of `web` of instance `shop`)"));
    ASSERT_EQ(docker->exec_runs.size(), 1u);
    const auto& exec = docker->exec_runs[0];
    EXPECT_EQ(exec.container, "app");
    EXPECT_EQ(exec.user, std::optional<std::string>("root"));
    // The request names no working directory and no input, and both stay unset instead of becoming
    // empty strings.
    EXPECT_EQ(exec.working_dir, std::nullopt);
    EXPECT_EQ(exec.input, std::nullopt);
    EXPECT_EQ(exec.argv, (std::vector<std::string>{"id", "-u"}));
    // The request sets no limit of its own, so the exec gets 60 seconds.
    EXPECT_EQ(exec.limit, std::chrono::seconds(60));
    EXPECT_TRUE(docker->command_lines.empty());
    // Replica 0 is removed, replica 1 is tried once and not again after the refusal, and no
    // removal of replica 2 is even attempted.
    EXPECT_EQ(docker->count("remove_container_forced id-web-0"), 1u);
    EXPECT_EQ(docker->count("remove_container_forced id-web-1"), 1u);
    EXPECT_EQ(docker->count("remove_container_forced id-web-2"), 0u);
}

}  // namespace
}  // namespace kl::daemon
