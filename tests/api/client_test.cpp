/*
 * Drives the API client against an in-process VornServer loaded with canned replies, then checks
 * both ends: what the call returned, threw or logged, and which requests the server recorded.
 * Routes are set with on() before the client call that needs them, and requests() is read
 * afterwards. Failures are compared through error_chain, which lists the outermost message first
 * and is empty when nothing was thrown. The tests move from building a client, through the path
 * and headers of a request, to template fetches and deploy reports. Each test builds its own
 * server or client, so they share no state.
 */
#include "api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/log.hpp"
#include "api/template.hpp"
#include "core/error.hpp"
#include "api_test_util.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

using kl::api::ApiClient;
using kl::test::error_chain;
using kl::test::VornServer;

TEST(ApiClientCreate, RefusesAddressesWithoutLowerCaseHttpScheme) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"HTTPS://vorn.example.com", "\"HTTPS://vorn.example.com\""},
        {"vorn.example.com", "\"vorn.example.com\""},
        {"", "\"\""},
        {"ftp://host", "\"ftp://host\""},
        {" \tnope\n", "\" \\tnope\\n\""},
    };
    for (const auto& c : cases) {
        auto chain = error_chain([&] { ApiClient::create(c.url, "key"); });
        // This has to be an ASSERT: front() on an empty chain would be undefined behaviour if an
        // address were accepted.
        ASSERT_FALSE(chain.empty()) << "accepted " << c.url;
        EXPECT_EQ(chain.front(), "api_url inválida ou não configurada (" + c.shown +
                                     ").\nConfigure o client com:\n  kestrolane init --api-url "
                                     "https://vorn.example.com --api-key <SUA_KEY>")
            << c.url;
    }
}

// A key may hold spaces, tabs and bytes above 0x7f, and may be empty. Other control bytes and DEL
// are refused, and this happens in create(), before any request exists.
TEST(ApiClientCreate, ChecksTheKeyAsAHeaderValue) {
    // The NUL case is joined from a one-character string because a plain literal converted to
    // std::string would end at the NUL and test just "nul".
    const std::pair<std::string, bool> cases[] = {
        {"abc123", true},     {"", true},          {"with space ", true}, {"tab\there", true},
        {"ção-ключ", true},   {"line\n", false},   {"del\x7f", false},    {"nul" + std::string(1, '\0'), false},
        {"cr\rx", false},     {"\x01", false},
    };
    for (const auto& [key, ok] : cases) {
        if (ok) {
            EXPECT_NO_THROW(ApiClient::create("https://h", key)) << key;
        } else {
            // Comparing the whole chain, not just its front, also proves that no further cause is
            // attached and that the text does not repeat the key.
            EXPECT_EQ(error_chain([&] { ApiClient::create("https://h", key); }),
                      std::vector<std::string>{"Invalid API key format"})
                << "a key with a control byte";
        }
    }
}

TEST(ApiClientCreate, BaseUrlIsTrimmedAndLosesEveryTrailingSlash) {
    EXPECT_EQ(ApiClient::create("  https://h/prefix//  ", "k").base_url(), "https://h/prefix");
    EXPECT_EQ(ApiClient::create("http://h:8080", "k").base_url(), "http://h:8080");
}

TEST(PercentEncode, EncodesEverythingOutsideTheUnreservedSet) {
    // Dots are left alone inside a longer segment but encoded when the whole input is "." or "..",
    // which URL handling would otherwise resolve as a path step. "../admin" needs only its slash
    // encoded, since "..%2Fadmin" is then one ordinary segment. Encoding works per byte, so "é"
    // gives the two UTF-8 bytes C3 A9.
    const std::pair<std::string, std::string> cases[] = {
        {"postgres", "postgres"},
        {"my-app_v1.2~x", "my-app_v1.2~x"},
        {"a b", "a%20b"},
        {"../admin", "..%2Fadmin"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"1.0?x=1&y#z", "1.0%3Fx%3D1%26y%23z"},
        {"é", "%C3%A9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kl::api::percent_encode(in), out) << in;
}

TEST(ApiClientRequests, SendTheKeyAndClientHeadersUnderThePathPrefix) {
    VornServer server;
    server.on("GET", "/base/api/v1/templates/pg/raw", VornServer::Reply{200, "kind: Asset\n", {}});
    // The blanks and the slash after /base must both disappear, or the joined path would not match
    // the route registered above.
    auto client = ApiClient::create("  " + server.base_url() + "/base/ ", "sk-123 ");
    client.fetch_raw_template("pg", std::nullopt, false);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/base/api/v1/templates/pg/raw");
    EXPECT_EQ(reqs[0].header_count("X-API-Key"), 1u);
    // HTTP strips trailing blanks of a field value on the wire side only; the
    // server sees the key we configured.
    EXPECT_EQ(reqs[0].header("X-API-Key").value_or("<none>").substr(0, 6), "sk-123");
    // The expected value is a literal, so this line has to change whenever the client announces a
    // different one.
    EXPECT_EQ(reqs[0].header("X-Kestrolane-Client"), "0.67.0");
    // No entity tag was passed, so the request must stay unconditional; otherwise a 304 could come
    // back without a body.
    EXPECT_FALSE(reqs[0].header("If-None-Match"));
}

TEST(ApiClientRequests, AnEmptyKeyIsSentAsAnEmptyHeader) {
    VornServer server;
    server.on("GET", "/api/v1/templates", VornServer::Reply{200, "{}", {}});
    ApiClient::create(server.base_url(), "").get("/api/v1/templates?limit=1");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // header() yields an optional, so comparing with "" tells an empty header from an absent one,
    // which would not compare equal.
    EXPECT_EQ(reqs[0].header("X-API-Key"), "");
}

// No route is registered, so both fetches throw, yet the server still records the requests. The
// recorded target is the undecoded one: the slash and the space arrive as %2F and %20, and the
// flag set to true adds ?channel=all while false adds no query.
TEST(ApiClientRequests, SpeciesIsPercentEncodedInThePath) {
    VornServer server;
    auto client = ApiClient::create(server.base_url(), "k");
    EXPECT_THROW(client.fetch_raw_template("../manifest x", std::nullopt, true), kl::Error);
    EXPECT_THROW(client.fetch_raw_template("..", std::nullopt, false), kl::Error);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/v1/templates/..%2Fmanifest%20x/raw?channel=all");
    EXPECT_EQ(reqs[1].target, "/api/v1/templates/%2E%2E/raw");
}

// The redirect points back to the same server, where /elsewhere would answer 200. A client that
// followed it would therefore return a body instead of throwing, and leave a second request. The
// message ends after the colon because the 302 has an empty body.
TEST(ApiClientRequests, RedirectsAreNotFollowed) {
    VornServer server;
    server.on("GET", "/api/v1/templates/pg/raw",
              VornServer::Reply{302, "", {{"Location", server.base_url() + "/elsewhere"}}});
    server.on("GET", "/elsewhere", VornServer::Reply{200, "stolen", {}});
    auto client = ApiClient::create(server.base_url(), "secret-key");
    EXPECT_EQ(error_chain([&] { client.fetch_raw_template("pg", std::nullopt, false); }),
              std::vector<std::string>{"API error (302 Found): "})
        << "a redirect was taken as success";
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(RawTemplate, RevalidatesWithTheEntityTag) {
    VornServer server;
    server.on("GET", "/api/v1/templates/pg/raw", VornServer::Reply{304, "", {}});
    auto client = ApiClient::create(server.base_url(), "k");
    // The tag is passed with its own double quotes and must reach the header unchanged, quotes
    // included.
    auto res = client.fetch_raw_template("pg", std::string("\"v1\""), false);
    EXPECT_TRUE(res.not_modified);
    EXPECT_EQ(server.requests().at(0).header("If-None-Match"), "\"v1\"");

    // 304 without a tag sent is still NotModified: the caller judges it.
    EXPECT_TRUE(client.fetch_raw_template("pg", std::nullopt, false).not_modified);
}

TEST(RawTemplate, FetchedBodyAndItsEntityTag) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> etag;
    };
    // Trailing blanks are cut from the tag, while the weak prefix W/ is kept. A tag with bytes
    // outside ASCII counts as no tag at all, but the body is still delivered.
    const Case cases[] = {
        {{{"ETag", "\"abc\""}}, "\"abc\""},
        {{{"ETag", "W/\"x y\"   "}}, "W/\"x y\""},
        {{{"ETag", "\"caf\xc3\xa9\""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        VornServer server;
        server.on("GET", "/api/v1/templates/pg/raw", VornServer::Reply{200, "name: pg\n", c.headers});
        auto res = ApiClient::create(server.base_url(), "k").fetch_raw_template("pg", std::nullopt, false);
        EXPECT_FALSE(res.not_modified);
        EXPECT_EQ(res.body, "name: pg\n");
        EXPECT_EQ(res.etag, c.etag);
    }
}

TEST(RawTemplate, ErrorStatusesUseTheServersEnvelopeWhenItHasAMessage) {
    // The message field decides: with a string there, the envelope is used and a missing or null
    // error falls back to "API error". Without it, as in {"error":"E1"}, or when the body is not
    // an object, the raw body is shown instead.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"error":"E1","message":"boom"})", "E1 (500 Internal Server Error): boom"},
        {R"({"message":"boom"})", "API error (500 Internal Server Error): boom"},
        {R"({"error":"E1"})", R"(API error (500 Internal Server Error): {"error":"E1"})"},
        {R"({"error":null,"message":"boom","extra":[1]})", "API error (500 Internal Server Error): boom"},
        {"plain failure", "API error (500 Internal Server Error): plain failure"},
        {R"(["E1","boom"])", R"(API error (500 Internal Server Error): ["E1","boom"])"},
    };
    for (const auto& [body, message] : cases) {
        VornServer server;
        server.on("GET", "/api/v1/templates/pg/raw", VornServer::Reply{500, body, {}});
        auto chain = error_chain(
            [&] { ApiClient::create(server.base_url(), "k").fetch_raw_template("pg", std::nullopt, false); });
        ASSERT_FALSE(chain.empty()) << body;
        EXPECT_EQ(chain.front(), message);
    }
}

// A CR LF inside the tag would start a new header line, so the call must fail before the
// connection is used. The chain needs at least two entries: the general message and its cause.
TEST(RawTemplate, AnEntityTagWithControlBytesIsNeverSent) {
    VornServer server;
    auto client = ApiClient::create(server.base_url(), "k");
    auto chain = error_chain([&] { client.fetch_raw_template("pg", std::string("\"x\"\r\nX-Injected: 1"), false); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain.front(), "Failed to fetch raw template");
    EXPECT_TRUE(server.requests().empty());
}

TEST(RawTemplate, AnAddressWithoutHostIsRefusedBeforeSending) {
    // Every trailing '/' goes, so these leave "http:" as the base.
    for (const char* url : {"http://", "https:///"}) {
        auto client = ApiClient::create(url, "k");
        EXPECT_THAT(kl::test::error_of([&] { client.fetch_raw_template("pg", std::nullopt, false); }),
                    testing::StartsWith("Failed to parse raw template URL | "))
            << url;
        // The other requests refuse it too, before anything is sent.
        EXPECT_THAT(kl::test::error_of([&] { client.fetch_template("pg", std::nullopt); }),
                    testing::StartsWith("Failed to fetch template | invalid URL"));
    }
}

TEST(RawTemplate, TransportFailuresAndTheTimeLimit) {
    VornServer server;
    // The three numbers belong together: the reply is held for 3000 ms, the client gives up after
    // 300 ms, and the bound of 2500 ms lies between. A client that ignored its limit would wait
    // for the reply and exceed the bound.
    server.on("GET", "/api/v1/templates/slow/raw", VornServer::Reply{200, "late", {}, std::chrono::milliseconds(3000)});
    auto client = ApiClient::create(server.base_url(), "k", std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto chain = error_chain([&] { client.fetch_raw_template("slow", std::nullopt, false); });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "Failed to fetch raw template") << testing::PrintToString(chain);
    EXPECT_NE(chain.back().find("timed out"), std::string::npos) << testing::PrintToString(chain);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

    // Relies on nothing listening on port 1 of the loopback address, so that the connection itself
    // fails.
    auto unreachable = ApiClient::create("http://127.0.0.1:1", "k");
    EXPECT_THROW(unreachable.fetch_raw_template("pg", std::nullopt, false), kl::Error);
}

// Bodies are compared as text, so key order and the lack of whitespace count. An absent container
// name or error message leaves its key out instead of writing null.
TEST(DeployReport, PostsACompactBodyInKeyOrder) {
    VornServer server;
    server.on("POST", "/api/v1/deploy/report", VornServer::Reply{200, R"({"success":true})", {}});
    auto client = ApiClient::create(server.base_url(), "k");
    client.report_deploy_status("postgres", "completed", std::string("pg-1"), std::nullopt);
    client.report_deploy_status("redis", "failed", std::nullopt, std::string("boom \"x\""));
    client.report_deploy_status("web", "failed", std::string("w"), std::string("e"));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"asset_type":"postgres","status":"completed","container_name":"pg-1"})");
    EXPECT_EQ(reqs[1].body, R"({"asset_type":"redis","status":"failed","error_message":"boom \"x\""})");
    EXPECT_EQ(reqs[2].body, R"({"asset_type":"web","status":"failed","container_name":"w","error_message":"e"})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("X-API-Key"), "k");
}

TEST(DeployReport, ARefusalIsAWarningNotAnError) {
    // A report is refused either by an error status or by success being false in a 200 reply. The
    // logged reason is message if it is a string, else error, else the whole body, which is why
    // the numeric message 7 logs the full JSON.
    const std::pair<VornServer::Reply, std::string> cases[] = {
        {{500, "db down", {}}, "warning kestrolane::api::client Failed to report status (500 Internal Server Error): db down"},
        {{200, R"({"success":false,"message":"unknown asset"})", {}},
         "warning kestrolane::api::client Failed to report status (200 OK): unknown asset"},
        {{200, R"({"success":false,"error":"quota exceeded"})", {}},
         "warning kestrolane::api::client Failed to report status (200 OK): quota exceeded"},
        {{200, R"({"success":false,"message":7})", {}},
         R"(warning kestrolane::api::client Failed to report status (200 OK): {"success":false,"message":7})"},
    };
    for (const auto& [reply, logged] : cases) {
        VornServer server;
        server.on("POST", "/api/v1/deploy/report", reply);
        // The capture must exist before the call, since it collects only while alive.
        kl::test::ClientLogCapture log;
        EXPECT_NO_THROW(ApiClient::create(server.base_url(), "k")
                            .report_deploy_status("pg", "completed", std::nullopt, std::nullopt));
        EXPECT_NE(log.text().find(logged), std::string::npos) << log.text();
    }
}

// Counterpart of the refusals above: without any reply there is nothing to log as refused, and the
// call throws.
TEST(DeployReport, AnUnreachableServerIsAnError) {
    auto chain = error_chain([] {
        ApiClient::create("http://127.0.0.1:1", "k").report_deploy_status("pg", "completed", std::nullopt, std::nullopt);
    });
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), "Failed to report deploy status");
}

}  // namespace
