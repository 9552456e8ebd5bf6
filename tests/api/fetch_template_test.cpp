/*
 * Drives the template and version-list fetches of the API client over HTTP against a local server,
 * and checks both the request that goes out and the value or error text that comes back. A test
 * registers a canned reply for a path first and then calls the client, which was given that
 * server's base URL when the fixture was built. Status 200 is read as an envelope around a
 * template and 300 as a choice of versions, while the 401, 404 and 500 replies become errors.
 * Error text is compared as one flattened chain, outer message first, joined by " | ".
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/catalog.hpp"
#include "api/template.hpp"
#include "api_test_util.hpp"
#include "core/error.hpp"
#include "support/vorn_server.hpp"
#include "core/version.hpp"

namespace {

using kl::api::ApiClient;
using kl::api::TemplateFetch;
using kl::test::error_of;
using kl::test::VornServer;
using testing::HasSubstr;

// The member order matters: client is initialised from server.base_url(), and members are built in
// declaration order, so server has to stay first. A new Fixture per table row keeps replies and
// recorded requests from leaking between rows.
struct Fixture {
    VornServer server;
    ApiClient client = ApiClient::create(server.base_url(), "key-1");
    // The default path has no query string, yet it also answers a request for "?version=...", so a
    // route is matched on the path alone.
    void reply(int status, const std::string& body, const std::string& path = "/api/v1/templates/pg") {
        server.on("GET", path, VornServer::Reply{status, body, {}});
    }
};

TEST(FetchTemplate, NewFormatAndTheRequestItSends) {
    Fixture f;
    f.reply(200, VornServer::envelope("template", R"({"kind":"Asset","version":"2.1","metadata":{"slug":"pg"},
                                                      "image":{"base":"postgres","variants":[{"tag":"16"}]}})"));
    TemplateFetch got = f.client.fetch_template("pg", std::string("2.1 beta"));
    EXPECT_EQ(got.kind, TemplateFetch::Kind::found);
    EXPECT_EQ(got.template_.version, "2.1");
    // The reference is joined from the base and the tag of the variant: "postgres" and "16" give
    // "postgres:16".
    EXPECT_EQ(got.template_.image.ref, "postgres:16");
    auto req = f.server.requests().at(0);
    // The space in the version must be percent-encoded as %20.
    EXPECT_EQ(req.target, "/api/v1/templates/pg?version=2.1%20beta");
    EXPECT_EQ(req.header("X-API-Key"), "key-1");
    EXPECT_EQ(req.header("X-Kestrolane-Client"), std::string(kl::kVersion));
}

TEST(FetchTemplate, FormatIsDecidedByTheKeysOfTheTemplate) {
    // A value that is not an object goes to the current-format reader, so
    // the old-format conversion only ever meets objects.
    struct Case {
        std::string doc;
        std::string version;  // "1.0" marks the old-format conversion (kind "Asset")
        std::string kind;
    };
    // A "kind" or "metadata" key keeps the first two rows in the current format although
    // "taxonomy" is present, so their version stays empty. "defaults" or "taxonomy" without those
    // keys selects the conversion, where template.version "9" replaces the "1.0" default. The
    // array is read by position: version first, then kind.
    const Case cases[] = {
        {R"({"kind":"App","taxonomy":{"species":"pg"}})", "", "App"},
        {R"({"metadata":{},"taxonomy":{"species":"pg"}})", "", ""},
        {R"({"defaults":{"image":"x"}})", "1.0", "Asset"},
        {R"({"taxonomy":{"species":"pg"},"template":{"version":"9"}})", "9", "Asset"},
        {R"({"version":"3"})", "3", ""},
        {R"(["4","K"])", "4", "K"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.reply(200, VornServer::envelope("template", c.doc));
        auto got = f.client.fetch_template("pg", std::nullopt);
        EXPECT_EQ(got.template_.version, c.version) << c.doc;
        EXPECT_EQ(got.template_.kind, c.kind) << c.doc;
    }
}

TEST(FetchTemplate, MultipleVersions) {
    Fixture f;
    f.reply(300, R"({"error":"multiple","message":"pick one","available_versions":["1.0","2.0"]})");
    auto got = f.client.fetch_template("pg", std::nullopt);
    EXPECT_EQ(got.kind, TemplateFetch::Kind::multiple_versions);
    EXPECT_EQ(got.available_versions, (std::vector<std::string>{"1.0", "2.0"}));

    // An empty list is a valid answer, not a parse failure.
    Fixture empty;
    empty.reply(300, R"({"error":"e","message":"m","available_versions":[]})");
    EXPECT_TRUE(empty.client.fetch_template("pg", std::nullopt).available_versions.empty());

    // An array is accepted in place of the object and read by position, so two elements fail on
    // the length of three and not on a named field.
    const std::pair<std::string, std::string> failing[] = {
        {R"({"error":"e","available_versions":[]})", "missing field `message`"},
        {R"({"available_versions":[]})", "missing field `error`"},
        {R"(["e","m"])", "invalid length 2, expected struct MultipleVersionsResponse with 3 elements"},
    };
    for (const auto& [body, cause] : failing) {
        Fixture g;
        g.reply(300, body);
        std::string err = error_of([&] { g.client.fetch_template("pg", std::nullopt); });
        EXPECT_THAT(err, HasSubstr("Failed to parse multiple versions response | ")) << body;
        EXPECT_THAT(err, HasSubstr(cause)) << body;
    }
}

TEST(FetchTemplate, Failures) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // the whole chain must contain this
    };
    // For an error status the raw body follows the colon, so an empty body leaves the message
    // ending in ": ". A 200 reply can fail at three later points: the envelope does not parse, its
    // success flag is false, or the template inside does not parse. The same body appears twice
    // where both the outer message and the cause are checked.
    const Case cases[] = {
        {404, "not found", "API error (404 Not Found): not found"},
        {500, "", "API error (500 Internal Server Error): "},
        {200, R"({"success":true})", "Failed to parse template response as JSON | "},
        {200, R"({"success":true})", "missing field `template`"},
        {200, R"({"template":{}})", "missing field `success`"},
        {200, "not json", "Failed to parse template response as JSON"},
        // The envelope is an object; its array form is no envelope.
        {200, R"([true,{"kind":"A"}])",
         "Failed to parse template response as JSON | invalid type: sequence, expected struct ApiResponse"},
        {200, VornServer::envelope("template", "{}", false), "API error (200 OK): "},
        {200, R"({"success":false,"message":"template disabled","template":{"kind":"A"}})",
         "API error (200 OK): template disabled"},
        {200, VornServer::envelope("template", "5"), "Failed to parse new format template | "},
        {200, VornServer::envelope("template", R"({"kind":"A","version":null})"),
         "Failed to parse new format template | "},
        {200, VornServer::envelope("template", R"("text")"), "expected struct ApiTemplate"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.reply(c.status, c.body);
        EXPECT_THAT(error_of([&] { f.client.fetch_template("pg", std::nullopt); }), HasSubstr(c.error)) << c.body;
    }
    // Nothing is expected to listen on this port, so the failure comes before there is any status
    // to report.
    EXPECT_THAT(error_of([] { ApiClient::create("http://127.0.0.1:1", "k").fetch_template("pg", std::nullopt); }),
                HasSubstr("Failed to fetch template | "));
}

TEST(FetchTemplate, ANewFormatErrorKeepsTheTemplateOutOfTheLogAboveDebug) {
    Fixture f;
    // The null version makes the template unreadable, and the secret beside it is a marker that
    // would show if the document itself were logged.
    f.reply(200, VornServer::envelope("template", R"({"kind":"A","version":null,"secret":"s3cr3t-default"})"));
    // The capture has to exist before the fetch, or the error line would be missed.
    kl::test::ClientLogCapture log;
    EXPECT_THROW(f.client.fetch_template("pg", std::nullopt), kl::Error);
    EXPECT_THAT(log.text(), HasSubstr("error kestrolane::api::client JSON parse error at column 0: "));
    EXPECT_THAT(log.text(), testing::Not(HasSubstr("s3cr3t-default")));
}

TEST(FetchTemplateVersions, ReadsTheListAndRefusesErrorStatuses) {
    Fixture f;
    // Each version entry is an array read by position, so the second one has version "2" and not
    // "stable".
    f.reply(200, R"({"species":"pg","current_version":"2","count":2,"versions":[["1","old"],["2","stable"]]})",
            "/api/v1/templates/pg/versions");
    auto data = f.client.fetch_template_versions("pg");
    EXPECT_EQ(data.count, 2u);
    EXPECT_EQ(data.versions.at(1).version, "2");

    Fixture g;
    g.reply(401, "bad key", "/api/v1/templates/pg/versions");
    EXPECT_EQ(error_of([&] { g.client.fetch_template_versions("pg"); }), "API error (401 Unauthorized): bad key");
    Fixture h;
    // A versions list alone is not enough: without the other fields the reply is a parse error,
    // not an empty result.
    h.reply(200, R"({"versions":[]})", "/api/v1/templates/pg/versions");
    EXPECT_THAT(error_of([&] { h.client.fetch_template_versions("pg"); }),
                HasSubstr("Failed to parse versions response | "));
}

}  // namespace
