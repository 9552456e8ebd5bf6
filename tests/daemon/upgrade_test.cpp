// The daemon's opening handshake against a server on 127.0.0.1 that writes
// its reply byte for byte: every reply HTTP lets a server send to the
// upgrade request opens the session; a reply that does not confirm the
// request's key, or switches to something else, is refused before the API
// key leaves the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "daemon/connection.hpp"
#include "daemon/upgrade.hpp"
#include "support/raw_ws_peer.hpp"
#include "support/support.hpp"

namespace kl::daemon {
namespace {

using test::RawWsPeer;

// The text the peer must receive from a daemon started with the key "k-1". The refusal tests check
// that it never arrives.
const std::string kAuth = R"({"api_key":"k-1","type":"auth"})";
const std::string kAuthOk = R"({"type":"auth_ok"})";
// The replies are assembled from these pieces. Each piece ends its own line, so a complete head
// needs one more blank line after the last of them.
const std::string kSwitch = "HTTP/1.1 101 Switching Protocols\r\n";
const std::string kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
// The peer replaces {accept} with the value that belongs to the key of the request it received. A
// fixed value could not work, because the key is new for every connection.
const std::string kAccept = "Sec-WebSocket-Accept: {accept}\r\n";

// What one run leaves behind, seen from both ends: the daemon's printed lines and errors, and what
// the peer received.
struct Session {
    std::vector<std::string> lines;
    std::vector<std::string> errors;  // the error's messages, outermost first
    RawWsPeer::Seen seen;
};

// Runs one whole daemon session against a scripted peer. A session that ends normally leaves
// errors empty; one that throws leaves its chain of messages there, so callers can check either
// result.
Session run_against(RawWsPeer::Script script) {
    test::ScopedEnv no_colour("NO_COLOR", "1");
    RawWsPeer peer(std::move(script));
    Session s;
    LinePrinter print = [&](const std::string& line) { s.lines.push_back(line); };
    s.errors = test::error_chain([&] { run_daemon_session(peer.ws_url(), "k-1", HandlerOptions{}, print); });
    // Collected only once the session is over, so that the record also covers the daemon's last
    // bytes, such as its answer to a Close.
    s.seen = peer.finish();
    return s;
}

// Puts the chain on one line, outermost first: "a" and "b" become "a | b", and an empty chain
// gives an empty string.
std::string joined(const std::vector<std::string>& errors) {
    std::string out;
    for (const std::string& e : errors) out += (out.empty() ? "" : " | ") + e;
    return out;
}

// Compares whole lines; part of a line does not count as shown.
bool shows(const Session& s, const std::string& line) {
    return std::find(s.lines.begin(), s.lines.end(), line) != s.lines.end();
}

// Each reply is unusual but valid, and must lead to the same session: key sent, authentication
// confirmed, Close answered.
TEST(DaemonUpgrade, AcceptsEveryReplyHttpAllows) {
    struct Case {
        std::string name;
        std::vector<std::string> reply;
    };
    // 9000 bytes are more than 8192, so this head does not fit in a buffer of 8 KiB.
    const std::string pad(9000, 'p');
    std::vector<Case> cases = {
        {"plain", {kSwitch + kUpgrade + kAccept + "\r\n"}},
        {"names and values in any case, another reason, more fields",
         {"HTTP/1.1 101 Web Socket Protocol Handshake\r\nserver: probe/1\r\nUPGRADE: WebSocket\r\n"
          "connection: UPGRADE\r\nsec-websocket-accept: {accept}\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n"}},
        {"no reason phrase", {"HTTP/1.1 101 \r\n" + kUpgrade + kAccept + "\r\n"}},
        {"Connection as a token list",
         {kSwitch + "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + kAccept + "\r\n"}},
        {"Connection in two lines",
         {kSwitch + "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n" + kAccept + "\r\n"}},
        {"empty list elements, blanks around values, empty subprotocol and extensions",
         {kSwitch + "Upgrade:websocket\r\nConnection: ,\tUpgrade ,\r\nSec-WebSocket-Protocol:\r\n"
                    "Sec-WebSocket-Extensions: \r\nSec-WebSocket-Accept:  {accept}\t\r\n\r\n"}},
        {"a folded field", {kSwitch + "Upgrade: websocket\r\nConnection: keep-alive,\r\n Upgrade\r\n" + kAccept + "\r\n"}},
        {"informational replies first",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n",
          kSwitch + kUpgrade + kAccept + "\r\n"}},
        {"a head larger than 8 KiB", {kSwitch + kUpgrade + "X-Pad: " + pad + "\r\n" + kAccept + "\r\n"}},
        {"lines ending in a bare LF", {"HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade\n"
                                       "Sec-WebSocket-Accept: {accept}\n\n"}},
    };
    // The same reply a byte per segment (the accept value in one).
    Case split{"one byte per segment", {}};
    // Every character becomes an entry of its own in the reply, so the daemon has to put the head
    // together from many small reads.
    for (char c : kSwitch + kUpgrade + "Sec-WebSocket-Accept: ") split.reply.emplace_back(1, c);
    // The placeholder stays in one entry because it could not be recognised in pieces. The four
    // entries after it end the accept line and then the head.
    split.reply.insert(split.reply.end(), {"{accept}", "\r", "\n", "\r", "\n"});
    cases.push_back(split);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second list is sent after the reply: here the server's "auth_ok".
        Session s = run_against({c.reply, {RawWsPeer::text_frame(kAuthOk)}});
        EXPECT_TRUE(s.errors.empty()) << joined(s.errors);
        // Comparing the whole list shows that the key was sent exactly once and that no other text
        // frame went out.
        EXPECT_EQ(s.seen.texts, std::vector<std::string>{kAuth});
        EXPECT_TRUE(shows(s, "WS Authenticated successfully."));
        EXPECT_TRUE(shows(s, "WS Server closed connection."));
        EXPECT_TRUE(s.seen.close_answered);
    }
}

// A read that takes in the end of the head may also take in frame bytes. These must be handed on
// to the session; if they were dropped with the head, the "auth_ok" would be lost.
TEST(DaemonUpgrade, FirstFrameInTheSegmentOfTheReply) {
    // The server's first frame follows its reply in the same write, before
    // the daemon has sent anything: it is read as the session's first frame.
    Session s = run_against({{kSwitch + kUpgrade + kAccept + "\r\n" + RawWsPeer::text_frame(kAuthOk)}, {}});
    EXPECT_TRUE(s.errors.empty()) << joined(s.errors);
    EXPECT_EQ(s.seen.texts, std::vector<std::string>{kAuth});
    EXPECT_TRUE(shows(s, "WS Authenticated successfully."));
}

TEST(DaemonUpgrade, RequestCarriesOnlyTheProtocolsFields) {
    Session s = run_against({{kSwitch + kUpgrade + kAccept + "\r\n"}, {}});
    const std::string& req = s.seen.request;
    // The match must be at position 0, which makes this the request line.
    ASSERT_EQ(req.rfind("GET /api/v1/ws/server HTTP/1.1\r\n", 0), 0u) << req;
    std::vector<std::string> names;
    // Starts behind the request line and moves from one line end to the next. The last two bytes
    // are the blank line that ends the head, so the loop stops before them.
    for (std::size_t at = req.find("\r\n") + 2; at < req.size() - 2; at = req.find("\r\n", at) + 2)
        names.push_back(req.substr(at, req.find(':', at) - at));
    // Sorted, because the order of the fields does not matter. A field sent twice would still show
    // up as an extra name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Upgrade"}))
        << req;
    // The key: 16 random bytes, fresh for every request.
    const std::size_t k = req.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = req.substr(k, req.find("\r\n", k) - k);
    // The decoded value is dereferenced next, so a key that is not base64 has to stop the test
    // here.
    ASSERT_TRUE(base64_decode(key));
    EXPECT_EQ(base64_decode(key)->size(), 16u);
    EXPECT_NE(new_upgrade_key(), new_upgrade_key());
}

// Each reply breaks one condition of the switch. The daemon must name that condition and give up
// before its first frame, since that frame holds the API key.
TEST(DaemonUpgrade, RefusesRepliesThatDoNotSwitch) {
    struct Case {
        std::string name;
        std::vector<std::string> reply;
        // The inner message of the error, the one that says why the reply was refused.
        std::string cause;
    };
    // A correctly formed accept value, but computed for a fixed key that is not the one in the
    // request. Only a comparison with the daemon's own key can tell it apart.
    const std::string wrong_accept = "Sec-WebSocket-Accept: " + RawWsPeer::accept_for("dGhlIHNhbXBsZSBub25jZQ==") + "\r\n";
    const std::string unconfirmed = "the server's reply does not confirm this connection's key";
    // Some replies are right in all but one point: two accept lines are refused though both values
    // match, and a 200 is refused though it carries all the upgrade fields. In the case beyond the
    // bound the padding alone has kReplyHeadLimit bytes, so the lines around it push the head over
    // the limit.
    const Case cases[] = {
        {"accept value of another key", {kSwitch + kUpgrade + wrong_accept + "\r\n"}, unconfirmed},
        {"no accept value", {kSwitch + kUpgrade + "\r\n"}, unconfirmed},
        {"two accept lines", {kSwitch + kUpgrade + kAccept + kAccept + "\r\n"}, unconfirmed},
        {"accept value in another case", {kSwitch + kUpgrade + "Sec-WebSocket-Accept: {accept}x\r\n\r\n"}, unconfirmed},
        {"refusal", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
         "the server answered 403 instead of switching protocols"},
        {"200 with the upgrade fields", {"HTTP/1.1 200 OK\r\n" + kUpgrade + kAccept + "\r\n"},
         "the server answered 200 instead of switching protocols"},
        {"HTTP/1.0", {"HTTP/1.0 101 Switching Protocols\r\n" + kUpgrade + kAccept + "\r\n"},
         "the server's reply is not an HTTP/1.1 status line"},
        {"another protocol", {kSwitch + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + kAccept + "\r\n"},
         "the server's reply does not upgrade to websocket"},
        {"no Connection: Upgrade", {kSwitch + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + kAccept + "\r\n"},
         "the server's reply has no Connection: Upgrade"},
        {"a subprotocol never offered", {kSwitch + kUpgrade + kAccept + "Sec-WebSocket-Protocol: chat\r\n\r\n"},
         "the server chose the subprotocol \"chat\", which the daemon did not offer"},
        {"an extension never offered",
         {kSwitch + kUpgrade + kAccept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n"},
         "the server chose the extension \"permessage-deflate\", which the daemon did not offer"},
        {"a line that is no field", {kSwitch + kUpgrade + "Upgrade websocket\r\n" + kAccept + "\r\n"},
         "the server's reply holds a line that is no header field"},
        {"a head beyond the bound", {kSwitch + kUpgrade + "X-Pad: " + std::string(kReplyHeadLimit, 'p') + "\r\n"},
         "the server's reply head exceeds 65536 bytes"},
        {"a reply cut short", {"HTTP/1.1 101 Switching Pro"}, "the server closed the connection before its reply ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer still has an "auth_ok" to offer, so a daemon that wrongly accepted the reply
        // would find a session to go on with.
        RawWsPeer::Script script{c.reply, {RawWsPeer::text_frame(kAuthOk)}};
        // The reply that is cut short needs this: its error is about the connection ending before
        // the head does.
        script.close_after_reply = true;
        Session s = run_against(script);
        // Comparing the joined chain fixes both messages and their order, and leaves no room for a
        // third.
        EXPECT_EQ(joined(s.errors), "Failed to connect to WebSocket | " + c.cause);
        // The API key stays home.
        EXPECT_TRUE(s.seen.texts.empty());
        // A refused reply must not be announced as a connection either.
        EXPECT_FALSE(shows(s, "WS Connected!"));
    }
}

// A reset can make the daemon's answer to the Close fail. That failure must not surface as a
// session error, because the server's Close had already arrived.
TEST(DaemonUpgrade, ServerCloseThenResetIsAClose) {
    // The server sends its Close and resets the connection without reading
    // the daemon's answer: the session still ended as the server asked.
    RawWsPeer::Script script{{kSwitch + kUpgrade + kAccept + "\r\n"}, {RawWsPeer::text_frame(kAuthOk)}};
    script.reset_after_close = true;
    Session s = run_against(script);
    EXPECT_TRUE(s.errors.empty()) << joined(s.errors);
    // The frame sent ahead of the Close is still handled; the reset does not cost the session what
    // it had received.
    EXPECT_TRUE(shows(s, "WS Authenticated successfully."));
    EXPECT_TRUE(shows(s, "WS Server closed connection."));
}

TEST(DaemonUpgrade, AcceptValueAndHostField) {
    // The worked example of the protocol's definition.
    EXPECT_EQ(upgrade_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Cuts the Host value out of a built request. The 8 is the length of the searched text, line
    // break and blank included.
    auto host_of = [](const WsEndpoint& ep) {
        const std::string req = upgrade_request(ep, "k");
        const std::size_t at = req.find("\r\nHost: ") + 8;
        return req.substr(at, req.find("\r\n", at) - at);
    };
    // An IPv6 address needs brackets, or its own colons could not be told from the one before the
    // port.
    EXPECT_EQ(host_of({false, "::1", "8080", "/"}), "[::1]:8080");
    EXPECT_EQ(host_of({false, "vorn.example", "80", "/"}), "vorn.example");
    EXPECT_EQ(host_of({true, "vorn.example", "443", "/"}), "vorn.example");
    // Whether a port is left out depends on TLS: 80 is the default without it and 443 with it.
    // Port 80 under TLS is therefore written out.
    EXPECT_EQ(host_of({true, "vorn.example", "80", "/"}), "vorn.example:80");
}

}  // namespace
}  // namespace kl::daemon
