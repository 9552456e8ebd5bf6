/*
 * Loads the operator commands of an instance and runs one of them. load_instance_slots finds the
 * containers and species in the deploy record, or else the adoption record, and reads the
 * template; run_slot then looks up the slug in that loaded state. A template command passes its
 * declaration, confirmation and shape checks before its container is resolved, its values are
 * validated and its argv and stdin are assembled. The credential is added after assembly, because
 * it wraps the finished argv and goes ahead of the finished stdin. Helpers throw Error, which the
 * run path turns into a SlotFailure with a code.
 */
#include "slots/slots.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/ascii.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_record.hpp"
#include "playbook/v3/template_io.hpp"
#include "roots/roots.hpp"
#include "secrets/store.hpp"
#include "slots/execution.hpp"
#include "slots/text.hpp"
#include "templates/sources.hpp"
#include "templates/text_limits.hpp"

namespace kl::slots {

namespace {

using playbook::v3::ArgvFragment;
using playbook::v3::ArgvSlot;
using playbook::v3::OpAction;
using playbook::v3::OpActionType;
using playbook::v3::RunAs;
using playbook::v3::StdinEngine;

// The deadline of the built-in container operations.
constexpr std::uint64_t kPlatformLimitSecs = 120;

// `whose` only labels the error context; it is the uid for a deployed instance and the species for
// an adopted one.
playbook::v3::TemplateV3 read_v3(const std::string& text, const std::string& whose) {
    return with_context(fmt::format("template de `{}` não é v3 válido", whose),
                        [&] { return playbook::v3::read_template_text(text); });
}

bool contains_substitution(std::string_view text) {
    return text.find("${") != std::string_view::npos || text.find("{{") != std::string_view::npos;
}

// Names a credential may never be handed to: they change how a shell or an
// interpreter in the container behaves.
bool forbidden_env(std::string_view name) {
    static const std::set<std::string_view> names = {
        "IFS",       "ENV",        "PS4",          "PATH",          "HOME",      "SHELL",
        "CDPATH",    "RUBYOPT",    "BASH_ENV",     "BASHOPTS",      "PERL5LIB",  "PERL5OPT",
        "SHELLOPTS", "PYTHONPATH", "NODE_OPTIONS", "PYTHONSTARTUP", "JAVA_TOOL_OPTIONS"};
    // The two prefixes cover the variables that steer the dynamic loader on Linux and macOS, so
    // LD_PRELOAD is refused without being listed.
    return names.count(name) > 0 || (name.size() >= 3 && name.substr(0, 3) == "LD_") ||
           (name.size() >= 5 && name.substr(0, 5) == "DYLD_");
}

// Accepts 2 to 64 characters, a capital first, then capitals, digits or underscores.
// wrap_with_credential pastes the name unquoted into a shell script, so a space or semicolon let
// through here would become script text.
bool valid_env_name(std::string_view name) {
    if (name.size() < 2 || name.size() > 64) return false;
    if (name.front() < 'A' || name.front() > 'Z') return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return !forbidden_env(name);
}

std::string_view type_name(OpActionType t) { return t == OpActionType::secret_op ? "SecretOp" : "Display"; }

// Works on a copy, since the full values are still needed for assembly; the reduced set is what
// message placeholders may draw on, so a secret's placeholder stays as written.
SlotValues without_secrets(const SlotValues& values, const std::vector<playbook::v3::ActionParam>& params) {
    SlotValues out = values;
    for (const auto& p : params) {
        if (is_secret_param(p)) out.erase(p.name);
    }
    return out;
}

// Being noreturn lets callers that return a value end on a refusal without a dummy return.
[[noreturn]] void refuse(const char* codigo, std::string mensagem) { throw SlotFailure(codigo, std::move(mensagem)); }

std::string not_taking_values(const std::string& slug) { return fmt::format("`{}` não recebe parâmetros", slug); }
std::string needs_confirmation(const std::string& slug) {
    return fmt::format("`{}` é perigoso: confirme explicitamente", slug);
}

std::string container_for(const LoadedSlots& slots, const std::optional<std::string>& component) {
    try {
        return find_slot_container(slots.containers, component);
    } catch (const Error& e) {
        refuse("nao_encontrado", e.message());
    }
}

// Passes no secrets and no values: the operation takes neither, so nothing is masked and message
// placeholders stay as written.
SlotOutput docker_operation_output(const RunEnv& env, std::uint64_t limit, const std::string& container,
                                   const std::string& operation, const playbook::v3::ActionOutput* spec) {
    RawOutput raw;
    try {
        raw = run_slot_docker_operation(env.docker, limit, container, operation);
    } catch (const Error& e) {
        refuse("execucao", e.message());
    }
    return render_slot_output(raw, spec, nullptr, {});
}

SlotOutput run_template_command(const RunEnv& env, const LoadedSlots& slots, const OpAction& action,
                                const nlohmann::json& values, bool confirmed) {
    // This check must come first: the code below dereferences `operation` for a docker_op, and
    // `command` when there is no `run`, relying on it to have refused actions that lack them.
    if (auto reason = check_slot_declaration(action)) refuse("indisponivel", *reason);
    if (action.dangerous && !confirmed) refuse("exige_confirmacao", needs_confirmation(action.slug));
    // The shape is checked before any secret is read or container looked up, and add_credential
    // relies on it for the engine of an admin run.
    if (auto shape = verificar_forma(action)) refuse("forma_invalida", *shape);
    const std::string container = container_for(slots, action.component);
    const std::uint64_t limit = parse_slot_timeout(action.timeout);
    const auto* spec = action.output ? &*action.output : nullptr;

    if (action.type == OpActionType::docker_op)
        return docker_operation_output(env, limit, container, *action.operation, spec);

    SlotExecution run;
    run.container = container;
    run.limit_secs = limit;
    run.action = &action;
    run.uid = slots.uid;
    run.species = slots.species;
    run.save_root = env.save_root;
    run.now = env.now;
    if (!action.run) {
        // A fixed older command: it takes nothing from the operator.
        if (!values.empty()) refuse("valores_invalidos", not_taking_values(action.slug));
        run.invocation.argv = *action.command;
        return execute_slot(env.docker, run);
    }

    const auto& spec_run = *action.run;
    auto validated = validate_slot_values(action.params, values);
    // Thrown directly rather than through refuse, so that the error for each bad value travels
    // along in `detalhes`.
    if (!validated.errors.empty())
        throw SlotFailure(SlotError{"valores_invalidos", "valores recusados", std::move(validated.errors)});
    for (const auto& p : action.params) {
        auto it = validated.values.find(p.name);
        // The secret's plain text is registered so that the command's output can be masked; an
        // optional parameter left out has no entry and is skipped.
        if (is_secret_param(p) && it != validated.values.end()) run.secrets.insert(it->second.plain());
    }
    try {
        run.invocation = assemble_slot_invocation(spec_run, validated.values);
    } catch (const Error& e) {
        refuse("valores_invalidos", e.message());
    }
    try {
        // Needs the assembled invocation: it prepends a line to its stdin and wraps its argv. It
        // also adds the credential to the same set of texts to hide.
        add_credential(env.roots, slots, spec_run, run.invocation, run.secrets);
    } catch (const Error& e) {
        refuse("credencial", e.message());
    }
    run.user = spec_run.user;
    run.working_dir = spec_run.working_dir;
    const SlotValues shown = without_secrets(validated.values, action.params);
    // The run holds plain pointers to `shown` and `action`, so both must stay alive until
    // execute_slot returns.
    run.values = &shown;
    return execute_slot(env.docker, run);
}

}  // namespace

// The result points into the constant table and stays valid for the whole program; null means no
// such command. The comparison is exact, so "Restart" is not found.
const PlatformCommand* find_platform_command(std::string_view slug) {
    for (const auto& c : kPlatformCommands) {
        if (slug == c.slug) return &c;
    }
    return nullptr;
}

TemplateText read_template_snapshot(const roots::Roots& roots, const std::string& uid, const std::string& species,
                                    const std::optional<std::string>& expected_digest,
                                    const std::optional<std::filesystem::path>& templates_dir) {
    // Without a digest the snapshot is not even opened, as there would be nothing to compare it
    // with.
    if (expected_digest) {
        std::optional<std::string> text;
        try {
            text = kl::read_regular_file(roots.manifests() / kl::safe_component(uid, "instance") / "template.yaml",
                                         kl::templates::template_text_max_bytes);
            // Text that is not valid UTF-8 is treated like a missing snapshot and leads to the
            // catalogue, not to an error.
            if (text && !kl::is_valid_utf8(*text)) text.reset();
        } catch (const Error&) {
            text.reset();  // unreadable: the catalogue, with the warning
        }
        if (text) {
            // The comparison sits outside the try block above on purpose: inside it, the mismatch
            // error would be caught and the catalogue's template silently used instead. The
            // expected value carries the "sha256:" prefix, so the hex digest gets it too.
            if ("sha256:" + kl::sha256_hex(*text) != *expected_digest)
                throw Error(fmt::format("snapshot do template de `{}` não confere com o deploy-record — refaça o "
                                        "deploy para fixar a versão",
                                        uid));
            return {std::move(*text), "snapshot", std::nullopt};
        }
    }
    auto loaded = with_context(fmt::format("buscando o template `{}`", species), [&] {
        const auto source = templates_dir ? templates::TemplateLoadSource::local : templates::TemplateLoadSource::remote;
        return templates::load_template_with_failover(templates::source_setup(roots), source, species, templates_dir,
                                                      false, false);
    });
    return {std::move(loaded.text), "catalogo",
            "instância sem snapshot da versão implantada: usando o template ATUAL do catálogo. Refaça o deploy para "
            "fixar a versão."};
}

LoadedSlots load_instance_slots(const roots::Roots& roots, const std::string& uid,
                                const std::optional<std::filesystem::path>& templates_dir) {
    // Called for its check alone, with the result dropped: a uid that is not one safe path
    // component must fail before the record stores use it.
    kl::safe_component(uid, "instance");
    LoadedSlots out;
    out.uid = uid;
    std::optional<std::string> digest;
    std::string whose;  // names the template in a reading failure
    auto record = with_context(fmt::format("lendo deploy-record de `{}`", uid),
                               [&] { return manifest::DeployRecordStore(roots.home).load(uid); });
    if (record) {
        // The main container is the one named after the instance, else the
        // first component's.
        bool uid_named = record->components.empty();
        for (const auto& [component, c] : record->components) {
            out.containers[component] = c.container_name;
            uid_named = uid_named || c.container_name == uid;
        }
        // With no components `uid_named` started out true, so begin() is not dereferenced on an
        // empty map. For example, uid "blog" with containers "blog-db" and "blog" gives "blog";
        // with "blog-db" and "blog-web" it gives whichever comes first in the record.
        out.containers[""] = uid_named ? uid : record->components.begin()->second.container_name;
        out.species = record->species;
        if (record->template_ref) digest = record->template_ref->hash;
        whose = uid;
    } else {
        auto adoption = with_context(fmt::format("lendo adoção de `{}`", uid),
                                     [&] { return manifest::AdoptionRecord::load(roots.adopted, uid); });
        if (!adoption) throw Error(fmt::format("instância `{}` não encontrada (sem deploy-record e sem adoção)", uid));
        // An adopted instance has a single container and no digest, so its template comes from the
        // catalogue and carries the warning.
        out.containers[""] = adoption->container;
        out.species = adoption->species;
        whose = adoption->species;
    }
    auto text = read_template_snapshot(roots, uid, out.species, digest, templates_dir);
    out.template_ = read_v3(text.text, whose);
    out.fonte = std::move(text.fonte);
    out.aviso = std::move(text.aviso);
    return out;
}

std::optional<std::string> check_slot_declaration(const OpAction& action) {
    switch (action.type) {
        case OpActionType::secret_op:
        case OpActionType::display:
            return fmt::format("tipo `{}` ainda não implementado", type_name(action.type));
        case OpActionType::docker_op:
            if (!action.operation) return "`docker_op` sem `operation`";
            // The operation must be one of the platform slugs, since this is the same table
            // run_slot uses for the built-in commands.
            if (find_platform_command(*action.operation)) return std::nullopt;
            return fmt::format("operação docker `{}` não suportada por este motor", *action.operation);
        case OpActionType::exec:
            if (action.run) return std::nullopt;
            if (!action.command) return "`exec` sem `run` nem `command`";
            // An old-style command runs exactly as written, so a marker such as "${name}" would
            // reach the program unfilled. One marker in one part is enough to refuse it.
            for (const auto& part : *action.command) {
                if (contains_substitution(part))
                    return "formato antigo com substituição por texto (`${...}`) — precisa migrar para `run` com slots";
            }
            if (!action.params.empty()) return "declara params mas usa `command` antigo — precisa migrar para `run` com slots";
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> verificar_forma(const OpAction& action) {
    if (!action.run) return std::nullopt;
    const auto& run = *action.run;
    // Names are gathered first so that the argv scan below can look up each slot directly.
    std::set<std::string> secret_params;
    for (const auto& p : action.params) {
        if (is_secret_param(p)) secret_params.insert(p.name);
    }
    for (const auto& elem : run.argv) {
        if (const auto* literal = std::get_if<std::string>(&elem.form)) {
            if (contains_substitution(*literal))
                return fmt::format("literal de argv com `${{`/`{{{{` — substituição por texto não é aceita: `{}`",
                                   *literal);
        } else if (const auto* slot = std::get_if<ArgvSlot>(&elem.form)) {
            if (secret_params.count(slot->slot))
                return fmt::format("param secreto `{}` num slot de argv — argv aparece no `ps` do host, no `docker "
                                   "events` e em logs; segredo só vai por stdin",
                                   slot->slot);
        }
    }
    // The admin branch returns on its own, so the variable name rules further down apply to
    // `run.credential` only; for admin the engine picks the variable.
    if (run.as == RunAs::admin) {
        if (!run.standard_input || !run.standard_input->engine)
            return "`run.as: admin` exige `stdin.engine` (é ela que define por onde a credencial entra)";
        if (run.credential) return "`run.credential` e `run.as` juntos — escolha um canal de credencial";
        return std::nullopt;
    }
    if (run.credential) {
        if (!valid_env_name(run.credential->env))
            return fmt::format("`run.credential.env` `{}` não é permitido (maiúsculas/dígitos/_, fora de PATH, LD_*, …)",
                               run.credential->env);
        const auto& secret = run.credential->secret;
        // The name goes to read_slot_secret unchanged, so "secrets.db" would be looked up under
        // that full name instead of "db".
        if (secret.empty() || secret.rfind("secrets.", 0) == 0)
            return "`run.credential.secret` é o NOME do secret, sem o prefixo `secrets.`";
    }
    return std::nullopt;
}

std::string find_slot_container(const std::map<std::string, std::string>& containers,
                                const std::optional<std::string>& component) {
    // A named component must exist; there is no fall back to the main container, which could run
    // the command in the wrong place.
    if (component) {
        auto it = containers.find(*component);
        if (it == containers.end()) throw Error(fmt::format("componente `{}` não existe nesta instância", *component));
        return it->second;
    }
    auto it = containers.find("");
    if (it == containers.end()) throw Error("instância sem container principal");
    return it->second;
}

std::uint64_t parse_slot_timeout(const std::optional<std::string>& timeout) {
    constexpr std::uint64_t kDefault = 60, kMax = 1800;
    if (!timeout) return kDefault;
    std::string_view t = kl::trim_unicode_whitespace(*timeout);
    if (t.empty()) return kDefault;
    std::uint64_t unit = 1;
    if (t.back() == 's') {
        t.remove_suffix(1);
    } else if (t.back() == 'm') {
        t.remove_suffix(1);
        unit = 60;
    }
    const auto number = unsigned_decimal(t);
    if (!number) return kDefault;
    const std::uint64_t n = *number;
    // Comparing with the quotient avoids an overflowing product. "45m" has 45 > 1800 / 60 = 30 and
    // gives 1800; "5m" passes and gives 300; "90" has unit 1 and gives 90.
    if (n > kMax / unit) return kMax;
    return std::min(n * unit, kMax);
}

std::string read_slot_secret(const roots::Roots& roots, const LoadedSlots& slots, const std::string& name) {
    auto value = with_context(fmt::format("lendo o secret `{}` de `{}`", name, slots.uid),
                              [&] { return secrets::read_instance_secret(roots.secrets, slots.uid, name); });
    if (!value)
        throw Error(fmt::format("secret `{}` de `{}` nunca foi gravado localmente — refaça o deploy", name, slots.uid));
    // The credential travels as exactly one input line. With a line break inside, the wrapper
    // would read the first part as the credential and leave the rest to the command as ordinary
    // input.
    if (value->find_first_of("\n\r") != std::string::npos)
        throw Error(fmt::format("secret `{}` com quebra de linha não pode passar pelo canal de stdin", name));
    return *value;
}

std::string admin_credential_secret(const roots::Roots& roots, const LoadedSlots& slots) {
    const auto& provides = slots.template_.provides;
    if (!provides) throw Error("`run.as: admin` mas o template não declara `provides`");
    // The first export aimed at admin_credentials decides: if its source is not a secret the call
    // fails, and later exports are not tried.
    for (const auto& e : provides->exports) {
        if (e.to != "admin_credentials") continue;
        if (e.from.rfind("secrets.", 0) != 0)
            throw Error(fmt::format("admin_credentials vem de `{}` — só `secrets.*` é suportado", e.from));
        // "secrets." is 8 characters long, so "secrets.db" gives the name "db".
        return read_slot_secret(roots, slots, e.from.substr(8));
    }
    throw Error("`run.as: admin` mas `provides.exports` não tem `to: admin_credentials`");
}

// After `sh -c script` the next argument becomes $0 and the rest $@, so {"psql", "-l"} ends in
// exec "psql" "-l" with its arguments intact. The empty IFS and -r keep blanks and backslashes of
// the credential as they are. Because exec replaces the shell, the command inherits the remaining
// stdin and its own exit code is the one reported. The value itself does not appear in the argv.
std::vector<std::string> wrap_with_credential(const std::vector<std::string>& argv, const std::string& variable) {
    std::vector<std::string> out{
        "sh", "-c",
        fmt::format("IFS= read -r KL_CRED || exit 70; export {}=\"$KL_CRED\"; unset KL_CRED; exec \"$0\" \"$@\"",
                    variable)};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> wrap_admin_credential(const std::vector<std::string>& argv, StdinEngine engine) {
    // PGPASSWORD is what PostgreSQL clients read; any other engine gets the MySQL variable, so a
    // new engine needs its own case here.
    return wrap_with_credential(argv, engine == StdinEngine::postgresql ? "PGPASSWORD" : "MYSQL_PWD");
}

void add_credential(const roots::Roots& roots, const LoadedSlots& slots, const playbook::v3::RunSpec& run,
                    SlotInvocation& invocation, SecretTexts& secrets) {
    std::string value;
    if (run.as == RunAs::admin) {
        value = admin_credential_secret(roots, slots);
    } else if (run.credential) {
        value = read_slot_secret(roots, slots, run.credential->secret);
    } else {
        return;
    }
    secrets.insert(value);
    // With value "abc" and input "SELECT 1" the stdin becomes "abc\nSELECT 1". The line feed is
    // needed even without other input, because the wrapper's read fails on a line that is not
    // ended and the script exits with 70.
    invocation.stdin = value + "\n" + invocation.stdin.value_or("");
    if (run.as == RunAs::admin) {
        // The shape check admits `run.as` only with an engine.
        invocation.argv = wrap_admin_credential(invocation.argv, *run.standard_input->engine);
    } else {
        invocation.argv = wrap_with_credential(invocation.argv, run.credential->env);
    }
}

// Template actions are searched first, so one with the slug "restart" replaces the built-in
// command, along with its confirmation rule and deadline.
SlotOutput run_slot(const RunEnv& env, const LoadedSlots& slots, const std::string& slug, const nlohmann::json& values,
                    bool confirmed) {
    for (const auto& action : slots.template_.actions.parsed) {
        if (action.slug == slug) return run_template_command(env, slots, action, values, confirmed);
    }
    if (const auto* platform = find_platform_command(slug)) {
        if (platform->perigoso && !confirmed) refuse("exige_confirmacao", needs_confirmation(slug));
        if (!values.empty()) refuse("valores_invalidos", not_taking_values(slug));
        const std::string container = container_for(slots, std::nullopt);
        // The slug doubles as the operation name. A null spec means show mode and the default size
        // limit.
        return docker_operation_output(env, kPlatformLimitSecs, container, slug, nullptr);
    }
    // Reached when no usable command has the slug; it tells a declaration that could not be
    // understood apart from a command that does not exist.
    for (const auto& rejected : slots.template_.actions.rejected) {
        if (rejected.slug == slug)
            refuse("indisponivel", "este cliente não entende a declaração deste comando — atualize o kestrolane");
    }
    refuse("nao_encontrado", fmt::format("comando `{}` não existe nesta instância", slug));
}

}  // namespace kl::slots
