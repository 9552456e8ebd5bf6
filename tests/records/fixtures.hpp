/*
 * Builds up to Doc, a record that nests other records, lists, a map, enums, optionals and a free
 * YAML value, so that one document can exercise many kinds of field. Each type is followed
 * directly by its table, and both come before the records that hold the type. A field may be left
 * out of a document when it is a std::optional or is marked with_default().
 */
#pragma once
// Small records shaped like the ones the readers serve, declared on the
// engine the way every other module declares its own.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace kl::records::testing {

enum class RouteKind { http, tcp, udp };
// A text that matches none of these names is refused, and the error lists the accepted names in
// table order.
KL_ENUM(RouteKind, "RouteKind", {RouteKind::http, "http"}, {RouteKind::tcp, "tcp"}, {RouteKind::udp, "udp"});

enum class TcpExpose { host, internal };
KL_ENUM(TcpExpose, "TcpExpose", {TcpExpose::host, "host"}, {TcpExpose::internal, "internal"});

enum class OnMissing { fail, placeholder };
KL_ENUM(OnMissing, "OnMissing", {OnMissing::fail, "fail"}, {OnMissing::placeholder, "placeholder"});

struct Tls {
    std::string cert_resolver;
    std::vector<std::string> sans;
};
KL_RECORD(Tls, "Tls", KL_FIELD("cert_resolver", cert_resolver), KL_FIELD("sans", sans).with_default(),
          KL_REJECT_UNKNOWN);

struct Route {
    std::string id;
    std::optional<std::string> when;
    RouteKind kind = RouteKind::http;
    std::uint16_t port = 0;
    std::optional<Tls> tls;
    std::optional<TcpExpose> expose;
};
KL_RECORD(Route, "Route", KL_FIELD("id", id), KL_FIELD("when", when), KL_FIELD("kind", kind),
          KL_FIELD("port", port), KL_FIELD("tls", tls), KL_FIELD("expose", expose), KL_REJECT_UNKNOWN);

struct InternalNetwork {
    std::string id;
};
KL_RECORD(InternalNetwork, "InternalNetwork", KL_FIELD("id", id), KL_REJECT_UNKNOWN);

struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};
KL_RECORD(Owner, "Owner", KL_FIELD("uid", uid), KL_FIELD("gid", gid), KL_REJECT_UNKNOWN);

// with_default() falls back to the member initializer, so a document without `enabled` and `path`
// gives true and "/metrics". `port` has an initializer as well but no with_default(), so its 0
// does not stand in for a missing key.
struct MetricsConfig {
    bool enabled = true;
    std::optional<std::string> component;
    std::uint16_t port = 0;
    std::string path = "/metrics";
};
KL_RECORD(MetricsConfig, "MetricsConfig", KL_FIELD("enabled", enabled).with_default(),
          KL_FIELD("component", component), KL_FIELD("port", port), KL_FIELD("path", path).with_default(),
          KL_REJECT_UNKNOWN);

// A secret that states only its `kind` is persisted and fails when missing.
struct Secret {
    std::string kind;
    bool persist = true;
    OnMissing on_missing = OnMissing::fail;
};
KL_RECORD(Secret, "Secret", KL_FIELD("kind", kind), KL_FIELD("persist", persist).with_default(),
          KL_FIELD("on_missing", on_missing).with_default(), KL_REJECT_UNKNOWN);

struct Doc {
    std::vector<Route> routes;
    std::vector<InternalNetwork> internal_networks;
    // std::map sorts by key, so the order of the secrets in the document is lost; a test that
    // depends on order needs OrderedMap.
    std::map<std::string, Secret> secrets;
    std::optional<Owner> owner;
    std::optional<MetricsConfig> metrics;
    std::optional<YamlValue> extra;
    std::vector<std::string> names;
    std::optional<double> ratio;
    std::optional<std::int32_t> offset;
    std::optional<bool> flag;
};
KL_RECORD(Doc, "Doc", KL_FIELD("routes", routes).with_default(),
          KL_FIELD("internal_networks", internal_networks).with_default(), KL_FIELD("secrets", secrets).with_default(),
          KL_FIELD("owner", owner), KL_FIELD("metrics", metrics), KL_FIELD("extra", extra),
          KL_FIELD("names", names).with_default(), KL_FIELD("ratio", ratio), KL_FIELD("offset", offset),
          KL_FIELD("flag", flag), KL_REJECT_UNKNOWN);

// Server-payload shape: unknown keys skipped, array form allowed in JSON.
struct Pagination {
    std::uint32_t page = 0;
    std::uint32_t limit = 0;
    std::uint64_t total = 0;
    std::optional<std::string> next;
};
// The array form fills fields in table order: [1, 20, 57] means page 1, limit 20, total 57.
// Reordering these entries therefore changes how arrays are read, even though mappings by name
// stay the same.
KL_RECORD(Pagination, "TemplatesPagination", KL_FIELD("page", page), KL_FIELD("limit", limit).with_default(),
          KL_FIELD("total", total), KL_FIELD("next", next));

}  // namespace kl::records::testing
