/*
 * Derives what an instance can say about itself before it runs: its network name, its route hosts
 * and URLs, and the hosts its proxy labels name. fill_self_namespace writes into the context it
 * also evaluates against, so a route's host can depend on what the context held earlier, routes of
 * previous iterations included.
 */
#include "deploy/context/self_namespace.hpp"

#include <algorithm>

#include "eval/eval.hpp"
#include "playbook/v3/template.hpp"

namespace kl::deploy {

namespace v3 = kl::playbook::v3;

std::string main_network_name(const v3::TemplateV3& tpl) {
    if (!tpl.runtime || !tpl.runtime->network) return "public";
    static constexpr std::string_view kSlug = "${SLUG}";
    const std::string& name = tpl.runtime->network->name;
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    // The search resumes after each marker in the source name, so inserted text is not scanned
    // again: "${SLUG}-net" with slug "blog" gives "blog-net".
    for (std::size_t at; (at = name.find(kSlug, pos)) != std::string::npos; pos = at + kSlug.size()) {
        out.append(name, pos, at - pos);
        out += tpl.identity.slug;
    }
    out.append(name, pos);
    return out;
}

void fill_self_namespace(eval::EvalContext& ctx, const v3::TemplateV3& tpl, std::string_view instance_uid) {
    for (const v3::Route& route : tpl.routes) {
        std::string host;
        if (route.host) {
            eval::TextOutcome evaluated = eval::interpolate(*route.host, ctx);
            host = evaluated.ok ? std::move(evaluated.text) : *route.host;
        }
        const bool secure = route.tls.has_value() || route.kind != v3::RouteKind::http;
        // Built before the next statement moves `host` away.
        std::string url = std::string(secure ? "https" : "http") + "://" + host;
        ctx.routes[route.id] = eval::RouteContext{std::move(host), std::move(url), route.port};
    }
    ctx.container_name = std::string(instance_uid);
    ctx.container_network = main_network_name(tpl);
    ctx.species = tpl.identity.slug;
}

std::vector<std::string> route_hosts_from_labels(const std::map<std::string, std::string>& labels) {
    static constexpr std::string_view kOpen = "Host(`";
    std::vector<std::string> hosts;
    for (const auto& [key, value] : labels) {
        std::size_t pos = 0;
        while (true) {
            const std::size_t open = value.find(kOpen, pos);
            if (open == std::string::npos) break;
            const std::size_t start = open + kOpen.size();
            const std::size_t close = value.find('`', start);
            if (close == std::string::npos) break;
            std::string host = value.substr(start, close - start);
            if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
                hosts.push_back(std::move(host));
            // Going on from the closing backtick lets one label value with several Host rules give
            // a host for each.
            pos = close + 1;
        }
    }
    return hosts;
}

}  // namespace kl::deploy
