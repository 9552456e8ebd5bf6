// The docker program's client configuration read as docker reads it, to give
// a creation a copy without the proxies docker would add to the container.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/files.hpp"
#include "docker/cli_client_config.hpp"
#include "support/support.hpp"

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
        if (without) {
            EXPECT_EQ(nlohmann::json::parse(*without), *c.left);
        }
    }
    // What is no JSON text docker might still read in part: refused.
    EXPECT_THROW(configuration_without_proxies(R"({"proxies":{"default":{}})"), kl::Error);
    EXPECT_THROW(configuration_without_proxies("{\"auths\":\"\xff\"}"), kl::Error);
}

// A run killed while docker created its container leaves its copy of the
// configuration, credentials included, in the temporary directory: the
// next run that creates one removes it, its links never followed, and
// leaves alone the copy of a run still going.
TEST(ClientConfiguration, ACopyLeftByAKilledRunIsRemovedByTheNext) {
    namespace fs = std::filesystem;
    kl::test::TempDir temp, client, outside;
    const kl::test::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const kl::test::ScopedEnv config("DOCKER_CONFIG", client.path().string());
    kl::test::write_text(client / "config.json", R"({"auths":{"r":{"auth":"c2VjcmV0"}},"proxies":{"default":{}}})");
    kl::test::write_text(outside / "kept", "kept");
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const fs::path left = temp / ("kl-docker-config." + std::to_string(gone) + ".aB3dE9");
    const fs::path running = temp / ("kl-docker-config." + std::to_string(::getppid()) + ".aB3dE9");
    for (const auto& dir : {left, running}) {
        kl::test::write_text(dir / "config.json", R"({"auths":{"r":{"auth":"c2VjcmV0"}}})");
        fs::create_symlink(outside.path(), dir / "linked");
    }
    {
        const kl::docker::cli::ConfigurationWithoutProxies made;
        ASSERT_TRUE(made.dir());
        EXPECT_EQ(made.dir()->parent_path(), temp.path());
        EXPECT_FALSE(fs::exists(left));
        EXPECT_TRUE(fs::exists(running / "config.json"));
        EXPECT_EQ(kl::read_file(outside / "kept"), "kept");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 1);
}

}  // namespace
