#pragma once
// The facts a reference path can reach. Callers fill what they know; lookups
// are exact and case-sensitive.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "eval/value.hpp"

namespace kl::eval {

using TextMap = std::map<std::string, std::string, std::less<>>;

struct NetworkContext {
    std::string name;
    std::string subnet;
};

struct TenantContext {
    std::string id;
    std::optional<std::string> hostname;
};

struct NeedContext {
    std::string class_name;
    std::string option;
    std::optional<std::string> asset_uid;
    std::optional<std::string> host;
    std::optional<std::string> network;  // kept, not reachable by a path
    TextMap extra;  // every other field of the need
};

struct RouteContext {
    std::string host;
    std::string url;
    std::uint16_t port = 0;
};

struct EvalContext {
    // instance.*
    std::string instance_uid;
    std::string deployed_at;
    std::string app_version;
    std::map<std::string, NetworkContext, std::less<>> networks;
    // system.*
    std::string hostname;
    std::string host_ip;
    std::string host_id;
    std::string arch;
    std::uint64_t memory_mb = 0;
    std::uint32_t cpus = 0;
    // self.*
    std::string container_name;
    std::string container_network;
    std::string species;
    std::map<std::string, RouteContext, std::less<>> routes;
    // tenant.*
    std::optional<TenantContext> tenant;
    // input.*, secrets.*, needs.*, asset.*, context.*, env.*
    TextMap inputs;
    TextMap secrets;
    std::map<std::string, NeedContext, std::less<>> needs;
    std::map<std::string, TextMap, std::less<>> assets;
    std::map<std::string, EvalValue, std::less<>> context_values;
    TextMap env;
};

}  // namespace kl::eval
