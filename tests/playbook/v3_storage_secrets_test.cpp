// Storage entries, and secrets with their chains of providers.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {
namespace {

const std::string kProviderMismatch = "data did not match any variant of untagged enum ProviderRef";

// Columns count from 1: in `storage: [{id: d` the bracket is at 10 and the brace at 11. A missing
// field is placed at the brace of the mapping that lacks it, so an owner without `gid` points at
// 51. A bad value is placed at the value itself (`-1` at 57), and an unknown key at that key
// (`name` at 68). When several fields are missing, one is named: `id` here, although `kind` is
// absent too. The largest u32 is 4294967295, so 4294967296 is the first id past the range.
INSTANTIATE_TEST_SUITE_P(
    Storage, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"without_mount", "storage: [{id: d, kind: volume}]\n",
                    "storage[0]: missing field `mount` at line 4 column 11", "missing field `mount`"},
        SectionCase{"without_id_and_kind", "storage: [{mount: /d}]\n",
                    "storage[0]: missing field `id` at line 4 column 11", "missing field `id`"},
        SectionCase{"kind_nfs", "storage: [{id: d, kind: nfs, mount: /d}]\n",
                    "storage[0].kind: unknown variant `nfs`, expected one of `volume`, `bind`, `config_file`, "
                    "`tmpfs`, `traefik_cert` at line 4 column 25",
                    "unknown variant `nfs`, expected one of `volume`, `bind`, `config_file`, `tmpfs`, "
                    "`traefik_cert`"},
        SectionCase{"owner_without_gid", "storage: [{id: d, kind: volume, mount: /d, owner: {uid: 1}}]\n",
                    "storage[0].owner: missing field `gid` at line 4 column 51", "missing field `gid`"},
        SectionCase{"owner_empty", "storage: [{id: d, kind: volume, mount: /d, owner: {}}]\n",
                    "storage[0].owner: missing field `uid` at line 4 column 51", "missing field `uid`"},
        // A negative or too large id is out of range on both roads.
        SectionCase{"uid_negative", "storage: [{id: d, kind: volume, mount: /d, owner: {uid: -1, gid: 0}}]\n",
                    "storage[0].owner.uid: invalid value: integer `-1`, expected u32 at line 4 column 57",
                    "invalid value: integer `-1`, expected u32"},
        SectionCase{"uid_too_large",
                    "storage: [{id: d, kind: volume, mount: /d, owner: {uid: 4294967296, gid: 0}}]\n",
                    "storage[0].owner.uid: invalid value: integer `4294967296`, expected u32 at line 4 column 57",
                    "invalid value: integer `4294967296`, expected u32"},
        SectionCase{"owner_key", "storage: [{id: d, kind: volume, mount: /d, owner: {uid: 1, gid: 1, name: x}}]\n",
                    "storage[0].owner: unknown field `name`, expected `uid` or `gid` at line 4 column 68",
                    "unknown field `name`, expected `uid` or `gid`"},
        SectionCase{"retain_negative", "storage: [{id: d, kind: volume, mount: /d, backup: {retain: -7}}]\n",
                    "storage[0].backup.retain: invalid value: integer `-7`, expected u32 at line 4 column 61",
                    "invalid value: integer `-7`, expected u32"},
        SectionCase{"render_yes", "storage: [{id: d, kind: config_file, mount: /d, render: yes}]\n",
                    "storage[0].render: invalid type: string \"yes\", expected a boolean at line 4 column 57",
                    "invalid type: string \"yes\", expected a boolean"}}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Secrets, SectionErrors,
    ::testing::ValuesIn(std::vector<SectionCase>{
        SectionCase{"without_providers", "secrets: {A: {kind: hex}}\n",
                    "secrets.A: missing field `providers` at line 4 column 14", "missing field `providers`"},
        SectionCase{"empty_value", "secrets:\n  A:\n", "secrets.A: missing field `kind` at line 5 column 5",
                    "missing field `kind`"},
        SectionCase{"on_missing_ignore", "secrets: {A: {kind: hex, providers: [], on_missing: ignore}}\n",
                    "secrets.A.on_missing: unknown variant `ignore`, expected `fail` or `placeholder` at line 4 "
                    "column 53",
                    "unknown variant `ignore`, expected `fail` or `placeholder`"},
        SectionCase{"on_missing_null", "secrets: {A: {kind: hex, providers: [], on_missing: ~}}\n",
                    "secrets.A.on_missing: unknown variant `~`, expected `fail` or `placeholder` at line 4 column 53",
                    "invalid type: unit value, expected a Value::Tagged enum"},
        SectionCase{"persist_yes", "secrets: {A: {kind: hex, providers: [], persist: yes}}\n",
                    "secrets.A.persist: invalid type: string \"yes\", expected a boolean at line 4 column 50",
                    "invalid type: string \"yes\", expected a boolean"},
        SectionCase{"length_negative", "secrets: {A: {kind: hex, providers: [], length: -1}}\n",
                    "secrets.A.length: invalid value: integer `-1`, expected u64 at line 4 column 49",
                    "invalid value: integer `-1`, expected u64"},
        // A generated secret may have any length up to 65536 characters, 0
        // (the empty text) included; past that the error names the bound and
        // stands at its `length`.
        SectionCase{"length_zero", "secrets: {A: {kind: hex, providers: [], length: 0}}\n", "<no error>",
                    "<no error>"},
        SectionCase{"length_5000", "secrets: {A: {kind: password, providers: [], length: 5000}}\n", "<no error>",
                    "<no error>"},
        SectionCase{"length_huge", "secrets: {A: {kind: password, providers: [], length: 18446744073709551615}}\n",
                    "secrets.A.length: invalid value: integer `18446744073709551615`, expected a `length` of at most "
                    "65536 for secret `A` at line 4 column 54",
                    "invalid value: integer `18446744073709551615`, expected a `length` of at most 65536 for secret "
                    "`A`"},
        SectionCase{"length_at_limit", "secrets: {A: {kind: alnum, providers: [], length: 65536}}\n", "<no error>",
                    "<no error>"},
        SectionCase{"length_past_limit", "secrets: {A: {kind: alnum, providers: [], length: 65537}}\n",
                    "secrets.A.length: invalid value: integer `65537`, expected a `length` of at most 65536 for "
                    "secret `A` at line 4 column 51",
                    "invalid value: integer `65537`, expected a `length` of at most 65536 for secret `A`"},
        SectionCase{"length_unused_by_uuid", "secrets: {A: {kind: uuid, providers: [], length: 0}}\n", "<no error>",
                    "<no error>"},
        SectionCase{"providers_null", "secrets: {A: {kind: hex, providers: ~}}\n",
                    "secrets.A.providers: invalid type: unit value, expected a sequence at line 4 column 37",
                    "<no error>"},
        SectionCase{"providers_text", "secrets: {A: {kind: hex, providers: local}}\n",
                    "secrets.A.providers: invalid type: string \"local\", expected a sequence at line 4 column 37",
                    "invalid type: string \"local\", expected a sequence"},
        // A provider that is neither a word nor a name is reported at the list.
        SectionCase{"provider_word_to_text", "secrets: {A: {kind: hex, providers: [{local: x}]}}\n",
                    "secrets.A.providers: " + kProviderMismatch + " at line 4 column 37", kProviderMismatch},
        SectionCase{"provider_two_words", "secrets: {A: {kind: hex, providers: [{local: ~, random: ~}]}}\n",
                    "secrets.A.providers: " + kProviderMismatch + " at line 4 column 37", kProviderMismatch},
        SectionCase{"provider_empty_mapping", "secrets: {A: {kind: hex, providers: [{}]}}\n",
                    "secrets.A.providers: " + kProviderMismatch + " at line 4 column 37", kProviderMismatch},
        SectionCase{"provider_number", "secrets: {A: {kind: hex, providers: [0]}}\n",
                    "secrets.A.providers: " + kProviderMismatch + " at line 4 column 37", kProviderMismatch},
        SectionCase{"provider_flag", "secrets: {A: {kind: hex, providers: [true]}}\n",
                    "secrets.A.providers: " + kProviderMismatch + " at line 4 column 37", kProviderMismatch},
        SectionCase{"provider_empty_item", "secrets:\n  A:\n    kind: hex\n    providers:\n    -\n",
                    "secrets.A.providers: " + kProviderMismatch + " at line 8 column 5", kTextOnly},
        SectionCase{"provider_tagged", "secrets: {A: {kind: hex, providers: [!local ]}}\n",
                    "secrets.A.providers[0]: untagged and internally tagged enums do not support enum input at line "
                    "4 column 38",
                    "untagged and internally tagged enums do not support enum input"}}),
    case_name);

// Gives a storage entry nothing beyond its required keys and an empty backup, then compares the
// whole record, so a default that reading sets differently from the struct fails here.
TEST(Storage, OnlyRequiredKeys) {
    // The kind is written as a tag with no value after it, `!tmpfs `, which has to read as the
    // same variant as the plain word `tmpfs`.
    TemplateV3 t = read_both_alike(kBase + "storage: [{id: d, kind: !tmpfs , mount: /d, backup: {}}]\n");
    // Members not named here keep the defaults of the struct, so the comparison covers them as
    // well.
    Storage expected{.id = "d", .kind = StorageKind::tmpfs, .mount = "/d"};
    // An empty `backup: {}` is a backup with default settings, not an absent one. Without this
    // line the expected record would hold no backup and the comparison would fail.
    expected.backup = Backup{};
    EXPECT_EQ(t.storage.at(0), expected);
    // The comparison above takes its default from the struct on both sides and would still pass if
    // that default became false. This line fixes the value itself.
    EXPECT_TRUE(t.storage.at(0).render);
}

// Covers the defaults of a secret with an empty provider list, and how each spelling of a provider
// is sorted into builtin word or plain name.
TEST(Secrets, DefaultsAndProviderChains) {
    // ZZZ is written before AAA on purpose of the order check below. The list mixes bare words,
    // quoted words, one-key mappings and names that merely resemble a builtin.
    TemplateV3 t = read_both_alike(kBase +
                                   "secrets:\n"
                                   "  ZZZ: {kind: hex, providers: []}\n"
                                   "  AAA:\n"
                                   "    kind: password\n"
                                   "    providers: [local, random, vault, 'env:SMTP_PASS', {local: ~}, 'local', {1: ~},"
                                   " '', LOCAL, 'local:x', '123']\n");
    // The secrets are held in key order, not in the order of the text: AAA comes first though it
    // was written second.
    EXPECT_EQ(t.secrets.begin()->first, "AAA");
    const Secret& zzz = t.secrets.at("ZZZ");
    EXPECT_TRUE(zzz.persist);
    EXPECT_EQ(zzz.on_missing, OnMissing::fail);
    using Source = std::variant<BuiltinProvider, std::string>;
    // A variant compares equal only when both sides hold the same alternative, so the text `local`
    // kept as a name would not pass for BuiltinProvider::local.
    std::vector<Source> sources;
    for (const auto& p : t.secrets.at("AAA").providers) sources.push_back(p.source);
    // Quoting makes no difference: `'local'` is the builtin just like `local` and `{local: ~}`. A
    // mapping with the number 1 as its key gives random, while the quoted `'123'` stays a name.
    // Matching is exact and by the whole word, so `LOCAL` and `local:x` are names, and so is the
    // empty text. Order and repeats are kept: local appears three times.
    EXPECT_EQ(sources, (std::vector<Source>{BuiltinProvider::local, BuiltinProvider::random, std::string("vault"),
                                            std::string("env:SMTP_PASS"), BuiltinProvider::local,
                                            BuiltinProvider::local, BuiltinProvider::random, std::string(""),
                                            std::string("LOCAL"), std::string("local:x"), std::string("123")}));
    // Written back, the words and names read back alike.
    records::YamlValue written = to_yaml_value(t.secrets.at("AAA"));
    // The writer uses the plain word for a builtin, not the `{local: ~}` mapping that reading also
    // accepts.
    EXPECT_EQ(written.find("providers")->items()[0], records::YamlValue("local"));
    // Reading the written tree must give an equal template, which also proves that names such as
    // `123` and the empty text survive being written.
    EXPECT_EQ(read_template_value(to_yaml_value(t)), t);
}

}  // namespace
}  // namespace kl::playbook::v3::testing
