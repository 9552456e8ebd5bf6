// What a recreation carries over from the container it replaces: read from
// an inspect document, told apart from its image's defaults, and refused on
// the command line where docker's flags cannot give it back as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "docker/carried_settings.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

nlohmann::json document(const std::string& config, const std::string& host = "{}") {
    return nlohmann::json::parse(R"({"Id":"0123456789abcdef","Config":)" + config + R"(,"HostConfig":)" + host + "}");
}

// Each form docker's flags cannot give back is refused naming the setting,
// before anything runs; the same setting in a form they can give is not.
TEST(CarriedSettings, TheCommandLineRefusesWhatItsFlagsCannotGiveBack) {
    struct Case {
        std::string config, host, refusal;
    };
    const Case cases[] = {
        {R"({"Entrypoint":["tini","--"]})", "{}", "entry point of several elements"},
        {R"({"Healthcheck":{"Test":["CMD","pg_isready"]}})", "{}", "health check in exec form"},
        {"{}", R"({"SecurityOpt":["seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\"}"]})", "seccomp profile"},
        {R"({"Entrypoint":["tini"]})", "{}", ""},
        {R"({"Healthcheck":{"Test":["CMD-SHELL","pg_isready"],"Interval":1500000000}})", "{}", ""},
        {"{}", R"({"SecurityOpt":["seccomp=unconfined","no-new-privileges"]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + " " + c.host);
        const auto settings = carried_settings_from(document(c.config, c.host), nullptr);
        const std::string error = kl::test::error_of([&] { carried_settings_flags(settings); });
        if (c.refusal.empty())
            EXPECT_EQ(error, "<no error>");
        else
            EXPECT_EQ(error, "the docker command line cannot carry the container's " + c.refusal + " as it is");
    }
}

// Against its image's configuration, only what the container was given is
// carried: an image's exec-form health check and entry point stay the
// image's (and the command line carries the rest), while a user of its own
// is kept even onto a new image.
TEST(CarriedSettings, TheImagesOwnDefaultsAreLeftToTheImage) {
    const auto image = nlohmann::json::parse(
        R"({"Entrypoint":["tini","--"],"Cmd":["serve"],"Healthcheck":{"Test":["CMD","probe"]},"WorkingDir":"/app"})");
    const auto doc = document(R"({"Entrypoint":["tini","--"],"Cmd":["serve"],"Healthcheck":{"Test":["CMD","probe"]},
                                  "WorkingDir":"/app","User":"1000","StopSignal":""})");
    const auto told = carried_settings_from(doc, &image).image_defaults;
    EXPECT_TRUE(told.told_apart);
    EXPECT_EQ(told.user, "1000");
    EXPECT_FALSE(told.entrypoint || told.command || told.healthcheck || told.working_dir || told.stop_signal);
    EXPECT_EQ(carried_settings_flags(carried_settings_from(doc, &image)),
              (std::vector<std::string>{"--user", "1000"}));
    // A command of its own, without an entry point of its own, goes alone.
    const auto own_command = carried_settings_from(
        document(R"({"Entrypoint":["tini","--"],"Cmd":["serve","--debug"],"Healthcheck":{"Test":["CMD","probe"]},
                     "WorkingDir":"/app"})"),
        &image);
    EXPECT_EQ(own_command.image_defaults.command, (std::vector<std::string>{"serve", "--debug"}));
    EXPECT_FALSE(own_command.image_defaults.entrypoint);
}

// A recreation's check names each setting the new container lost or gained.
TEST(CarriedSettings, EachDifferenceIsNamed) {
    const auto meant = carried_settings_from(
        document(R"({"User":"1000"})", R"({"ReadonlyRootfs":true,"Memory":67108864,"ExtraHosts":["db:127.0.0.2"]})"),
        nullptr);
    const auto made = carried_settings_from(
        document(R"({"User":""})", R"({"Memory":67108864,"ExtraHosts":["db:127.0.0.2"],"PidsLimit":100})"), nullptr);
    EXPECT_EQ(differing_settings(meant, made), (std::vector<std::string>{"user", "read-only root", "process limit"}));
    EXPECT_TRUE(differing_settings(meant, meant).empty());
}

}  // namespace
}  // namespace kl::docker
