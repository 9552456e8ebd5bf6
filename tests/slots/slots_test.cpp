// Loading an instance's operator commands, the declaration and shape checks,
// the credential channel and the deadline, and the run of one command
// against the in-memory Docker runtime.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "slot_cases.hpp"
#include "slots/slots.hpp"
#include "support/fake_docker.hpp"

namespace kl::slots {
namespace {

using nlohmann::json;
using testing::action_of;
using testing::template_with;

// Each row pairs an action with the refusal check_slot_declaration gives, or nullopt where this
// client can run it. `run` outranks `command`: an action with both passes even though its command
// holds `${y}`. For an old command the substitution check comes before the params check, so
// `{{x}}` with declared params gets the substitution message, while a plain `ls` with params gets
// the other one.
TEST(SlotDeclaration, WhatThisClientCanRun) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"{slug: a, type: secret_op}", "tipo `SecretOp` ainda não implementado"},
        {"{slug: a, type: display}", "tipo `Display` ainda não implementado"},
        {"{slug: a, type: docker_op}", "`docker_op` sem `operation`"},
        {"{slug: a, type: docker_op, operation: restart}", std::nullopt},
        {"{slug: a, type: docker_op, operation: Restart}", "operação docker `Restart` não suportada por este motor"},
        {"{slug: a, run: {argv: [x]}, command: ['${y}']}", std::nullopt},
        {"{slug: a}", "`exec` sem `run` nem `command`"},
        {"{slug: a, command: [sh, -c, 'echo ${x}']}",
         "formato antigo com substituição por texto (`${...}`) — precisa migrar para `run` com slots"},
        {"{slug: a, command: ['{{x}}'], params: [{name: x, type: string}]}",
         "formato antigo com substituição por texto (`${...}`) — precisa migrar para `run` com slots"},
        {"{slug: a, command: [ls], params: [{name: x, type: string}]}",
         "declara params mas usa `command` antigo — precisa migrar para `run` com slots"},
        {"{slug: a, command: [ls, /]}", std::nullopt},
        // A fixed command without parameters, even an empty one: docker answers for it.
        {"{slug: a, command: []}", std::nullopt},
    };
    // An item that can't be read has already failed inside action_of, which then returns a default
    // action; the item text in the message tells which row it was.
    for (const auto& [item, want] : cases) EXPECT_EQ(check_slot_declaration(action_of(item)), want) << item;
}

// The function returns one refusal, so the order of its rules decides which fault the operator
// sees. The row with both `${x}` in argv and `PATH` as the credential's env fixes this: the argv
// literal is reported and the env name isn't mentioned.
TEST(SlotShape, RulesInOrder) {
    // `pw` is secret through its type and `s` through its flag, and a slot in argv is refused for
    // both. `u` is an ordinary parameter and may stand there. A `fragment` entry for `pw` is
    // accepted, since the refusal is about slots.
    const std::string secret_params =
        "params: [{name: pw, type: password}, {name: s, type: string, secret: true}, {name: u, type: string}]";
    const auto with = [&](const std::string& run) { return "{slug: a, " + secret_params + ", run: " + run + "}"; };
    // The shared ending of the refusal; the loop below puts the env name in front. Its list is
    // open-ended, as the `…` says: `IFS` and `JAVA_TOOL_OPTIONS` are refused too without being
    // named in it.
    const std::string bad_env = "não é permitido (maiúsculas/dígitos/_, fora de PATH, LD_*, …)";
    // A lone `{` or `$` in a literal is fine, as `a{b` and `c$d` show; the pairs `${` and `{{` are
    // what count as text substitution.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"{slug: a, command: ['${x}']}", std::nullopt},
        {with("{argv: ['--password=${pw}']}"),
         "literal de argv com `${`/`{{` — substituição por texto não é aceita: `--password=${pw}`"},
        {with("{argv: ['{{u}}']}"), "literal de argv com `${`/`{{` — substituição por texto não é aceita: `{{u}}`"},
        {with("{argv: ['a{b', 'c$d', {slot: u}, {fragment: pw}]}"), std::nullopt},
        {with("{argv: [x, {slot: pw}]}"),
         "param secreto `pw` num slot de argv — argv aparece no `ps` do host, no `docker events` e em logs; segredo "
         "só vai por stdin"},
        {with("{argv: [x, {slot: s, prefix: '-p'}]}"),
         "param secreto `s` num slot de argv — argv aparece no `ps` do host, no `docker events` e em logs; segredo só "
         "vai por stdin"},
        {with("{as: admin, argv: [x], stdin: {lines: [{slot: u}]}}"),
         "`run.as: admin` exige `stdin.engine` (é ela que define por onde a credencial entra)"},
        {with("{as: admin, argv: [x]}"), "`run.as: admin` exige `stdin.engine` (é ela que define por onde a credencial entra)"},
        {with("{as: admin, argv: [x], stdin: {engine: mysql}}"), std::nullopt},
        {with("{as: admin, argv: [x], stdin: {engine: mysql}, credential: {secret: a, env: PGPASSWORD}}"),
         "`run.credential` e `run.as` juntos — escolha um canal de credencial"},
        {with("{argv: ['${x}'], credential: {secret: a, env: PATH}}"),
         "literal de argv com `${`/`{{` — substituição por texto não é aceita: `${x}`"},
        {with("{argv: [x], credential: {secret: secrets.db, env: PGPASSWORD}}"),
         "`run.credential.secret` é o NOME do secret, sem o prefixo `secrets.`"},
        {with("{argv: [x], credential: {secret: '', env: PGPASSWORD}}"),
         "`run.credential.secret` é o NOME do secret, sem o prefixo `secrets.`"},
        {with("{argv: [x], credential: {secret: db_password, env: REDISCLI_AUTH}}"), std::nullopt},
    };
    for (const auto& [item, want] : cases) EXPECT_EQ(verificar_forma(action_of(item)), want) << item;

    // The names sit on both sides of each edge. `LD` and `DYLD` pass but `LD_X` and `DYLD_X`
    // don't, so it is the prefix with its underscore that is refused. Lower case, a leading digit
    // and the single letter `A` fail. 64 characters are accepted and 65 are not.
    const std::pair<std::string, bool> envs[] = {
        {"REDISCLI_AUTH", true}, {"PGPASSWORD", true}, {"LD", true},          {"LD_X", false},
        {"DYLD", true},          {"DYLD_X", false},    {"PATH", false},       {"IFS", false},
        {"JAVA_TOOL_OPTIONS", false}, {"pgpass", false}, {"1AB", false},     {"A", false},
        {std::string(65, 'A'), false}, {std::string(64, 'A'), true},
    };
    for (const auto& [env, ok] : envs) {
        // The rest of this action is valid, so the env name alone decides the result.
        auto refusal = verificar_forma(action_of(with("{argv: [x], credential: {secret: db, env: '" + env + "'}}")));
        EXPECT_EQ(refusal, ok ? std::nullopt : std::optional<std::string>("`run.credential.env` `" + env + "` " + bad_env))
            << env;
    }
}

// The result is in seconds: 60 when the text is absent or unreadable, and at most 1800. `2m` gives
// 120, while `31m` would be 1860 and is cut to 1800. An explicit `0` stays 0 and doesn't turn into
// the default. The 20 nines don't fit in 64 bits, so that text counts as unreadable and gives 60;
// 18446744073709551615 is the largest value that fits, so it is read as a number and ends at the
// cap.
TEST(SlotDeadline, TimeoutTexts) {
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 60}, {"", 60},   {"  ", 60},    {"abc", 60},   {"-5", 60},   {"5h", 60},
        {"1.5m", 60},       {"+", 60},  {"0", 0},      {"45", 45},    {" 90s ", 90}, {"+30s", 30},
        {"2m", 120},        {"31m", 1800}, {"100000", 1800}, {"99999999999999999999m", 60},
        {"18446744073709551615m", 1800},
        // White space is any of Unicode's: no-break, em and ideographic spaces around the number.
        {"\u00A045\u00A0", 45}, {"\u20032m\u3000", 120}, {"\u00A0\u2003", 60}, {"4\u00A05", 60},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_slot_timeout(text), want) << text.value_or("<absent>");
}

// The secret travels on the first line of stdin and is exported inside the container's shell, so
// it doesn't appear in argv. wrap_admin_credential builds the shell command, and add_credential
// finds the secret, wraps argv and puts the secret in front of stdin.
TEST(SlotCredential, WrapsTheCommandAndFeedsTheSecretFirst) {
    // `sh -c` takes the first word after the script as `$0` and the rest as `$@`, so `exec "$0"
    // "$@"` runs `psql -U postgres` in place of the shell. `IFS=` and `-r` keep outer blanks and
    // backslashes of the secret as they are, and the shell exits with 70 if the read fails.
    EXPECT_EQ(wrap_admin_credential({"psql", "-U", "postgres"}, playbook::v3::StdinEngine::postgresql),
              (std::vector<std::string>{"sh", "-c",
                                        "IFS= read -r KL_CRED || exit 70; export PGPASSWORD=\"$KL_CRED\"; unset "
                                        "KL_CRED; exec \"$0\" \"$@\"",
                                        "psql", "-U", "postgres"}));
    // Element 2 is the script text, after `sh` and `-c`; the engine changes the variable exported
    // there.
    EXPECT_NE(wrap_admin_credential({"mysql"}, playbook::v3::StdinEngine::mariadb)[2].find("export MYSQL_PWD="),
              std::string::npos);

    testing::InstanceDirs dirs;
    LoadedSlots slots;
    slots.uid = "db-1";
    // Two exports go to `admin_credentials`, and the first one must win: `other` is not written to
    // disk below, so choosing it would fail. The `[]` gives the template an empty action list.
    slots.template_ = playbook::v3::read_template_text(template_with(
        "  []\n", "provides:\n  exports:\n  - {from: container.name, to: host}\n"
                "  - {from: secrets.root_password, to: admin_credentials}\n"
                "  - {from: secrets.other, to: admin_credentials}\n"));
    // The blank inside the secret shows that it arrives whole on its line.
    dirs.secret("db-1", "root_password", "s3cr et");
    auto run = *action_of("{slug: q, run: {as: admin, argv: [psql], stdin: {engine: postgresql, script: 'SELECT 1;'}}}").run;
    SlotInvocation inv{{"psql"}, "SELECT 1;\n"};
    SecretTexts secrets;
    add_credential(dirs.roots, slots, run, inv, secrets);
    // The order matters: the wrapper's `read` takes the first line, and the command started by
    // `exec` inherits the rest. With the script first, the shell would export `SELECT 1;` as the
    // password.
    EXPECT_EQ(inv.stdin, "s3cr et\nSELECT 1;\n");
    // Three wrapper words, `sh`, `-c` and the script, come before the original argv.
    EXPECT_EQ(inv.argv.size(), 4u);
    EXPECT_EQ(inv.argv[3], "psql");
    EXPECT_EQ(secrets, SecretTexts{"s3cr et"});

    // A command without stdin of its own receives exactly one line.
    auto cred = *action_of("{slug: q, run: {argv: [redis-cli], credential: {secret: tok, env: REDISCLI_AUTH}}}").run;
    // This secret is named by the action's own `credential`, so the template's exports play no
    // part in finding it.
    dirs.secret("db-1", "tok", "t0k");
    SlotInvocation plain{{"redis-cli"}, std::nullopt};
    add_credential(dirs.roots, slots, cred, plain, secrets);
    EXPECT_EQ(plain.stdin, "t0k\n");
    EXPECT_NE(plain.argv[2].find("export REDISCLI_AUTH="), std::string::npos);
}

// The admin cases follow the lookup step by step: `provides` must exist, it must have an export to
// `admin_credentials`, that export must come from `secrets.`, and the secret must be stored for
// this instance.
TEST(SlotCredential, Refusals) {
    testing::InstanceDirs dirs;
    const auto admin_error = [&](const std::string& provides) {
        LoadedSlots slots;
        slots.uid = "db-1";
        slots.template_ = playbook::v3::read_template_text(template_with("  []\n", provides));
        return kl::test::error_message([&] { admin_credential_secret(dirs.roots, slots); });
    };
    EXPECT_EQ(admin_error(""), "`run.as: admin` mas o template não declara `provides`");
    EXPECT_EQ(admin_error("provides:\n  exports:\n  - {from: secrets.x, to: other}\n"),
              "`run.as: admin` mas `provides.exports` não tem `to: admin_credentials`");
    EXPECT_EQ(admin_error("provides:\n  exports:\n  - {from: literal, to: admin_credentials}\n"),
              "admin_credentials vem de `literal` — só `secrets.*` é suportado");
    EXPECT_EQ(admin_error("provides:\n  exports:\n  - {from: secrets.missing, to: admin_credentials}\n"),
              "secret `missing` de `db-1` nunca foi gravado localmente — refaça o deploy");

    LoadedSlots slots;
    slots.uid = "db-1";
    // A line break would split the secret across lines. Here `value\n` plus the line end added for
    // the channel would leave an empty line at the start of the command's own input.
    dirs.secret("db-1", "nl", "value\n");
    EXPECT_EQ(kl::test::error_message([&] { read_slot_secret(dirs.roots, slots, "nl"); }),
              "secret `nl` com quebra de linha não pode passar pelo canal de stdin");
    // A name that climbs out of the directory gives the read error, not the message about a secret
    // that was never written.
    EXPECT_EQ(kl::test::error_message([&] { read_slot_secret(dirs.roots, slots, "../x"); }),
              "lendo o secret `../x` de `db-1`");
}

// Two actions that can be read and one, `broken`, that must land among the rejected.
const std::string kApp = template_with(
    "- {slug: hello, name: Olá, run: {argv: [echo, {slot: who}]}, params: [{name: who, type: string}]}\n"
    "- {slug: restart, type: docker_op, operation: restart, dangerous: true}\n"
    "- {slug: broken, run: {argv: []}, confirm: yes}\n");

// The key `""` stands for the main container. `x` has no container of its own name, so its `app`
// is chosen; `y` has one called `y`, which beats `app`; `z` lists none and falls back to the
// instance's name.
TEST(SlotLoading, SnapshotCatalogueAndContainers) {
    testing::InstanceDirs dirs;
    dirs.deployed("x", "web", kApp, {{"app", "x-app"}, {"db", "x-db"}});
    auto loaded = load_instance_slots(dirs.roots, "x", std::nullopt);
    EXPECT_EQ(loaded.fonte, "snapshot");
    EXPECT_EQ(loaded.aviso, std::nullopt);
    EXPECT_EQ(loaded.species, "web");
    EXPECT_EQ(loaded.containers, (std::map<std::string, std::string>{{"", "x-app"}, {"app", "x-app"}, {"db", "x-db"}}));
    // One action that can't be read is set aside and doesn't cost the instance its other commands.
    EXPECT_EQ(loaded.template_.actions.parsed.size(), 2u);
    EXPECT_EQ(loaded.template_.actions.rejected.size(), 1u);

    dirs.deployed("y", "web", kApp, {{"app", "y-app"}, {"db", "y"}});
    EXPECT_EQ(load_instance_slots(dirs.roots, "y", std::nullopt).containers.at(""), "y");
    dirs.deployed("z", "web", kApp);
    EXPECT_EQ(load_instance_slots(dirs.roots, "z", std::nullopt).containers.at(""), "z");

    // A snapshot that does not match is never replaced by the catalogue.
    kl::test::write_text(dirs.templates_dir() / "web.yaml", kApp);
    // The last argument replaces the recorded digest with one that doesn't fit the text. The
    // catalogue holds the same template, yet the load must still fail.
    dirs.deployed("m", "web", kApp, {}, "sha256:" + std::string(64, '0'));
    EXPECT_EQ(kl::test::error_message([&] { load_instance_slots(dirs.roots, "m", dirs.templates_dir()); }),
              "snapshot do template de `m` não confere com o deploy-record — refaça o deploy para fixar a versão");

    // Without a snapshot file the catalogue (here the local directory) is used, with the warning.
    std::filesystem::remove(dirs.roots.manifests() / "m" / "template.yaml");
    // The deploy record still carries the digest that didn't match a moment ago, yet the load
    // succeeds: that digest is not held against the catalogue's text.
    auto fallback = load_instance_slots(dirs.roots, "m", dirs.templates_dir());
    EXPECT_EQ(fallback.fonte, "catalogo");
    EXPECT_EQ(fallback.aviso,
              "instância sem snapshot da versão implantada: usando o template ATUAL do catálogo. Refaça o deploy para "
              "fixar a versão.");
}

// The snapshot is the template a deploy took, which may be as large as any
// template is read: one of 17 MiB is read back as the snapshot, not passed
// over for the catalogue's current template with the missing-snapshot
// warning.
TEST(SlotLoading, ASnapshotAsLargeAsADeployTakesIsReadBack) {
    testing::InstanceDirs dirs;
    std::string text = kApp;
    // Each line is 100 bytes, `# ` plus 97 letters plus the line end. They are YAML comments, so
    // the text grows but its actions stay the same.
    const std::string line = "# " + std::string(97, 'x') + "\n";
    while (text.size() < 17 * 1024 * 1024) text += line;
    dirs.deployed("big", "web", text);
    // The catalogue's template has one action and the snapshot two, so the count below tells which
    // was read. The quotes keep `true` a string, where YAML would otherwise read a boolean.
    kl::test::write_text(dirs.templates_dir() / "web.yaml", template_with("- {slug: other, run: {argv: [\"true\"]}}\n"));
    auto loaded = load_instance_slots(dirs.roots, "big", dirs.templates_dir());
    EXPECT_EQ(loaded.fonte, "snapshot");
    EXPECT_EQ(loaded.aviso, std::nullopt);
    EXPECT_EQ(loaded.template_.actions.parsed.size(), 2u);
}

// An adopted instance has no snapshot, so its commands come from the catalogue and its one
// container is the main one.
TEST(SlotLoading, AdoptionAndFailures) {
    testing::InstanceDirs dirs;
    dirs.adopted("ad-1", "web", "customer-web", kApp);
    auto loaded = load_instance_slots(dirs.roots, "ad-1", dirs.templates_dir());
    EXPECT_EQ(loaded.fonte, "catalogo");
    EXPECT_EQ(loaded.containers, (std::map<std::string, std::string>{{"", "customer-web"}}));

    EXPECT_EQ(kl::test::error_message([&] { load_instance_slots(dirs.roots, "nobody", std::nullopt); }),
              "instância `nobody` não encontrada (sem deploy-record e sem adoção)");
    // The wording is left open here; it is enough that an id with a path in it is refused.
    EXPECT_NE(kl::test::error_of([&] { load_instance_slots(dirs.roots, "../etc", std::nullopt); }), "<no error>");

    dirs.deployed("bad", "web", "spec: '3'\n");
    EXPECT_EQ(kl::test::error_message([&] { load_instance_slots(dirs.roots, "bad", std::nullopt); }),
              "template de `bad` não é v3 válido");
    // A record that exists but is cut short must give a read error and not pass for an instance
    // that was not found.
    kl::test::write_text(dirs.roots.manifests() / "torn" / "deploy.json", "{");
    EXPECT_EQ(kl::test::error_message([&] { load_instance_slots(dirs.roots, "torn", std::nullopt); }),
              "lendo deploy-record de `torn`");

    EXPECT_EQ(kl::test::error_message([] { find_slot_container({{"", "main"}}, std::string("db")); }),
              "componente `db` não existe nesta instância");
    // An `app` entry doesn't stand in for the missing `""` key: this function only looks up, and
    // the main container has to be chosen while loading.
    EXPECT_EQ(kl::test::error_message([] { find_slot_container({{"app", "a"}}, std::nullopt); }),
              "instância sem container principal");
}

}  // namespace
}  // namespace kl::slots
