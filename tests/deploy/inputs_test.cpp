// What a redeploy takes over from the record: the stored inputs the
// template still declares as plain values, explicit ones winning; and the
// idempotency key, which only the template, inputs, profile and secret
// names move.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploy/inputs.hpp"
#include "playbook/v3/template_io.hpp"

namespace kl::deploy {
namespace {

const char* const kTemplate =
    "spec: \"3\"\n"
    "identity: {slug: app, name: App, archetype: application, app_version: '1', family: tools,\n"
    "           links: {repo: 'https://example.com/app'}}\n"
    "image: app:1\n"
    "config:\n"
    "  required:\n"
    "    domain: {type: hostname}\n"
    "    api_key: {type: string, secret: true}\n"
    "    title: {type: string}\n"
    "  optional:\n"
    "    admin_pass: {type: password}\n"
    "    api_key: {type: string}\n"
    "  advanced:\n"
    "    workers: {type: integer}\n";

TEST(PersistedInputs, OnlyDeclaredPlainInputsAreReusedAndExplicitOnesWin) {
    const auto t = kl::playbook::v3::read_template_text(kTemplate);
    struct Case {
        const char* key;
        bool persistable;
    };
    const std::vector<Case> cases = {
        {"domain", true},
        {"workers", true},       // advanced inputs count too
        {"admin_pass", false},   // a password
        {"api_key", false},      // secret where first declared (required), plain further down
        {"gone", false},         // no longer declared
    };
    for (const auto& c : cases) EXPECT_EQ(is_persistable_input(t, c.key), c.persistable) << c.key;

    const std::map<std::string, std::string> stored = {
        {"admin_pass", "hunter22"}, {"api_key", "k-1"}, {"domain", "a.example"},
        {"gone", "x"},              {"title", "Old"},   {"workers", "4"},
    };
    const auto out = reuse_inputs(t, stored, {{"title", "New"}, {"extra", "e"}});
    EXPECT_EQ(out.reused, (std::vector<std::string>{"domain", "workers"}));
    EXPECT_EQ(out.effective, (KeyValuePairs{{"domain", "a.example"}, {"workers", "4"}, {"title", "New"}, {"extra", "e"}}));

    const auto none = reuse_inputs(t, {}, {{"title", "T"}});
    EXPECT_TRUE(none.reused.empty());
    EXPECT_EQ(none.effective, (KeyValuePairs{{"title", "T"}}));
}

TEST(IdemKey, DigestOfTemplateSortedInputsProfileAndSecretNames) {
    // Expected digests computed by hand over the documented byte layout.
    const std::vector<std::string> secrets = {"DB", "API"};
    const KeyValuePairs inputs = {{"k", "2"}, {"a", "1"}, {"B", "x"}, {"k", "1"}};
    const std::string plain = "sha256:2d283ba78e0d18b460283852bbd657162af006a66a01ce945fce10ea0ba08d0a";
    const std::string profiled = "sha256:95cc593d38fe4694b524ff25e375f7eb8d8d653e3daabc714bb0ff30d05422ed";

    EXPECT_EQ(idem_key("sha256:t1", inputs, std::nullopt, secrets), plain);
    EXPECT_EQ(idem_key("sha256:t1", inputs, std::string("prod"), secrets), profiled);

    // The order of --input flags and of the secrets does not matter.
    const KeyValuePairs reordered = {{"B", "x"}, {"k", "1"}, {"a", "1"}, {"k", "2"}};
    EXPECT_EQ(idem_key("sha256:t1", reordered, std::nullopt, {"API", "DB"}), plain);

    // Anything else that changes does.
    EXPECT_NE(idem_key("sha256:t2", inputs, std::nullopt, secrets), plain);
    EXPECT_NE(idem_key("sha256:t1", {{"a", "1"}}, std::nullopt, secrets), plain);
    EXPECT_NE(idem_key("sha256:t1", inputs, std::nullopt, {"DB"}), plain);
    EXPECT_NE(idem_key("sha256:t1", inputs, std::string("staging"), secrets), profiled);
}

}  // namespace
}  // namespace kl::deploy
