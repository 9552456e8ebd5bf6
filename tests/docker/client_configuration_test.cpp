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
}

// docker reads no member of a text it cannot read to its first value's end
// (it warns and goes on with none): such a text is handed on as it is. What
// it reads keeps every other member byte for byte, whatever it holds; what
// follows the first value, which docker never reads, is left out.
TEST(ClientConfiguration, WhatDockerCannotReadIsHandedOnAndEveryOtherMemberIsKeptAsWritten) {
    const std::string deep = std::string(9999, '[') + std::string(9999, ']');
    const std::string deeper = std::string(10000, '[') + std::string(10000, ']');
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> left;  // none: handed on as it is
    };
    const Case cases[] = {
        {"cut short", R"({"proxies":{"default":{}})", std::nullopt},
        {"a byte order mark first", "\xef\xbb\xbf{\"proxies\":{}}", std::nullopt},
        {"a control character in a string", "{\"proxies\":{},\"a\":\"x\ty\"}", std::nullopt},
        {"a bad escape", R"({"proxies":{},"a":"\q"})", std::nullopt},
        {"a number docker does not read", R"({"proxies":{},"a":01})", std::nullopt},
        {"deeper than docker reads", R"({"proxies":{},"a":)" + deeper + "}", std::nullopt},
        {"as deep as docker reads", R"({"proxies":{},"a":)" + deep + "}", R"({"a":)" + deep + "}"},
        {"bytes that are no UTF-8", "{\"auths\":\"\xff\"}", std::nullopt},
        {"bytes that are no UTF-8 beside proxies", "{\"proxies\":{},\"auths\":\"\xff\"}",
         "{\"auths\":\"\xff\"}"},
        {"a lone surrogate", R"({"a":"\ud800", "PROXIES" : {"x":[1,2.5e-3,true,null]}})", R"({"a":"\ud800"})"},
        {"spacing and what follows the value",
         " {\n\t\"auths\" : { } ,\n\t\"proxies\": {},\n\t\"n\": -0.5E+2\n} trailing",
         "{\"auths\" : { },\"n\": -0.5E+2}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(configuration_without_proxies(c.text), c.left);
    }
}

// The configuration docker reads is copied within a bound, and only there
// where it reads it: a larger one is refused naming the file, one it
// cannot read (a directory) is handed on as it is, and a temporary
// directory that cannot hold the copy is named.
TEST(ClientConfiguration, ALargeConfigurationOrAnUnusableTemporaryDirectoryIsNamedAndAnUnreadableOneHandedOn) {
    namespace fs = std::filesystem;
    kl::test::TempDir temp, client;
    const kl::test::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const kl::test::ScopedEnv config("DOCKER_CONFIG", client.path().string());
    const fs::path file = client / "config.json";
    fs::create_directories(file);
    EXPECT_FALSE(kl::docker::cli::ConfigurationWithoutProxies().dir());
    fs::remove(file);

    kl::test::write_text(file, R"({"proxies":{},"x":")" + std::string(16 * 1024 * 1024, 'a') + R"("})");
    try {
        kl::docker::cli::ConfigurationWithoutProxies made;
        ADD_FAILURE() << "copied";
    } catch (const kl::Error& e) {
        EXPECT_NE(e.message().find(file.string()), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("larger than the 16 MiB"), std::string::npos) << e.message();
    }

    kl::test::write_text(file, R"({"proxies":{}})");
    kl::test::write_text(temp / "file", "");
    const kl::test::ScopedEnv not_a_directory("TMPDIR", (temp / "file").string());
    try {
        kl::docker::cli::ConfigurationWithoutProxies made;
        ADD_FAILURE() << "copied";
    } catch (const kl::Error& e) {
        EXPECT_NE(e.message().find("'" + (temp / "file").string() + "' (TMPDIR)"), std::string::npos) << e.message();
    }
    // Without proxies no copy is needed, nor a place for one.
    kl::test::write_text(file, R"({"auths":{}})");
    EXPECT_FALSE(kl::docker::cli::ConfigurationWithoutProxies().dir());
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
