/*
 * Turns a template and a deploy request into the container specs of an instance.
 * build_component_specs settles the primary, hands each route to a single component and calls
 * build_component_spec for each component. That function fills one ContainerSpec through a chain
 * of helpers, which render text through a shared Renderer holding the evaluation context and the
 * host callbacks. The steps build on each other: component networks replace the list add_networks
 * made, and the network label is read from the result, so their order must be kept.
 */
#include "deploy/render/component_spec.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "core/error.hpp"
#include "core/terminal_safe.hpp"
#include "core/utf8.hpp"
#include "deploy/render/identity.hpp"
#include "deploy/render/storage.hpp"
#include "deploy/render/traefik_labels.hpp"
#include "deploy/shell_quote.hpp"
#include "deploy/storage_base.hpp"
#include "eval/eval.hpp"
#include "output/style.hpp"
#include "playbook/v3/template.hpp"
#include "playbook/v3/validator/build_source.hpp"

namespace kl::deploy {

namespace {

using playbook::v3::Component;
using playbook::v3::HealthMode;
using playbook::v3::Healthcheck;
using playbook::v3::RestartPolicy;
using playbook::v3::Route;
using playbook::v3::RouteKind;
using playbook::v3::Runtime;
using playbook::v3::TcpExpose;
using playbook::v3::TemplateV3;

// Renders the values of one spec with the deploy's context.
class Renderer {
public:
    // Keeps references to the context and the host, so both must outlive the renderer; only
    // `where`, the text that names the spec in warnings, is owned.
    Renderer(const eval::EvalContext& ctx, const RenderHost& host, std::string where)
        : ctx_(ctx), host_(host), where_(std::move(where)) {}

    // The rendered text, or the text as written when it does not render.
    std::string or_written(const std::string& text) const {
        eval::TextOutcome out = eval::interpolate(text, ctx_);
        return out.ok ? std::move(out.text) : text;
    }
    // As or_written, with a warning naming `key` when the text is kept: the
    // value may hold a secret and is never shown.
    std::string or_written_noted(const std::string& text, const std::string& key) const {
        eval::TextOutcome out = eval::interpolate(text, ctx_);
        if (out.ok) return std::move(out.text);
        warn(fmt::format("{} {}: {} has a ${{...}} reference that does not render; it is used as written\n",
                         style::yellow("warn:"), kl::terminal_safe(where_), kl::terminal_safe(key)));
        return text;
    }
    // The rendered text; a failure throws `message` over the evaluation error.
    std::string required(const std::string& text, const std::string& message) const {
        // Used for values that have no usable fallback: unlike or_written, a failed reference
        // aborts the whole spec instead of passing the raw `${...}` on.
        eval::TextOutcome out = eval::interpolate(text, ctx_);
        if (!out.ok) throw Error(out.error.message()).context(message);
        return std::move(out.text);
    }
    void warn(std::string_view line) const {
        // The callback is optional; without one the warning is dropped and rendering goes on.
        if (host_.warn) host_.warn(line);
    }
    const eval::EvalContext& ctx() const { return ctx_; }

private:
    const eval::EvalContext& ctx_;
    const RenderHost& host_;
    std::string where_;
};

std::string restart_policy_text(RestartPolicy policy) {
    switch (policy) {
        case RestartPolicy::no: return "no";
        case RestartPolicy::always: return "always";
        case RestartPolicy::on_failure: return "on-failure";
        case RestartPolicy::unless_stopped: return "unless-stopped";
    }
    // Reached only by a value outside the enumerators above; it matches the default
    // add_runtime_fields uses when no policy is set.
    return "unless-stopped";
}

// Keeps the order of first appearance, which matters for networks because the front entry is the
// one recorded in a label.
void push_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void insert_rendered_env(EnvMap& env, const std::map<std::string, std::string>& written, const Renderer& r) {
    for (const auto& [key, value] : written) {
        std::string rendered = r.or_written_noted(value, fmt::format("env `{}`", key));
        // A reference that renders to nothing leaves the variable as the
        // weaker layers set it; an empty text written as such sets it empty.
        if (rendered.empty() && !value.empty()) continue;
        env[key] = std::move(rendered);
    }
}

// Each layer overwrites keys of the one before, so the sequence of the blocks is the precedence.
// With PORT=1 in the needs environment, PORT=2 in the template runtime and PORT=3 in the
// component, the result is 3 unless the component runtime or a non-empty conditional value
// replaces it.
EnvMap build_env(const TemplateV3& tpl, const Component* component, const EnvMap& conditional_env,
                 const EnvMap& needs_env, const Renderer& r) {
    EnvMap env;
    for (const auto& [key, value] : needs_env)
        if (!value.empty()) env[key] = value;
    if (tpl.runtime) insert_rendered_env(env, tpl.runtime->env, r);
    if (component) {
        insert_rendered_env(env, component->env, r);
        if (component->runtime) insert_rendered_env(env, component->runtime->env, r);
    }
    // An empty conditional value is skipped, so this strongest layer can replace a variable but
    // can't blank one that a weaker layer set.
    for (const auto& [key, value] : conditional_env)
        if (!value.empty()) env[key] = value;
    return env;
}

std::map<std::string, std::string> build_labels(const TemplateV3& tpl, const Component* component,
                                                const std::vector<Route>& routes, const RenderRequest& request,
                                                const validator::ContractIr& contract, const RenderHost& host,
                                                const Renderer& r) {
    std::map<std::string, std::string> labels;
    for (const auto& [key, value] : tpl.labels) labels[key] = r.or_written(value);
    if (component)
        for (const auto& [key, value] : component->labels) labels[key] = r.or_written(value);
    // Written after the template's and component's labels, so on an equal key the proxy's value
    // wins.
    for (auto& [key, value] : traefik_labels(routes, request.instance_uid, contract, r.ctx()))
        labels[key] = std::move(value);
    // This pass runs over the merged map so that the proxy labels are rendered too. The identity
    // labels are inserted further down and don't go through it.
    for (auto& [key, value] : labels) value = r.or_written(value);
    // Finding the local proxy's resolvers asks Docker: only a label that
    // names a resolver is worth that question.
    const bool names_resolver =
        std::any_of(labels.begin(), labels.end(), [](const auto& label) { return names_cert_resolver(label.first); });
    // Runs once the own and proxy labels are both merged, since either may name a resolver. A host
    // without the callback skips the check.
    if (host.local_cert_resolvers && names_resolver)
        apply_local_resolver_check(labels, host.local_cert_resolvers(), [&](std::string_view line) { r.warn(line); });
    insert_identity_labels(labels, tpl, request.instance_uid,
                           component ? std::optional<std::string>(component->id) : std::nullopt,
                           default_network_name(tpl));
    return labels;
}

// Only the template's own runtime places the container on networks; a
// component's runtime `network`/`networks` are not read.
// The network of every provisioned need's provider joins, so the consumer
// reaches the provider by its container name.
void add_networks(ContainerSpec& spec, const TemplateV3& tpl, const Renderer& r) {
    // The default network goes in first and stays at the front, because build_component_spec later
    // records the front entry as the container's network.
    const std::string main_network = default_network_name(tpl);
    spec.networks = {main_network};
    const auto* net = tpl.runtime && tpl.runtime->network ? &*tpl.runtime->network : nullptr;
    // Attaching to `public` is the default: both a missing network section and an unset
    // `public_attach` count as true. It then takes effect only for the asset archetype.
    const bool public_attach = !net || net->public_attach.value_or(true);
    if (tpl.identity.archetype == playbook::v3::Archetype::asset && public_attach && main_network != "public")
        spec.networks.push_back("public");
    // A need bound to `public` adds nothing here, so it can't put a container on that network when
    // the test above kept it off. Several needs sharing one network add it once.
    for (const auto& [need, binding] : r.ctx().needs)
        if (binding.network && !binding.network->empty() && *binding.network != "public")
            push_unique(spec.networks, *binding.network);
    if (net && !net->aliases.empty()) {
        auto& aliases = spec.network_aliases[main_network];
        for (const auto& alias : net->aliases) aliases.push_back(r.or_written(alias));
    }
    if (!tpl.runtime) return;
    for (const auto& extra : tpl.runtime->networks) {
        const std::string name = with_slug(extra.name, tpl.identity.slug);
        push_unique(spec.networks, name);
        // Indexing creates the entry even when the extra network has no aliases. If the name
        // equals the main network, the aliases are appended to those already there.
        auto& aliases = spec.network_aliases[name];
        for (const auto& alias : extra.aliases) aliases.push_back(r.or_written(alias));
    }
}

// Gives a pointer into the runtime itself, or null when the runtime is absent or the field unset,
// so the result lives only as long as the template or component it came from.
template <class T>
const T* runtime_field(const Runtime* runtime, std::optional<T> Runtime::*field) {
    return runtime && (runtime->*field) ? &*(runtime->*field) : nullptr;
}

// The component runtime's value when it sets one, else the template runtime's.
template <class T>
const T* layered(const Runtime* component_runtime, const Runtime* template_runtime, std::optional<T> Runtime::*field) {
    // Being set is what counts, not being non-empty: an empty text or list on the component's
    // runtime still hides the template's value.
    const T* value = runtime_field(component_runtime, field);
    return value ? value : runtime_field(template_runtime, field);
}

void add_runtime_fields(ContainerSpec& spec, const TemplateV3& tpl, const Component* component,
                        const std::vector<Route>& routes, const Renderer& r) {
    const Runtime* crt = component && component->runtime ? &*component->runtime : nullptr;
    const Runtime* trt = tpl.runtime ? &*tpl.runtime : nullptr;

    // A named const vector, so that the conditional below yields an lvalue in all three branches
    // and the reference binds without copying a list.
    const std::vector<playbook::v3::Tmpfs> none;
    // Lists replace each other whole and are not merged. An empty component list can't clear the
    // template's; it falls back to it.
    const auto& tmpfs = crt && !crt->tmpfs.empty() ? crt->tmpfs : trt ? trt->tmpfs : none;
    // A mount `/cache` with size `64m` becomes `/cache:size=64m`; without a size the mount goes
    // alone.
    for (const auto& t : tmpfs) spec.tmpfs.push_back(t.size ? fmt::format("{}:size={}", t.mount, *t.size) : t.mount);

    // Published whatever the route's `when:`: a host port is no proxy rule.
    for (const auto& route : routes) {
        // HTTP routes are reached through the proxy labels, so only non-HTTP routes exposed on the
        // host are published. The same number is used on both sides: a UDP route on 53 gives
        // `53:53/udp`, a TCP route on 5432 gives `5432:5432`.
        if (route.kind == RouteKind::http || route.expose != TcpExpose::host) continue;
        spec.ports.push_back(fmt::format("{}:{}{}", route.port, route.port, route.kind == RouteKind::udp ? "/udp" : ""));
    }

    // Three layers, strongest first: the component's own command, its runtime's, then the template
    // runtime's. The first one that is set is taken whole.
    const std::vector<std::string>* command = component && component->command ? &*component->command : nullptr;
    if (!command) command = layered(crt, trt, &Runtime::command);
    if (command) {
        // Engages the optional before the loop, so a command set to an empty list stays distinct
        // from no command at all.
        spec.command.emplace();
        for (std::size_t i = 0; i < command->size(); ++i)
            spec.command->push_back(r.or_written_noted((*command)[i], fmt::format("command[{}]", i)));
    }

    const RestartPolicy* policy = layered(crt, trt, &Runtime::restart_policy);
    spec.restart_policy = restart_policy_text(policy ? *policy : RestartPolicy::unless_stopped);

    if (const std::string* mode = layered(crt, trt, &Runtime::network_mode)) spec.network_mode = *mode;

    const std::vector<std::string>* entrypoint = layered(crt, trt, &Runtime::entrypoint);
    // An empty entrypoint on the component's runtime hides the template's and then sets nothing.
    // The elements are copied as written, without rendering.
    if (entrypoint && !entrypoint->empty()) spec.entrypoint = *entrypoint;

    // A blank user on the component's runtime means the image's own user; the
    // template's runtime is then not asked.
    const std::string* user = layered(crt, trt, &Runtime::user);
    if (user && !trim_unicode_whitespace(*user).empty()) spec.user = *user;

    // Capabilities accumulate over the three layers, unlike the fields above where one layer wins:
    // NET_ADMIN on the template and SYS_TIME on the component give both, and a repeat is added
    // once.
    if (trt)
        for (const auto& cap : trt->cap_add) push_unique(spec.cap_add, cap);
    if (crt)
        for (const auto& cap : crt->cap_add) push_unique(spec.cap_add, cap);
    if (component)
        for (const auto& cap : component->cap_add) push_unique(spec.cap_add, cap);

    // Has to render: an address still holding `${...}` would be meaningless, so failure stops the
    // deploy rendering with the component's id in the message.
    if (component && component->ip)
        spec.ip = r.required(*component->ip, fmt::format("failed to render `ip` of component `{}`", component->id));

    // The same whole-list choice as for tmpfs. The last branch is a temporary, so the conditional
    // makes a copy, whose lifetime the const reference extends to the end of the function.
    const auto& dns = crt && !crt->dns.empty() ? crt->dns : trt ? trt->dns : std::vector<std::string>{};
    for (const auto& entry : dns)
        spec.dns.push_back(r.required(entry, fmt::format("failed to render `runtime.dns` entry `{}`", entry)));
}

void add_health_flags(ContainerSpec& spec, const TemplateV3& tpl, const Component* component, const Renderer& r) {
    // The component's check replaces the template's entirely. One whose mode isn't docker, or that
    // has no command, therefore gives no flags even when the template's check would have.
    const Healthcheck* check = component && component->healthcheck ? &*component->healthcheck
                               : tpl.healthcheck                  ? &*tpl.healthcheck
                                                                  : nullptr;
    if (!check || check->mode != HealthMode::docker || !check->command || check->command->empty()) return;
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < check->command->size(); ++i)
        parts.push_back(r.or_written_noted((*check->command)[i], fmt::format("healthcheck.command[{}]", i)));

    std::string text;
    // The flag takes one shell line, so an argument list must be quoted element by element to keep
    // its word boundaries, while CMD-SHELL text is already shell code and must stay raw for
    // operators such as `||` to work.
    auto join = [&](std::size_t from, bool quoted) {
        for (std::size_t i = from; i < parts.size(); ++i) {
            if (i > from) text += ' ';
            text += quoted ? shell_quote(parts[i]) : parts[i];
        }
    };
    // The marker itself is dropped by starting at 1; a list without a marker is treated as plain
    // arguments from 0. `front()` is valid because an empty command returned earlier.
    if (parts.front() == "CMD") join(1, true);
    else if (parts.front() == "CMD-SHELL") join(1, false);
    else join(0, true);
    // A marker with nothing after it, such as a lone `CMD`, leaves no text, and then the interval,
    // timeout and other flags are left out as well.
    if (text.empty()) return;

    // Flag names and values are separate elements in alternation, so each name must be followed
    // directly by its value. Unset options add neither.
    spec.health_flags = {"--health-cmd", text};
    auto flag = [&](const char* name, const std::optional<std::string>& value) {
        if (value) {
            spec.health_flags.push_back(name);
            spec.health_flags.push_back(*value);
        }
    };
    // The durations go as written: docker reads them when the container is
    // made, and refuses there, in its own words, what it cannot read.
    flag("--health-interval", check->interval);
    flag("--health-timeout", check->timeout);
    if (check->retries) flag("--health-retries", std::to_string(*check->retries));
    flag("--health-start-period", check->start_period);
}

std::string joined_ids(const std::vector<const Component*>& components) {
    std::string out;
    for (const Component* c : components) {
        if (!out.empty()) out += ", ";
        out += c->id;
    }
    return out;
}

}  // namespace

ContainerSpec build_component_spec(const TemplateV3& tpl, const RenderRequest& request,
                                   const validator::ContractIr& contract, const eval::EvalContext& ctx,
                                   EnvMap conditional_env, EnvMap needs_env,
                                   const std::optional<AssignedComponent>& assigned, const RenderHost& host) {
    // Points into `assigned`, so no component is copied. Null stands for the whole template, and
    // the helpers below take that as having no component layer.
    const Component* component = assigned ? &assigned->component : nullptr;
    const Renderer r(ctx, host, component ? fmt::format("component `{}`", component->id) : std::string("template"));
    const std::vector<Route>& routes = assigned ? assigned->routes : tpl.routes;

    ContainerSpec spec;
    spec.image = validator::resolve_component_image(tpl, component, request.variant);
    spec.env = build_env(tpl, component, conditional_env, needs_env, r);
    spec.labels = build_labels(tpl, component, routes, request, contract, host, r);
    add_networks(spec, tpl, r);

    const std::string base =
        compute_storage_base(request.roots, archetype_name(tpl.identity.archetype), tpl.identity.slug, request.instance_uid);
    // Adds the mounts directly to `spec`, under the base path computed just above from the data
    // root, archetype, slug and instance uid.
    add_storage_mounts(tpl.storage, component ? std::optional<std::string>(component->id) : std::nullopt, base, ctx,
                       host, spec);
    add_runtime_fields(spec, tpl, component, routes, r);

    // A component that lists networks gets exactly those: the default network, `public` and the
    // ones joined for needs are all discarded. This must come after add_networks, which would
    // otherwise overwrite the list.
    if (component && !component->networks.empty()) {
        spec.networks.clear();
        for (const auto& name : component->networks) {
            const bool internal = std::any_of(tpl.internal_networks.begin(), tpl.internal_networks.end(),
                                              [&](const auto& n) { return n.id == name; });
            // An internal network is prefixed with the instance uid, so two instances of one
            // template don't share it: `back` in instance `app-1` becomes `app-1_back`. Other
            // names are taken as they stand.
            spec.networks.push_back(internal ? fmt::format("{}_{}", request.instance_uid, name) : name);
        }
    }
    // Read only now, after the component's list may have replaced the default one, so that the
    // label names the first network really in the spec.
    if (!spec.networks.empty()) spec.labels["qvr.labels/network"] = spec.networks.front();
    spec.name = container_name(request.instance_uid, component ? std::optional<std::string>(component->id) : std::nullopt,
                               assigned && assigned->primary);
    add_health_flags(spec, tpl, component, r);
    return spec;
}

// Settles the primary and all route assignments before building anything, so a template with a
// conflicting declaration fails before any spec is rendered.
std::vector<ContainerSpec> build_component_specs(const TemplateV3& tpl, const RenderRequest& request,
                                                 const validator::ContractIr& contract, const eval::EvalContext& ctx,
                                                 EnvMap conditional_env, EnvMap needs_env, const RenderHost& host) {
    if (!tpl.components || tpl.components->empty())
        return {build_component_spec(tpl, request, contract, ctx, std::move(conditional_env), std::move(needs_env),
                                     std::nullopt, host)};
    const auto& components = *tpl.components;

    std::vector<const Component*> marked;
    for (const auto& c : components)
        if (c.primary) marked.push_back(&c);
    std::size_t primary = 0;
    // A lone component needs no mark: `primary` stays 0, its index. With two or more, guessing
    // would decide where unclaimed routes go, so it is an error.
    if (marked.empty()) {
        if (components.size() != 1) {
            std::vector<const Component*> all;
            for (const auto& c : components) all.push_back(&c);
            throw Error(fmt::format("nenhum component marcado `primary: true` entre {} — declare o primary (confira "
                                    "também overrides de `components:` em profiles)",
                                    joined_ids(all)));
        }
    } else if (marked.size() > 1) {
        throw Error(fmt::format("{} components marcados `primary: true` ({}) — exatamente 1 é permitido", marked.size(),
                                joined_ids(marked)));
    } else {
        // The pointers in `marked` point into the components' contiguous storage, so the
        // difference from its start is the index: the third component gives 2.
        primary = static_cast<std::size_t>(marked.front() - components.data());
    }

    // Parallel to `components`: entry i holds the routes of component i.
    std::vector<std::vector<Route>> assigned_routes(components.size());
    for (const Route& route : tpl.routes) {
        std::vector<std::size_t> claimants;
        // Checked apart from the claims, because an unknown id would match no component and the
        // route would fall silently to the primary.
        if (route.component &&
            std::none_of(components.begin(), components.end(), [&](const Component& c) { return c.id == *route.component; })) {
            std::vector<const Component*> all;
            for (const auto& c : components) all.push_back(&c);
            throw Error(fmt::format("rota `{}` declara `component: {}` que não existe no template (components: {})",
                                    route.id, *route.component, joined_ids(all)));
        }
        for (std::size_t i = 0; i < components.size(); ++i) {
            const auto& listed = components[i].routes;
            const bool lists = std::find(listed.begin(), listed.end(), route.id) != listed.end();
            // One component adds itself at most once per route, so a route and a component that
            // name each other count as a single claim. Only claims by different components
            // conflict.
            if (lists || (route.component && components[i].id == *route.component)) claimants.push_back(i);
        }
        if (claimants.size() > 1) {
            std::vector<const Component*> named;
            for (std::size_t i : claimants) named.push_back(&components[i]);
            throw Error(fmt::format("rota `{}` é reivindicada por mais de um component ({}) — use `routes[].component` "
                                    "OU `components[].routes`, não os dois",
                                    route.id, joined_ids(named)));
        }
        // A route nobody claims goes to the primary. Appending while walking the template's routes
        // keeps their order within each component.
        assigned_routes[claimants.empty() ? primary : claimants.front()].push_back(route);
    }

    std::vector<ContainerSpec> specs;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i == primary) continue;
        // The environments are copied here because each further component needs them intact.
        specs.push_back(build_component_spec(tpl, request, contract, ctx, conditional_env, needs_env,
                                             AssignedComponent{components[i], assigned_routes[i], false}, host));
    }
    // Built after the loop, which puts the primary at the end and makes this the last use of both
    // environments, so they can be moved.
    specs.push_back(build_component_spec(tpl, request, contract, ctx, std::move(conditional_env), std::move(needs_env),
                                         AssignedComponent{components[primary], assigned_routes[primary], true}, host));
    return specs;
}

}  // namespace kl::deploy
