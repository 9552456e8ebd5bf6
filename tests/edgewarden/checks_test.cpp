// Every check's findings: code, level, subject, message and remediation,
// with in-memory services where a check needs one.

#include <gtest/gtest.h>

#include <filesystem>

#include "doctor_fakes.hpp"

namespace kl::edgewarden::testing {
namespace {

using Strings = std::vector<std::string>;

// Sets just the two fields the mount and network checks are tested on; the others keep their
// defaults.
ContainerDetails container(std::vector<std::string> networks, std::vector<ContainerMount> mounts = {}) {
    ContainerDetails d;
    d.networks = std::move(networks);
    d.mounts = std::move(mounts);
    return d;
}

// One fixture is taken through the states in turn. The context shares the fake, so a change to api
// is seen by the next run without setting it again.
TEST(ApiCheck, ReportsAbsentFailingAndVersionlessApis) {
    DoctorFixture f({{"a.yml", "http: {}\n"}});
    EXPECT_EQ(f.run("EW-API"), (std::vector<Finding>{{Level::info, "EW-API-000", "no TraefikApi provided to doctor",
                                                       Subject::global(),
                                                       "Pass api: Some(...) when constructing DoctorCtx"}}));
    auto api = std::make_shared<FakeApi>();
    f.ctx.api = api;
    EXPECT_TRUE(f.run("EW-API").empty());
    api->answer.version = "";
    EXPECT_EQ(f.run("EW-API"), (std::vector<Finding>{{Level::info, "EW-API-002",
                                                       "Traefik API responded but version is empty", Subject::global(),
                                                       std::nullopt}}));
    // The version set above stays in place, yet the failed call is the sole finding: an answer
    // that never arrived is not judged as well.
    api->overview_error = "connection refused";
    EXPECT_EQ(f.run("EW-API"),
              (std::vector<Finding>{{Level::critical, "EW-API-001", "Traefik API call failed: connection refused",
                                     Subject::global(), "Check the api_url and Traefik api.insecure/dashboard config"}}));
}

TEST(DynDirCheck, DirectoryAndItsMount) {
    DoctorFixture f({{"a.yml", "http: {}\n"}});
    std::filesystem::path dir = f.dir.path();
    EXPECT_TRUE(f.run("EW-DYNDIR").empty());

    auto inspector = std::make_shared<FakeInspector>();
    f.ctx.inspector = inspector;
    f.ctx.traefik_container = "proxy";
    // A mount is given as host path, path in the container, and mode. The host side is the
    // fixture's own directory.
    inspector->containers["proxy"] = container({}, {{dir.string() + "//", "/etc/traefik/dynamic", "ro"}});
    EXPECT_TRUE(f.run("EW-DYNDIR").empty()) << "a trailing or doubled slash names the same directory";
    // The leniency about slashes covers the host side alone. A trailing slash on the container
    // side makes the mount count as absent.
    inspector->containers["proxy"] = container({}, {{dir.string(), "/etc/traefik/dynamic/", "ro"}});
    EXPECT_EQ(f.run("EW-DYNDIR"),
              (std::vector<Finding>{{Level::critical, "EW-DYNDIR-002",
                                     "dynamic_dir " + dir.string() + " not mounted into proxy at /etc/traefik/dynamic",
                                     Subject::file(dir), "Add bind-mount in docker-compose.yml or container args"}}));
    inspector->containers.clear();
    EXPECT_TRUE(f.run("EW-DYNDIR").empty()) << "an uninspectable container is passed over";

    // The path exists but is a regular file, so existence is not enough. Dropping the inspector
    // keeps the mount check out of this step.
    f.ctx.dynamic_dir = dir / "a.yml";
    f.ctx.inspector = nullptr;
    EXPECT_EQ(f.run("EW-DYNDIR"), (std::vector<Finding>{{Level::critical, "EW-DYNDIR-001",
                                                          "dynamic_dir " + (dir / "a.yml").string() + " not a directory",
                                                          Subject::file(dir / "a.yml"), "mkdir -p the dynamic dir"}}));
    f.ctx.dynamic_dir.reset();
    EXPECT_EQ(f.run("EW-DYNDIR"), (std::vector<Finding>{{Level::warning, "EW-DYNDIR-000",
                                                          "no dynamic_dir provided to doctor", Subject::global(),
                                                          "Pass dynamic_dir via discovery::find_traefik_instance"}}));
}

// The fixture is built from three good files, and two are spoiled afterwards. Findings can
// therefore come only from reading the disk again, not from the snapshot already held. The files
// are given as b, a, c, but the findings come as a, then c.
TEST(YamlCheck, RereadsEveryFileInPathOrder) {
    DoctorFixture f({{"b.yml", "http: {}\n"}, {"a.yml", "http: {}\n"}, {"c.yml", "http: {}\n"}});
    EXPECT_TRUE(f.run("EW-YAML").empty());
    std::filesystem::remove(f.dir / "a.yml");
    // YAML forbids tabs as indentation, so this line is a syntax error.
    kl::test::write_text(f.dir / "c.yml", "http:\n\t routers: {}\n");
    std::vector<Finding> found = f.run("EW-YAML");
    // Stops the test here on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (Finding{Level::critical, "EW-YAML-002",
                                 "cannot read " + (f.dir / "a.yml").string() + ": No such file or directory (os error 2)",
                                 Subject::file(f.dir / "a.yml"), "Check file existence/permissions"}));
    EXPECT_EQ(found[1].code, "EW-YAML-001");
    // rfind with position 0 tests for a prefix. The parser's own wording after it is left open.
    EXPECT_EQ(found[1].message.rfind("yaml parse error in " + (f.dir / "c.yml").string() + ": ", 0), 0u)
        << found[1].message;
    EXPECT_EQ(found[1].remediation, "Fix YAML syntax");
}

// Router a names y.test before x.test, and that sets the order of the findings. Router c is listed
// twice because repeats within one rule are not collapsed. Router b appears once for x.test,
// though its rule has that host both negated and in capitals. The pattern in d gives no finding.
TEST(DuplCheck, HostsSharedByRoutersInFirstAppearanceOrder) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    a: {rule: "Host(`y.test`) || Host(`x.test`)", service: s}
    b: {rule: "!Host(`x.test`) && Host(`X.test`)", service: s}
    c: {rule: "Host(`y.test`) || Host(`y.test`)", service: s}
    d: {rule: "HostRegexp(`{sub:[a-z]+}.test`) && Path(`/`)", service: s}
)Y"}});
    std::vector<Finding> found = f.run("EW-DUPL");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (Finding{Level::warning, "EW-DUPL-001", "domain 'y.test' shared by: a, c, c",
                                 Subject::domain("y.test"), "Consolidate routers or use distinct hosts"}));
    EXPECT_EQ(found[1].message, "domain 'x.test' shared by: a, b");
}

// References are looked up as written: api@docker is missing even though api is defined. A missing
// middleware is a warning, while a missing service or weighted child is critical. Router findings
// come before service findings.
TEST(DanglingCheck, MissingServicesMiddlewaresAndWeightedChildren) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a`), service: api@docker, middlewares: [auth, strip]}
    ok: {rule: Host(`b`), service: api}
  middlewares:
    strip: {stripPrefix: {prefixes: [/x]}}
  services:
    api: {loadBalancer: {servers: []}}
    blue-green: {weighted: {services: [{name: api, weight: 1}, {name: green, weight: 1}]}}
    mirror: {mirroring: {service: gone, mirrors: [{name: gone2}]}}
)Y"}});
    // The service mirror adds nothing here although gone and gone2 are undefined, so mirroring
    // targets are outside this check.
    EXPECT_EQ(f.run("EW-DANGLING"),
              (std::vector<Finding>{
                  {Level::critical, "EW-DANGLING-001", "router 'web' references missing service 'api@docker'",
                   Subject::router("web"), "Create or fix 'api@docker'"},
                  {Level::warning, "EW-DANGLING-002", "router 'web' references missing middleware 'auth'",
                   Subject::router("web"), "Create or fix 'auth'"},
                  {Level::critical, "EW-DANGLING-003", "service 'blue-green' references missing weighted_child 'green'",
                   Subject::service("blue-green"), "Create or fix 'green'"}}));
}

// Reachability starts at the routers: web leads to front, front to blue, and blue to main and
// spare. A reference from another service is not enough, so copy is reported along with shadow,
// and ping and pong are reported although they refer to each other. The undefined names green and
// nowhere end a path without a finding here.
TEST(OrphansCheck, WalksWeightedMirroringAndFailoverReferences) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a`), service: front}
    lost: {rule: Host(`b`), service: nowhere}
  services:
    front: {weighted: {services: [{name: blue, weight: 1}, {name: green, weight: 0}]}}
    blue: {failover: {service: main, fallback: spare}}
    main: {loadBalancer: {servers: []}}
    spare: {loadBalancer: {servers: []}}
    shadow: {mirroring: {service: main, mirrors: [{name: copy}]}}
    copy: {loadBalancer: {servers: []}}
    ping: {weighted: {services: [{name: pong, weight: 1}]}}
    pong: {weighted: {services: [{name: ping, weight: 1}]}}
)Y"}});
    // The findings follow the order in which the services are defined.
    EXPECT_EQ(f.messages("EW-ORPHANS"),
              (Strings{"service 'shadow' is defined but unreachable from any router (stale blue-green leaf? its "
                       "healthCheck still probes a possibly-dead backend)",
                       "service 'copy' is defined but unreachable from any router (stale blue-green leaf? its "
                       "healthCheck still probes a possibly-dead backend)",
                       "service 'ping' is defined but unreachable from any router (stale blue-green leaf? its "
                       "healthCheck still probes a possibly-dead backend)",
                       "service 'pong' is defined but unreachable from any router (stale blue-green leaf? its "
                       "healthCheck still probes a possibly-dead backend)"}));
    Finding first = f.run("EW-ORPHANS").front();
    EXPECT_EQ(first.level, Level::warning);
    EXPECT_EQ(first.subject, Subject::service("shadow"));
    EXPECT_EQ(first.remediation,
              "Remove 'shadow' from the dynamic file (deploys >= v2.50 prune these automatically after promote)");
}

TEST(EntryPointCheck, OnlyWithAStaticConfiguration) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a`), service: s, entryPoints: [websecure, metrics, metrics]}
    bare: {rule: Host(`b`), service: s}
)Y"}});
    EXPECT_TRUE(f.run("EW-ENTRYPOINT").empty());
    // The first member holds the entry points, so websecure is the one declared name.
    f.snapshot.static_config = StaticConfig{{{"websecure", {}}}, {}, std::nullopt, std::nullopt};
    std::vector<Finding> found = f.run("EW-ENTRYPOINT");
    // Each use is reported: metrics stands twice in the list of web and gives two findings. Router
    // bare names no entry point and gives none.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (Finding{Level::critical, "EW-ENTRYPOINT-001", "router 'web' references unknown entrypoint 'metrics'",
                                 Subject::router("web"), "Declare entrypoint 'metrics' in static config or fix router"}));
}

TEST(ProviderCheck, ActiveAgainstSnapshottedProviders) {
    DoctorFixture f({{"a.yml", "http: {}\n"}});
    EXPECT_TRUE(f.run("EW-PROVIDER").empty());
    auto api = std::make_shared<FakeApi>();
    // The repeated docker must lead to one finding. The internal provider is active without being
    // snapshotted, and that is not reported.
    api->answer.providers = {"internal", "file", "docker", "docker"};
    f.ctx.api = api;
    EXPECT_EQ(f.run("EW-PROVIDER"),
              (std::vector<Finding>{{Level::warning, "EW-PROVIDER-001", "provider 'docker' active in Traefik but not snapshotted",
                                     Subject::global(), "Add docker provider to the read pipeline"}}));
    api->answer.providers = {"docker"};
    // Now the other direction is tested: file and internal are snapshotted but not active. Here
    // internal gets no exemption.
    f.snapshot.sources.push_back({Origin::Provider::internal, "api"});
    EXPECT_EQ(f.messages("EW-PROVIDER"),
              (Strings{"provider 'docker' active in Traefik but not snapshotted",
                       "provider 'file' snapshotted but not active in Traefik",
                       "provider 'internal' snapshotted but not active in Traefik"}));
    EXPECT_EQ(f.run("EW-PROVIDER").back().remediation, "Enable internal provider in static config");
    // A failed overview leaves nothing to compare, so the check stays silent; EW-API reports that
    // failure itself.
    api->overview_error = "down";
    EXPECT_TRUE(f.run("EW-PROVIDER").empty());
}

// A service passes if one of its containers shares a network with the proxy: trio passes through c
// on edge, although a and b do not qualify. In pair, a is on back and b on no network, so router
// two is reported with both names. The weighted service w has no servers of its own and gives no
// finding.
TEST(NetworkCheck, BackendsMustShareANetworkWithTheProxy) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a`), service: app}
    two: {rule: Host(`b`), service: pair}
    three: {rule: Host(`c`), service: trio}
    other: {rule: Host(`d`), service: w}
  services:
    app: {loadBalancer: {servers: [{url: "http://whoami:80"}, {url: "https://10.0.0.5/"}, {url: "HTTP://app"}, {url: "app:80"}, {url: "http://:80"}]}}
    pair: {loadBalancer: {servers: [{url: "http://a"}, {url: "http://b:8080/x"}]}}
    trio: {loadBalancer: {servers: [{url: "http://a"}, {url: "http://b"}, {url: "http://c"}]}}
    w: {weighted: {services: []}}
)Y"}});
    auto inspector = std::make_shared<FakeInspector>();
    inspector->containers = {{"proxy", container({"edge", "front"})},
                             {"whoami", container({"front"})},
                             {"a", container({"back"})},
                             {"b", container({})},
                             {"c", container({"edge"})}};
    f.ctx.inspector = inspector;
    EXPECT_TRUE(f.run("EW-NETWORK").empty()) << "no proxy container named";
    f.ctx.traefik_container = "proxy";
    EXPECT_EQ(f.run("EW-NETWORK"),
              (std::vector<Finding>{{Level::critical, "EW-NETWORK-001", "router 'two' targets a, b which shares no network with proxy",
                                     Subject::router("two"),
                                     "Attach the backend container to a network the Traefik container is on"}}));
    // The recorded lookups show how a URL becomes a container name: scheme, port and trailing
    // slash are dropped, and an address is asked for like a name. Since proxy comes first, the
    // earlier run without a named container asked for nothing.
    EXPECT_EQ((Strings(inspector->asked.begin(), inspector->asked.begin() + 3)),
              (Strings{"proxy", "whoami", "10.0.0.5"}));
}

// The names from the API are cut at the @, leaving web and api. The provider is not compared, so
// api@docker satisfies the api router declared on disk. A name on disk is not cut, so web@file
// finds no match.
TEST(LoadedCheck, RouterNamesBeforeTheProviderSuffix) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a`), service: s}
    api: {rule: Host(`b`), service: s}
    web@file: {rule: Host(`c`), service: s}
)Y"}});
    EXPECT_TRUE(f.run("EW-LOADED").empty());
    auto api = std::make_shared<FakeApi>();
    api->routers = {{"web@file"}, {"api@docker"}};
    f.ctx.api = api;
    EXPECT_EQ(f.run("EW-LOADED"),
              (std::vector<Finding>{{Level::critical, "EW-LOADED-001", "router 'web@file' declared on disk but not loaded by Traefik",
                                     Subject::router("web@file"), "Inspect Traefik logs for the file provider parse error"}}));
    // Without a router list nothing can be called unloaded, so a failed call gives no findings.
    api->routers_error = "timeout";
    EXPECT_TRUE(f.run("EW-LOADED").empty());
}

TEST(TlsCheck, ResolversAndCertificateExpiry) {
    DoctorFixture f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a`), service: s, tls: {certResolver: letsencrypt}}
    api: {rule: Host(`b`), service: s, tls: {certResolver: le}}
)Y"}});
    EXPECT_TRUE(f.run("EW-TLS").empty()) << "without a static configuration resolvers are not judged";
    // The second member holds the certificate resolvers; le is declared and letsencrypt is not.
    f.snapshot.static_config = StaticConfig{{}, {{"le", {}}}, std::nullopt, std::nullopt};
    EXPECT_EQ(f.run("EW-TLS"),
              (std::vector<Finding>{{Level::critical, "EW-TLS-001", "router 'web' references unknown certResolver 'letsencrypt'",
                                     Subject::router("web"), "Declare certResolver 'letsencrypt' in static config"}}));

    // Expiry times are built from the fixture's clock, so the day counts below do not depend on
    // when the test runs.
    const std::int64_t now = f.clock->seconds;
    // Builds one certificate entry as JSON. Without an expiry the expirationDate key is left out
    // altogether.
    auto cert = [](const std::string& domain, std::optional<std::int64_t> exp) {
        return "{\"domain\": {\"main\": \"" + domain + "\"}" +
               (exp ? ", \"expirationDate\": " + std::to_string(*exp) : std::string()) + "}";
    };
    // The entries sit on both sides of each limit. 29 days and 23 hours is under 30 days and
    // warns, with the days rounded down to 29; exactly 30 days is fine. One second left still
    // warns, as 0d, while an expiry equal to now counts as expired. An entry without a date gives
    // no finding.
    kl::test::write_text(f.dir / "acme.json",
                         "{\"zz\": {\"Certificates\": [" + cert("late.test", now + 29 * 86400 + 23 * 3600) + ", " +
                             cert("fine.test", now + 30 * 86400) + ", " + cert("soon.test", now + 1) + ", " +
                             cert("none.test", std::nullopt) + "]},"
                             " \"aa\": {\"Certificates\": [" + cert("gone.test", now) + ", " + cert("", now - 5) + "]}}");
    f.ctx.acme_json = f.dir / "acme.json";
    std::vector<Finding> found = f.run("EW-TLS");
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].code, "EW-TLS-001");
    // The findings for aa come before those for zz, although zz stands first in the file. Within a
    // resolver the order of the file is kept.
    EXPECT_EQ(found[1], (Finding{Level::critical, "EW-TLS-003", "ACME cert for 'gone.test' (aa) expired",
                                 Subject::domain("gone.test"), "Renew via Traefik or replace acme.json"}));
    EXPECT_EQ(found[2].subject, Subject::domain(""));
    EXPECT_EQ(found[3], (Finding{Level::warning, "EW-TLS-002", "ACME cert for 'late.test' (zz) expires in 29d",
                                 Subject::domain("late.test"), std::nullopt}));
    EXPECT_EQ(found[4].message, "ACME cert for 'soon.test' (zz) expires in 0d");

    // Text that is not JSON and a null certificate list are both passed over; the remaining
    // finding comes from the router's resolver, not from this file.
    for (const char* broken : {"not json", "{\"le\": {\"Certificates\": null}}"}) {
        kl::test::write_text(f.dir / "acme.json", broken);
        EXPECT_EQ(f.codes("EW-TLS"), Strings{"EW-TLS-001"}) << broken;
    }
    // A missing file is treated the same way.
    f.ctx.acme_json = f.dir / "missing.json";
    EXPECT_EQ(f.codes("EW-TLS"), Strings{"EW-TLS-001"});
}

TEST(LogsCheck, LevelAndAccessLog) {
    DoctorFixture f({{"a.yml", "http: {}\n"}});
    EXPECT_TRUE(f.run("EW-LOGS").empty());
    // Log level and access log are both unset, so each gives its own finding.
    f.snapshot.static_config = StaticConfig{};
    EXPECT_EQ(f.run("EW-LOGS"),
              (std::vector<Finding>{
                  {Level::info, "EW-LOGS-001", "log.level not set \u2014 Traefik defaults to ERROR", Subject::global(),
                   "Set log.level: INFO for actionable diagnostics"},
                  {Level::info, "EW-LOGS-002", "accessLog not configured \u2014 request audit trail unavailable",
                   Subject::global(), "Set accessLog: {} to enable common-format access logs"}}));
    // An empty mapping counts as configured, as with "accessLog: {}" in the static file.
    f.snapshot.static_config->access_log = YamlValue::mapping();
    for (const char* ok : {"info", "Debug", "TRACE", "\u0131nfo"}) {
        f.snapshot.static_config->log_level = ok;
        EXPECT_TRUE(f.run("EW-LOGS").empty()) << ok;
    }
    // The level is set here, so the message quotes it rather than speaking of the default.
    for (const char* low : {"WARN", "ERROR", ""}) {
        f.snapshot.static_config->log_level = low;
        EXPECT_EQ(f.run("EW-LOGS"),
                  (std::vector<Finding>{{Level::info, "EW-LOGS-001",
                                         "log.level '" + std::string(low) + "' below INFO \u2014 diagnostics will be limited",
                                         Subject::global(), "Set log.level: INFO"}}));
    }
}

// Sets up a host with nothing wrong: one address, no CNAME, no CAA records, and a name server at
// the apex zone.test. Each test then spoils one kind of record, so a new finding can be traced to
// that change. The context shares dns, so later edits take effect at the next run.
class DnsCheck : public ::testing::Test {
protected:
    DnsCheck()
        : f({{"a.yml", R"Y(http:
  routers:
    web: {rule: Host(`a.zone.test`), service: s, tls: {certResolver: LetsEncrypt-Prod}}
)Y"}}) {
        dns->ips["a.zone.test"] = {{false, "203.0.113.7"}};
        dns->cnames["a.zone.test"] = {};
        dns->caa["zone.test"] = {};
        dns->ns["zone.test"] = {"ns1.zone.test"};
        f.ctx.resolver = dns;
    }
    DoctorFixture f;
    // Declared after f, but both members are ready before the constructor's body runs, so the body
    // can fill the records.
    std::shared_ptr<FakeDns> dns = std::make_shared<FakeDns>();
};

// EW-DNS-006 appears even when no lookup has a problem, so the other tests treat it alone as the
// good result.
TEST_F(DnsCheck, ResolvingHostGetsOnlyTheDnssecMarker) {
    f.ctx.resolver = nullptr;
    EXPECT_TRUE(f.run("EW-DNS").empty());
    f.ctx.resolver = dns;
    EXPECT_EQ(f.run("EW-DNS"),
              (std::vector<Finding>{{Level::info, "EW-DNS-006", "DNSSEC posture for a.zone.test not validated (best-effort marker)",
                                     Subject::domain("a.zone.test"),
                                     "Use a DNSSEC-validating resolver if integrity is critical"}}));
    // Name servers are looked up at the apex, not at the host itself. The new finding comes ahead
    // of the marker.
    dns->ns.clear();
    EXPECT_EQ(f.codes("EW-DNS"), (Strings{"EW-DNS-005", "EW-DNS-006"}));
    EXPECT_EQ(f.run("EW-DNS")[0].message, "no NS records at apex zone.test");
}

TEST_F(DnsCheck, AddressLookups) {
    dns->ips["a.zone.test"] = {};
    // Address findings come first for a host, which is why this test can look at index 0.
    Finding none = f.run("EW-DNS")[0];
    EXPECT_EQ(none, (Finding{Level::critical, "EW-DNS-001", "no A/AAAA records for a.zone.test",
                             Subject::domain("a.zone.test"), "Add A record for a.zone.test \u2192 server IP"}));
    // The address list is still empty here, but a failed lookup says nothing about the records. It
    // shares the code EW-DNS-001 and is a warning instead of critical.
    dns->ip_errors["a.zone.test"] = "SERVFAIL";
    EXPECT_EQ(f.run("EW-DNS")[0], (Finding{Level::warning, "EW-DNS-001", "A/AAAA lookup failed for a.zone.test: SERVFAIL",
                                           Subject::domain("a.zone.test"), "Confirm DNS resolver reachability"}));
    dns->ip_errors.clear();
    // Neither address equals the server's, and the message lists both in the order of the answer.
    // The error had to be cleared first for these to be seen.
    dns->ips["a.zone.test"] = {{false, "203.0.113.8"}, {true, "2001:db8::1"}};
    f.ctx.server_ip = IpAddress{false, "203.0.113.7"};
    EXPECT_EQ(f.run("EW-DNS")[0],
              (Finding{Level::warning, "EW-DNS-002",
                       "A/AAAA for a.zone.test resolves to 203.0.113.8, 2001:db8::1, expected 203.0.113.7",
                       Subject::domain("a.zone.test"), "Update DNS to point to the Traefik server IP"}));
    dns->ips["a.zone.test"] = {{true, "::ffff:203.0.113.7"}};
    EXPECT_EQ(f.codes("EW-DNS")[0], "EW-DNS-002") << "a mapped IPv6 form is another address";
}

TEST_F(DnsCheck, CnameLoopsAndLongChains) {
    // Hop 1 leads from a to b, and hop 2 leads back to a, which has been seen already; hence hop 2
    // in the message.
    dns->cnames = {{"a.zone.test", {"b.zone.test"}}, {"b.zone.test", {"a.zone.test"}}};
    EXPECT_EQ(f.run("EW-DNS")[0], (Finding{Level::critical, "EW-DNS-003",
                                           "CNAME loop detected for a.zone.test at hop 2 (a.zone.test)",
                                           Subject::domain("a.zone.test"), "Break CNAME loop in DNS provider"}));
    // Links a.zone.test to c1, c1 to c2 and so on, for length links. The last name gets no record,
    // so the chain ends there.
    auto chain = [&](int length) {
        // Without this, the link from c7 to c8 left by chain(8) would make the next chain of 7
        // just as long.
        dns->cnames.clear();
        std::string prev = "a.zone.test";
        for (int i = 1; i <= length; ++i) {
            std::string next = "c" + std::to_string(i) + ".zone.test";
            dns->cnames[prev] = {next};
            prev = next;
        }
    };
    // Eight links bring the warning, and seven below do not, which fixes the limit between them.
    chain(8);
    EXPECT_EQ(f.run("EW-DNS")[0], (Finding{Level::warning, "EW-DNS-003", "CNAME chain for a.zone.test exceeds 8 hops",
                                           Subject::domain("a.zone.test"), "Flatten the CNAME chain"}));
    chain(7);
    EXPECT_EQ(f.codes("EW-DNS"), Strings{"EW-DNS-006"});
}

TEST_F(DnsCheck, CaaMustAllowTheAcmeIssuer) {
    // Both issue and issuewild values are listed as allowed issuers in the message; the iodef
    // value is a contact and is left out.
    dns->caa["zone.test"] = {{"issue", "pki.goog"}, {"issuewild", "sectigo.com"}, {"iodef", "mailto:x@zone.test"}};
    EXPECT_EQ(f.run("EW-DNS")[0],
              (Finding{Level::critical, "EW-DNS-004",
                       "CAA at zone.test forbids letsencrypt.org (allows: pki.goog, sectigo.com) \u2014 ACME challenges will fail",
                       Subject::domain("a.zone.test"), "Add `issue \"letsencrypt.org\"` to CAA at the apex"}));
    for (CaaRecord extra : {CaaRecord{"issue", "letsencrypt.org"}, CaaRecord{"issue", "pki.goog; validationmethods=dns-01"}}) {
        dns->caa["zone.test"] = {{"issue", "pki.goog"}, extra};
        EXPECT_EQ(f.codes("EW-DNS"), Strings{"EW-DNS-006"}) << extra.value;
    }
    // Records that name no issuer restrict nothing, so an iodef record alone must not count as
    // forbidding.
    dns->caa["zone.test"] = {{"iodef", "mailto:x@zone.test"}};
    EXPECT_EQ(f.codes("EW-DNS"), Strings{"EW-DNS-006"});
    // Puts back a set that forbids the issuer, so the silence below comes from the removed tls
    // section and not from the records.
    dns->caa["zone.test"] = {{"issue", "pki.goog"}};
    f.snapshot.config.http.routers.find("web")->tls.reset();
    EXPECT_EQ(f.codes("EW-DNS"), Strings{"EW-DNS-006"}) << "without a resolver CAA is not examined";
}

// Uses its own fixture g for the rules, but shares the fake DNS of the base class, whose query log
// is read below.
TEST_F(DnsCheck, WildcardPatternsAreProbedAndHostsRepeat) {
    DoctorFixture g({{"a.yml", R"Y(http:
  routers:
    web: {rule: "HostRegexp(`{sub:[a-z]+}.zone.test`) || HostRegexp(`plain.zone.test`)", service: s}
    again: {rule: "Host(`localhost`)", service: s}
    twice: {rule: "Host(`localhost`)", service: s}
)Y"}});
    g.ctx.resolver = dns;
    dns->ns["localhost"] = {"ns"};
    dns->ns["plain.zone.test"] = {};
    dns->ns["{sub:[a-z]+}.zone.test"] = {};
    std::vector<Finding> found = g.run("EW-DNS");
    // Must be fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(found.empty());
    // The probe comes last, although its pattern belongs to the first router.
    const Finding& probe = found.back();
    EXPECT_EQ(probe.code, "EW-DNS-007");
    EXPECT_EQ(probe.subject, Subject::domain("{sub:[a-z]+}.zone.test"));
    // The probe was the last address lookup. Its name puts a label starting with ew-doctor- in
    // place of the placeholder and keeps the rest of the pattern; the middle of the label is left
    // open, and the message is checked against the name actually asked.
    const std::string& probed = dns->ip_queries.back();
    EXPECT_EQ(probed.rfind("ew-doctor-", 0), 0u) << probed;
    EXPECT_EQ(probed.substr(probed.size() - 10), ".zone.test");
    EXPECT_EQ(probe.message, "wildcard probe " + probed + " for HostRegexp({sub:[a-z]+}.zone.test) returned no A/AAAA");
    int markers = 0, localhost = 0;
    for (const Finding& x : found) {
        // The comparison adds 1 when true and 0 otherwise.
        markers += x.code == "EW-DNS-006";
        localhost += x.subject == Subject::domain("localhost") && x.code == "EW-DNS-006";
    }
    // The two patterns of web plus localhost from again and from twice make 4.
    EXPECT_EQ(markers, 4) << "the pattern is a target too, and a shared host is examined per router";
    EXPECT_EQ(localhost, 2);
    int probes = 0;
    for (const Finding& x : found) probes += x.code == "EW-DNS-007";
    EXPECT_EQ(probes, 1) << "a pattern without the placeholder is not probed";
}

}  // namespace
}  // namespace kl::edgewarden::testing
