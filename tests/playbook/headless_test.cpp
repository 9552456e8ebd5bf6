// Whether a template can deploy with nobody at the terminal: each check with
// the exact finding it gives, and the cases that must pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "playbook/v3/validator/headless.hpp"
#include "provider_texts.hpp"

namespace kl::validator {
namespace {

using provider_texts::provider;
using provider_texts::template_text;

// Runs check_headless_deployability over small templates and compares the findings with the
// expected text. A case supplies YAML to add to a template; findings_of reads the finished text,
// runs the check against the fixed set from providers() and turns each finding into one line with
// render. The closing info below is checked and taken off there, so a case lists just what its own
// YAML causes, and a template with nothing to report expects an empty list. The last test changes
// the provider set instead, to show what a failed fetch does to the known actions.
const std::string kNotCheckable =
    "headless_not_checkable|info|lifecycle|<none>|self-install por arquivo × schema do DB (saga #15) não é "
    "verificável estaticamente — coberto em runtime pelo gate `app_ready` (L5: rota 200 E ≥1 tabela)";

// rule|severity|path|fix|message; the segments are the path's pieces.
std::string render(const ValidationFinding& f) {
    std::string joined;
    // std::get throws for a segment that does not hold text, so such a finding fails the test here
    // instead of being rendered with a gap.
    for (const auto& s : f.segments) joined += (joined.empty() ? "" : ".") + std::get<std::string>(s);
    // Path and segments are filled in separately and must agree: the segments lifecycle,
    // pre_deploy, exec go with the path lifecycle.pre_deploy.exec.
    EXPECT_EQ(joined, f.path) << f.rule_id;
    // The rendered line has no place for a location, so a finding that carries one has to fail
    // here or it would go unnoticed.
    EXPECT_FALSE(f.location);
    return f.rule_id + "|" + std::string(severity_name(f.severity)) + "|" + f.path + "|" +
           f.suggested_fix.value_or("<none>") + "|" + f.message;
}

// The names pg, plain and far are what the cases write under `options`, and the functions declared
// here also count as known hook actions. Adding a function therefore changes the list of known
// actions expected in the hooks case.
ProviderTemplates providers() {
    ProviderTemplates p;
    // Each parameter of create_db takes a different way through the check for need `b`. db_name
    // and password can be handed over but are not declared there, so each gives a finding; role is
    // one the dispatcher does not hand over at all; consumer_uid is handed over without being
    // declared; owner has a default and note is not required, so both pass. For drop_db, grant and
    // user are covered by the returns of create_db, and only token is left over.
    p.emplace("pg", provider({"create_db: {params: {db_name: {type: string, required: true}, role: {type: string, "
                              "required: true}, owner: {type: string, required: true, default: x}, consumer_uid: "
                              "{type: string, required: true}, password: {type: secret, required: true}, note: "
                              "{type: string}}, returns: {grant: {}, user: {}}}",
                              "drop_db: {params: {grant: {type: string, required: true}, user: {type: string, "
                              "required: true}, token: {type: string, required: true}}}",
                              "vacuum: {}"}));
    // Asks for user alone, so need `b`, which declares it, gets no finding about plain, while need
    // `c`, which does not, gets one.
    p.emplace("plain", provider({"create_db: {params: {user: {type: string, required: true}}}"}));
    // Need `b` lists far first and still expects findings about pg only: a provider that could not
    // be fetched is passed over there, and the options after it are still checked.
    p.emplace("far", ProviderFetchFailed{"offline"});
    return p;
}

// The findings before the closing info, which every run ends with.
std::vector<std::string> findings_of(const std::string& more, const std::string& archetype) {
    const auto t = playbook::v3::read_template_text(template_text(more, archetype));
    std::vector<std::string> out;
    for (const auto& f : check_headless_deployability(t, providers())) out.push_back(render(f));
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), kNotCheckable);
    // Taken off only after the comparison above, so a case expecting an empty list still proves
    // that the closing info was there.
    out.pop_back();
    return out;
}

// One row of the table. The expected lines are in the order the check returns them, which need not
// be the order of the YAML: the secrets are written held, stuck, none but expected as held, none,
// stuck.
struct HeadlessCase {
    std::string name;
    std::string more;
    std::vector<std::string> expected;
    // Comes last with a default so that rows can leave it out; only the two appliance rows set it.
    std::string archetype = "application";
};
// Printed by name: the default byte dump of the case holds heap addresses,
// and the listed test names carry it, so every build would name the tests
// anew and lose their recorded times.
void PrintTo(const HeadlessCase& c, std::ostream* os) { *os << c.name; }

class Headless : public ::testing::TestWithParam<HeadlessCase> {};

TEST_P(Headless, GivesItsFindings) {
    // Vectors are equal only with the same length and order, so an extra, lost or moved finding
    // fails the case.
    EXPECT_EQ(findings_of(GetParam().more, GetParam().archetype), GetParam().expected);
}

// {0} is the secret's name and is used several times; {1} is the list of provider kinds, without
// what follows the colon: 'env:APP_KEY' appears as "env".
const std::string kNoSource =
    "headless_secret_no_source|error|secrets.{0}|acrescente `random` como último provider de `secrets.{0}` (ou "
    "`value:` fixo / vault|kv|sops)|secret `{0}` só resolve por {1} — num deploy headless (server novo, sem operador "
    "e sem valor persistido) não há de onde vir";

std::string no_source(const std::string& name, const std::string& kinds) {
    // The pattern is not a compile-time constant, so fmt needs fmt::runtime to accept it.
    return fmt::format(fmt::runtime(kNoSource), name, kinds);
}

// The rows mix entries that must pass with entries that must not. Among the hooks, wait needs no
// command, vac is known because pg declares vacuum, and sing gets only the unknown-action finding
// although its command list is empty too. The copy hook mentions both mounts but gets one finding,
// for `/data`. The appliance rows show that a bind from /run/docker.sock is accepted, while a
// volume on the same mount is not.
INSTANTIATE_TEST_SUITE_P(
    Checks, Headless,
    ::testing::ValuesIn(std::vector<HeadlessCase>{
        HeadlessCase{"a_clean_template_gives_only_the_info", "", {}},
        HeadlessCase{"secrets",
                     "secrets:\n"
                     "  fixed: {kind: literal, value: v, providers: [local]}\n"
                     "  vaulted: {kind: hex, providers: [local, 'vault:kv/app#key']}\n"
                     "  rolled: {kind: hex, providers: [random]}\n"
                     "  held: {kind: hex, providers: [local], on_missing: placeholder}\n"
                     "  stuck: {kind: hex, providers: [local, 'env:APP_KEY']}\n"
                     "  none: {kind: hex, providers: []}\n",
                     {"headless_secret_placeholder|warn|secrets.held|depois do deploy: `kestrolane env set "
                      "<instance_uid> held <valor>` e refaça o deploy|secret `held` só resolve por [\"local\"]; num "
                      "deploy headless sobe com `on_missing: placeholder` (valor `KESTROLANE_PLACEHOLDER_held`) e o "
                      "deploy sinaliza `secret_placeholder` em `action_required`",
                      no_source("none", "[]"), no_source("stuck", "[\"local\", \"env\"]")}},
        HeadlessCase{"hooks",
                     "storage:\n"
                     "  - {id: data, kind: volume, mount: /data}\n"
                     "  - {id: conf, kind: bind, mount: /etc/app, host_path: /srv/app}\n"
                     "lifecycle:\n"
                     "  pre_deploy:\n"
                     "    - {id: wait, action: wait_healthy}\n"
                     "    - {id: exec, action: docker_exec}\n"
                     "    - {id: copy, action: shell, command: [cp, /etc/app/x, /data/y]}\n"
                     "  post_deploy:\n"
                     "    - {id: seed, action: docker_exec, command: [sh, -c, 'cat /srv/app/seed']}\n"
                     "    - {id: vac, action: vacuum}\n"
                     "    - {id: sing, action: sing, command: []}\n"
                     "    - {id: empty, action: shell, command: []}\n",
                     {"headless_hook_missing_command|error|lifecycle.pre_deploy.exec|declare `command: [...]`|hook "
                      "`exec` (action `docker_exec`) sem `command:` — falharia no primeiro deploy",
                      "headless_hook_host_path_mismatch|error|lifecycle.pre_deploy.copy|use `docker_exec` (roda no "
                      "container) ou o `host_path` do storage `kind: bind`|hook `copy` roda no HOST (`shell`) mas "
                      "referencia `/data`, que é o mount de DENTRO do container — no host esse path não existe (saga "
                      "#8)",
                      "headless_hook_host_path_mismatch|warn|lifecycle.post_deploy.seed|<none>|hook `seed` roda no "
                      "CONTAINER (`docker_exec`) mas referencia o host_path `/srv/app` — dentro do container o path "
                      "é o `mount`",
                      "headless_hook_action_unknown|error|lifecycle.post_deploy.sing|use um verbo built-in ou uma "
                      "`provides.functions` de um provider resolvido|hook `sing` usa action `sing`, que o client não "
                      "implementa nem nenhum provider dos `needs[]` declara (conhecidas: assert_stable_state, "
                      "create_db, docker_exec, docker_network, drop_db, shell, vacuum, wait_healthy)",
                      "headless_hook_missing_command|error|lifecycle.post_deploy.empty|declare `command: [...]`|hook "
                      "`empty` (action `shell`) sem `command:` — falharia no primeiro deploy"}},
        HeadlessCase{"needs",
                     "needs:\n"
                     "  a: {class: relational, options: [], per_instance: {on_provision: create_db}}\n"
                     "  b: {class: relational, options: [far, plain, pg], per_instance: {user: u, on_provision: "
                     "create_db, on_decommission: drop_db}}\n"
                     "  c: {class: relational, options: [plain], per_instance: {on_provision: create_db}}\n"
                     "  d: {class: relational, options: [], per_instance: {on_provision: ''}}\n",
                     {"headless_need_no_options|error|needs.a.options|liste ao menos uma species provider em "
                      "`options`|need `a` tem `per_instance.on_provision` mas nenhuma `options[]` — nada pode "
                      "provisionar",
                      "headless_need_param_contract|error|needs.b.per_instance|declare `per_instance.database`|"
                      "`pg.create_db` exige `db_name`, mas `needs.b.per_instance` não declara o campo correspondente",
                      "headless_need_param_contract|error|needs.b.per_instance|declare `per_instance.password`|"
                      "`pg.create_db` exige `password`, mas `needs.b.per_instance` não declara o campo correspondente",
                      "headless_need_param_contract|error|needs.b.per_instance.on_provision|no template `pg`, "
                      "renomeie o param para um do vocabulário (`user`, `db_name`, `password`) ou dê `default:`|"
                      "`pg.provides.functions.create_db` exige o param `role`, mas o dispatcher só entrega "
                      "[\"db_name\", \"user\", \"password\", \"consumer_uid\"] — todo consumidor falharia com "
                      "`missing required parameter: role` (foi o `role` do postgresql)",
                      "headless_need_param_contract|error|needs.b.per_instance.on_decommission|declare o valor como "
                      "`returns` do on_provision com o MESMO nome, ou renomeie o param|`pg.drop_db` exige `token`, que "
                      "o undeploy não entrega (entrega [\"db_name\", \"user\", \"consumer_uid\"] + `returns` de "
                      "`create_db`: {\"grant\", \"user\"})",
                      "headless_need_param_contract|error|needs.c.per_instance|declare `per_instance.user`|"
                      "`plain.create_db` exige `user`, mas `needs.c.per_instance` não declara o campo "
                      "correspondente"}},
        HeadlessCase{"an_appliance_socket_is_tested_by_its_ending",
                     "storage: [{id: docker, kind: bind, mount: /var/run/docker.sock, host_path: /run/docker.sock}]\n",
                     {},
                     "network_appliance"},
        HeadlessCase{"an_appliance_without_socket",
                     "storage: [{id: docker, kind: volume, mount: /var/run/docker.sock}]\n",
                     {"headless_appliance_no_docker_socket|error|storage|adicione `storage: - {id: docker, kind: "
                      "bind, host_path: /var/run/docker.sock, mount: /var/run/docker.sock}`|network_appliance sem "
                      "bind do `/var/run/docker.sock` — o provider docker nasce morto e o gate `provider_alive` "
                      "reprova (saga #14)"},
                     "network_appliance"}}),
    [](const auto& info) { return info.param.name; });

// Checks the same template twice, so the provider set is the only thing that can explain the
// different result.
TEST(HeadlessProviders, AnActionOnlyAFetchedProviderDeclaresIsKnown) {
    const std::string text = template_text(
        "lifecycle: {post_deploy: [{id: v, action: vacuum}]}\n"
        "provides: {functions: {own_fn: {command: {kind: docker_exec, target: c}}}}\n");
    const auto t = playbook::v3::read_template_text(text);
    // One finding is just the closing info: vacuum is found in pg.
    EXPECT_EQ(check_headless_deployability(t, providers()).size(), 1u);

    // With pg failing to load, nothing declares vacuum any more, and the finding about it joins
    // the info.
    ProviderTemplates unreachable{{"pg", ProviderFetchFailed{"HTTP 500"}}};
    const auto found = check_headless_deployability(t, unreachable);
    // Stops the test on a wrong count, because the lines after it index into the result.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].rule_id, "headless_hook_action_unknown");
    // The list is sorted and holds the built-in verbs plus own_fn, which the template itself
    // provides; create_db and drop_db are gone along with pg.
    EXPECT_THAT(found[0].message, ::testing::HasSubstr("(conhecidas: assert_stable_state, docker_exec, "
                                                       "docker_network, own_fn, shell, wait_healthy)"));
}

}  // namespace
}  // namespace kl::validator
