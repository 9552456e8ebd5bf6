// Reading dynamic-configuration documents: the HTTP section's records and
// value kinds, the TCP and TLS sections' shapes, and the untagged services
// with the order their kinds are tried in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "edgewarden-core/dynamic.hpp"
#include "support/support.hpp"

namespace kl::edgewarden {
namespace {

using ::testing::HasSubstr;

// Throws the configuration away and keeps only the message, place included, of the refusal.
std::string read_error(const std::string& text) {
    return kl::test::error_message([&] { read_dynamic_config(text); });
}

// The reference points into `c`, so the configuration must outlive it. A missing router throws,
// which fails the test with the router's name instead of dereferencing null.
const Router& router(const DynamicConfig& c, std::string_view name) {
    const Router* r = c.http.routers.find(name);
    if (!r) throw std::runtime_error("no router " + std::string(name));
    return *r;
}

// Shared by both refusal tests. In the services test `yaml` holds only the body under the
// service's name, which service_error wraps into a document.
struct Case {
    const char* name;
    std::string yaml;
    std::string message;  // the reader's message, without place
};

TEST(DynamicConfig, RefusesWithTheReadersMessage) {
    const std::string web = "http:\n  routers:\n    web:\n";
    // An empty value and a written null differ for a record: `web:` with nothing after it reads as
    // a record without fields and misses `rule`, while `~` is refused as a unit value. 4294967296
    // is 2^32, one above the largest u32, so it is an invalid value, not an invalid type.
    const Case cases[] = {
        {"no document", "", "EOF while parsing a value"},
        {"comments only", "# managed-by: x\n\n# nothing else\n", "EOF while parsing a value"},
        {"two documents", "http: {}\n---\nhttp: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"null section", "http: ~\n", "http: invalid type: unit value, expected struct HttpDynamic"},
        {"section as list", "tcp: []\n", "tcp: invalid type: sequence, expected struct TcpDynamic"},
        {"tls as scalar", "tls: x\n", "tls: invalid type: string \"x\", expected struct TlsDynamic"},
        {"root as list", "[]\n", "invalid type: sequence, expected struct DynamicConfig"},
        {"router without keys", web, "http.routers.web: missing field `rule`"},
        {"router without service", web + "      rule: Host(`a`)\n", "http.routers.web: missing field `service`"},
        {"router as null", web + "      ~\n", "http.routers.web: invalid type: unit value, expected struct Router"},
        {"rule trailing", web + "      rule: Host(`a`) Path(`/b`)\n      service: s\n",
         "http.routers.web.rule: rule parse: trailing input: Path(`/b`)"},
        {"rule error", web + "      rule: \"Host(`a`) ||\"\n      service: s\n",
         "http.routers.web.rule: rule parse: Error(Error { input: \"\", code: TakeWhile1 })"},
        {"priority quoted", web + "      rule: Host(`a`)\n      service: s\n      priority: '5'\n",
         "http.routers.web.priority: invalid type: string \"5\", expected u32"},
        {"priority too big", web + "      rule: Host(`a`)\n      service: s\n      priority: 4294967296\n",
         "http.routers.web.priority: invalid value: integer `4294967296`, expected u32"},
        {"entry points scalar", web + "      rule: Host(`a`)\n      service: s\n      entryPoints: web\n",
         "http.routers.web.entryPoints: invalid type: string \"web\", expected a sequence"},
        {"tls twice", web + "      rule: Host(`a`)\n      service: s\n      tls: {}\n      tls: {}\n",
         "duplicate field `tls`"},
        {"domain without main", web + "      rule: Host(`a`)\n      service: s\n      tls: {domains: [{sans: [x]}]}\n",
         "http.routers.web.tls.domains[0]: missing field `main`"},
        {"routers as list", "http:\n  routers: [a]\n", "http.routers: invalid type: sequence, expected a map"},
        {"key as sequence", "http:\n  routers:\n    [a]: {}\n", "http.routers: invalid type: sequence, expected a string"},
        {"record key as sequence", "http:\n  [a]: {}\n", "http: invalid type: sequence, expected field identifier"},
        {"middleware as null", "http:\n  middlewares:\n    m: ~\n",
         "http.middlewares.m: invalid type: unit value, expected struct Middleware"},
        {"middleware local tag", "http:\n  middlewares:\n    m:\n      headers: !custom {a: 1}\n",
         "untagged and internally tagged enums do not support enum input"},
        {"free mapping repeats a key", "http:\n  serversTransports:\n    t: {a: 1, a: 2}\n",
         "duplicate entry with key \"a\""},
        {"stores twice", "tls:\n  stores: {}\n  stores: {}\n", "duplicate field `stores`"},
        {"certificates as mapping", "tls:\n  certificates:\n    certFile: a\n",
         "tls.certificates: invalid type: map, expected a sequence"},
        {"tcp routers as list", "tcp:\n  routers: []\n", "tcp.routers: invalid type: sequence, expected a map"},
        {"too deep", "tcp:\n  routers:\n    r: " + std::string(200, '[') + std::string(200, ']') + "\n",
         "recursion limit exceeded"},
    };
    // Matching a fragment lets one case give the full key path and another just the cause.
    for (const Case& c : cases) EXPECT_THAT(read_error(c.yaml), HasSubstr(c.message)) << c.name;
    // The place is part of the message: key path first, position last.
    EXPECT_EQ(read_error(web + "      rule: Host(`a`) Path(`/b`)\n      service: s\n"),
              "http.routers.web.rule: rule parse: trailing input: Path(`/b`) at line 4 column 13");
}

TEST(DynamicConfig, ValueKindsAndDefaults) {
    // An empty section takes its defaults, as do the sections not named at all; `http: ~` is
    // refused in the test above.
    DynamicConfig empty = read_dynamic_config("http:\n");
    EXPECT_TRUE(empty.http.routers.empty());
    EXPECT_TRUE(empty.tcp.routers.empty());
    EXPECT_TRUE(empty.tls.certificates.empty());

    // The three routers put the same fields in different null, empty and filled forms, so that
    // each form's reading can be compared. Unknown keys sit at the root and in a router to show
    // that they are skipped.
    DynamicConfig c = read_dynamic_config(R"(
unknown: {anything: [1, 2]}
http:
  routers:
    web:
      rule: "  Host(`a`)  "
      service: 8080
      entrypoints: [ignored]
      priority:
      tls: {}
      extra: {x: 1}
    api:
      rule: Host(`b`)
      service: ~
      middlewares: [auth, strip]
      tls:
    plain:
      rule: Path(`/`)
      service: 'null'
      tls: ~
      priority: 7
  middlewares:
    auth:
      basicAuth:
        users: [u]
      retry: 3
)");
    const Router& web = router(c, "web");
    // The quoted rule has spaces at both ends, and they do not stop it from reading as a plain
    // host matcher.
    EXPECT_EQ(web.rule.kind, RuleExpr::Kind::host);
    // A string field takes the text of an unquoted scalar, so a number needs no quotes here. The
    // url inside a service is stricter: there `80` is refused.
    EXPECT_EQ(web.service, "8080");
    EXPECT_TRUE(web.entry_points.empty()) << "the key is case-sensitive";
    // The key is present with an empty value, which for an optional field means absent.
    EXPECT_FALSE(web.priority.has_value());
    // `tls: {}` turns TLS on with nothing set, while `tls:` and `tls: ~` in the other two routers
    // leave it absent. Code that tests for TLS depends on this difference.
    ASSERT_TRUE(web.tls.has_value());
    EXPECT_FALSE(web.tls->cert_resolver.has_value());
    EXPECT_TRUE(web.tls->domains.empty());
    EXPECT_TRUE(web.name.empty()) << "load-time fields are left to the snapshot";

    const Router& api = router(c, "api");
    // The service name is a required string, so a plain `~` is kept as its text and not taken as
    // null.
    EXPECT_EQ(api.service, "~");
    EXPECT_EQ(api.middlewares, (std::vector<std::string>{"auth", "strip"}));
    EXPECT_FALSE(api.tls.has_value());
    EXPECT_EQ(router(c, "plain").service, "null");
    EXPECT_FALSE(router(c, "plain").tls.has_value());
    EXPECT_EQ(router(c, "plain").priority, 7u);

    const Middleware* auth = c.http.middlewares.find("auth");
    ASSERT_NE(auth, nullptr);
    // A middleware's settings are kept as name and value pairs in written order, with values left
    // as YAML: a mapping stays a mapping and `3` stays an integer.
    ASSERT_EQ(auth->settings.size(), 2u);
    EXPECT_EQ(auth->settings[0].first, "basicAuth");
    EXPECT_TRUE(auth->settings[0].second.is_mapping());
    EXPECT_EQ(auth->settings[1].second, YamlValue(3));
}

// Under the core null tag an optional value is absent in every plain null
// form, the empty one included, exactly as without the tag.
TEST(DynamicConfig, AnOptionalValueUnderTheNullTagIsAbsentInEveryPlainNullForm) {
    // The last form ends in a line feed, so the tag stands with nothing after it and only a blank
    // line follows.
    for (const std::string form : {"!!null", "!!null ~", "!!null null", "!!null NULL", "!!null\n"}) {
        const std::string text = "http:\n  routers:\n    web:\n      rule: Host(`a`)\n      service: s\n"
                                 "      priority: " + form + "\n      tls:\n        certResolver: " + form +
                                 "\n        options: " + form + "\n";
        // Declared outside the macro, whose statement has a scope of its own, so that the result
        // can be read afterwards.
        DynamicConfig c;
        ASSERT_NO_THROW(c = read_dynamic_config(text)) << form;
        const Router& web = router(c, "web");
        EXPECT_FALSE(web.priority.has_value()) << form;
        // The tls block itself is present because it has keys, even though both of their values
        // are null.
        ASSERT_TRUE(web.tls.has_value()) << form;
        EXPECT_FALSE(web.tls->cert_resolver.has_value()) << form;
        EXPECT_FALSE(web.tls->options.has_value()) << form;
    }
}

// A matcher named in letters with combining vowel signs, or in circled
// letters, is a generic matcher ("alphanumeric in the Unicode sense"): the
// router reads, and so does the document the doctor indexes.
TEST(DynamicConfig, AMatcherNamedInAnyScriptIsAGenericMatcher) {
    DynamicConfig c = read_dynamic_config(
        "http:\n  routers:\n    web:\n      rule: \"Host(`a`) && कि(`v`) || Ⓐ(`w`)\"\n      service: s\n");
    // `&&` binds tighter than `||`, so the tree is Or(And(Host, कि), Ⓐ): the first generic matcher
    // is the right side of the left operand, and the second is the right operand. A generic
    // matcher's text is the whole call, name and argument included.
    const RuleExpr& rule = router(c, "web").rule;
    ASSERT_EQ(rule.kind, RuleExpr::Kind::or_);
    EXPECT_EQ(rule.operands[0].operands[1].kind, RuleExpr::Kind::generic);
    EXPECT_EQ(rule.operands[0].operands[1].text, "कि(`v`)");
    EXPECT_EQ(rule.operands[1].text, "Ⓐ(`w`)");
}

TEST(DynamicConfig, RepeatedNamesReplaceInPlace) {
    DynamicConfig c = read_dynamic_config(R"(
http:
  routers:
    web: {rule: Host(`old`), service: s}
    api: {rule: Host(`api`), service: s}
    web: {rule: Host(`new`), service: t}
tls:
  options:
    a: {minVersion: 1}
    b: {}
    a: {minVersion: 2}
tcp:
  routers:
    r: ~
  unknown: 1
)");
    // Three entries are written and two remain. The second `web` takes the place of the first, so
    // `web` still comes before `api` although its value was read last.
    ASSERT_EQ(c.http.routers.size(), 2u);
    EXPECT_EQ(c.http.routers[0].first, "web");
    EXPECT_EQ(c.http.routers[0].second.rule.text, "new");
    EXPECT_EQ(c.http.routers[0].second.service, "t");
    ASSERT_EQ(c.tls.options.size(), 2u);
    EXPECT_EQ(c.tls.options[0].first, "a");
    EXPECT_EQ(*c.tls.options[0].second.find("minVersion"), YamlValue(2));
    ASSERT_EQ(c.tcp.routers.size(), 1u);
    // TCP routers are kept as free YAML values, so a null one is stored under its name, where a
    // null HTTP router is refused.
    EXPECT_TRUE(c.tcp.routers[0].second.is_null());
}

DynamicConfig with_service(const std::string& body) {
    return read_dynamic_config("http:\n  services:\n    s:\n" + body);
}

std::string service_error(const std::string& body) {
    return kl::test::error_message([&] { with_service(body); });
}

// The reference points into `c`, and the callers pass a temporary, so they must store the result
// with plain `auto`, which copies it before the temporary ends. The lookup is not checked for
// null: `s` has to exist. A service of another kind makes std::get throw, which fails the test.
template <class Kind>
const Kind& service_as(const DynamicConfig& c) {
    return std::get<Kind>(c.http.services.find("s")->kind);
}

TEST(Services, KindsAreTriedInOrder) {
    // Both blocks are valid here, so the result shows the order: the load balancer is tried before
    // the weighted kind and wins.
    auto lb = service_as<LoadBalancerService>(with_service(
        "      loadBalancer:\n        servers: [{url: 'http://a:80'}]\n        passHostHeader: true\n"
        "        healthCheck: {path: /h}\n      weighted: {services: [{name: x, weight: 1}]}\n"));
    ASSERT_EQ(lb.load_balancer.servers.size(), 1u);
    EXPECT_EQ(lb.load_balancer.servers[0].url, "http://a:80");
    // Keys of the load balancer without a field of their own go to `extra`, so passHostHeader
    // lands there while servers and healthCheck do not. The weighted block is outside the load
    // balancer and is not counted.
    ASSERT_EQ(lb.load_balancer.extra.size(), 1u);
    EXPECT_EQ(lb.load_balancer.extra[0].first, "passHostHeader");
    EXPECT_EQ(lb.load_balancer.extra[0].second, YamlValue(true));
    ASSERT_TRUE(lb.load_balancer.health_check.has_value());
    EXPECT_FALSE(lb.load_balancer.health_check->interval.has_value());

    // Only the weighted block reads, so the service is weighted.
    auto w = service_as<WeightedService>(with_service(
        "      loadBalancer: {servers: ~}\n      weighted: {services: [{name: x, weight: 0}]}\n"));
    // A weight of 0 is a valid value and is kept as written.
    EXPECT_EQ(w.weighted.services[0].weight, 0u);

    auto m = service_as<MirroringService>(
        with_service("      mirroring: {service: main, mirrors: [{name: shadow, percent: 10}, {name: b}]}\n"));
    EXPECT_EQ(m.mirroring.mirrors[0].percent, 10u);
    // A mirror without a percent keeps it absent, so a reader can tell it from an explicit 0.
    EXPECT_FALSE(m.mirroring.mirrors[1].percent.has_value());

    auto f = service_as<FailoverService>(with_service("      failover: {service: a, fallback: b}\n"));
    EXPECT_EQ(f.failover.fallback, "b");

    // A one-item sequence is the record written by position.
    auto seq = service_as<LoadBalancerService>(with_service("      - servers: []\n"));
    EXPECT_TRUE(seq.load_balancer.servers.empty());
    // An integer key names a field by its position; repeated extras keep
    // the first place and the last value.
    auto indexed = service_as<LoadBalancerService>(
        with_service("      0:\n        servers: []\n        sticky: a\n        other: 1\n        sticky: b\n"));
    // Key `0` stands for loadBalancer. Of its four keys, servers has its own field and the two
    // `sticky` entries share one place, which leaves two extras.
    ASSERT_EQ(indexed.load_balancer.extra.size(), 2u);
    EXPECT_EQ(indexed.load_balancer.extra[0].second, YamlValue("b"));
}

// Each kind is tried in turn and its own error is dropped, so a bad url and an unknown kind read
// the same. A local tag is the exception: it is reported by its own message.
TEST(Services, AnyFailureInsideIsTheUntaggedMessage) {
    const std::string none = "data did not match any variant of untagged enum Service";
    // The load balancer cases fix what that kind requires: a servers list that is present and not
    // null, exactly one url per server given as text, and a path in any health check.
    const Case cases[] = {
        {"no servers", "      loadBalancer: {}\n", none},
        {"servers empty", "      loadBalancer:\n        servers:\n", none},
        {"servers null", "      loadBalancer: {servers: null}\n", none},
        {"url missing", "      loadBalancer: {servers: [{}]}\n", none},
        {"url twice", "      loadBalancer: {servers: [{url: a, url: b}]}\n", none},
        {"url a number", "      loadBalancer: {servers: [{url: 80}]}\n", none},
        {"health check without path", "      loadBalancer: {servers: [], healthCheck: {interval: 5s}}\n", none},
        {"weight quoted", "      weighted: {services: [{name: a, weight: '1'}]}\n", none},
        {"weight float", "      weighted: {services: [{name: a, weight: 1.5}]}\n", none},
        {"weight negative", "      weighted: {services: [{name: a, weight: -1}]}\n", none},
        {"failover without fallback", "      failover: {service: a}\n", none},
        {"unknown kind", "      other: {}\n", none},
        {"null", "      ~\n", none},
        {"local tag", "      loadBalancer: {servers: [{url: !env URL}]}\n",
         "untagged and internally tagged enums do not support enum input"},
    };
    for (const Case& c : cases) EXPECT_THAT(service_error(c.yaml), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(service_error("      other: {}\n"), "http.services.s: " + none + " at line 4 column 7");
}

}  // namespace
}  // namespace kl::edgewarden
