// Secrets resolved through their providers: the stored value first, the
// provider chain with its soft errors and pending store error, placeholders
// kept or replaced, `persist: false`, and a plan that stores nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "deploy/context/deploy_context.hpp"
#include "deploy/context/secret_resolution.hpp"
#include "playbook/v3/template_io.hpp"
#include "re2/re2.h"
#include "secrets/store.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

namespace fs = std::filesystem;
namespace v3 = kl::playbook::v3;

// Runs resolve_secret and resolve_secrets against a store in a temporary directory and compares
// both the outcome and what is left on disk. Each secret is written as YAML and goes through the
// template reader, while Store seeds an entry before the run and reads it back after. The
// parameterised suite folds value, placeholder or error into one string per row, so a row is a
// full before-and-after record. Two plain tests follow, one for generated values and one for whole
// templates with several secrets. Every test makes its own Store, so no entry carries over between
// cases.
const char* const kSecretsUid = "shop-1";
// Stands for an entry the store cannot read: a directory where the file is.
const std::string kUnreadable = "<unreadable>";

// A hex secret unless `yaml` names its kind.
v3::Secret secret_from(std::string yaml) {
    // Position 1 is just behind the opening brace, so `yaml` has to be a flow mapping that starts
    // with `{`: `{providers: []}` becomes `{kind: hex, providers: []}`.
    if (yaml.find("kind:") == std::string::npos) yaml.insert(1, "kind: hex, ");
    // The mapping lands behind `pw:` on the same line, which is why it is kept in flow form; the
    // other keys only make the template complete enough to be read.
    const v3::TemplateV3 tpl = v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
        "image: nginx\n"
        "secrets:\n  pw: " +
        yaml + "\n");
    return tpl.secrets.at("pw");
}

// A store root that lives as long as the test and is shared by the seeding, the run and the check.
// The entry's path is spelled out in file() so that a test can look at the file itself, for its
// mode or to put a directory there.
struct Store {
    kl::test::TempDir dir;
    fs::path file(const std::string& name = "pw") const { return dir.path() / kSecretsUid / "secrets" / name; }
    void put(const std::string& value, const std::string& name = "pw") const {
        // Reading a directory as a file fails with "Is a directory" whoever runs the test, whereas
        // removed permission bits would not stop root.
        if (value == kUnreadable)
            fs::create_directories(file(name));
        else
            kl::secrets::write_instance_secret(dir.path(), kSecretsUid, name, value);
    }
    std::optional<std::string> stored(const std::string& name = "pw") const {
        // The directory is looked for first, because reading it would end in an error; giving the
        // marker back lets a row say that the unreadable entry is still there afterwards.
        if (fs::is_directory(file(name))) return kUnreadable;
        return kl::secrets::read_instance_secret(dir.path(), kSecretsUid, name);
    }
    // With `writable` false the view plays a plan: what is stored can still be read, but the run
    // must leave the disk as it was.
    SecretStoreView view(bool writable) const { return {dir.path(), kSecretsUid, writable}; }
};

struct ChainCase {
    const char* name;
    const char* secret;                 // the secret's YAML
    std::optional<std::string> before;  // stored before the run
    // The first character tells a value from a placeholder, which plain text could not: "=kept" is
    // a resolved value, "~KESTROLANE_PLACEHOLDER_pw" a placeholder. The links of an error chain
    // are joined with " | ".
    std::string expected;               // "=value", "~value" for a placeholder, or the error chain
    std::optional<std::string> after;   // stored after the run
    // Last, with a default, so that only the plan rows have to spell it out.
    bool writable = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChainCase; without it a failing row would be shown as raw bytes.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class Chains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chains, ValueAndStore) {
    const ChainCase& c = GetParam();
    Store store;
    // With nullopt nothing is written at all, so the run meets a store without even the instance's
    // directory.
    if (c.before) store.put(*c.before);
    eval::EvalContext ctx;
    // Each source holds a different text, so the value alone shows which provider answered and
    // whether it looked up its argument or the secret's own name. UNSET_X and nope are left out on
    // purpose to make a provider miss.
    ctx.env = {{"SMTP_PASS", "from-env"}, {"pw", "env-by-name"}};
    ctx.inputs = {{"admin", "from-input"}, {"pw", "input-by-name"}};

    std::string outcome;
    // When resolve_secret throws, `outcome` stays empty and the error text is compared instead;
    // "<no error>" marks the run that returned.
    std::string error = kl::test::error_of([&] {
        ResolvedSecret r = resolve_secret("pw", secret_from(c.secret), store.view(c.writable), ctx);
        outcome = (r.placeholder ? "~" : "=") + r.value;
    });
    EXPECT_EQ(error == "<no error>" ? outcome : error, c.expected);
    // Checked after failures too: a run that ends in an error must leave the entry as it found it.
    EXPECT_EQ(store.stored(), c.after);
}

// The fixed prefix followed by the secret's name. A stored text with another ending,
// KESTROLANE_PLACEHOLDER_old, still counts as a placeholder: the run returns this one and leaves
// the old one in the store.
const std::string kPlaceholder = "KESTROLANE_PLACEHOLDER_pw";

// Providers are tried from left to right, and a miss is only remembered, so with 'env:UNSET_X'
// before 'input:nope' the message is about nope. With persist on, the store is read before the
// chain and a read error ends the run at once. With persist off, only `local` touches the store,
// and its read error waits: a later value drops it, but if none comes it outranks both the last
// miss and on_missing.
INSTANTIATE_TEST_SUITE_P(
    Secrets, Chains,
    ::testing::ValuesIn(std::vector<ChainCase>{
        ChainCase{"stored_value_wins_over_every_provider", "{providers: ['env:SMTP_PASS']}", "kept", "=kept",
                  "kept"},
        ChainCase{"provider_value_is_stored", "{providers: ['env:SMTP_PASS']}", std::nullopt, "=from-env",
                  "from-env"},
        ChainCase{"env_and_input_without_argument_use_the_secret_name", "{providers: [env, input]}", std::nullopt,
                  "=env-by-name", "env-by-name"},
        ChainCase{"input_without_argument", "{providers: ['env:UNSET_X', input]}", std::nullopt, "=input-by-name",
                  "input-by-name"},
        ChainCase{"input_with_argument", "{providers: ['input:admin']}", std::nullopt, "=from-input", "from-input"},
        ChainCase{"literal_through_random", "{kind: literal, value: lit, providers: [random]}", std::nullopt, "=lit",
                  "lit"},
        ChainCase{"local_reads_the_store_once_more", "{persist: false, providers: [local]}", "stored", "=stored",
                  "stored"},
        ChainCase{"unknown_schemes_are_skipped", "{providers: ['vault:kv/pw', 'sops', 'env:SMTP_PASS']}",
                  std::nullopt, "=from-env", "from-env"},
        ChainCase{"vault_alone_fails", "{providers: ['vault:kv/pw']}", std::nullopt,
                  "failed to resolve secret `pw` | provider not implemented in v3.0: vault", std::nullopt},
        ChainCase{"empty_scheme_fails", "{providers: [':x']}", std::nullopt,
                  "failed to resolve secret `pw` | provider not implemented in v3.0: ", std::nullopt},
        ChainCase{"the_last_soft_error_is_reported", "{providers: ['env:UNSET_X', 'input:nope']}", std::nullopt,
                  "failed to resolve secret `pw` | input not provided: nope", std::nullopt},
        ChainCase{"env_missing", "{providers: ['input:nope', 'env:UNSET_X']}", std::nullopt,
                  "failed to resolve secret `pw` | env var missing: UNSET_X", std::nullopt},
        ChainCase{"no_providers", "{providers: []}", std::nullopt,
                  "failed to resolve secret `pw` | no provider resolved secret `pw`", std::nullopt},
        ChainCase{"placeholder_stored_when_the_store_is_empty",
                  "{providers: ['env:UNSET_X'], on_missing: placeholder}", std::nullopt, "~" + kPlaceholder,
                  kPlaceholder},
        ChainCase{"stored_placeholder_is_kept_not_rewritten",
                  "{providers: ['env:UNSET_X'], on_missing: placeholder}", "KESTROLANE_PLACEHOLDER_old",
                  "~" + kPlaceholder, "KESTROLANE_PLACEHOLDER_old"},
        ChainCase{"stored_placeholder_is_replaced_by_a_value",
                  "{providers: ['env:SMTP_PASS'], on_missing: placeholder}", kPlaceholder, "=from-env", "from-env"},
        ChainCase{"stored_placeholder_then_failure", "{providers: ['env:UNSET_X']}", kPlaceholder,
                  "failed to resolve secret `pw` | env var missing: UNSET_X", kPlaceholder},
        ChainCase{"without_persist_nothing_is_read_or_written", "{persist: false, providers: ['env:SMTP_PASS']}",
                  "old", "=from-env", "old"},
        ChainCase{"without_persist_a_placeholder_is_not_stored",
                  "{persist: false, providers: [], on_missing: placeholder}", std::nullopt, "~" + kPlaceholder,
                  std::nullopt},
        ChainCase{"unreadable_store_fails_before_any_provider", "{providers: ['env:SMTP_PASS']}", kUnreadable,
                  "failed to resolve secret `pw` | io error: Is a directory | Is a directory",
                  kUnreadable},
        ChainCase{"pending_store_error_dropped_once_a_provider_gives_a_value",
                  "{persist: false, providers: [local, 'env:SMTP_PASS']}", kUnreadable, "=from-env", kUnreadable},
        ChainCase{"pending_store_error_beats_soft_errors_and_placeholder",
                  "{persist: false, providers: [local, 'env:UNSET_X'], on_missing: placeholder}", kUnreadable,
                  "failed to resolve secret `pw` | io error: Is a directory | Is a directory",
                  kUnreadable},
        ChainCase{"a_plan_stores_no_value", "{providers: ['env:SMTP_PASS']}", std::nullopt, "=from-env",
                  std::nullopt, false},
        ChainCase{"a_plan_stores_no_placeholder", "{providers: [], on_missing: placeholder}", std::nullopt,
                  "~" + kPlaceholder, std::nullopt, false},
        ChainCase{"a_plan_reads_what_is_stored", "{providers: [random]}", "kept", "=kept", "kept", false}}));

// The first call generates and stores, later calls must come from the store, and a plan must do
// neither. The context stays empty because `random` needs no environment or input.
TEST(Secrets, RandomValueIsStoredOnceAndReusedWithoutTheGenerator) {
    Store store;
    const v3::Secret secret = secret_from("{kind: hex, length: 40, providers: [random]}");
    const eval::EvalContext ctx;
    const ResolvedSecret first = resolve_secret("pw", secret, store.view(true), ctx);
    // FullMatch anchors both ends, so this checks the length as well as the alphabet: `length`
    // counts hex digits, not bytes.
    EXPECT_TRUE(RE2::FullMatch(first.value, "[0-9a-f]{40}")) << first.value;
    EXPECT_EQ(store.stored(), first.value);
    // Readable and writable by the owner alone.
    EXPECT_EQ(kl::test::file_mode(store.file()), 0600u);
    // Two independent draws of 40 hex digits would practically never agree, so equal values prove
    // that the stored one was used.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve_secret("pw", secret, store.view(true), ctx).value, first.value);
    // A plan draws a fresh value each time and keeps it to itself.
    Store empty;
    const std::string planned = resolve_secret("pw", secret, empty.view(false), ctx).value;
    // The first plan stored nothing, so the second has to draw again; equal values would mean that
    // something was kept between the calls.
    EXPECT_NE(resolve_secret("pw", secret, empty.view(false), ctx).value, planned);
    // Not even the instance's directory may be left behind by a plan.
    EXPECT_FALSE(fs::exists(empty.dir.path() / kSecretsUid));
}

// The template lists z_token first, yet the results are expected by name. One call fills both the
// list of placeholder names and the map that templates read.
TEST(Secrets, AllSecretsInNameOrderWithTheirPlaceholders) {
    Store store;
    const v3::TemplateV3 tpl = v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
        "image: nginx\n"
        "secrets:\n"
        "  z_token: {kind: hex, providers: ['env:Z_UNSET'], on_missing: placeholder}\n"
        "  a_key: {kind: hex, providers: ['env:A_UNSET'], on_missing: placeholder}\n"
        "  m_pass: {kind: literal, value: m, providers: [random]}\n");
    DeployContext ctx;
    resolve_secrets(ctx, tpl, store.view(true));
    // m_pass got a real value and is therefore missing here, while the map below holds all three
    // secrets, placeholders included.
    EXPECT_EQ(ctx.placeholder_secrets, (std::vector<std::string>{"a_key", "z_token"}));
    EXPECT_EQ(ctx.eval.secrets, (eval::TextMap{{"a_key", "KESTROLANE_PLACEHOLDER_a_key"},
                                               {"m_pass", "m"},
                                               {"z_token", "KESTROLANE_PLACEHOLDER_z_token"}}));
    // The first failing secret ends the resolution with its name.
    const v3::TemplateV3 failing = v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
        "image: nginx\n"
        "secrets:\n  b: {kind: hex, providers: [vault]}\n  a: {kind: literal, providers: [random]}\n");
    // Both secrets of this template would fail. `a` is written second but comes first by name, so
    // its error is the one reported and `b` with its vault provider is not mentioned.
    DeployContext other;
    EXPECT_EQ(kl::test::error_of([&] { resolve_secrets(other, failing, store.view(true)); }),
              "failed to resolve secret `a` | provider failed: literal kind requires `value`");
}

}  // namespace
}  // namespace kl::deploy
