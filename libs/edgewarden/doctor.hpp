#pragma once
// The proxy doctor: thirteen read-only checks over one context, each
// finding with its level, code, message, subject and remediation, gathered
// into one report that can be written as JSON.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "edgewarden-core/snapshot.hpp"
#include "edgewarden/discovery.hpp"
#include "edgewarden/host.hpp"

namespace kl::edgewarden {

enum class Level : std::uint8_t { critical, warning, info };
enum class Category : std::uint8_t { config, runtime, network, tls, logs };

struct Subject {
    enum class Kind : std::uint8_t { global, router, service, middleware, file, domain };
    Kind kind = Kind::global;
    std::string name;  // empty for global; the path's text for a file

    static Subject global() { return {}; }
    static Subject router(std::string n) { return {Kind::router, std::move(n)}; }
    static Subject service(std::string n) { return {Kind::service, std::move(n)}; }
    static Subject file(const std::filesystem::path& p) { return {Kind::file, p.string()}; }
    static Subject domain(std::string n) { return {Kind::domain, std::move(n)}; }
    friend bool operator==(const Subject&, const Subject&) = default;
};

struct Finding {
    Level level = Level::info;
    std::string code;
    std::string message;
    Subject subject;
    std::optional<std::string> remediation;
    friend bool operator==(const Finding&, const Finding&) = default;
};

// The services a check may use; the program supplies none of them yet.
struct ApiOverview {
    std::string version;
    std::vector<std::string> providers;
};
struct ApiRouter {
    std::string name;  // may carry "@provider"
};
// Errors are kl::Error; their message is what the findings show.
class TraefikApi {
public:
    virtual ~TraefikApi() = default;
    virtual ApiOverview overview() const = 0;
    virtual std::vector<ApiRouter> loaded_routers() const = 0;
};
class ContainerInspector {
public:
    virtual ~ContainerInspector() = default;
    virtual ContainerDetails inspect(const std::string& name) const = 0;
};
struct CaaRecord {
    std::string tag;
    std::string value;
};
struct IpAddress {
    bool v6 = false;
    std::string text;  // standard text form
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};
class DnsResolver {
public:
    virtual ~DnsResolver() = default;
    virtual std::vector<IpAddress> lookup_ip(const std::string& host) const = 0;
    virtual std::vector<std::string> lookup_cname(const std::string& name) const = 0;
    virtual std::vector<CaaRecord> lookup_caa(const std::string& domain) const = 0;
    virtual std::vector<std::string> lookup_ns(const std::string& domain) const = 0;
};

struct DoctorCtx {
    std::optional<std::string> traefik_container;
    std::optional<std::filesystem::path> dynamic_dir;
    std::optional<std::filesystem::path> acme_json;
    const Snapshot* snapshot = nullptr;
    std::shared_ptr<const Fs> fs;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const TraefikApi> api;
    std::shared_ptr<const ContainerInspector> inspector;
    std::shared_ptr<const DnsResolver> resolver;
    std::optional<IpAddress> server_ip;
};

class DoctorCheck {
public:
    virtual ~DoctorCheck() = default;
    virtual std::string_view id() const = 0;
    virtual Category category() const = 0;
    virtual std::vector<Finding> run(const DoctorCtx& ctx) const = 0;
};

// The checks in the order they run and are reported.
std::vector<std::shared_ptr<const DoctorCheck>> all_checks();

struct DoctorFilter {
    std::vector<std::string> only;
    std::vector<std::string> skip;
};

struct CheckReport {
    std::string check;
    Category category = Category::config;
    std::vector<Finding> findings;
    std::uint64_t duration_ms = 0;
    bool skipped = false;
};

struct DoctorSummary {
    std::uint64_t critical = 0;
    std::uint64_t warning = 0;
    std::uint64_t info = 0;
};

struct DoctorReport {
    std::string schema = "edgewarden/doctor/v1";
    std::uint64_t duration_ms = 0;
    DoctorSummary summary;
    std::vector<CheckReport> checks;

    // Two-space indented JSON without a final line break.
    std::string to_json_pretty() const;
};

DoctorReport run_doctor(const DoctorCtx& ctx, const DoctorFilter& filter);

std::string_view level_name(Level level);
std::string_view category_name(Category category);

// The hosts a router answers, as the rule names them (see rule_hosts).
std::vector<std::string> router_hosts(const Router& router);

}  // namespace kl::edgewarden
