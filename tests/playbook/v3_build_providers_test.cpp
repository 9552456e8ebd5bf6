// The build section and the settings of secret stores.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

const std::string kKinds = "one of `hashicorp-vault`, `qvr-kv`, `filesystem`, `mozilla-sops`";

INSTANTIATE_TEST_SUITE_P(
    Build, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"both_context_and_git", "build: {context: /src, git: {repo: r, ref: main}}\n", "<no error>",
                    "<no error>"},
        SectionCase{"git_without_ref", "build: {git: {repo: r}}\n", "build.git: missing field `ref` at line 4 column 14",
                    "missing field `ref`"},
        SectionCase{"git_empty", "build: {git: {}}\n", "build.git: missing field `repo` at line 4 column 14",
                    "missing field `repo`"},
        SectionCase{"always_yes", "build: {always: yes}\n",
                    "build.always: invalid type: string \"yes\", expected a boolean at line 4 column 17",
                    "invalid type: string \"yes\", expected a boolean"},
        SectionCase{"key_image", "build: {image: x}\n",
                    "build: unknown field `image`, expected one of `context`, `git`, `dockerfile`, `args`, `target`, "
                    "`always` at line 4 column 9",
                    "unknown field `image`, expected one of `context`, `git`, `dockerfile`, `args`, `target`, "
                    "`always`"},
        SectionCase{"args_null", "build: {args: ~}\n",
                    "build.args: invalid type: unit value, expected a map at line 4 column 15", "<no error>"},
        SectionCase{"dockerfile_outside_context", "build: {context: /s, dockerfile: ../Dockerfile}\n", "<no error>",
                    "<no error>"}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Providers, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"vault_without_auth", "providers: {vault: {kind: hashicorp-vault, addr: a}}\n",
                    "providers.vault: missing field `auth` at line 4 column 20", "missing field `auth`"},
        SectionCase{"vault_empty", "providers: {vault: {}}\n",
                    "providers.vault: missing field `kind` at line 4 column 20", "missing field `kind`"},
        SectionCase{"vault_flag", "providers: {vault: true}\n",
                    "providers.vault: invalid type: boolean `true`, expected struct VaultConfig at line 4 column 20",
                    "invalid type: boolean `true`, expected struct VaultConfig"},
        SectionCase{"kv_key", "providers: {kv: {kind: qvr-kv, endpoint: e, region: r}}\n",
                    "providers.kv: unknown field `region`, expected `kind` or `endpoint` at line 4 column 45",
                    "unknown field `region`, expected `kind` or `endpoint`"},
        SectionCase{"kind_any_under_any_key", "providers: {vault: {kind: filesystem, addr: a, auth: t}}\n",
                    "<no error>", "<no error>"},
        SectionCase{"kind_unknown", "providers: {local: {kind: aws-kms}}\n",
                    "providers.local.kind: unknown variant `aws-kms`, expected " + kKinds + " at line 4 column 27",
                    "unknown variant `aws-kms`, expected " + kKinds},
        SectionCase{"kind_underscore", "providers: {local: {kind: hashicorp_vault}}\n",
                    "providers.local.kind: unknown variant `hashicorp_vault`, expected " + kKinds +
                        " at line 4 column 27",
                    "unknown variant `hashicorp_vault`, expected " + kKinds},
        SectionCase{"kind_number", "providers: {local: {kind: 5}}\n",
                    "providers.local.kind: unknown variant `5`, expected " + kKinds + " at line 4 column 27",
                    "invalid type: integer `5`, expected a Value::Tagged enum"},
        SectionCase{"kind_list", "providers: {local: {kind: [filesystem]}}\n",
                    "providers.local.kind: invalid type: sequence, expected a YAML tag starting with '!' at line 4 "
                    "column 27",
                    "invalid type: sequence, expected a Value::Tagged enum"}}),
    case_name);

TEST(Build, EmptyMappingTakesItsDefaults) {
    TemplateV3 t = read_both_alike(kBase + "build: {}\n");
    ASSERT_TRUE(t.build);
    EXPECT_EQ(*t.build, Build{});
    EXPECT_EQ(t.build->dockerfile, "Dockerfile");
    EXPECT_FALSE(read_both_alike(kBase + "build: {git: ~}\n").build->git);
    // A tagged empty node is a present build, not none.
    EXPECT_EQ(read_template_text(kBase + "build: !b\n").build, Build{});
    TemplateV3 args = read_template_text(kBase + "build: {args: {ZED: z, ALPHA: a, MID: m, ALPHA: b}}\n");
    EXPECT_EQ(args.build->args, (std::map<std::string, std::string>{{"ALPHA", "b"}, {"MID", "m"}, {"ZED", "z"}}));
}

TEST(Providers, SettingsAndKinds) {
    TemplateV3 t = read_both_alike(kBase + "providers: {local: {kind: filesystem}, sops: ~, kv: {kind: !qvr-kv ,"
                                           " endpoint: e}}\n");
    EXPECT_EQ(t.providers->local, LocalConfig{});  // encryption "qkey"
    EXPECT_EQ(t.providers->local->encryption, "qkey");
    EXPECT_FALSE(t.providers->sops);
    EXPECT_EQ(t.providers->kv->kind, ProviderKind::qvr_kv);
    EXPECT_EQ(read_both_alike(kBase + "providers: {}\n").providers, ProvidersBlock{});
}

}  // namespace
}  // namespace kl::playbook::v3::testing
