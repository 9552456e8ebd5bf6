#pragma once
// The typed model of one dynamic-configuration document of the proxy's file
// provider: HTTP routers, services and middlewares by name, the TCP and TLS
// sections by shape only. Read only: keys the model does not name are
// skipped, and what no check inspects is held as free values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "edgewarden-core/rule.hpp"
#include "records/ordered_map.hpp"
#include "records/record.hpp"

namespace kl::edgewarden {
struct Service;
}  // namespace kl::edgewarden

namespace kl::records {

// A rule is read as text and parsed on the spot; a rule that does not
// parse fails the document with "rule parse: {}".
template <>
struct Codec<edgewarden::RuleExpr> {
    static void read(Reader& r, edgewarden::RuleExpr& out);
    static void write(const edgewarden::RuleExpr& v, YamlValue& out);
    static bool empty(const edgewarden::RuleExpr&) { return false; }
};

template <>
struct Codec<edgewarden::Service> {
    static void read(Reader& r, edgewarden::Service& out);
    static void write(const edgewarden::Service& v, YamlValue& out);
    static bool empty(const edgewarden::Service&) { return false; }
};

}  // namespace kl::records

namespace kl::edgewarden {

using records::OrderedMap;
using records::YamlValue;

// The comment header of a file that the program's tooling manages.
struct ManagedHeader {
    std::string managed_by;
    std::string instance_id;
    std::string change_id;
    std::string schema;
    friend bool operator==(const ManagedHeader&, const ManagedHeader&) = default;
};

struct TlsDomain {
    std::string main;
    std::vector<std::string> sans;
};
KL_RECORD(TlsDomain, "TlsDomain", KL_FIELD("main", main), KL_FIELD("sans", sans).with_default());

struct TlsRouterConfig {
    std::optional<std::string> cert_resolver;
    std::vector<TlsDomain> domains;
    std::optional<std::string> options;
};
KL_RECORD(TlsRouterConfig, "TlsRouterConfig", KL_FIELD("certResolver", cert_resolver),
          KL_FIELD("domains", domains).with_default(), KL_FIELD("options", options));

struct Router {
    std::vector<std::string> entry_points;
    RuleExpr rule;
    std::string service;
    std::vector<std::string> middlewares;
    std::optional<TlsRouterConfig> tls;
    std::optional<std::uint32_t> priority;
    // Set when the snapshot is built, not read from the document.
    std::string name;
    std::optional<std::filesystem::path> origin;
    std::optional<ManagedHeader> managed_header;
};
KL_RECORD(Router, "Router", KL_FIELD("entryPoints", entry_points).with_default(), KL_FIELD("rule", rule),
          KL_FIELD("service", service), KL_FIELD("middlewares", middlewares).with_default(),
          KL_FIELD("tls", tls), KL_FIELD("priority", priority), KL_NOT_SERIALIZED(name), KL_NOT_SERIALIZED(origin),
          KL_NOT_SERIALIZED(managed_header));

// Every key of a middleware is a setting; none is interpreted.
struct Middleware {
    std::string name;  // set when the snapshot is built
    OrderedMap<YamlValue> settings;
};
KL_RECORD(Middleware, "Middleware", KL_NOT_SERIALIZED(name), KL_KEEP_UNKNOWN(settings));

struct ServerConfig {
    std::string url;
};
KL_RECORD(ServerConfig, "ServerConfig", KL_FIELD("url", url));

struct HealthCheckConfig {
    std::string path;
    std::optional<std::string> interval;
    std::optional<std::string> timeout;
    std::optional<std::string> hostname;
};
KL_RECORD(HealthCheckConfig, "HealthCheckConfig", KL_FIELD("path", path), KL_FIELD("interval", interval),
          KL_FIELD("timeout", timeout), KL_FIELD("hostname", hostname));

struct LoadBalancerConfig {
    std::vector<ServerConfig> servers;
    std::optional<HealthCheckConfig> health_check;
    OrderedMap<YamlValue> extra;
};
KL_RECORD(LoadBalancerConfig, "LoadBalancerConfig", KL_FIELD("servers", servers),
          KL_FIELD("healthCheck", health_check), KL_KEEP_UNKNOWN(extra));

struct WeightedChild {
    std::string name;
    std::uint32_t weight = 0;
};
KL_RECORD(WeightedChild, "WeightedChild", KL_FIELD("name", name), KL_FIELD("weight", weight));

struct WeightedConfig {
    std::vector<WeightedChild> services;
};
KL_RECORD(WeightedConfig, "WeightedConfig", KL_FIELD("services", services));

struct MirrorTarget {
    std::string name;
    std::optional<std::uint32_t> percent;
};
KL_RECORD(MirrorTarget, "MirrorTarget", KL_FIELD("name", name), KL_FIELD("percent", percent));

struct MirroringConfig {
    std::string service;
    std::vector<MirrorTarget> mirrors;
};
KL_RECORD(MirroringConfig, "MirroringConfig", KL_FIELD("service", service), KL_FIELD("mirrors", mirrors));

struct FailoverConfig {
    std::string service;
    std::string fallback;
};
KL_RECORD(FailoverConfig, "FailoverConfig", KL_FIELD("service", service), KL_FIELD("fallback", fallback));

struct LoadBalancerService {
    LoadBalancerConfig load_balancer;
};
KL_RECORD(LoadBalancerService, "LoadBalancerService", KL_FIELD("loadBalancer", load_balancer));

struct WeightedService {
    WeightedConfig weighted;
};
KL_RECORD(WeightedService, "WeightedService", KL_FIELD("weighted", weighted));

struct MirroringService {
    MirroringConfig mirroring;
};
KL_RECORD(MirroringService, "MirroringService", KL_FIELD("mirroring", mirroring));

struct FailoverService {
    FailoverConfig failover;
};
KL_RECORD(FailoverService, "FailoverService", KL_FIELD("failover", failover));

// One HTTP service; its kind is not tagged in the document but recognised
// by trying the kinds in this order.
struct Service {
    std::variant<LoadBalancerService, WeightedService, MirroringService, FailoverService> kind;
};

struct HttpDynamic {
    OrderedMap<Router> routers;
    OrderedMap<Service> services;
    OrderedMap<Middleware> middlewares;
    OrderedMap<YamlValue> servers_transports;
};
KL_RECORD(HttpDynamic, "HttpDynamic", KL_FIELD("routers", routers).with_default(),
          KL_FIELD("services", services).with_default(), KL_FIELD("middlewares", middlewares).with_default(),
          KL_FIELD("serversTransports", servers_transports).with_default());

struct TcpDynamic {
    OrderedMap<YamlValue> routers;
    OrderedMap<YamlValue> services;
    OrderedMap<YamlValue> middlewares;
};
KL_RECORD(TcpDynamic, "TcpDynamic", KL_FIELD("routers", routers).with_default(),
          KL_FIELD("services", services).with_default(), KL_FIELD("middlewares", middlewares).with_default());

struct TlsDynamic {
    std::vector<YamlValue> certificates;
    OrderedMap<YamlValue> options;
    OrderedMap<YamlValue> stores;
};
KL_RECORD(TlsDynamic, "TlsDynamic", KL_FIELD("certificates", certificates).with_default(),
          KL_FIELD("options", options).with_default(), KL_FIELD("stores", stores).with_default());

struct DynamicConfig {
    HttpDynamic http;
    TcpDynamic tcp;
    TlsDynamic tls;
};
KL_RECORD(DynamicConfig, "DynamicConfig", KL_FIELD("http", http).with_default(),
          KL_FIELD("tcp", tcp).with_default(), KL_FIELD("tls", tls).with_default());

// Reads one document. Throws kl::Error with the reader's message ("path:
// message at line L column C"); empty text or text of comments only fails
// with "EOF while parsing a value", a second document is refused.
DynamicConfig read_dynamic_config(std::string_view text);

}  // namespace kl::edgewarden
