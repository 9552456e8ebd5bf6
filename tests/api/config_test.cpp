// The client configuration record: reading config.yaml, writing it back,
// and the header-byte check of the API key.

#include <gtest/gtest.h>

#include "api/config.hpp"
#include "core/error.hpp"
#include "support/support.hpp"

namespace kl::api {
namespace {

// Parses the text only for its failure; the resulting record is dropped.
std::string read_error(const std::string& text) {
    return kl::test::error_message([&] { Config::from_yaml(text); });
}

struct ConfigCase {
    const char* name;
    std::string text;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConfigCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigErrors : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigErrors, Message) { EXPECT_EQ(read_error(GetParam().text), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Reading, ConfigErrors,
    ::testing::ValuesIn(std::vector<ConfigCase>{
        ConfigCase{"empty_file", "", "missing field `api_url`"},
        ConfigCase{"document_marker_only", "---\n", "missing field `api_url` at line 2 column 1"},
        ConfigCase{"only_url", "api_url: http://h\n", "missing field `api_key`"},
        ConfigCase{"neither_required", "default_role: x\n", "missing field `api_url`"},
        ConfigCase{"duplicate", "api_url: a\napi_key: k\napi_url: b\n", "duplicate field `api_url`"},
        ConfigCase{"root_sequence", "- api_url\n", "invalid type: sequence, expected struct Config"},
        ConfigCase{"root_scalar", "hello\n", "invalid type: string \"hello\", expected struct Config"},
        ConfigCase{"url_as_list", "api_url: [a]\napi_key: k\n",
                   "api_url: invalid type: sequence, expected a string at line 1 column 10"},
        ConfigCase{"vault_empty_mapping", "api_url: a\napi_key: k\nvault: {}\n",
                   "vault: missing field `url` at line 3 column 8"},
        ConfigCase{"vault_without_token", "api_url: a\napi_key: k\nvault:\n  url: u\n",
                   "vault: missing field `token` at line 4 column 3"},
        ConfigCase{"vault_as_bool", "api_url: a\napi_key: k\nvault: true\n",
                   "vault: invalid type: boolean `true`, expected struct VaultConfig at line 3 column 8"},
        ConfigCase{"vault_duplicate", "api_url: a\napi_key: k\nvault:\n  url: u\n  url: v\n  token: t\n",
                   "vault: duplicate field `url` at line 4 column 3"},
        ConfigCase{"two_documents", "api_url: a\napi_key: k\n---\napi_url: b\n",
                   "deserializing from YAML containing more than one document is not supported"}}));

// Only the address and the key are required. Role and group fall back to fixed texts, while the
// other fields stay unset rather than becoming empty strings.
TEST(ConfigRead, DefaultsAndOptionalValues) {
    Config c = Config::from_yaml("api_url: https://vorn.example\napi_key: k\n");
    EXPECT_EQ(c.default_role, "production");
    EXPECT_EQ(c.default_group, "default");
    EXPECT_FALSE(c.data_root);
    EXPECT_FALSE(c.cert_pin);
    EXPECT_FALSE(c.vault);
    EXPECT_FALSE(c.templates_dir);
}

TEST(ConfigRead, LooseValuesAndUnknownKeys) {
    // The same null spelling reads differently by field type: "~" is kept as text for the required
    // api_key, while null leaves the optional data_root unset. Unknown keys are skipped with their
    // nested content, both at the root and inside vault.
    Config c = Config::from_yaml(
        "api_url:\n"
        "api_key: ~\n"
        "data_root: null\n"
        "unknown_list: [1, {a: [2]}]\n"
        "vault:\n"
        "  url: https://v\n"
        "  token: t\n"
        "  extra: {x: 1}\n"
        "default_role: 5\n");
    EXPECT_EQ(c.api_url, "");    // an empty value is the empty text
    EXPECT_EQ(c.api_key, "~");   // a text takes any scalar as written
    EXPECT_FALSE(c.data_root);
    ASSERT_TRUE(c.vault);
    // verify_tls was not in the text, so leaving it out must mean that verification is on.
    EXPECT_TRUE(c.vault->verify_tls);
    EXPECT_EQ(c.default_role, "5");
    // A vault key with a null value means no vault, unlike "vault: {}", which is a mapping and
    // fails for its missing url.
    for (const char* empty_vault : {"vault:\n", "vault: ~\n", "vault: null\n"}) {
        Config v = Config::from_yaml(std::string("api_url: a\napi_key: k\n") + empty_vault);
        EXPECT_FALSE(v.vault) << empty_vault;
    }
}

// The alias is resolved for a required text and for an optional one alike, so both end up with the
// anchored address.
TEST(ConfigRead, AliasesReadTheAnchoredNode) {
    Config c = Config::from_yaml("api_url: &u https://h\napi_key: *u\ncert_pin: *u\n");
    EXPECT_EQ(c.api_key, "https://h");
    EXPECT_EQ(c.cert_pin, "https://h");
}

TEST(ConfigWrite, KeyOrderAndNulls) {
    Config c;
    c.api_url = "https://vorn.example";
    // Chosen because a bare true would be a YAML boolean; the writer has to quote it to keep it a
    // text.
    c.api_key = "true";
    c.templates_dir = "/opt/t";
    // Unset fields are written as null, except data_root, whose key is left out entirely.
    EXPECT_EQ(c.to_yaml(),
              "api_url: https://vorn.example\n"
              "api_key: 'true'\n"
              "default_role: production\n"
              "default_group: default\n"
              "cert_pin: null\n"
              "vault: null\n"
              "templates_dir: /opt/t\n");
    // verify_tls is set to false on purpose: its default is true, so a writer that dropped the
    // field would be caught after reading back.
    c.vault = VaultConfig{"https://v", "tok", false};
    Config back = Config::from_yaml(c.to_yaml());
    EXPECT_EQ(back.api_key, "true");
    ASSERT_TRUE(back.vault);
    EXPECT_FALSE(back.vault->verify_tls);
    EXPECT_FALSE(back.data_root);
    EXPECT_EQ(back.templates_dir, "/opt/t");
    EXPECT_NE(c.to_yaml().find("vault:\n  url: https://v\n  token: tok\n  verify_tls: false\n"), std::string::npos);
}

// A record without a data root is written without that key; one that has it
// keeps it, in its declared place, so writing a loaded file back loses nothing.
TEST(ConfigWrite, DataRootWrittenOnlyWhenSet) {
    Config c = Config::from_yaml("api_url: a\napi_key: k\ndata_root: /srv/data\n");
    // The key belongs between api_key and default_role, not at the end, and the whole text is
    // compared to hold that order.
    EXPECT_EQ(c.to_yaml(),
              "api_url: a\n"
              "api_key: k\n"
              "data_root: /srv/data\n"
              "default_role: production\n"
              "default_group: default\n"
              "cert_pin: null\n"
              "vault: null\n"
              "templates_dir: null\n");
    EXPECT_EQ(Config::from_yaml(c.to_yaml()).data_root, "/srv/data");
}

// Calls the key check directly, without building a client. The refused bytes include both ends of
// the rule: 0x1f, the last control byte before the space, and 0x7f. Tab is the one control byte
// let through here, and UTF-8 bytes pass.
TEST(ApiKeyCheck, HeaderBytes) {
    struct Case {
        std::string key;
        bool ok;
    };
    // The NUL case gives its length of 4 explicitly, since building the string from the pointer
    // alone would stop after "nul" and yield a valid key.
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"abc-123_XYZ", true},
                                           {"with space\tand tab", true},
                                           {"chave-\xC3\xA7\xC3\xA3o", true},
                                           {"~!@#$%^&*()", true},
                                           {"line\nfeed", false},
                                           {"del\x7f", false},
                                           {std::string("nul\0", 4), false},
                                           {"cr\r", false},
                                           {"\x1f", false}}) {
        if (c.ok) {
            EXPECT_NO_THROW(check_api_key(c.key)) << c.key;
        } else {
            // The chain must hold exactly this one entry, so the refused key cannot appear in the
            // error text.
            EXPECT_EQ(kl::test::error_chain([&] { check_api_key(c.key); }),
                      std::vector<std::string>{"Invalid API key format"})
                << "a key with a control byte";
        }
    }
}

}  // namespace
}  // namespace kl::api
