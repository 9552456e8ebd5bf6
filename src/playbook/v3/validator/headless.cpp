/*
 * Judges from the template alone, before a deploy, whether it could be deployed with no operator
 * present. Four checks look at the secrets, the lifecycle hooks, the functions that provision and
 * release a need, and the docker socket of a network appliance. They share one output vector and
 * only append to it, so findings come out in the order of the checks, unsorted and without text
 * positions. The hook and need checks also read the provider templates, because the functions a
 * template relies on may be declared there.
 */
#include "playbook/v3/validator/headless.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "core/utf8.hpp"

namespace kl::validator {

namespace {

namespace v3 = playbook::v3;

// An action outside this list passes only if the template itself or a resolved provider declares a
// function of that name.
constexpr std::array<std::string_view, 5> kBuiltinHookActions{"docker_exec", "assert_stable_state", "shell",
                                                              "docker_network", "wait_healthy"};
// Compared with the output of provider_kinds. `local` is absent, so a secret whose only provider
// is `local` gets a finding.
constexpr std::array<std::string_view, 4> kHeadlessSecretSources{"kv", "sops", "vault", "random"};
// Parameter names a provision function can count on. check_provision_contract also prints this
// list in its message, so the text follows any change made here.
const std::vector<std::string> kProvisionDelivered{"db_name", "user", "password", "consumer_uid"};
// `password` is not in this list: a release function that demands it passes only if the provision
// function returns a value of that name.
const std::vector<std::string> kUndeployDelivered{"db_name", "user", "consumer_uid"};

// Builds a finding and splits its dotted path into key segments. `lifecycle.post_deploy.seed` has
// dots at 9 and 21 and gives three segments; `storage` has none and gives one. All segments are
// strings, even where a part looks like a number.
ValidationFinding finding(Severity severity, std::string rule_id, std::string path, std::string message,
                          std::optional<std::string> fix = std::nullopt) {
    ValidationFinding f;
    f.severity = severity;
    f.rule_id = std::move(rule_id);
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        f.segments.emplace_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Moved only now, because the loop above still reads `path`.
    f.path = std::move(path);
    f.message = std::move(message);
    f.suggested_fix = std::move(fix);
    return f;
}

// `local` and `random` as words, a named provider up to its first ':'.
std::vector<std::string> provider_kinds(const v3::Secret& secret) {
    std::vector<std::string> kinds;
    for (const auto& p : secret.providers) {
        if (const auto* builtin = std::get_if<v3::BuiltinProvider>(&p.source)) {
            kinds.emplace_back(*builtin == v3::BuiltinProvider::local ? "local" : "random");
        } else {
            const auto& name = std::get<std::string>(p.source);
            // `vault:db/pass` gives `vault`. Without a colon find returns npos and substr keeps
            // the whole name.
            kinds.push_back(name.substr(0, name.find(':')));
        }
    }
    return kinds;
}

void check_secrets(const v3::TemplateV3& t, std::vector<ValidationFinding>& out) {
    for (const auto& [name, secret] : t.secrets) {
        // A fixed value needs no provider, so the list is not looked at.
        if (secret.value) continue;
        const auto kinds = provider_kinds(secret);
        // One unattended source is enough, wherever it stands in the list. An empty provider list
        // has none and is reported.
        const bool unattended = std::any_of(kinds.begin(), kinds.end(), [](const std::string& k) {
            return std::find(kHeadlessSecretSources.begin(), kHeadlessSecretSources.end(), k) !=
                   kHeadlessSecretSources.end();
        });
        if (unattended) continue;
        // With a placeholder the deploy still comes up, hence a warning; without one the secret
        // has nowhere to come from, hence an error.
        if (secret.on_missing == v3::OnMissing::placeholder)
            out.push_back(finding(
                Severity::warn, "headless_secret_placeholder", "secrets." + name,
                fmt::format("secret `{}` só resolve por {}; num deploy headless sobe com `on_missing: placeholder` "
                            "(valor `{}`) e o deploy sinaliza `secret_placeholder` em `action_required`",
                            name, bracketed_names(kinds), "KESTROLANE_PLACEHOLDER_" + name),
                fmt::format("depois do deploy: `kestrolane env set <instance_uid> {} <valor>` e refaça o deploy",
                            name)));
        else
            out.push_back(finding(
                Severity::error, "headless_secret_no_source", "secrets." + name,
                fmt::format("secret `{}` só resolve por {} — num deploy headless (server novo, sem operador e sem "
                            "valor persistido) não há de onde vir",
                            name, bracketed_names(kinds)),
                fmt::format("acrescente `random` como último provider de `secrets.{}` (ou `value:` fixo / "
                            "vault|kv|sops)",
                            name)));
    }
}

// Gathers the built-in verbs, the template's own functions and those of each provider that
// resolved to a template; other lookup results add nothing. The set drops duplicates and keeps the
// names sorted, so the list printed in the message has a stable order.
std::set<std::string> known_hook_actions(const v3::TemplateV3& t, const ProviderTemplates& providers) {
    std::set<std::string> known(kBuiltinHookActions.begin(), kBuiltinHookActions.end());
    auto add_functions = [&](const v3::TemplateV3& tpl) {
        if (tpl.provides)
            for (const auto& [name, fn] : tpl.provides->functions) known.insert(name);
    };
    add_functions(t);
    for (const auto& [species, lookup] : providers)
        if (const auto* tpl = std::get_if<v3::TemplateV3>(&lookup)) add_functions(*tpl);
    return known;
}

void check_hooks(const v3::TemplateV3& t, const ProviderTemplates& providers, std::vector<ValidationFinding>& out) {
    if (!t.lifecycle) return;
    std::vector<std::string> mounts;
    std::vector<std::string> bind_host_paths;
    for (const auto& s : t.storage) {
        // An empty mount has to stay out: the search below would find an empty string in any
        // command and report a mismatch.
        if (!s.mount.empty()) mounts.push_back(s.mount);
        if (s.kind == v3::StorageKind::bind && s.host_path) bind_host_paths.push_back(*s.host_path);
    }
    const auto known = known_hook_actions(t, providers);

    // The tests in here are independent of each other, so one hook can give several findings under
    // the same path.
    auto check = [&](const char* list, const v3::Hook& hook) {
        const std::string path = fmt::format("lifecycle.{}.{}", list, hook.id);
        if (!known.contains(hook.action))
            out.push_back(finding(Severity::error, "headless_hook_action_unknown", path,
                                  fmt::format("hook `{}` usa action `{}`, que o client não implementa nem nenhum "
                                              "provider dos `needs[]` declara (conhecidas: {})",
                                              hook.id, hook.action, fmt::join(known, ", ")),
                                  "use um verbo built-in ou uma `provides.functions` de um provider resolvido"));
        // Only these two verbs are held to having a command; an absent one and an empty list are
        // treated alike.
        const bool runs_command = hook.action == "shell" || hook.action == "docker_exec";
        if (runs_command && (!hook.command || hook.command->empty()))
            out.push_back(finding(
                Severity::error, "headless_hook_missing_command", path,
                fmt::format("hook `{}` (action `{}`) sem `command:` — falharia no primeiro deploy", hook.id, hook.action),
                "declare `command: [...]`"));

        // Joining the arguments lets one search cover them all: `sh`, `-c`, `ls /data` become `sh
        // -c ls /data`, in which the mount `/data` is found. An absent command becomes an empty
        // string.
        const std::string command = hook.command ? fmt::format("{}", fmt::join(*hook.command, " ")) : std::string();
        // Returns the first path in storage order that occurs in the command, not the one
        // occurring earliest in it. A hook therefore gets at most one mismatch finding, even if it
        // mentions several paths.
        auto first_in_command = [&](const std::vector<std::string>& paths) {
            return std::find_if(paths.begin(), paths.end(),
                                [&](const std::string& p) { return command.find(p) != std::string::npos; });
        };
        // A `shell` hook runs on the host, so mounts are the wrong paths for it; `docker_exec`
        // runs in the container, so there the host paths are. Both cases share a rule id, but the
        // first is an error and the second a warning.
        if (hook.action == "shell") {
            if (auto m = first_in_command(mounts); m != mounts.end())
                out.push_back(finding(Severity::error, "headless_hook_host_path_mismatch", path,
                                      fmt::format("hook `{}` roda no HOST (`shell`) mas referencia `{}`, que é o mount "
                                                  "de DENTRO do container — no host esse path não existe (saga #8)",
                                                  hook.id, *m),
                                      "use `docker_exec` (roda no container) ou o `host_path` do storage `kind: bind`"));
        } else if (hook.action == "docker_exec") {
            if (auto h = first_in_command(bind_host_paths); h != bind_host_paths.end())
                out.push_back(finding(Severity::warn, "headless_hook_host_path_mismatch", path,
                                      fmt::format("hook `{}` roda no CONTAINER (`docker_exec`) mas referencia o "
                                                  "host_path `{}` — dentro do container o path é o `mount`",
                                                  hook.id, *h)));
        }
    };
    for (const auto& hook : t.lifecycle->pre_deploy) check("pre_deploy", hook);
    for (const auto& hook : t.lifecycle->post_deploy) check("post_deploy", hook);
}

// The parameters of `fn` that must be handed over: required, no default.
std::vector<std::string> demanded_params(const v3::AssetFunction& fn) {
    std::vector<std::string> names;
    for (const auto& [name, param] : fn.params)
        if (param.required && !param.default_value) names.push_back(name);
    return names;
}

// Compares what the provider's function demands with what this need can supply. A demanded
// parameter falls into one of three cases: supplied without any field, supplied by a
// `per_instance` field, or outside the vocabulary.
void check_provision_contract(const std::string& need_name, const v3::PerInstance& pi, const std::string& option,
                              const v3::AssetFunction& fn, std::vector<ValidationFinding>& out) {
    for (const auto& param : demanded_params(fn)) {
        // Delivered without a field in `per_instance`, so there is nothing the template could have
        // forgotten.
        if (param == "consumer_uid") continue;
        // Points at the member that supplies the parameter; note that `db_name` comes from
        // `database`. Null means no field can supply it. A new deliverable parameter needs a
        // branch here as well as an entry in kProvisionDelivered.
        const std::optional<std::string>* field = param == "user"       ? &pi.user
                                                  : param == "db_name"  ? &pi.database
                                                  : param == "password" ? &pi.password
                                                                        : nullptr;
        if (field && field->has_value()) continue;
        // The two findings send the reader to different templates: a missing field is declared in
        // this one, while an unknown parameter has to be renamed or given a default in the
        // provider's.
        if (field)
            out.push_back(finding(Severity::error, "headless_need_param_contract",
                                  fmt::format("needs.{}.per_instance", need_name),
                                  fmt::format("`{}.{}` exige `{}`, mas `needs.{}.per_instance` não declara o campo "
                                              "correspondente",
                                              option, pi.on_provision, param, need_name),
                                  fmt::format("declare `per_instance.{}`", param == "db_name" ? "database" : param)));
        else
            out.push_back(finding(
                Severity::error, "headless_need_param_contract",
                fmt::format("needs.{}.per_instance.on_provision", need_name),
                fmt::format("`{0}.provides.functions.{1}` exige o param `{2}`, mas o dispatcher só entrega {3} — todo "
                            "consumidor falharia com `missing required parameter: {2}` (foi o `role` do postgresql)",
                            option, pi.on_provision, param, bracketed_names(kProvisionDelivered)),
                fmt::format("no template `{}`, renomeie o param para um do vocabulário (`user`, `db_name`, "
                            "`password`) ou dê `default:`",
                            option)));
    }
}

// The caller must have checked that `on_decommission` is set, since it is dereferenced for the
// message. `provision` and `release` come from the same provider, as the values returned by one
// feed the other.
void check_release_contract(const std::string& need_name, const v3::PerInstance& pi, const std::string& option,
                            const v3::AssetFunction& provision, const v3::AssetFunction& release,
                            std::vector<ValidationFinding>& out) {
    std::vector<std::string> returns;
    for (const auto& [name, spec] : provision.returns) returns.push_back(name);
    std::string returns_set = bracketed_names(returns);
    // Swaps the outer brackets for braces, so the returned names read as a set beside the
    // bracketed list of delivered ones. This relies on bracketed_names giving its two brackets
    // even for no names.
    returns_set.front() = '{';
    returns_set.back() = '}';
    for (const auto& param : demanded_params(release)) {
        // A parameter arrives either from the fixed undeploy list or from a provision return of
        // exactly the same name. If provision returns `role`, a release that demands `role`
        // passes, while one that demands `role_name` is reported.
        const bool delivered =
            std::find(kUndeployDelivered.begin(), kUndeployDelivered.end(), param) != kUndeployDelivered.end() ||
            provision.returns.contains(param);
        if (delivered) continue;
        out.push_back(finding(Severity::error, "headless_need_param_contract",
                              fmt::format("needs.{}.per_instance.on_decommission", need_name),
                              fmt::format("`{}.{}` exige `{}`, que o undeploy não entrega (entrega {} + `returns` de "
                                          "`{}`: {})",
                                          option, *pi.on_decommission, param, bracketed_names(kUndeployDelivered),
                                          pi.on_provision, returns_set),
                              "declare o valor como `returns` do on_provision com o MESMO nome, ou renomeie o param"));
    }
}

void check_needs(const v3::TemplateV3& t, const ProviderTemplates& providers, std::vector<ValidationFinding>& out) {
    for (const auto& [name, need] : t.needs) {
        // Without a provision function there is no call whose parameters could be checked.
        if (!need.per_instance || need.per_instance->on_provision.empty()) continue;
        const auto& pi = *need.per_instance;
        // Reported here because the loop below would pass over an empty list in silence.
        if (need.options.empty()) {
            out.push_back(finding(
                Severity::error, "headless_need_no_options", fmt::format("needs.{}.options", name),
                fmt::format("need `{}` tem `per_instance.on_provision` mas nenhuma `options[]` — nada pode provisionar",
                            name),
                "liste ao menos uma species provider em `options`"));
            continue;
        }
        // Every option is checked, not just the first usable one, so two providers with the same
        // gap give two findings under one path.
        for (const auto& option : need.options) {
            // Options that were not found, or lack the function, are the
            // needs checks' to report.
            const auto it = providers.find(option);
            // Null both for an option absent from the map and for one whose lookup holds something
            // other than a template.
            const auto* tpl = it == providers.end() ? nullptr : std::get_if<v3::TemplateV3>(&it->second);
            if (!tpl || !tpl->provides) continue;
            const auto& functions = tpl->provides->functions;
            const auto provision = functions.find(pi.on_provision);
            if (provision == functions.end()) continue;
            check_provision_contract(name, pi, option, provision->second, out);
            // Reached only once the provision function is found, because the release check needs
            // its returns.
            if (!pi.on_decommission) continue;
            if (auto release = functions.find(*pi.on_decommission); release != functions.end())
                check_release_contract(name, pi, option, provision->second, release->second, out);
        }
    }
}

// Applies to network appliances alone. The test looks at the end of the host path, so
// `/run/docker.sock` satisfies it as well as `/var/run/docker.sock`, but the storage must be of
// kind bind.
void check_appliance_socket(const v3::TemplateV3& t, std::vector<ValidationFinding>& out) {
    if (t.identity.archetype != v3::Archetype::network_appliance) return;
    const bool has_socket = std::any_of(t.storage.begin(), t.storage.end(), [](const v3::Storage& s) {
        return s.kind == v3::StorageKind::bind && s.host_path && s.host_path->ends_with("docker.sock");
    });
    if (has_socket) return;
    out.push_back(finding(Severity::error, "headless_appliance_no_docker_socket", "storage",
                          "network_appliance sem bind do `/var/run/docker.sock` — o provider docker nasce morto e o "
                          "gate `provider_alive` reprova (saga #14)",
                          "adicione `storage: - {id: docker, kind: bind, host_path: /var/run/docker.sock, mount: "
                          "/var/run/docker.sock}`"));
}

}  // namespace

std::vector<ValidationFinding> check_headless_deployability(const v3::TemplateV3& t,
                                                            const ProviderTemplates& providers) {
    std::vector<ValidationFinding> out;
    check_secrets(t, out);
    check_hooks(t, providers, out);
    check_needs(t, providers, out);
    check_appliance_socket(t, out);
    // Added whatever the checks found, so the returned list is never empty and callers cannot take
    // emptiness as a pass. Its severity is info, which sort_and_count_findings does not hold
    // against a report.
    out.push_back(finding(Severity::info, "headless_not_checkable", "lifecycle",
                          "self-install por arquivo × schema do DB (saga #15) não é verificável estaticamente — "
                          "coberto em runtime pelo gate `app_ready` (L5: rota 200 E ≥1 tabela)"));
    return out;
}

}  // namespace kl::validator
