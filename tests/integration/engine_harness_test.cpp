// Proves the private engine harness: a container is created, inspected and
// removed through the engine's unix socket.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace {

// Sends HTTP requests to the container engine over its unix socket with libcurl, and walks one
// container through create, start, inspect and forced removal. Each call opens its own curl handle
// and returns the status and body together, so the test's steps share nothing but the container's
// name.
struct Reply {
    long status = 0;
    std::string body;
};

Reply engine(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string host = kl::test::docker_host();
    std::string sock = host.substr(std::string("unix://").size());
    CURL* c = curl_easy_init();
    Reply r;
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
    std::string url = "http://localhost" + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    // An empty POST, such as start, still sets the field so that a zero length is sent. curl keeps
    // only the pointer, so body must outlive the transfer.
    if (!body.empty() || method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // The plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning less than was given would abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << "engine socket " << sock;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return r;
}

TEST(EngineHarness, CreateInspectRemoveContainer) {
    std::string name = kl::test::unique_name("kl-harness");
    nlohmann::json spec = {{"Image", kl::test::test_image()},
                           {"Cmd", {"sleep", "30"}},
                           {"Labels", {{"kl_test", "harness"}}}};
    auto created = engine("POST", "/containers/create?name=" + name, spec.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(engine("POST", "/containers/" + name + "/start").status, 204);

    auto inspected = engine("GET", "/containers/" + name + "/json");
    ASSERT_EQ(inspected.status, 200);
    auto j = nlohmann::json::parse(inspected.body);
    EXPECT_EQ(j["Name"], "/" + name);
    EXPECT_EQ(j["Config"]["Labels"]["kl_test"], "harness");
    EXPECT_TRUE(j["State"]["Running"].get<bool>());

    // The container's sleep may still be running, so removal is forced; the 404 below then proves
    // it is gone.
    EXPECT_EQ(engine("DELETE", "/containers/" + name + "?force=true").status, 204);
    EXPECT_EQ(engine("GET", "/containers/" + name + "/json").status, 404);
}

}  // namespace
