/*
 * Checks how environment variables become the directory paths held by `Roots`. Each check sets its
 * variables through `ScopedEnv` guards and then calls `Roots::from_environment` again, so the
 * guards must still be alive at the call. The tests cover values that are set, empty, unset or not
 * valid UTF-8, and the chain of fallbacks for the template cache.
 */
#include <pwd.h>
#include <unistd.h>

#include "roots/roots.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/support.hpp"

namespace {

using kl::roots::Roots;
using kl::test::ScopedEnv;

TEST(Roots, HomeTakesTheVariableUnchangedAndTreatsEmptyOrNonUtf8AsUnset) {
    // `\xff` can never occur in UTF-8, and `\xc3` opens a two-byte character that is cut off here;
    // followed by `\xa9` it is valid and the value is kept.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"/srv/x/", "/srv/x/"},
        {"relative/home", "relative/home"},
        {" /spaced ", " /spaced "},
        {std::nullopt, "/opt/kestrolane"},
        {"", "/opt/kestrolane"},
        {"/srv/caf\xc3\xa9", "/srv/caf\xc3\xa9"},
        {"/srv/bad\xff", "/opt/kestrolane"},
        {"/srv/cut\xc3", "/opt/kestrolane"},
    };
    for (const auto& [value, home] : cases) {
        ScopedEnv env("KESTROLANE_HOME", value);
        EXPECT_EQ(Roots::from_environment().home, home) << value.value_or("<unset>");
    }
    ScopedEnv env("KESTROLANE_HOME", "/srv/x/");
    // The trailing slash kept in `home` does not double the separator in the joined path.
    EXPECT_EQ(Roots::from_environment().config_file().string(), "/srv/x/config.yaml");
    EXPECT_EQ(Roots::from_environment().manifests().string(), "/srv/x/manifests");
}

TEST(Roots, EachHasItsVariableAndDefaultForAnUnsetOrNonUtf8Value) {
    using Member = std::filesystem::path Roots::*;
    // What an empty value gives: the working directory (every path built on
    // it relative) for the state, secrets, adoption and cache roots.
    ScopedEnv home("HOME", "/home/op");
    // Must be unset, or a value from the machine running the test would replace the cache fallback
    // under HOME.
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    // Columns: variable, member, fallback, and the result for an empty value. Unlike
    // `KESTROLANE_HOME`, an empty value here is kept and not replaced by the fallback.
    const std::tuple<const char*, Member, std::string, std::string> cases[] = {
        {"KESTROLANE_STATE_ROOT", &Roots::state, "/opt/kestrolane", ""},
        {"KESTROLANE_SECRETS_ROOT", &Roots::secrets, "/opt/kestrolane", ""},
        {"KESTROLANE_ADOPTED_ROOT", &Roots::adopted, "/opt/kestrolane/adopted", ""},
        {"KESTROLANE_CACHE_ROOT", &Roots::cache, "/home/op/.cache/kestrolane/templates", ""},
    };
    for (const auto& [name, member, fallback, empty] : cases) {
        {
            ScopedEnv env(name, "/tmp/r");
            EXPECT_EQ(Roots::from_environment().*member, "/tmp/r") << name;
        }
        {
            ScopedEnv env(name, "");
            EXPECT_EQ(Roots::from_environment().*member, empty) << name;
        }
        {
            ScopedEnv env(name, "/tmp/bad\xff");
            EXPECT_EQ(Roots::from_environment().*member, fallback) << name;
        }
        ScopedEnv env(name, std::nullopt);
        EXPECT_EQ(Roots::from_environment().*member, fallback) << name;
    }
}

TEST(Roots, TemplateCacheFallsBackToTheUserCacheDirectory) {
    ScopedEnv home("HOME", "/home/op");
    {
        ScopedEnv root("KESTROLANE_CACHE_ROOT", "/c");
        EXPECT_EQ(Roots::from_environment().cache, "/c");
    }
    ScopedEnv root("KESTROLANE_CACHE_ROOT", std::nullopt);
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
        EXPECT_EQ(Roots::from_environment().cache, "/xdg/kestrolane/templates");
    }
    {
        // A relative `XDG_CACHE_HOME` is passed over, so the path comes from HOME.
        ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
        EXPECT_EQ(Roots::from_environment().cache, "/home/op/.cache/kestrolane/templates");
    }
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(Roots::from_environment().cache, "/home/op/.cache/kestrolane/templates");

    // Without HOME the password database names the home.
    ScopedEnv no_home("HOME", std::nullopt);
    const struct passwd* entry = ::getpwuid(::getuid());
    // Checks the entry, its pointer and its text before the path is built from them.
    ASSERT_TRUE(entry && entry->pw_dir && *entry->pw_dir);
    EXPECT_EQ(Roots::from_environment().cache, std::filesystem::path(entry->pw_dir) / ".cache/kestrolane/templates");
}

}  // namespace
