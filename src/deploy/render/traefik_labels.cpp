/*
 * Builds Traefik's container labels from a template's routes. traefik_labels picks the active
 * routes, checks the host and deny paths of HTTP ones, and writes router and service keys under
 * the name from router_name, with the resolver from normalize_cert_resolver. The values still hold
 * unrendered text. apply_local_resolver_check is a separate, later step that compares resolver
 * values with names the local proxy defines, so it needs those values in their final form.
 */
#include "deploy/render/traefik_labels.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "core/utf8_chars.hpp"
#include "deploy/context/route_when_error.hpp"
#include "eval/condition.hpp"
#include "eval/eval.hpp"
#include "playbook/v3/routes.hpp"
#include "playbook/v3/validator/contract.hpp"

namespace kl::deploy {

namespace {

using playbook::v3::Route;
using playbook::v3::RouteKind;

// Used when the contract names no resolver for the text.
std::optional<std::string> builtin_resolver(const std::string& name) {
    // Keys are lower case and matched exactly, which relies on normalize_cert_resolver having
    // lowered the name. The two canonical names map to themselves.
    static const std::map<std::string, std::string> table = {
        {"le", "letsencrypt"},       {"acme", "letsencrypt"},         {"http01", "letsencrypt"},
        {"default", "letsencrypt"},  {"myresolver", "letsencrypt"},   {"letsencrypt", "letsencrypt"},
        {"dns01", "letsencrypt-dns"}, {"le-dns", "letsencrypt-dns"},  {"acme-dns", "letsencrypt-dns"},
        {"cloudflare", "letsencrypt-dns"}, {"letsencrypt-dns", "letsencrypt-dns"},
    };
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The alias table under `meta` comes first. There a canonical name matches itself as well as its
// aliases, case is ignored, and the answer has the contract's own spelling.
std::optional<std::string> contract_resolver(const std::string& name, const validator::ContractIr& contract) {
    if (contract.meta && contract.meta->cert_resolver_aliases) {
        for (const auto& [canonical, aliases] : contract.meta->cert_resolver_aliases->canonical) {
            if (equals_ignoring_ascii_case(canonical, name)) return canonical;
            for (const auto& alias : aliases)
                if (equals_ignoring_ascii_case(alias, name)) return canonical;
        }
    }
    auto top = contract.extra.find("cert_resolver_aliases");
    if (top != contract.extra.end()) {
        const nlohmann::json& table = top->second.get();
        if (table.is_object()) {
            // Unlike above, this lookup is exact against the lower-cased name, so a key matches
            // only when written in lower case. A value that is not a string is passed over and the
            // built-in table gets its turn.
            auto member = table.find(name);
            if (member != table.end() && member->is_string()) return member->get<std::string>();
        }
    }
    return std::nullopt;
}

// The text a label value becomes once rendered; as written when it cannot be.
std::string rendered_or_written(const std::string& text, const eval::EvalContext& ctx) {
    eval::TextOutcome out = eval::interpolate(text, ctx);
    return out.ok ? out.text : text;
}

// Needs route.host to be set; the caller tests that first. The checks look at the rendered text,
// although the labels receive the written one, because the rendered form is what the proxy will
// parse.
void check_rule_parts(const Route& route, const eval::EvalContext& ctx) {
    const std::string host = rendered_or_written(*route.host, ctx);
    if (!is_dns_name(host))
        throw Error(fmt::format("route `{}`: host `{}` is not a DNS name; it would not make a valid Host rule",
                                route.id, host));
    for (const auto& path : route.deny_paths) {
        if (rendered_or_written(path, ctx).find('`') != std::string::npos)
            throw Error(fmt::format("route `{}`: deny path `{}` holds a backtick, which would end its PathPrefix rule",
                                    route.id, path));
    }
}

}  // namespace

std::string router_name(std::string_view instance_uid, std::string_view route_id) {
    // One hyphen per character: "wéb" names the router "<uid>-w-b".
    const auto keep = [](char32_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    return fmt::format("{}-{}", instance_uid, kl::replace_characters(route_id, keep, "-"));
}

std::string normalize_cert_resolver(const Route& route, const validator::ContractIr& contract) {
    if (!route.tls) return "letsencrypt";
    const std::string& written = route.tls->cert_resolver;
    // " LE " becomes "le" for the lookups and ends as "letsencrypt" unless the contract says
    // otherwise. An unknown name returns from `written`, with its spaces and case intact.
    const std::string name = ascii_lower(trim_unicode_whitespace(written));
    if (auto canonical = contract_resolver(name, contract)) return *canonical;
    if (auto builtin = builtin_resolver(name)) return *builtin;
    return written;
}

bool route_is_active(const Route& route, const eval::EvalContext& ctx) {
    if (!route.when) return true;
    eval::TextOutcome out = eval::interpolate(*route.when, ctx);
    if (!out.ok) {
        throw RouteWhenError::eval_failed(*route.when, std::move(out.error))
            .to_error()
            .context("evaluating route `when:` conditions for Traefik labels");
    }
    return eval::condition_is_true(out.text);
}

std::map<std::string, std::string> traefik_labels(const std::vector<Route>& routes, std::string_view instance_uid,
                                                  const validator::ContractIr& contract,
                                                  const eval::EvalContext& ctx) {
    std::vector<const Route*> active;
    // Every condition is evaluated before a label is written, so one failing `when` fails the
    // whole build. The pointers refer into `routes`, which outlives them.
    for (const auto& route : routes)
        if (route_is_active(route, ctx)) active.push_back(&route);

    std::map<std::string, std::string> labels;
    // Without active routes not even traefik.enable is set.
    if (active.empty()) return labels;
    labels["traefik.enable"] = "true";
    for (const Route* route : active) {
        // Ids "a.b" and "a-b" give the same router name, so the later of the two overwrites the
        // earlier one's keys.
        const std::string router = router_name(instance_uid, route->id);
        const std::string port = std::to_string(route->port);
        switch (route->kind) {
            case RouteKind::http: {
                // Leaves the switch, not the loop: an HTTP route without a host gets no router,
                // and the next route is still handled.
                if (!route->host) break;
                check_rule_parts(*route, ctx);
                // Host `a.example` with deny path `/admin` gives Host(`a.example`) &&
                // !PathPrefix(`/admin`), so denied paths match no rule of this router.
                std::string rule = fmt::format("Host(`{}`)", *route->host);
                for (const auto& path : route->deny_paths) rule += fmt::format(" && !PathPrefix(`{}`)", path);
                labels[fmt::format("traefik.http.routers.{}.rule", router)] = rule;
                labels[fmt::format("traefik.http.routers.{}.entrypoints", router)] = "websecure";
                labels[fmt::format("traefik.http.routers.{}.tls.certresolver", router)] =
                    normalize_cert_resolver(*route, contract);
                labels[fmt::format("traefik.http.services.{}.loadbalancer.server.port", router)] = port;
                labels[fmt::format("traefik.http.routers.{}.service", router)] = router;
                break;
            }
            case RouteKind::tcp:
                // A TCP router must have a HostSNI rule, and plain TCP carries no server name to
                // match, hence the wildcard. UDP routers take no rule at all, so the next case
                // sets none.
                labels[fmt::format("traefik.tcp.routers.{}.rule", router)] = "HostSNI(`*`)";
                labels[fmt::format("traefik.tcp.routers.{}.entrypoints", router)] = "tcp";
                labels[fmt::format("traefik.tcp.services.{}.loadbalancer.server.port", router)] = port;
                break;
            case RouteKind::udp:
                labels[fmt::format("traefik.udp.routers.{}.entrypoints", router)] = "udp";
                labels[fmt::format("traefik.udp.services.{}.loadbalancer.server.port", router)] = port;
                break;
        }
    }
    return labels;
}

bool names_cert_resolver(std::string_view key) {
    // Matching the suffix keeps this independent of the router name inside the key.
    return key.ends_with(".tls.certresolver");
}

void apply_local_resolver_check(std::map<std::string, std::string>& labels,
                                const std::vector<std::string>& local_resolvers,
                                const std::function<void(std::string_view)>& warn) {
    // Also guards the front() calls below, which need at least one name.
    if (local_resolvers.empty()) return;
    struct Change {
        std::string key, from, to;
    };
    // Changes are collected first and reported after the loop, so the labels are fully rewritten
    // before `warn` runs. Warnings come out in key order.
    std::vector<Change> changes;
    for (auto& [key, value] : labels) {
        if (!names_cert_resolver(key)) continue;
        bool known = false;
        for (const auto& name : local_resolvers) known = known || equals_ignoring_ascii_case(name, value);
        // A value that differs from a defined name only in case is kept as written.
        if (known) continue;
        changes.push_back({key, value, local_resolvers.front()});
        value = local_resolvers.front();
    }
    for (const auto& c : changes)
        warn(fmt::format("warn: certresolver `{}` não existe no Traefik local — reescrevendo pra `{}` ({})\n", c.from,
                         c.to, c.key));
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // The empty test comes first because front() and back() need a character. It also refuses
        // "a..b" and a trailing dot: for "a." the second label starts at the end of the text and
        // is empty.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace kl::deploy
