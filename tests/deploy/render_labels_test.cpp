// Proxy routing labels: router names, which routes are active, the rules,
// the resolver names (normalised, then checked against the local proxy) and
// the hosts and paths a rule may hold.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "deploy/render/traefik_labels.hpp"
#include "eval/context.hpp"
#include "playbook/v3/routes.hpp"
#include "playbook/v3/validator/contract.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using playbook::v3::Route;
using playbook::v3::RouteKind;
using playbook::v3::Tls;
using Labels = std::map<std::string, std::string>;

// Checks how routes become proxy labels, and how those labels are then fitted to the resolvers of
// the local proxy. `http` builds a plain route, a test fills `ctx.inputs`, and the fixture's
// `labels` renders the routes into one map, which is mostly compared whole so that a surplus key
// fails too. Other tests call `router_name`, `normalize_cert_resolver` and `is_dns_name` directly.
// The last test works on a ready-made label map, which `apply_local_resolver_check` changes in
// place while it reports each rewrite through a callback.
Route http(std::string id, std::optional<std::string> host, std::optional<std::string> when = std::nullopt) {
    Route r;
    r.id = std::move(id);
    r.kind = RouteKind::http;
    r.port = 8080;
    r.host = std::move(host);
    r.when = std::move(when);
    return r;
}

// GoogleTest builds a new fixture for each test, so inputs set in one test are not seen by the
// next.
class TraefikLabels : public ::testing::Test {
protected:
    // The prefix is fixed at `i-1`, so route `web` is found under `i-1-web`. The context is read
    // during the call; inputs must be set before it.
    Labels labels(const std::vector<Route>& routes) { return traefik_labels(routes, "i-1", contract, ctx); }

    eval::EvalContext ctx;
    // Constant, so a test that needs other resolver tables has to change a copy.
    const validator::ContractIr contract = validator::load_embedded_contract();
};

TEST(RouterName, IdCharactersOutsideLettersDigitsAndUnderscoreBecomeHyphens) {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // `\xa9b` would be read as one escape, not as a byte and the letter `b`.
    const std::pair<std::string, std::string> cases[] = {
        {"web", "blog-1-web"},
        {"api/v1.x", "blog-1-api-v1-x"},
        {"a_b-C9", "blog-1-a_b-C9"},
        // One hyphen per character, however many bytes it takes.
        {"caf\xc3\xa9", "blog-1-caf-"},
        {"w\xc3\xa9" "b", "blog-1-w-b"},
        {"\xe2\x82\xac" "1", "blog-1--1"},
        {"\xf0\x9f\x98\x80", "blog-1--"},
        // A byte that is not UTF-8 is a character of its own.
        {"a\xff\xfe", "blog-1-a--"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(router_name("blog-1", id), name) << id;
    // Different ids can therefore end up with the same router name, and their labels then share
    // the same keys.
    EXPECT_EQ(router_name("u", "a.b"), router_name("u", "a-b"));
}

TEST_F(TraefikLabels, ANonAsciiRouteIdNamesEveryRouterKeyAndTheServiceOnce) {
    // The one cleaned name has to appear in the router keys, in the service key and as the value
    // of `.service`. If one of them kept the raw id, the router would point to a service that
    // isn't defined.
    const Labels expected = {
        {"traefik.enable", "true"},
        {"traefik.http.routers.i-1-w-b.rule", "Host(`a.example.com`)"},
        {"traefik.http.routers.i-1-w-b.entrypoints", "websecure"},
        {"traefik.http.routers.i-1-w-b.tls.certresolver", "letsencrypt"},
        {"traefik.http.services.i-1-w-b.loadbalancer.server.port", "8080"},
        {"traefik.http.routers.i-1-w-b.service", "i-1-w-b"},
    };
    EXPECT_EQ(labels({http("w\xc3\xa9" "b", "a.example.com")}), expected);
}

TEST_F(TraefikLabels, WhenForms) {
    // `cap` and `off` test letter case and surrounding blanks; `word` is a text that is neither a
    // yes nor a no.
    ctx.inputs = {{"yes", "true"}, {"no", "false"}, {"cap", "False"}, {"zero", "0"}, {"empty", ""}, {"word", "maybe"},
                  {"off", " OFF "}, {"null", "null"}, {"one", "1"}};
    struct Case {
        std::optional<std::string> when;
        bool active;
    };
    // Conditions are rendered first and then compared: `false`, `0`, `no`, `off`, `null` and the
    // empty text switch a route off, whatever their case or outer blanks. Other texts leave it on,
    // so `maybe` counts as active.
    const std::vector<Case> cases = {
        {std::nullopt, true},     {"true", true},           {"${input.yes}", true},  {"${input.word}", true},
        {"${input.one}", true},   {"false", false},         {"${input.no}", false},  {"${input.cap}", false},
        {"${input.zero}", false}, {"${input.empty}", false}, {"", false},            {"${input.off}", false},
        {"${input.null}", false}, {"no", false},
    };
    for (const auto& c : cases) {
        const Labels l = labels({http("r", "a.example.com", c.when)});
        // With its one route inactive, a container gets no labels at all, not even
        // `traefik.enable`.
        EXPECT_EQ(l.count("traefik.enable"), c.active ? 1u : 0u) << c.when.value_or("<none>");
        EXPECT_EQ(l.count("traefik.http.routers.i-1-r.rule"), c.active ? 1u : 0u);
    }
}

TEST_F(TraefikLabels, LabelsByKind) {
    Route tcp;
    tcp.id = "db";
    tcp.kind = RouteKind::tcp;
    tcp.port = 5432;
    // A host and a deny path are set on purpose: the expected TCP rule is `HostSNI(*)` regardless,
    // and neither value turns up in a label.
    tcp.host = "ignored.example.com";
    tcp.deny_paths = {"/x"};
    // Copied from the TCP route, so it has the same host and deny path to ignore. A UDP router
    // gets no rule label at all.
    Route udp = tcp;
    udp.id = "dns";
    udp.kind = RouteKind::udp;
    udp.port = 53;
    Route web = http("web", "a.example.com");
    web.deny_paths = {"/admin", "/.env"};
    // Each deny path adds a negated `PathPrefix` to the host rule, joined by `&&` in the order
    // given. TCP and UDP routers have key spaces of their own, and `traefik.enable` is written
    // once for all three routes.
    const Labels expected = {
        {"traefik.enable", "true"},
        {"traefik.http.routers.i-1-web.rule", "Host(`a.example.com`) && !PathPrefix(`/admin`) && !PathPrefix(`/.env`)"},
        {"traefik.http.routers.i-1-web.entrypoints", "websecure"},
        {"traefik.http.routers.i-1-web.tls.certresolver", "letsencrypt"},
        {"traefik.http.services.i-1-web.loadbalancer.server.port", "8080"},
        {"traefik.http.routers.i-1-web.service", "i-1-web"},
        {"traefik.tcp.routers.i-1-db.rule", "HostSNI(`*`)"},
        {"traefik.tcp.routers.i-1-db.entrypoints", "tcp"},
        {"traefik.tcp.services.i-1-db.loadbalancer.server.port", "5432"},
        {"traefik.udp.routers.i-1-dns.entrypoints", "udp"},
        {"traefik.udp.services.i-1-dns.loadbalancer.server.port", "53"},
    };
    EXPECT_EQ(labels({web, tcp, udp}), expected);

    EXPECT_EQ(labels({}), Labels{});
    EXPECT_EQ(labels({http("off", "a.example.com", "false")}), Labels{});
    // Unlike an inactive route, an active one without a host still switches the proxy on, but it
    // gets no router and no service.
    EXPECT_EQ(labels({http("nohost", std::nullopt)}), (Labels{{"traefik.enable", "true"}}));
}

TEST_F(TraefikLabels, SameRouterNameLaterRouteWins) {
    Route first = http("a.b", "first.example.com");
    Route second = http("a-b", "second.example.com");
    second.port = 9000;
    // `a.b` and `a-b` both become `i-1-a-b`. Rule and port are both checked, so that the result is
    // seen to be the second route's and not a mix of the two.
    const Labels l = labels({first, second});
    EXPECT_EQ(l.at("traefik.http.routers.i-1-a-b.rule"), "Host(`second.example.com`)");
    EXPECT_EQ(l.at("traefik.http.services.i-1-a-b.loadbalancer.server.port"), "9000");
}

TEST_F(TraefikLabels, ResolverNormalisation) {
    struct Case {
        std::optional<std::string> written;  // none: no tls
        std::string resolver;
    };
    // Known aliases match without regard to case and outer blanks, so ` LE ` gives `letsencrypt`.
    // A name found in no table is returned exactly as written: ` Custom ` keeps its blanks.
    const std::vector<Case> cases = {
        {std::nullopt, "letsencrypt"},
        {" LE ", "letsencrypt"},
        {"acme", "letsencrypt"},
        {"MyResolver", "letsencrypt"},
        {"letsencrypt", "letsencrypt"},
        {"CloudFlare", "letsencrypt-dns"},
        {"\tdns01\n", "letsencrypt-dns"},
        {"LetsEncrypt-DNS", "letsencrypt-dns"},
        {" Custom ", " Custom "},
        {"zerossl", "zerossl"},
    };
    for (const auto& c : cases) {
        Route r = http("r", "a.example.com");
        // The second member of `Tls` is filled to show that it has no influence on the resolver
        // name.
        if (c.written) r.tls = Tls{*c.written, {"ignored.example.com"}};
        EXPECT_EQ(normalize_cert_resolver(r, contract), c.resolver) << c.written.value_or("<no tls>");
    }
}

TEST_F(TraefikLabels, ResolverTablesOfTheContractComeFirst) {
    validator::ContractIr custom = contract;
    // `le` is listed under both names, and `zeta` is written first, so the expected `alpha` can't
    // come from the order of writing.
    custom.meta->cert_resolver_aliases->canonical = {{"zeta", {"le"}}, {"alpha", {"acme", "le"}}};
    custom.extra["cert_resolver_aliases"] = nlohmann::json::parse(R"({"corp": "corp-acme", "num": 3})");
    struct Case {
        std::string written, resolver;
    };
    // The tables are asked in turn: canonical names, the alias object, the built-in table. `dns01`
    // is in neither of the first two and still gets its built-in meaning, so the contract's tables
    // add to the built-in one and do not replace it.
    const std::vector<Case> cases = {
        {"LE", "alpha"},           // canonical names in ascending order: alpha before zeta
        {"Zeta", "zeta"},          // a canonical name stands for itself
        {"corp", "corp-acme"},     // then the top-level alias object
        {"num", "num"},            // a member that is not a text is no alias
        {"dns01", "letsencrypt-dns"},  // then the built-in table
    };
    for (const auto& c : cases) {
        Route r = http("r", "a.example.com");
        r.tls = Tls{c.written, {}};
        EXPECT_EQ(normalize_cert_resolver(r, custom), c.resolver) << c.written;
    }
}

TEST_F(TraefikLabels, HostsAndDenyPathsThatWouldBreakTheRule) {
    // Put into a rule as it is, `evil` would close the backtick quote and give ``Host(`x`) ||
    // Host(`y`)``, a second host that the route never declared.
    ctx.inputs = {{"domain", "shop.example.com"}, {"evil", "x`) || Host(`y"}, {"path", "/a`b"}};
    struct Case {
        std::optional<std::string> host;
        std::vector<std::string> deny;
        std::string error;  // empty: accepted
    };
    // Hosts are checked after rendering, so the error shows the rendered text; a reference that
    // can't be rendered stays as written and fails as a name. Deny paths are checked after
    // rendering too, since `${input.path}` looks harmless until then, but their error quotes the
    // path as written.
    const std::vector<Case> cases = {
        {"${input.domain}", {"/admin"}, ""},
        {"a-b.c1.example", {}, ""},
        {"${input.evil}", {},
         "route `r`: host `x`) || Host(`y` is not a DNS name; it would not make a valid Host rule"},
        {"a.example.com`", {}, "route `r`: host `a.example.com`` is not a DNS name; it would not make a valid Host rule"},
        {"${input.missing}", {}, "route `r`: host `${input.missing}` is not a DNS name; it would not make a valid Host rule"},
        {"-a.example.com", {}, "route `r`: host `-a.example.com` is not a DNS name; it would not make a valid Host rule"},
        {"a..example.com", {}, "route `r`: host `a..example.com` is not a DNS name; it would not make a valid Host rule"},
        {"a.example.com", {"/ok", "/x`y"}, "route `r`: deny path `/x`y` holds a backtick, which would end its PathPrefix rule"},
        {"a.example.com", {"${input.path}"},
         "route `r`: deny path `${input.path}` holds a backtick, which would end its PathPrefix rule"},
    };
    for (const auto& c : cases) {
        Route r = http("r", c.host);
        r.deny_paths = c.deny;
        // Declared inside the loop, so a case that doesn't throw leaves it empty, which is how the
        // table marks an accepted route.
        std::string error;
        try {
            labels({r});
        } catch (const kl::Error& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error) << c.host.value_or("");
    }
    // An inactive route's host is never looked at.
    EXPECT_NO_THROW(labels({http("r", "not a host", "false")}));
}

TEST(DnsName, Forms) {
    // Upper case and labels made up of digits pass, and so does a label of 63 characters, the
    // longest allowed.
    for (const std::string& ok : std::vector<std::string>{"a", "example.com", "x-1.y2.example", "A.B", "1.2.3.4", std::string(63, 'a') + ".com"})
        EXPECT_TRUE(is_dns_name(ok)) << ok;
    // A trailing dot, an underscore and non-ASCII letters are refused, as are hyphens at either
    // end of a label. 64 characters are one too many for a label.
    for (const std::string& bad : std::vector<std::string>{"", ".", "a.", ".a", "a..b", "-a", "a-", "a_b.com", "a b", "a/b", "caf\xc3\xa9.fr",
                            std::string(64, 'a') + ".com", std::string(254, 'a')})
        EXPECT_FALSE(is_dns_name(bad)) << bad;
}

TEST(LocalResolverCheck, UnknownResolversRewrittenToTheFirstLocalOne) {
    kl::test::ScopedEnv plain("NO_COLOR", std::string("1"));
    // `MAIN` differs from the local `main` in case alone: it counts as known and keeps its
    // spelling. `user.label` has a resolver's name as its value, but its key isn't a resolver key.
    Labels labels = {
        {"traefik.http.routers.a.tls.certresolver", "letsencrypt"},
        {"traefik.http.routers.b.tls.certresolver", "MAIN"},
        {"traefik.http.routers.c.tls.certresolver", "zerossl"},
        {"user.label", "letsencrypt"},
        // Any key that ends in ".tls.certresolver" names a resolver, the
        // bare suffix included; one without its leading dot does not.
        {".tls.certresolver", "bare"},
        {"tls.certresolver", "no-dot"},
    };
    std::vector<std::string> warnings;
    // The order of the local list matters: `main` comes first, so it is the replacement for each
    // unknown name and `backup` is never used.
    apply_local_resolver_check(labels, {"main", "backup"}, [&](std::string_view w) { warnings.emplace_back(w); });
    const Labels expected = {
        {"traefik.http.routers.a.tls.certresolver", "main"},
        {"traefik.http.routers.b.tls.certresolver", "MAIN"},
        {"traefik.http.routers.c.tls.certresolver", "main"},
        {"user.label", "letsencrypt"},
        {".tls.certresolver", "main"},
        {"tls.certresolver", "no-dot"},
    };
    EXPECT_EQ(labels, expected);
    // Warnings follow the sorted keys of the map, not the order of writing: `.tls.certresolver`
    // comes first because a dot sorts before letters. Each one names the old resolver, the new one
    // and the label key.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "warn: certresolver `bare` não existe no Traefik local — reescrevendo pra `main` "
                            "(.tls.certresolver)\n",
                            "warn: certresolver `letsencrypt` não existe no Traefik local — reescrevendo pra `main` "
                            "(traefik.http.routers.a.tls.certresolver)\n",
                            "warn: certresolver `zerossl` não existe no Traefik local — reescrevendo pra `main` "
                            "(traefik.http.routers.c.tls.certresolver)\n"}));

    Labels untouched = {{"traefik.http.routers.a.tls.certresolver", "anything"}};
    // An empty resolver list stands for no proxy found. The same `warnings` vector is passed
    // again, so a count still at 3 shows that this call added nothing.
    apply_local_resolver_check(untouched, {}, [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(untouched.at("traefik.http.routers.a.tls.certresolver"), "anything");
    EXPECT_EQ(warnings.size(), 3u) << "no proxy found: nothing rewritten, nothing said";
}

}  // namespace
}  // namespace kl::deploy
