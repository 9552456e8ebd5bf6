/*
 * Checks how the installation's paths follow from environment variables, and what each falls back
 * to when its variable is unset or empty. A ScopedEnv holds each setting around the call under
 * test, and the path functions must see a new setting at their next call, so no answer may be kept
 * from an earlier one.
 */
#include "api/paths.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/support.hpp"

namespace {

using kl::test::ScopedEnv;

TEST(HomeDir, TakesTheVariableUnchangedAndTreatsEmptyOrNonUtf8AsUnset) {
    // The last two values are not valid UTF-8: 0xff can begin no character, and 0xc3 announces a
    // second byte that never comes. `\xc3\xa9` is a complete character and is kept.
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
        EXPECT_EQ(kl::api::home_dir(), home) << value.value_or("<unset>");
    }
    ScopedEnv env("KESTROLANE_HOME", "/srv/x/");
    // The home's trailing slash is not doubled when the file name is joined on.
    EXPECT_EQ(kl::api::config_path().string(), "/srv/x/config.yaml");
}

TEST(Roots, EachHasItsVariableAndDefault) {
    using Fn = std::string (*)();
    const std::tuple<const char*, Fn, std::string> cases[] = {
        {"KESTROLANE_STATE_ROOT", kl::api::state_root, "/opt/kestrolane"},
        {"KESTROLANE_SECRETS_ROOT", kl::api::secrets_root, "/opt/kestrolane"},
        {"KESTROLANE_ADOPTED_ROOT", kl::api::adopted_root, "/opt/kestrolane/adopted"},
    };
    for (const auto& [name, fn, fallback] : cases) {
        {
            ScopedEnv env(name, "/tmp/r");
            EXPECT_EQ(fn(), "/tmp/r") << name;
        }
        {
            ScopedEnv env(name, "");
            EXPECT_EQ(fn(), fallback) << name;
        }
        ScopedEnv env(name, std::nullopt);
        EXPECT_EQ(fn(), fallback) << name;
    }
}

TEST(Roots, TemplateCacheFallsBackToTheUserCacheDirectory) {
    // Set for the whole test, so the last fallback does not depend on the user running it.
    ScopedEnv home("HOME", "/home/op");
    {
        ScopedEnv root("KESTROLANE_CACHE_ROOT", "/c");
        EXPECT_EQ(kl::api::cache_root(), "/c");
    }
    ScopedEnv root("KESTROLANE_CACHE_ROOT", std::nullopt);
    {
        ScopedEnv xdg("XDG_CACHE_HOME", "/xdg");
        EXPECT_EQ(kl::api::cache_root(), "/xdg/kestrolane/templates");
    }
    ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(kl::api::cache_root(), "/home/op/.cache/kestrolane/templates");
}

}  // namespace
