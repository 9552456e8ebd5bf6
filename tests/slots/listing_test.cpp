// The listing of an instance's operator commands and its two writers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/record.hpp"
#include "slot_cases.hpp"
#include "slots/listing.hpp"
#include "support/support.hpp"

namespace kl::slots {
namespace {

// Fills a LoadedSlots by hand instead of loading an instance from disk, so a test writes just the
// action entries of the template. `actions` goes in as YAML text, so its layout counts: an empty
// list is passed as an indented `[]` with a newline.
LoadedSlots loaded_with(const std::string& actions) {
    LoadedSlots l;
    l.uid = "app-1";
    l.species = "web";
    l.fonte = "snapshot";
    l.template_ = playbook::v3::read_template_text(testing::template_with(actions));
    return l;
}

TEST(SlotListing, PlatformCommandsAloneAndReplaced) {
    auto entries = list_slots(loaded_with("  []\n"));
    ASSERT_EQ(entries.size(), 3u);
    // The whole text is compared, so the order of the keys counts too. `descricao` and `motivo`
    // have nothing to hold here and are left out, while `campos` stays as an empty list.
    EXPECT_EQ(records::to_json(entries),
              R"([{"slug":"restart","nome":"Reiniciar","grupo":"admin","perigoso":false,"origem":"plataforma",)"
              R"("disponivel":true,"campos":[],"saida":"hide"},)"
              R"({"slug":"stop","nome":"Parar","grupo":"admin","perigoso":true,"origem":"plataforma",)"
              R"("disponivel":true,"campos":[],"saida":"hide"},)"
              R"({"slug":"start","nome":"Iniciar","grupo":"admin","perigoso":false,"origem":"plataforma",)"
              R"("disponivel":true,"campos":[],"saida":"hide"}])");

    // A template entry with the slug of a platform command takes its place instead of adding a
    // fourth. Template entries come first, so `stop` moves to the front and the remaining platform
    // commands follow in their own order.
    entries = list_slots(loaded_with("- {slug: stop, command: [kill, '1']}\n"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].slug, "stop");
    EXPECT_EQ(entries[0].origem, "template");
    EXPECT_EQ(entries[1].slug, "restart");
    EXPECT_EQ(entries[2].slug, "start");
}

TEST(SlotListing, EntriesAndFields) {
    auto entries = list_slots(loaded_with(
        "- {slug: add-user, description: Adds, group: users, output: {mode: table},"
        " params: [{name: u, type: string, label: Usuário, required: true, default: 5, description: who,"
        " min_length: 0, max_length: 9},"
        " {name: pw, type: password, default: x}, {name: s, type: string, secret: true, default: y},"
        " {name: n, type: integer, min: -1, max: 10, default: '5'},"
        " {name: m, type: select, options: [a, {value: b, label: Bee}]}, {name: t, type: string, options: [a]}],"
        " run: {argv: [x]}}\n"
        "- {slug: r, type: docker_op, operation: restart, group: Admin}\n"
        "- {slug: d, type: display, group: other}\n"
        "- {name: nameless}\n"));
    ASSERT_EQ(entries.size(), 7u);  // three declared, the three platform commands, one unreadable
    const auto json = nlohmann::ordered_json::parse(records::to_json(entries));
    // Without a `name`, the slug with its hyphen turned into a blank serves as `nome`. A default
    // keeps its YAML type, so 5 stays a number and '5' a string, but those of `pw` and `s` are
    // dropped because both fields are secret. The plain option `a` becomes value and label at
    // once, and the options on the string field `t` do not show, as its type is not select.
    EXPECT_EQ(json[0].dump(),
              R"({"slug":"add-user","nome":"add user","grupo":"users","descricao":"Adds","perigoso":false,)"
              R"("origem":"template","disponivel":true,"campos":[)"
              R"({"nome":"u","rotulo":"Usuário","tipo":"string","obrigatorio":true,"secreto":false,"padrao":5,)"
              R"("descricao":"who","min_length":0,"max_length":9},)"
              R"({"nome":"pw","rotulo":"pw","tipo":"password","obrigatorio":false,"secreto":true},)"
              R"({"nome":"s","rotulo":"s","tipo":"string","obrigatorio":false,"secreto":true},)"
              R"({"nome":"n","rotulo":"n","tipo":"integer","obrigatorio":false,"secreto":false,"padrao":"5",)"
              R"("min":-1,"max":10},)"
              R"({"nome":"m","rotulo":"m","tipo":"select","obrigatorio":false,"secreto":false,)"
              R"("opcoes":[{"valor":"a","rotulo":"a"},{"valor":"b","rotulo":"Bee"}]},)"
              R"({"nome":"t","rotulo":"t","tipo":"string","obrigatorio":false,"secreto":false}],"saida":"table"})");
    EXPECT_EQ(entries[1].grupo, "admin");  // a docker operation whose group is not a known one
    // An unknown group on an entry that is no docker operation falls back to `outros`, not to
    // `admin`.
    EXPECT_EQ(entries[2].grupo, "outros");
    EXPECT_EQ(entries[2].motivo, "tipo `Display` ainda não implementado");
    EXPECT_FALSE(entries[2].disponivel);
    // An entry that cannot be read is still listed, after the platform commands and with `?` for
    // slug and name, so its reason reaches the operator.
    EXPECT_EQ(entries[6].slug, "?");
    EXPECT_EQ(entries[6].nome, "?");
    EXPECT_EQ(entries[6].motivo, "este cliente não entende a declaração: missing field `slug`");
    EXPECT_EQ(entries[6].saida, "show");

    // The YAML entry holds the same keys in the same order, omissions included.
    records::YamlValue payload = records::YamlValue::mapping();
    // This entry is unavailable, so `motivo` is written, and it has no description, so `descricao`
    // is missing.
    payload.append_entry("comandos", records::to_yaml_value(std::vector<SlotEntry>{entries[2]}));
    EXPECT_EQ(records::emit_yaml(payload),
              "comandos:\n- slug: d\n  nome: d\n  grupo: outros\n  perigoso: false\n  origem: template\n"
              "  disponivel: false\n  motivo: tipo `Display` ainda não implementado\n  campos: []\n  saida: show\n");
}

TEST(SlotListing, HumanListingGroupsInByteOrder) {
    // `q` is declared first but prints last, since the groups sort as admin, outros, queries;
    // inside a group the declared order holds. `bad` is unavailable and gets a cross, with its
    // reason on the line below.
    auto l = loaded_with("- {slug: q, name: Query, group: queries, command: [ls]}\n"
                         "- {slug: bad, command: ['${x}']}\n"
                         "- {slug: add, run: {argv: [x]}, params: [{name: u, label: Usuário, type: string, required: true}]}\n"
                         "- {slug: \"\u6570\u636e\", command: [ls]}\n"
                         "- {slug: a\u00e7\u00e3o, command: [ls]}\n");
    l.aviso = "cuidado";
    // The expected text has no colour codes, so colour is switched off whatever the terminal.
    kl::test::ScopedEnv plain("NO_COLOR", "1");
    const std::string text = slot_list_human(l, list_slots(l));
    EXPECT_EQ(text,
              "→ app-1 (web) — fonte: snapshot\n"
              "  aviso: cuidado\n"
              "\n  admin\n"
              "    • restart                Reiniciar\n"
              "    • stop                   Parar (perigoso)\n"
              "    • start                  Iniciar\n"
              "\n  outros\n"
              "    × bad                    bad\n"
              "        formato antigo com substituição por texto (`${...}`) — precisa migrar para `run` com slots\n"
              "    • add                    add\n"
              "        - Usuário (string, obrigatório)\n"
              // A slug is padded to 22 characters, whatever their width on a terminal.
              "    • \u6570\u636e                     \u6570\u636e\n"
              "    • a\u00e7\u00e3o                   a\u00e7\u00e3o\n"
              "\n  queries\n"
              "    • q                      Query\n");
}

}  // namespace
}  // namespace kl::slots
