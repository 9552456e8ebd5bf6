/*
 * Describes one proxy route per Route value, with optional TLS settings. Settings held as
 * optionals keep "not given" apart from a chosen value; for example, `expose` has no implied
 * choice between host and internal. The keys and their defaults are in routes_fields.cpp.
 */
#pragma once
// The `routes` section: how the reverse proxy reaches the containers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record_fwd.hpp"

namespace kl::playbook::v3 {

enum class RouteKind { http, tcp, udp };
enum class TcpExpose { host, internal };

struct Tls {
    std::string cert_resolver;
    std::vector<std::string> sans;
    friend bool operator==(const Tls&, const Tls&) = default;
};

struct Route {
    std::string id;
    std::optional<std::string> when;
    RouteKind kind = RouteKind::http;
    // The 0 is just the starting value; the field table gives `port` no default.
    std::uint16_t port = 0;
    std::optional<std::string> component;
    std::optional<std::string> host;
    std::vector<std::string> deny_paths;
    std::optional<Tls> tls;
    std::optional<TcpExpose> expose;
    friend bool operator==(const Route&, const Route&) = default;
};

KL_DECLARE_ENUM(RouteKind);
KL_DECLARE_ENUM(TcpExpose);
KL_DECLARE_RECORD(Tls);
KL_DECLARE_RECORD(Route);

}  // namespace kl::playbook::v3
