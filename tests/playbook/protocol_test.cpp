// The validation protocol compiled into the program, and each signal the
// validator evaluates with the findings it gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "playbook/v3/validator/protocol.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::validator {
namespace {

// Checks the validation protocol from three sides: the document built into the program is read and
// compared with known ids, counts, patterns and fixes; small templates go through the evaluator by
// way of `findings_of`; and short protocols written here show which checks are passed over and
// which documents are refused. The parameterised cases compare whole messages, so they depend on
// the titles and verdicts of the embedded document and have to follow a change to it.
// `findings_of` also holds what those cases share: warning severity, no location, no segments and
// a suggested fix.
TEST(ValidationProtocol, TheEmbeddedDocumentReadsWithItsThirtyChecks) {
    const Protocol p = read_protocol(embedded_protocol_text());
    EXPECT_EQ(p.versao, records::YamlValue(1));
    EXPECT_FALSE(p.policy.bloqueia_publicacao);
    // Fatal on a mismatch, because the fixed indexes below (0 to 7, 18 and the last) would
    // otherwise read past a shorter list.
    ASSERT_EQ(p.checks.size(), 30u);
    std::vector<std::string> static_ids;
    for (const auto& c : p.checks) {
        EXPECT_TRUE(c.correcao) << c.id;
        EXPECT_THAT(c.veredito, ::testing::AnyOf("erro", "aviso", "nota")) << c.id;
        if (c.estagio == "static") static_ids.push_back(c.id);
    }
    EXPECT_EQ(p.checks[7].id, "storage.owner_missing");
    EXPECT_EQ(p.checks[18].id, "runtime.imagem_errada_cli");
    EXPECT_EQ(static_ids.size(), 18u);
    EXPECT_EQ(p.checks.back().id, "comando.substituicao_legada");

    // The evaluated checks, with their suggested fixes as a finding carries them.
    const std::vector<std::pair<std::string, std::string>> fixes{
        {"needs.hook_missing",
         "Completar `per_instance` com database/user/password e as funções do provider (postgresql: "
         "create_role_and_db/drop_role_and_db; mysql e mariadb: create_user_and_db/drop_user_and_db; mongodb: "
         "mongo_create_user_and_db/ mongo_drop_user_and_db; redis e valkey: acquire_db_number/release_db_number)."},
        {"secret.symbol_in_dsn", "trocar o `kind` do secret para `alnum` (ou `hex`) — mesma entropia, sem símbolo"},
        {"image.placeholder",
         "pesquisar a imagem oficial do servidor e fixar tag concreta; se não existir imagem, descontinuar a species"},
        {"image.floating_tag", "fixar tag de versão que exista hoje no registry"},
        {"command.fabricated_by_stub",
         "conferir ENTRYPOINT/CMD reais da imagem e declarar o comando que mantém o servidor em primeiro plano"},
        {"stub.unreviewed",
         "revisar imagem, portas, volumes e comando contra a doc do produto, e reescrever a descrição"}};
    // Entry i belongs to `p.checks[i]`. An empty entry means that no pattern is compared at that
    // index, not that the check has an empty one.
    const std::vector<std::string> patterns{"", "", "", "REPLACE_ME|\\$\\{", "^[^:]+$|:latest$", "",
                                            "AUTO-GENERATED v3 stub|needs review"};
    for (std::size_t i = 0; i < 7; ++i) {
        const auto& c = p.checks[i];
        if (!patterns[i].empty()) {
            // `value_or` turns an absent pattern into a failed comparison instead of a read of an
            // empty optional.
            EXPECT_EQ(c.sinal->padrao.value_or(""), patterns[i]) << c.id;
        }
        if (i == 1) continue;  // carried, not evaluated
        // Looked up by id, so the order of `fixes` does not matter; six fixes serve the seven
        // indexes because index 1 is skipped.
        const auto fix = std::find_if(fixes.begin(), fixes.end(), [&](const auto& f) { return f.first == c.id; });
        ASSERT_NE(fix, fixes.end()) << c.id;
        // Only the suggested fix of the finding is examined, so the other two arguments can be
        // anything.
        EXPECT_EQ(push_protocol_finding(c, "x", std::nullopt).suggested_fix, fix->second);
    }
    // The two cases for `command.fabricated_by_stub` further down show a signal that is silent
    // outside a stub and speaks inside one.
    EXPECT_TRUE(p.checks[5].sinal->requer_stub);
}

// rule|path|message, each finding a warning without location or segments.
std::vector<std::string> findings_of(const std::string& text) {
    std::vector<std::string> out;
    // The text goes in twice, parsed and raw. A marker that stands only in a YAML comment is not
    // part of the parsed data, so the stub case needs the raw text.
    for (const auto& f : run_protocol_checks(records::parse_yaml(text), text)) {
        // The verdict shows up only inside the message: a check marked `erro` still gives a
        // finding of warning severity.
        EXPECT_EQ(f.severity, Severity::warn) << f.rule_id;
        EXPECT_FALSE(f.location);
        EXPECT_TRUE(f.segments.empty());
        EXPECT_TRUE(f.suggested_fix) << f.rule_id;
        // The path may be empty, which leaves two bars in a row, as in `kStub`.
        out.push_back(f.rule_id + "|" + f.path + "|" + f.message);
    }
    return out;
}

// `name` becomes part of the test's name through the lambda at the end of the suite, so it must be
// unique and hold only letters, digits and underscores.
struct ProtocolCase {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
};

class ProtocolSignals : public ::testing::TestWithParam<ProtocolCase> {};

// Compares whole lists, so an extra finding or a different order fails as well.
TEST_P(ProtocolSignals, GiveTheirFindings) { EXPECT_EQ(findings_of(GetParam().text), GetParam().expected); }

// The tested image text is appended. `app` has no colon and `reg:5000/app:latest` ends in
// `:latest`, so each matches one half of the pattern.
const std::string kFloating = "image.floating_tag|image|[protocolo/aviso] imagem sem tag ou em latest — image: ";
// `REPLACE_ME` draws this finding and the floating one, since it has no colon either;
// `${APP_IMAGE}:1` has a tag and draws only this one.
const std::string kPlaceholder =
    "image.placeholder|image|[protocolo/erro] imagem placeholder ou com interpolação de compose — image: ";
const std::string kStub = "stub.unreviewed||[protocolo/aviso] template ainda é stub gerado, sem revisão humana";
// The first word is compared with the slug without regard to case. The number 7 is left out of the
// joined text, and a command given as plain text or as a single word draws nothing.
const std::string kFabricated =
    "command.fabricated_by_stub|runtime.command|[protocolo/erro] comando inventado pelo gerador de stub — command: ";
// What counts is that the `on_provision` key is there: need `a` has it with an empty value and
// passes. A key that is itself a list is reported as `?`.
const std::string kHook = "needs.hook_missing|needs.{0}|[protocolo/erro] need declarado sem on_provision é inerte — "
                          "needs.{0} sem per_instance.on_provision";
// A secret is reported once, and only if its kind is `password` and it stands inside a connection
// address; `key` is of kind `hex` and draws nothing.
const std::string kDsn = "secret.symbol_in_dsn|secrets.{0}|[protocolo/erro] senha com símbolo dentro de URL de "
                         "conexão — secrets.{0} interpolado em URL de conexão";

// `fmt::runtime` is needed because the form is not a compile-time constant. The one argument fills
// both places marked `{0}`.
std::string with(const std::string& form, const std::string& name) { return fmt::format(fmt::runtime(form), name); }

INSTANTIATE_TEST_SUITE_P(
    Signals, ProtocolSignals,
    ::testing::ValuesIn(std::vector<ProtocolCase>{
        ProtocolCase{"a_pinned_image_gives_nothing", "image: app:1.2\n", {}},
        ProtocolCase{"an_image_without_colon_floats", "image: app\n", {kFloating + "app"}},
        ProtocolCase{"a_latest_tag_floats", "image: reg:5000/app:latest\n", {kFloating + "reg:5000/app:latest"}},
        ProtocolCase{"a_placeholder_image", "image: REPLACE_ME\n", {kPlaceholder + "REPLACE_ME", kFloating + "REPLACE_ME"}},
        ProtocolCase{"a_compose_interpolation", "image: '${APP_IMAGE}:1'\n", {kPlaceholder + "${APP_IMAGE}:1"}},
        ProtocolCase{"the_default_variant_gives_the_tag",
                     "image: {base: app, variants: [{tag: '2'}, {tag: latest, default: true}]}\n",
                     {kFloating + "app:latest"}},
        ProtocolCase{"without_a_default_variant_the_base_alone",
                     "image: {base: app, variants: [{tag: '2', default: 'true'}]}\n",
                     {kFloating + "app"}},
        ProtocolCase{"an_image_of_another_kind_is_not_tested", "image: [app]\n", {}},
        ProtocolCase{"a_stub_marker_anywhere_in_the_text", "# AUTO-GENERATED v3 stub\nimage: app:1\n", {kStub}},
        ProtocolCase{"a_command_named_after_the_slug_outside_a_stub",
                     "identity: {slug: Memo}\nimage: app:1\nruntime: {command: [memo, server]}\n",
                     {}},
        ProtocolCase{"a_command_named_after_the_slug_in_a_stub",
                     "# needs review\n"
                     "identity: {slug: Memo}\n"
                     "image: app:1\n"
                     "runtime: {command: [MEMO, server, 7]}\n"
                     "components:\n"
                     "  - {command: [memo, worker]}\n"
                     "  - {runtime: {command: [memo, cron]}}\n"
                     "  - {command: memo server}\n"
                     "  - {command: [memo]}\n",
                     {kFabricated + "MEMO server", kFabricated + "memo worker", kFabricated + "memo cron", kStub}},
        ProtocolCase{"needs_without_the_provisioning_key",
                     "image: app:1\n"
                     "needs:\n"
                     "  a: {per_instance: {on_provision: }}\n"
                     "  b: {options: [pg]}\n"
                     "  c: {per_instance: {user: u}}\n"
                     "  ? [x]\n"
                     "  : 1\n",
                     {with(kHook, "b"), with(kHook, "c"), with(kHook, "?")}},
        ProtocolCase{"needs_of_another_kind", "image: app:1\nneeds: [a]\n", {}},
        ProtocolCase{"password_secrets_inside_connection_addresses",
                     "image: app:1\n"
                     "secrets:\n"
                     "  db: {kind: password}\n"
                     "  db_pass: {kind: password}\n"
                     "  key: {kind: hex}\n"
                     "runtime:\n"
                     "  env:\n"
                     "    URL: 'postgres://u:${secrets.db_pass}@h/db'\n"
                     "    KEY: 'https://h/?k=${secrets.key}'\n"
                     "    PLAIN: '${secrets.db}'\n"
                     "    TAGGED: !raw 'mysql://u:${secrets.db}@h'\n"
                     "components: [{env: {URL: 'postgres://u:${secrets.db}@h/db'}}]\n",
                     {with(kDsn, "db"), with(kDsn, "db_pass")}}}),
    [](const auto& info) { return info.param.name; });

// Only check `e` speaks. `a` spells its stage with a capital, `b` has a pattern that does not
// compile, `c` has no signal and `d` has a signal type that is not evaluated here; none of them
// stops the checks after it.
TEST(ValidationProtocol, ChecksOutsideTheStaticStageOrWithBrokenPatternsFindNothing) {
    const Protocol p = read_protocol(
        "versao: 2\n"
        "checks:\n"
        "  - {id: a, titulo: A, estagio: Static, veredito: erro, sinal: {tipo: texto_regex, padrao: x}}\n"
        "  - {id: b, titulo: B, estagio: static, veredito: erro, sinal: {tipo: texto_regex, padrao: '(x'}}\n"
        "  - {id: c, titulo: C, estagio: static, veredito: nota, sinal: }\n"
        "  - {id: d, titulo: D, estagio: static, veredito: nota, sinal: {tipo: log_regex, padrao: x}}\n"
        "  - {id: e, titulo: E, estagio: static, veredito: erro, sinal: {tipo: texto_regex, padrao: x}}\n");
    const auto found = run_protocol_checks(p, records::parse_yaml("x: 1"), "x: 1");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rule_id, "e");
    EXPECT_EQ(found[0].message, "[protocolo/erro] E");
    EXPECT_EQ(found[0].severity, Severity::warn);
    // Check `e` declares no `correcao`, so the finding has no fix to offer.
    EXPECT_FALSE(found[0].suggested_fix);
}

TEST(ValidationProtocol, RepeatedAndMissingKeysAreRefused) {
    EXPECT_THAT(kl::test::error_message([] { read_protocol("versao: 1\nversao: 2\n"); }),
                ::testing::HasSubstr("duplicate field `versao`"));
    // `titulo` is required, whereas the checks in the test above leave out `correcao` and are
    // still read.
    EXPECT_THAT(kl::test::error_message([] { read_protocol("versao: 1\nchecks: [{id: a, estagio: static, veredito: erro}]\n"); }),
                ::testing::HasSubstr("missing field `titulo`"));
}

}  // namespace
}  // namespace kl::validator
