/*
 * Builds the table of commands and answers lookups in it. Each runnable line ties a path and help
 * text to functions that read parsed matches into a `Commands` value, recognise such a value and
 * run it; all three are derived from one slot type that knows where the record sits, so they
 * cannot disagree. A parsed value is matched to its line by asking the lines in order whether they
 * hold it. An alias line has no run of its own: it names another path and reshapes its value into
 * the form that path's line expects. The table is built at first use and stays constant
 * afterwards.
 */
#include "cli/table.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "argparse/argparse.hpp"
#include "cli/answer.hpp"
#include "core/fault.hpp"

namespace kl::cli {

namespace {

using Define = void (*)(argparse::Command&);

// The run column of a command that is not built yet.
struct NotBuilt {};
// Only the type matters: `line` takes its run argument by value, so the const drops away, the
// comparison with NotBuilt matches and the entry's run is left unset.
constexpr NotBuilt not_built{};

// Tells a group record whose `command` may be absent from one that must have it. The test is made
// on decltype of a plain member access, which gives the member's declared type, so no reference
// has to be stripped first.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Where the record of a command sits in `Commands`: directly for a top-level
// command, in its group's `command` for a nested one. A top-level command
// that also has nested ones (`list`) holds its record only without them.
template <class R>
struct TopLevel {
    // Null when the variant holds another alternative. Otherwise the pointer leads into `c`
    // itself, so it is good only while `c` lives and keeps that alternative.
    static R* find(Commands& c) {
        R* r = std::get_if<R>(&c);
        // Decided at compile time: a record with no optional `command` member skips the check. For
        // `list versions` the variant does hold a List, but its `command` is set, so this returns
        // null and the bare `list` line does not claim the value.
        if constexpr (requires { r->command.has_value(); }) {
            if (r && r->command) return nullptr;
        }
        return r;
    }
    // In place by type: a converting construction would weigh every
    // alternative of `Commands` for every record.
    static Commands wrap(R r) { return Commands(std::in_place_type<R>, std::move(r)); }
};

template <class G, class R>
struct Nested {
    // Looks in two steps, first for the group and then for the record inside it. Null covers three
    // cases: another top-level alternative, a group typed without a command, and a sibling command
    // of the same group.
    static R* find(Commands& c) {
        G* g = std::get_if<G>(&c);
        if (!g) return nullptr;
        // An optional `command` has to be tested before it is dereferenced; a plain variant has a
        // value from the start and goes straight to get_if.
        if constexpr (is_optional<decltype(g->command)>::value) {
            return g->command ? std::get_if<R>(&*g->command) : nullptr;
        } else {
            return std::get_if<R>(&g->command);
        }
    }
    // The inverse of `find`: a value wrapped here is found again by the same slot. The group
    // record starts value-initialised, so whatever other fields it has keep their defaults and
    // only `command` is filled.
    static Commands wrap(R r) {
        G g{};
        if constexpr (is_optional<decltype(g.command)>::value) {
            // The optional starts empty, so its variant is constructed in place with R already
            // chosen.
            g.command.emplace(std::in_place_type<R>, std::move(r));
        } else {
            // Here the variant already holds its default alternative, which emplace replaces. The
            // `template` keyword is required because the type of `g` depends on G.
            g.command.template emplace<R>(std::move(r));
        }
        return Commands(std::in_place_type<G>, std::move(g));
    }
};

// Slot and R are given by the caller and Run is deduced. The lambdas below capture nothing: what
// they need is in the template arguments, so each pair of Slot and R gets functions of its own.
template <class Slot, class R, class Run>
CommandEntry line(std::string path, std::string about, Define define, Run run) {
    CommandEntry e;
    e.path = std::move(path);
    e.about = std::move(about);
    e.define = define;
    // Turns the parser's matches into the record and puts it where Slot expects it. The branch not
    // taken is never instantiated, so a record without arguments needs no read_args
    // specialisation.
    e.read = [](argparse::Matches& m) -> Commands {
        // A record without arguments: nothing at all, or only the nested
        // command that a line of its own fills (`list`).
        if constexpr (std::is_empty_v<R> || requires(R r) { r.command; }) {
            return Slot::wrap(R{});
        } else {
            return Slot::wrap(read_args<R>(m));
        }
    };
    // `find` takes a mutable value because running and reshaping need one. Casting const away does
    // no harm here, as the pointer is only compared with null and nothing is written through it.
    e.holds = [](const Commands& c) { return Slot::find(const_cast<Commands&>(c)) != nullptr; };
    // Without a run function the entry's run stays unset, which is what `built` tests.
    if constexpr (!std::is_same_v<Run, NotBuilt>) {
        using Fn = Answer (*)(Context&, const R&);
        // This assignment is the type check: a function that takes another record or returns
        // something else fails to compile here. After the cast in the next step the compiler could
        // no longer notice the mismatch.
        Fn fn = run;
        // The table needs one type for functions over many record types, so the pointer is stored
        // in an erased form beside a lambda that knows the real one. The lambda must cast back to
        // exactly Fn before calling, because a call through the erased type would be undefined.
        e.run = RunCommand(reinterpret_cast<RunCommand::Erased>(fn), [](RunCommand::Erased f, Context& ctx, Commands& c) {
            // The result of `find` is dereferenced without a test, so the value must be one this
            // line holds. `dispatch` meets that by choosing the line with command_of, or by
            // reshaping the value first for an alias.
            return reinterpret_cast<Fn>(f)(ctx, *Slot::find(c));
        });
    }
    return e;
}

// A top-level command with the record R.
template <class R, class Run>
CommandEntry top(std::string path, std::string about, Define define, Run run) {
    // The record sits directly in `Commands`: `top<Init>` matches a value whose alternative is
    // Init.
    return line<TopLevel<R>, R>(std::move(path), std::move(about), define, run);
}

// A command of the group whose record is G, with the record R.
template <class G, class R, class Run>
CommandEntry sub(std::string path, std::string about, Define define, Run run) {
    // The path is written in full, group first, and `parent` reads the group from that text, not
    // from G. The two have to be kept in step by hand: `sub<Env, EnvSetArgs>` goes with "env set".
    return line<Nested<G, R>, R>(std::move(path), std::move(about), define, run);
}

// A group: typed bare it shows its help; one of its commands is required.
CommandEntry group(std::string path, std::string about, Define define = nullptr) {
    // Read, holds and run are left unset, so command_of passes over a group and `built` is false
    // for it.
    CommandEntry e;
    e.path = std::move(path);
    e.about = std::move(about);
    e.define = define;
    e.group = true;
    return e;
}

// A command of the group G that runs exactly as the top-level command
// `runs_as` with the same record R.
template <class G, class R>
CommandEntry same_as(std::string path, std::string runs_as, Define define) {
    // Reading and recognising work as for any nested command; only the run is missing, since the
    // line named by `runs_as` supplies it. The about text is empty.
    CommandEntry e = line<Nested<G, R>, R>(std::move(path), "", define, not_built);
    e.runs_as = std::move(runs_as);
    // Moves the record out of the group and wraps it as a top-level value. For `v3 deploy` a V3
    // holding DeployArgs becomes a plain DeployArgs, which is the shape the `deploy` line finds.
    // The old value is left moved from, so the caller must go on with the returned one, as
    // `dispatch` does by assigning it over the original.
    e.reshape = [](Commands& c) { return TopLevel<R>::wrap(std::move(*Nested<G, R>::find(c))); };
    return e;
}

}  // namespace

// The static is initialised once, at the first call, even when threads race for it. References and
// pointers to its entries stay good from then on, because the vector is const and never grows.
const std::vector<CommandEntry>& command_table() {
    // Nothing that builds a line may look up another one: find_command would enter this
    // initialisation again, which is undefined. That is why an alias stores its target as a path
    // and resolves it later.
    static const std::vector<CommandEntry> table = {
        top<Init>("init", "Initialize configuration with API URL and key", define_args<Init>, init::run),
        top<Apply>("apply", "Apply the server manifest (deploy all configured assets)", nullptr, apply::run),
        top<DeployArgs>("deploy", "Render + deploy a template (dry-run safe by default)", deploy::define, deploy::run),
        top<AdoptArgs>("adopt",
                       "Adota um container existente (não deployado por nós) como asset gerenciado — contrato "
                       "não-interativo",
                       adopt::define, adopt::run),
        top<UndeployArgs>("undeploy", "Remove uma instância — o inverso do deploy (dry-run safe por default)",
                          undeploy::define, undeploy::run),
        group("replace",
              "Adoção com corte: reversão e finalização de um container de cliente retido como `<nome>__qvr_antes`",
              replace::define),
        sub<ReplaceArgs, PlanArgs>(
            "replace plan",
            "Estima a janela de indisponibilidade do corte. Dry-run puro: não toca em nada, nem faz pull",
            define_args<PlanArgs>, replace::run_plan),
        sub<ReplaceArgs, CutArgs>("replace cut",
                                  "Para o container do cliente e sobe o template no lugar, com teto de janela e "
                                  "reversão automática. DESTRUTIVO",
                                  define_args<CutArgs>, replace::run_cut),
        sub<ReplaceArgs, AlvoArgs>("replace revert",
                                   "Desfaz o corte enquanto o container antigo estiver retido: remove o sucessor, "
                                   "devolve nome, restart policy e estado do original",
                                   define_args<AlvoArgs>, replace::run_revert),
        sub<ReplaceArgs, FinalizeArgs>(
            "replace finalize",
            "Encerra a retenção, destruindo o container antigo. Irreversível. NUNCA remove volume — ele é o dado do "
            "cliente, e no modo `parar_e_adotar` é o que o novo container está usando agora",
            define_args<FinalizeArgs>, replace::run_finalize),
        group("commands", "Comandos de operador por slots (listar e executar)", operator_commands::define),
        sub<ComandosArgs, commands::ListArgs>("commands list",
                                              "Lista os comandos de uma instância, com o formulário de cada um",
                                              define_args<commands::ListArgs>, operator_commands::run_list),
        sub<ComandosArgs, RunArgs>("commands run",
                                   "Executa um comando. Valores por `--values -` (stdin) ou arquivo JSON",
                                   define_args<RunArgs>, operator_commands::run_run),
        group("certs",
              "Certificados copiados do Traefik para apps que terminam TLS fora do HTTP (`storage kind: "
              "traefik_cert`, ex.: portas de e-mail do Mailu)",
              certs::define),
        sub<CertsArgs, certs::Sync>("certs sync",
                                    "Atualiza os certificados copiados do Traefik (`storage kind: traefik_cert`)",
                                    certs::define_sync, certs::run_sync),
        top<DriftArgs>("drift",
                       "Drift pós-deploy: compara o deploy-record (template, imagem, container, cert, schema) com o "
                       "estado vivo do host — só leitura. Exit 3 quando há drift",
                       drift::define, drift::run),
        top<GcArgs>("gc",
                    "GC de leftovers com critério autoritativo (deploy-record + adoção + labels): stash `__old` "
                    "superado, containers órfãos, redes de deploy falho, cache stale, volumes dangling. Dry-run por "
                    "default",
                    gc::define, gc::run),
        top<Ask>("ask", "Show template inputs and configuration options for a species", ask::define, ask::run),
        group("manifests", "Manage local manifests"),
        sub<Manifests, manifests::List>("manifests list", "List all saved manifests", nullptr, manifests::run_list),
        sub<Manifests, manifests::Show>("manifests show", "Show details of a specific manifest",
                                        define_args<manifests::Show>, manifests::run_show),
        sub<Manifests, manifests::Delete>("manifests delete", "Delete a manifest (does not remove container)",
                                          define_args<manifests::Delete>, manifests::run_delete),
        top<List>("list", "List deployments or templates", list::define, list::run),
        sub<List, list::Versions>("list versions", "Versões de uma espécie (histórico do catálogo)",
                                  define_args<list::Versions>, list::run_versions),
        sub<List, list::Templates>("list templates", "List available templates from API or local",
                                   define_args<list::Templates>, list::run_templates),
        top<Update>("update", "Update an existing deployment", update::define, update::run),
        top<Status>("status", "Show status of managed containers", nullptr, status::run),
        top<Snapshot>("snapshot", "Lightweight snapshot for QVR integration", snapshot::define, snapshot::run),
        top<Upgrade>("upgrade", "Upgrade a deployment to a newer template version", upgrade::define, upgrade::run),
        top<Check>("check", "Check if Docker is installed and accessible", nullptr, check::run),
        top<Verify>("verify", "Verify container compliance with manifest/template", verify::define, verify::run),
        group("recovery", "Recover managed instances from their saved manifests", recovery::define),
        sub<Recovery, recovery::List>("recovery list",
                                      "List instances with saved manifests and their recovery readiness", nullptr,
                                      recovery::run_list),
        sub<Recovery, recovery::Restore>("recovery restore",
                                         "Restore an instance from its saved manifest (re-runs the deploy)",
                                         define_args<recovery::Restore>, recovery::run_restore),
        sub<Recovery, recovery::Snapshot>(
            "recovery snapshot",
            "Grava no manifesto (instâncias legadas, container vivo) as redes e o healthcheck que o restore precisa "
            "reproduzir — rode antes do backup",
            define_args<recovery::Snapshot>, recovery::run_snapshot),
        group("actions", "Inspect playbook actions available for a deployed target", actions::define),
        sub<Actions, actions::List>("actions list",
                                    "List manual playbook actions for a target (container name, species or UID)",
                                    define_args<actions::List>, actions::run_list),
        top<Run>("run", "Execute a playbook action on a running container", run::define, run::run),
        top<Daemon>("daemon", "Run as daemon with persistent WebSocket connection to API", daemon::define, daemon::run),
        group("debug", "Debug commands for development and integration testing"),
        sub<Debug, debug::Test>("debug test", "Run all read-only commands and report what each returns",
                                debug::define_test, debug::run_test),
        top<ValidateArgs>("validate", "Validate a template against the bundled contract IR", validate::define,
                          validate::run),
        top<SelfUpdate>("self-update", "Update the Kestrolane CLI to the latest version", self_update::define,
                        self_update::run),
        top<DoctorTraefik>("doctor-traefik", "Run diagnostic checks against the local Traefik installation",
                           doctor::define, doctor::run),
        group("config", "CLI configuration introspection", config::define),
        sub<ConfigArgs, config::Status>("config status", "Show the resolved client configuration", nullptr,
                                        config::run_status),
        group("template", "Template scaffolding helpers", template_cmd::define),
        sub<TemplateArgs, TemplateNewArgs>("template new", "Create a new template from an archetype scaffold",
                                           define_args<TemplateNewArgs>, template_cmd::run_new),
        group("templates", "Discover and inspect templates in the catalog"),
        sub<Templates, templates::ListArgs>("templates list",
                                            "Enumerate templates known to the client (local catalog by default)",
                                            define_args<templates::ListArgs>, templates::run_list),
        sub<Templates, LocateArgs>("templates locate", "Resolve a species to its file path + sha256",
                                   define_args<LocateArgs>, templates::run_locate),
        sub<Templates, CheckArgs>("templates check", "Run the v3 validator against a species in the local catalog",
                                  define_args<CheckArgs>, templates::run_check),
        sub<Templates, IdentifyArgs>("templates identify",
                                     "Guess which template matches a given image ref or compose file",
                                     define_args<IdentifyArgs>, templates::run_identify),
        group("apikey", "Manage API keys used to authenticate with the Kestrolane backend"),
        sub<Apikey, apikey::ListArgs>("apikey list", "List API keys (revoked excluded by default)",
                                      define_args<apikey::ListArgs>, apikey::run_list),
        sub<Apikey, CreateArgs>("apikey create", "Create a new API key. Prints the plaintext value once",
                                define_args<CreateArgs>, apikey::run_create),
        sub<Apikey, ShowArgs>("apikey show", "Show a stored key (masked by default; use --reveal for plaintext)",
                              define_args<ShowArgs>, apikey::run_show),
        sub<Apikey, RotateArgs>("apikey rotate", "Revoke the old key and create a new one with the same scope",
                                define_args<RotateArgs>, apikey::run_rotate),
        sub<Apikey, RevokeArgs>("apikey revoke", "Mark an API key as revoked", define_args<RevokeArgs>, apikey::run_revoke),
        group("env",
              "Secrets persistidos por instância (store local `$KESTROLANE_SECRETS_ROOT/<instance_uid>/secrets/<KEY>`, "
              "default `/opt/kestrolane`). Preenche secrets que subiram com placeholder (`on_missing: placeholder`). "
              "O container só recebe o valor novo depois de refazer o deploy",
              env::define),
        sub<Env, EnvSetArgs>("env set", "Grava o valor de um secret no store local da instância", env::define_set,
                             env::run_set),
        sub<Env, EnvUnsetArgs>("env unset", "Remove um secret do store local (inverso do `set`)", env::define_unset,
                               env::run_unset),
        sub<Env, EnvShowArgs>("env show", "Lista os secrets gravados da instância (mascarados por default)",
                              env::define_show, env::run_show),
        group("v3",
              "Alias compat da frota: agentes QVR instalados ainda invocam `kestrolane v3 deploy` / `kestrolane v3 "
              "validate`. Oculto do help; remover quando a frota de agentes não emitir mais o prefixo",
              v3::define),
        same_as<V3, DeployArgs>("v3 deploy", "deploy", define_args<DeployArgs>),
        same_as<V3, ValidateArgs>("v3 validate", "validate", define_args<ValidateArgs>),
    };
    return table;
}

// The last word of the path: "config status" gives "status", and "init", having no space, gives
// itself whole.
std::string_view CommandEntry::name() const {
    auto space = path.rfind(' ');
    // The view is made before substr on purpose. Calling substr on the string would create a
    // temporary, and the returned view would point into freed memory. The result lives as long as
    // the entry.
    return space == std::string::npos ? std::string_view(path) : std::string_view(path).substr(space + 1);
}

// What stands before the last space, or an empty view for a top-level command or group. For
// "manifests list" the space is at index 9, so the first nine characters, "manifests", are
// returned.
std::string_view CommandEntry::parent() const {
    auto space = path.rfind(' ');
    return space == std::string::npos ? std::string_view() : std::string_view(path).substr(0, space);
}

// An alias is as built as its target, and a target path that has no line counts as not built. Both
// aliases in the table name a line with a run of its own, so the recursion ends after one step;
// aliases that named each other would never end.
bool CommandEntry::built() const {
    if (runs_as.empty()) return static_cast<bool>(run);
    const CommandEntry* target = find_command(runs_as);
    return target && target->built();
}

// The whole path must match exactly, case included: "list versions" is found, "versions" alone is
// not. Null means no such line. If two lines shared a path, the later one could not be reached
// from here.
const CommandEntry* find_command(std::string_view path) {
    for (const auto& e : command_table())
        if (e.path == path) return &e;
    return nullptr;
}

// Finds the line from the value's shape, not from what was typed. An alias keeps its own line: a
// DeployArgs inside V3 gives "v3 deploy" and one directly in `Commands` gives "deploy", so the
// lock holder's name set by `dispatch` shows the form that was used.
const CommandEntry& command_of(const Commands& command) {
    // Groups have no `holds`, so it is tested before it is called.
    for (const auto& e : command_table())
        if (e.holds && e.holds(command)) return e;
    // Every value the conversion makes has its line; anything else is a
    // table that lost a line.
    kl::internal_fault("a command value without a line in the command table");
}

}  // namespace kl::cli
