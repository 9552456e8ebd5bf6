// The docker program's client configuration read as docker reads it, to give
// a creation a copy without the proxies docker would add to the container.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "docker/cli_client_config.hpp"

namespace {

using kl::docker::cli::configuration_without_proxies;

// docker reads member names without regard to case, "ſ" as "s" included,
// and only the first JSON value of the file; what has no proxies is left
// as it is.
TEST(ClientConfiguration, ProxiesAreRemovedAsDockerReadsThemAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<nlohmann::json> left;  // none: nothing to remove
    };
    const Case cases[] = {
        {R"({"auths":{"r":{"auth":"x"}},"proxies":{"default":{"httpProxy":"http://p"}}})",
         nlohmann::json{{"auths", {{"r", {{"auth", "x"}}}}}}},
        {R"({"PROXIES":{},"currentContext":"far"})", nlohmann::json{{"currentContext", "far"}}},
        {"{\"Proxie\xc5\xbf\":{}}", nlohmann::json::object()},
        {R"({"\u0070roxies":{},"proxies":{}})", nlohmann::json::object()},
        {R"({"proxies":{}} {"more":1})", nlohmann::json::object()},
        {R"({"proxiess":{},"proxie":{}})", std::nullopt},
        {R"({"auths":{}})", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"null", std::nullopt},
        {R"([{"proxies":{}}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto without = configuration_without_proxies(c.text);
        ASSERT_EQ(without.has_value(), c.left.has_value());
        if (without) EXPECT_EQ(nlohmann::json::parse(*without), *c.left);
    }
    // What is no JSON text docker might still read in part: refused.
    EXPECT_THROW(configuration_without_proxies(R"({"proxies":{"default":{}})"), kl::Error);
    EXPECT_THROW(configuration_without_proxies("{\"auths\":\"\xff\"}"), kl::Error);
}

}  // namespace
