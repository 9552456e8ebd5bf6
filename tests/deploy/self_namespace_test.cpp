// The `self` values of routes and container, and the hosts read back from a
// spec's proxy labels.

#include <gtest/gtest.h>

#include "deploy/context/self_namespace.hpp"
#include "eval/eval.hpp"
#include "playbook/v3/template_io.hpp"

namespace kl::deploy {
namespace {

namespace v3 = kl::playbook::v3;

// Checks how fill_self_namespace turns a template's routes and runtime network into the values
// behind `${self...}`, and how route_hosts_from_labels gets hosts back out of proxy rules. The
// helper completes a minimal template with the YAML under test, which must start at the left
// margin because it continues the top-level mapping. The filling tests use a fresh context per
// template and read its fields afterwards; the label test needs no template at all.
v3::TemplateV3 with_self_namespace(const std::string& more) {
    return v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: shop, name: Shop, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
        "image: nginx\n" +
        more);
}

TEST(SelfNamespace, RouteHostsUrlsAndPorts) {
    const v3::TemplateV3 tpl = with_self_namespace(
        "routes:\n"
        "  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n"
        "  - {id: secure, kind: http, port: 443, host: 'app.${input.domain}', tls: {cert_resolver: le}}\n"
        "  - {id: bare, kind: http, port: 8080}\n"
        "  - {id: db, kind: tcp, port: 5432, host: 'db.example'}\n"
        "  - {id: dns, kind: udp, port: 53, host: '${input.missing}'}\n"
        "  - {id: twice, kind: http, port: 1, host: first}\n"
        "  - {id: twice, kind: http, port: 2, host: second}\n");
    eval::EvalContext ctx;
    // Has to be set before the call below, since route hosts are interpolated while the namespace
    // is being filled.
    ctx.inputs = {{"domain", "shop.example"}};
    fill_self_namespace(ctx, tpl, "shop-1");

    struct Expected {
        const char* id;
        const char* host;
        const char* url;
        std::uint16_t port;
    };
    const Expected expected[] = {
        {"bare", "", "http://", 8080},
        {"db", "db.example", "https://db.example", 5432},
        {"dns", "${input.missing}", "https://${input.missing}", 53},  // kept as written, no failure
        {"secure", "app.shop.example", "https://app.shop.example", 443},
        {"twice", "second", "http://second", 2},
        {"web", "shop.example", "http://shop.example", 80},
    };
    // Seven routes are written but six are expected: both `twice` entries share one key and the
    // later one wins, with host `second` and port 2.
    ASSERT_EQ(ctx.routes.size(), std::size(expected));
    for (const auto& e : expected) {
        const eval::RouteContext& r = ctx.routes.at(e.id);
        EXPECT_EQ(r.host, e.host) << e.id;
        EXPECT_EQ(r.url, e.url) << e.id;
        EXPECT_EQ(r.port, e.port) << e.id;
    }
    EXPECT_EQ(ctx.container_name, "shop-1");
    EXPECT_EQ(ctx.container_network, "public");
    EXPECT_EQ(ctx.species, "shop");
    // Later references read what was filled.
    EXPECT_EQ(eval::interpolate("${self.route.secure.url}|${self.container.network}", ctx).text,
              "https://app.shop.example|public");
}

// `${SLUG}` takes the template's slug, shop, and not the uid `u` that is passed in. A runtime
// section without a network ends up on `public`, just like no runtime section.
TEST(SelfNamespace, ContainerNetworkFromTheRuntimeNetwork) {
    const std::pair<const char*, const char*> cases[] = {
        {"runtime:\n  network: {name: '${SLUG}-net'}\n", "shop-net"},
        {"runtime:\n  network: {name: '${SLUG}'}\n", "shop"},
        {"runtime:\n  network: {name: 'edge'}\n", "edge"},
        {"runtime:\n  user: app\n", "public"},
        {"", "public"},
    };
    for (const auto& [runtime, network] : cases) {
        eval::EvalContext ctx;
        fill_self_namespace(ctx, with_self_namespace(runtime), "u");
        EXPECT_EQ(ctx.container_network, network) << runtime;
    }
}

// Labels are visited in the map's key order, so a.rule comes before b.rule although it is written
// second, and its a.example is not repeated. A missing closing backtick drops only that last host;
// the next label is still scanned. `HostSNI(` does not contain `Host(` and so yields nothing.
TEST(RouteHostsFromLabels, HostsInKeyOrderOnceEach) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> labels;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"two_hosts_in_one_rule_and_a_repeat",
         {{"b.rule", "Host(`b.example`) || Host(`a.example`)"}, {"a.rule", "Host(`a.example`) && PathPrefix(`/x`)"}},
         {"a.example", "b.example"}},
        {"no_closing_backtick_ends_the_value",
         {{"a", "Host(`one.example`) || Host(`two.example"}, {"b", "Host(`three.example`)"}},
         {"one.example", "three.example"}},
        {"empty_host_is_skipped_and_scanning_goes_on", {{"a", "Host(``) || Host(`next.example`)"}}, {"next.example"}},
        {"no_rules", {{"a", "traefik.enable=true"}, {"b", "HostSNI(`*`)"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(route_hosts_from_labels(c.labels), c.hosts) << c.name;
}

}  // namespace
}  // namespace kl::deploy
