// The thirteen checks. None of them fails: what a check cannot read either
// becomes a finding or is passed over, so one broken input never hides the
// rest of the report.

#include <time.h>

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>
#include <unordered_set>

#include "core/error.hpp"
#include "edgewarden-core/acme.hpp"
#include "edgewarden/doctor.hpp"
#include "eval/text.hpp"
#include "records/record.hpp"

namespace kl::edgewarden {
namespace {

using Findings = std::vector<Finding>;

// The default leaves the remediation unset, which EW-API-002 and EW-TLS-002 rely on because they
// offer no advice.
Finding finding(Level level, std::string code, std::string message, Subject subject,
                std::optional<std::string> remediation = std::nullopt) {
    return {level, std::move(code), std::move(message), std::move(subject), std::move(remediation)};
}

// Both accessors dereference ctx.snapshot without a test, so a context needs a snapshot before
// these checks run. The API, the inspector and the resolver are different: the checks test those
// for null and pass over what depends on them.
const OrderedMap<Router>& routers(const DoctorCtx& ctx) { return ctx.snapshot->config.http.routers; }
const OrderedMap<Service>& services(const DoctorCtx& ctx) { return ctx.snapshot->config.http.services; }

template <Category C>
class Check : public DoctorCheck {
public:
    // The category is fixed by the template argument, which leaves id() and run() for each
    // concrete check to supply.
    Category category() const override { return C; }
};

// ---------------------------------------------------------------------------
// Configuration.

class DynDir final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-DYNDIR"; }
    // Two separate questions are asked: whether the directory exists here, and whether the proxy's
    // container sees it. A failed first answer does not stop the second, so one run can report
    // both 001 and 002.
    Findings run(const DoctorCtx& ctx) const override {
        if (!ctx.dynamic_dir)
            return {finding(Level::warning, "EW-DYNDIR-000", "no dynamic_dir provided to doctor", Subject::global(),
                            "Pass dynamic_dir via discovery::find_traefik_instance")};
        const std::filesystem::path& dir = *ctx.dynamic_dir;
        Findings out;
        if (!ctx.fs->is_dir(dir))
            out.push_back(finding(Level::critical, "EW-DYNDIR-001", fmt::format("dynamic_dir {} not a directory", dir.string()),
                                  Subject::file(dir), "mkdir -p the dynamic dir"));
        // Without both an inspector and a container name the mounts are unknown, so whatever the
        // directory test found is returned as it stands.
        if (!ctx.inspector || !ctx.traefik_container) return out;
        ContainerDetails details;
        try {
            details = ctx.inspector->inspect(*ctx.traefik_container);
        } catch (const kl::Error&) {
            return out;  // an uninspectable container tells nothing about its mounts
        }
        // Component-wise comparison: "/a/b/" and "/a//b" name "/a/b".
        auto normal = [](const std::filesystem::path& p) {
            std::vector<std::string> parts;
            // Iterating a path yields the root as "/" and a trailing slash as an empty component.
            // Dropping both leaves the names alone, so "/a/b/" becomes {a, b}. Components such as
            // ".." are kept as written, and nothing is looked up on disk.
            for (const auto& c : p)
                if (!c.empty() && c != "/") parts.push_back(c.string());
            // The absolute flag has to travel with the parts: since the root was dropped above,
            // "a/b" and "/a/b" would otherwise compare equal.
            return std::make_pair(p.is_absolute(), parts);
        };
        // One matching mount is enough. The destination must equal the text exactly, while the
        // source is compared by components. A container without mounts gives false and so the
        // finding.
        bool mounted = std::any_of(details.mounts.begin(), details.mounts.end(), [&](const ContainerMount& m) {
            return m.destination == "/etc/traefik/dynamic" && normal(m.source) == normal(dir);
        });
        if (!mounted)
            out.push_back(finding(Level::critical, "EW-DYNDIR-002",
                                  fmt::format("dynamic_dir {} not mounted into {} at /etc/traefik/dynamic", dir.string(),
                                              *ctx.traefik_container),
                                  Subject::file(dir), "Add bind-mount in docker-compose.yml or container args"));
        return out;
    }
};

// Goes through the paths the snapshot recorded and tests reading and syntax separately: 002 for a
// file that cannot be read, 001 for one that reads but does not parse. A bad file adds its finding
// and the loop moves on to the next.
class Yaml final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-YAML"; }
    Findings run(const DoctorCtx& ctx) const override {
        // Read again rather than trusting the snapshot, so that a file that
        // changed or vanished since is reported.
        Findings out;
        for (const auto& [path, _] : ctx.snapshot->files) {
            std::string text;
            try {
                text = ctx.fs->read_to_string(path);
            } catch (const kl::Error& e) {
                out.push_back(finding(Level::critical, "EW-YAML-002", fmt::format("cannot read {}: {}", path.string(), e.message()),
                                      Subject::file(path), "Check file existence/permissions"));
                // Without this the empty text would go on to the parser, although nothing was read
                // from the file.
                continue;
            }
            try {
                // The parsed value is dropped; the exception is the whole result. This tests YAML
                // syntax and not whether the document fits the router and service types.
                records::parse_yaml(text);
            } catch (const kl::Error& e) {
                out.push_back(finding(Level::critical, "EW-YAML-001",
                                      fmt::format("yaml parse error in {}: {}", path.string(), e.message()),
                                      Subject::file(path), "Fix YAML syntax"));
            }
        }
        return out;
    }
};

// Turns the router-to-hosts relation round into host-to-routers, then reports each host with two
// or more entries. With routers a and b both answering x.test, the list for x.test is {a, b} and
// the message reads "shared by: a, b". Matching is by exact text, so differences in letter case
// make different hosts.
class Dupl final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-DUPL"; }
    Findings run(const DoctorCtx& ctx) const override {
        OrderedMap<std::vector<std::string>> by_host;  // hosts by first appearance
        for (const auto& [name, router] : routers(ctx))
            for (std::string& host : router_hosts(router)) {
                std::vector<std::string>* names = by_host.find(host);
                // The pointer is used at once and looked up again for the next host, so it is not
                // held across a later insertion that could move the stored vectors.
                if (!names) names = &by_host.insert_or_assign(host, {});
                names->push_back(name);
            }
        Findings out;
        for (const auto& [host, names] : by_host)
            if (names.size() >= 2)
                out.push_back(finding(Level::warning, "EW-DUPL-001",
                                      fmt::format("domain '{}' shared by: {}", host, fmt::join(names, ", ")),
                                      Subject::domain(host), "Consolidate routers or use distinct hosts"));
        return out;
    }
};

// Looks up each name that a router or a weighted service refers to in the merged snapshot. A
// missing service or weighted child is critical, a missing middleware a warning. References inside
// mirroring and failover services are not looked at here, although Orphans does follow them.
class Dangling final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-DANGLING"; }
    Findings run(const DoctorCtx& ctx) const override {
        const auto& middlewares = ctx.snapshot->config.http.middlewares;
        Findings out;
        // One wording for the three cases. The subject is the referrer, the entry that has to be
        // edited, while the remediation names the missing target.
        auto missing = [&](Level level, const char* code, const char* referrer, const std::string& referrer_name,
                           const char* target, const std::string& target_name, Subject subject) {
            out.push_back(finding(level, code,
                                  fmt::format("{} '{}' references missing {} '{}'", referrer, referrer_name, target,
                                              target_name),
                                  std::move(subject), fmt::format("Create or fix '{}'", target_name)));
        };
        for (const auto& [name, router] : routers(ctx)) {
            if (!services(ctx).contains(router.service))
                missing(Level::critical, "EW-DANGLING-001", "router", name, "service", router.service,
                        Subject::router(name));
            for (const std::string& m : router.middlewares)
                if (!middlewares.contains(m))
                    missing(Level::warning, "EW-DANGLING-002", "router", name, "middleware", m, Subject::router(name));
        }
        for (const auto& [name, service] : services(ctx)) {
            const auto* weighted = std::get_if<WeightedService>(&service.kind);
            // get_if gives null for the other service kinds, which have no weighted children to
            // check.
            if (!weighted) continue;
            for (const WeightedChild& child : weighted->weighted.services)
                if (!services(ctx).contains(child.name))
                    missing(Level::critical, "EW-DANGLING-003", "service", name, "weighted_child", child.name,
                            Subject::service(name));
        }
        return out;
    }
};

// A reachability walk: router services seed a worklist, each service taken off it adds the
// services it refers to, and whatever was not visited is an orphan. A service used solely by
// another orphan is reported too, because no router leads to either.
class Orphans final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-ORPHANS"; }
    Findings run(const DoctorCtx& ctx) const override {
        std::vector<std::string> work;
        for (const auto& [_, router] : routers(ctx)) work.push_back(router.service);
        std::unordered_set<std::string> visited;
        while (!work.empty()) {
            // The name is moved out before pop_back destroys the element. Taking from the back
            // makes the walk depth first, which does not affect the set of names reached.
            std::string name = std::move(work.back());
            work.pop_back();
            // Insertion doubles as the test for a name already handled. It keeps services that
            // refer to each other in a circle from looping for ever: with a to b to a, the second
            // a is dropped here.
            if (!visited.insert(name).second) continue;
            const Service* s = services(ctx).find(name);
            // A name with no definition has nothing to follow. It stays in the visited set
            // harmlessly, since the report below goes through defined services; Dangling reports
            // missing router services and weighted children.
            if (!s) continue;
            if (const auto* w = std::get_if<WeightedService>(&s->kind)) {
                for (const WeightedChild& c : w->weighted.services) work.push_back(c.name);
            } else if (const auto* m = std::get_if<MirroringService>(&s->kind)) {
                // The main service and the mirrors both receive traffic, so all of them count as
                // reachable. A new service kind that refers to others needs its own branch here,
                // or its children will be reported as orphans.
                work.push_back(m->mirroring.service);
                for (const MirrorTarget& t : m->mirroring.mirrors) work.push_back(t.name);
            } else if (const auto* f = std::get_if<FailoverService>(&s->kind)) {
                work.push_back(f->failover.service);
                work.push_back(f->failover.fallback);
            }
        }
        Findings out;
        for (const auto& [name, _] : services(ctx))
            if (!visited.count(name))
                out.push_back(finding(
                    Level::warning, "EW-ORPHANS-001",
                    fmt::format("service '{}' is defined but unreachable from any router (stale blue-green leaf? its "
                                "healthCheck still probes a possibly-dead backend)",
                                name),
                    Subject::service(name),
                    fmt::format("Remove '{}' from the dynamic file (deploys >= v2.50 prune these automatically after "
                                "promote)",
                                name)));
        return out;
    }
};

// Compares entry point names on routers with those declared in the static configuration. A router
// that lists none gives no finding, and one that lists two unknown names gives two.
class EntryPoint final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-ENTRYPOINT"; }
    Findings run(const DoctorCtx& ctx) const override {
        const auto& stat = ctx.snapshot->static_config;
        // Absent static configuration means the declared names are unknown, which is not the same
        // as none being declared; going on would make each reference look wrong.
        if (!stat) return {};
        Findings out;
        for (const auto& [name, router] : routers(ctx))
            for (const std::string& ep : router.entry_points)
                if (!stat->entry_points.count(ep))
                    out.push_back(finding(Level::critical, "EW-ENTRYPOINT-001",
                                          fmt::format("router '{}' references unknown entrypoint '{}'", name, ep),
                                          Subject::router(name),
                                          fmt::format("Declare entrypoint '{}' in static config or fix router", ep)));
        return out;
    }
};

// Compares two sets of provider names in both directions: those the running proxy reports and
// those the snapshot was built from. With {docker, file, internal} active and {file} snapshotted,
// docker alone gives 001; if file were not active, it would give 002.
class Provider final : public Check<Category::config> {
public:
    std::string_view id() const override { return "EW-PROVIDER"; }
    Findings run(const DoctorCtx& ctx) const override {
        if (!ctx.api) return {};
        ApiOverview overview;
        try {
            overview = ctx.api->overview();
        } catch (const kl::Error&) {
            return {};  // EW-API reports the failure
        }
        // Sets remove repeats, so several sources of one provider give at most one finding, and
        // their sorted order keeps the report stable whatever order the API answers in.
        std::set<std::string> active(overview.providers.begin(), overview.providers.end());
        std::set<std::string> snapshotted;
        for (const Origin& o : ctx.snapshot->sources) snapshotted.emplace(o.provider_name());
        Findings out;
        for (const std::string& p : active)
            if (!snapshotted.count(p) && p != "internal")
                out.push_back(finding(Level::warning, "EW-PROVIDER-001",
                                      fmt::format("provider '{}' active in Traefik but not snapshotted", p),
                                      Subject::global(), fmt::format("Add {} provider to the read pipeline", p)));
        for (const std::string& p : snapshotted)
            if (!active.count(p))
                out.push_back(finding(Level::warning, "EW-PROVIDER-002",
                                      fmt::format("provider '{}' snapshotted but not active in Traefik", p),
                                      Subject::global(), fmt::format("Enable {} provider in static config", p)));
        return out;
    }
};

// ---------------------------------------------------------------------------
// Runtime, TLS and logs.

class Api final : public Check<Category::runtime> {
public:
    // Separates three outcomes: no API client given (info), a call that threw (critical) and an
    // answer with an empty version (info). Provider and Loaded stay silent when their own calls
    // fail, so a failed overview call is reported from here.
    std::string_view id() const override { return "EW-API"; }
    Findings run(const DoctorCtx& ctx) const override {
        if (!ctx.api)
            return {finding(Level::info, "EW-API-000", "no TraefikApi provided to doctor", Subject::global(),
                            "Pass api: Some(...) when constructing DoctorCtx")};
        ApiOverview overview;
        try {
            overview = ctx.api->overview();
        } catch (const kl::Error& e) {
            return {finding(Level::critical, "EW-API-001", "Traefik API call failed: " + e.message(), Subject::global(),
                            "Check the api_url and Traefik api.insecure/dashboard config")};
        }
        if (overview.version.empty())
            return {finding(Level::info, "EW-API-002", "Traefik API responded but version is empty", Subject::global())};
        return {};
    }
};

// The container host of an http:// or https:// URL (scheme as written in
// lower case), up to the port or path.
std::optional<std::string> backend_host(std::string_view url) {
    if (url.substr(0, 7) == "http://") url.remove_prefix(7);
    else if (url.substr(0, 8) == "https://") url.remove_prefix(8);
    else return std::nullopt;
    std::string_view host = url.substr(0, url.find_first_of(":/"));
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

// Compares the networks of the proxy's container with those of the containers behind each router.
// It covers routers that point directly at a load balancer service; a router whose service is
// weighted, mirroring, failover or undefined is passed over.
class Network final : public Check<Category::runtime> {
public:
    std::string_view id() const override { return "EW-NETWORK"; }
    Findings run(const DoctorCtx& ctx) const override {
        if (!ctx.inspector || !ctx.traefik_container) return {};
        std::vector<std::string> traefik_nets;
        try {
            // Fetched once before the loop, since this list is the same for each router. If the
            // container cannot be inspected there is nothing to compare with, and the check
            // returns no findings.
            traefik_nets = ctx.inspector->inspect(*ctx.traefik_container).networks;
        } catch (const kl::Error&) {
            return {};
        }
        Findings out;
        for (const auto& [name, router] : routers(ctx)) {
            const Service* s = services(ctx).find(router.service);
            const auto* lb = s ? std::get_if<LoadBalancerService>(&s->kind) : nullptr;
            if (!lb) continue;
            bool connected = false;
            // Holds just the hosts that were inspected and share no network. Servers with an
            // unusable URL or a failed inspection enter neither this list nor `connected`.
            std::vector<std::string> isolated;
            for (const ServerConfig& server : lb->load_balancer.servers) {
                std::optional<std::string> host = backend_host(server.url);
                if (!host) continue;
                std::vector<std::string> nets;
                try {
                    nets = ctx.inspector->inspect(*host).networks;
                } catch (const kl::Error&) {
                    continue;  // an address or an outside host, not a container
                }
                // A single common network name is enough. With the proxy on {web} and a backend on
                // {db, web} the result is true; a backend on {db} alone is isolated, and so is one
                // with no networks.
                bool shares = std::any_of(nets.begin(), nets.end(), [&](const std::string& n) {
                    return std::find(traefik_nets.begin(), traefik_nets.end(), n) != traefik_nets.end();
                });
                if (shares) connected = true;
                else isolated.push_back(*host);
            }
            // One reachable server clears the router, even when others are isolated. The empty
            // test covers routers none of whose servers could be inspected, where nothing has been
            // shown either way.
            if (connected || isolated.empty()) continue;
            out.push_back(finding(Level::critical, "EW-NETWORK-001",
                                  fmt::format("router '{}' targets {} which shares no network with {}", name,
                                              fmt::join(isolated, ", "), *ctx.traefik_container),
                                  Subject::router(name),
                                  "Attach the backend container to a network the Traefik container is on"));
        }
        return out;
    }
};

// Looks for routers present in the files but absent from the list the running proxy reports. The
// opposite case, a router the proxy knows and the files do not, gives no finding.
class Loaded final : public Check<Category::runtime> {
public:
    std::string_view id() const override { return "EW-LOADED"; }
    Findings run(const DoctorCtx& ctx) const override {
        if (!ctx.api) return {};
        std::unordered_set<std::string> loaded;
        try {
            // The part from '@' on is cut off so that the name can match the key used in the
            // files: "web@file" becomes "web". Without an '@', find returns npos and the full name
            // stays. The provider is lost, so "web@docker" also satisfies a file router called
            // web.
            for (const ApiRouter& r : ctx.api->loaded_routers()) loaded.insert(r.name.substr(0, r.name.find('@')));
        } catch (const kl::Error&) {
            // Returning here matters: going on with an empty set would report each declared router
            // as not loaded.
            return {};
        }
        Findings out;
        for (const auto& [name, _] : routers(ctx))
            if (!loaded.count(name))
                out.push_back(finding(Level::critical, "EW-LOADED-001",
                                      fmt::format("router '{}' declared on disk but not loaded by Traefik", name),
                                      Subject::router(name), "Inspect Traefik logs for the file provider parse error"));
        return out;
    }
};

// Joins two independent parts: certificate resolver names against the static configuration, and
// expiry dates from the ACME store. Findings of the first part are kept when the second ends early
// because the store is absent or unreadable.
class Tls final : public Check<Category::tls> {
public:
    std::string_view id() const override { return "EW-TLS"; }
    Findings run(const DoctorCtx& ctx) const override {
        Findings out;
        const auto& stat = ctx.snapshot->static_config;
        // An empty resolver map is treated like a missing static configuration: the name check is
        // skipped instead of calling each resolver unknown. The certificate dates below are still
        // examined.
        if (stat && !stat->certificates_resolvers.empty()) {
            for (const auto& [name, router] : routers(ctx)) {
                // Routers without TLS, or with TLS but no named resolver, refer to nothing that
                // could be missing.
                if (!router.tls || !router.tls->cert_resolver) continue;
                const std::string& resolver = *router.tls->cert_resolver;
                if (!stat->certificates_resolvers.count(resolver))
                    out.push_back(finding(Level::critical, "EW-TLS-001",
                                          fmt::format("router '{}' references unknown certResolver '{}'", name, resolver),
                                          Subject::router(name),
                                          fmt::format("Declare certResolver '{}' in static config", resolver)));
            }
        }
        // A store that is missing or unreadable is not this check's finding:
        // the proxy may simply not have issued anything yet.
        if (!ctx.acme_json || !ctx.fs->is_file(*ctx.acme_json)) return out;
        AcmeFile acme;
        try {
            acme = read_acme_file(ctx.fs->read_to_string(*ctx.acme_json));
        } catch (const kl::Error&) {
            return out;
        }
        // Clamping a clock before 1970 to zero also bounds the subtraction below: with `now` never
        // negative, the difference can overflow only for a negative expiry.
        std::int64_t now = std::max<std::int64_t>(0, ctx.clock->now().seconds);
        constexpr std::int64_t day = 86'400;
        // In seconds, 30 * 86,400 = 2,592,000. The comparison below is strict, so a certificate
        // with exactly 30 days left is not reported.
        constexpr std::int64_t warn_window = 30 * day;
        for (const auto& [resolver, entry] : acme.resolvers)
            for (const AcmeCert& cert : entry.certificates) {
                // A certificate without a known date is skipped, as neither finding could be
                // justified.
                if (!cert.expiration_date) continue;
                // Saturating: an absurd expiry must not wrap into a warning.
                std::int64_t remaining;
                // The built-in returns true on overflow. An expiry of INT64_MIN with `now` at 1
                // cannot be represented, so `remaining` becomes INT64_MIN and the certificate
                // counts as expired.
                if (__builtin_sub_overflow(*cert.expiration_date, now, &remaining))
                    remaining = *cert.expiration_date < 0 ? INT64_MIN : INT64_MAX;
                const std::string& domain = cert.domain.main;
                // This test comes first because an expired certificate is also below the warning
                // window. An expiry equal to `now` counts as expired. Otherwise the day count is
                // rounded down: 2,591,999 seconds left shows as 29d and 3,600 seconds as 0d.
                if (remaining <= 0)
                    out.push_back(finding(Level::critical, "EW-TLS-003",
                                          fmt::format("ACME cert for '{}' ({}) expired", domain, resolver),
                                          Subject::domain(domain), "Renew via Traefik or replace acme.json"));
                else if (remaining < warn_window)
                    out.push_back(finding(Level::warning, "EW-TLS-002",
                                          fmt::format("ACME cert for '{}' ({}) expires in {}d", domain, resolver,
                                                      remaining / day),
                                          Subject::domain(domain)));
            }
        return out;
    }
};

// Judges the log level and the access log independently, so one run can give up to two findings,
// both informational.
class Logs final : public Check<Category::logs> {
public:
    std::string_view id() const override { return "EW-LOGS"; }
    Findings run(const DoctorCtx& ctx) const override {
        const auto& stat = ctx.snapshot->static_config;
        // Without static configuration, "not set" could not be told from "not known", so nothing
        // is reported.
        if (!stat) return {};
        Findings out;
        if (!stat->log_level) {
            out.push_back(finding(Level::info, "EW-LOGS-001", "log.level not set \u2014 Traefik defaults to ERROR",
                                  Subject::global(), "Set log.level: INFO for actionable diagnostics"));
        } else {
            // Upper-casing is for the comparison alone, so "info" passes; the message quotes the
            // level as it was written. Any value outside the three accepted ones is reported, a
            // misspelled one included.
            const std::string upper = eval::to_upper(*stat->log_level);
            if (upper != "INFO" && upper != "DEBUG" && upper != "TRACE")
                out.push_back(finding(Level::info, "EW-LOGS-001",
                                      fmt::format("log.level '{}' below INFO \u2014 diagnostics will be limited",
                                                  *stat->log_level),
                                      Subject::global(), "Set log.level: INFO"));
        }
        // Only presence is tested: an access log section with any content, even an empty one,
        // satisfies the check.
        if (!stat->access_log)
            out.push_back(finding(Level::info, "EW-LOGS-002",
                                  "accessLog not configured \u2014 request audit trail unavailable", Subject::global(),
                                  "Set accessLog: {} to enable common-format access logs"));
        return out;
    }
};

// ---------------------------------------------------------------------------
// DNS.

// The CAA identity the certificate authority of the program's resolvers
// publishes; one value for the comparison, the message and the remediation.
constexpr std::string_view acme_issuer = "letsencrypt.org";
// Limits the lookups made for one host, as each hop costs a DNS query and the chain is controlled
// by outside zones.
constexpr int max_cname_hops = 8;
// Matched as literal text, not as a regular expression. A HostRegexp pattern spelled in another
// way does not contain it and is therefore not probed.
constexpr std::string_view wildcard_placeholder = "{sub:[a-z]+}";

// Keeps the last two labels by finding the last two dots: "a.b.example.test" gives "example.test".
// A host with one dot or none, or whose last dot is its first character, comes back unchanged; the
// `last == 0` test also keeps `last - 1` from wrapping round.
std::string apex_of(const std::string& host) {
    std::size_t last = host.rfind('.');
    if (last == std::string::npos || last == 0) return host;
    std::size_t second = host.rfind('.', last - 1);
    return second == std::string::npos ? host : host.substr(second + 1);
}

// Runs in two passes: the hosts of each router are examined one by one, then the HostRegexp
// patterns are probed with a made-up name. A lookup that throws is caught where it is made, so one
// failing query does not stop the others.
class Dns final : public Check<Category::network> {
public:
    std::string_view id() const override { return "EW-DNS"; }
    Findings run(const DoctorCtx& ctx) const override {
        if (!ctx.resolver) return {};
        const DnsResolver& dns = *ctx.resolver;
        Findings out;
        for (const auto& [_, router] : routers(ctx)) {
            // Taken per router and handed along with the host, because the CAA comparison depends
            // on which resolver would request the certificate. A host served by two routers is
            // examined once for each.
            std::optional<std::string> resolver;
            if (router.tls && router.tls->cert_resolver) resolver = router.tls->cert_resolver;
            for (const std::string& host : router_hosts(router)) examine(ctx, dns, host, resolver, out);
        }
        for (const auto& [_, router] : routers(ctx))
            for (const std::string& pattern : rule_host_patterns(router.rule)) probe(dns, pattern, out);
        return out;
    }

private:
    // Four steps follow one another for a host: addresses, CNAME chain, CAA, then NS at the apex.
    // They share nothing but the host, the apex and the findings list, and a failure in one leaves
    // the next to run.
    static void examine(const DoctorCtx& ctx, const DnsResolver& dns, const std::string& host,
                        const std::optional<std::string>& resolver, Findings& out) {
        try {
            std::vector<IpAddress> addrs = dns.lookup_ip(host);
            // Code 001 has two levels: an answer without addresses is critical, while a lookup
            // that threw is a warning, because then the records may exist. The comparison with the
            // server needs ctx.server_ip, and one matching address among several is enough.
            if (addrs.empty()) {
                out.push_back(finding(Level::critical, "EW-DNS-001", fmt::format("no A/AAAA records for {}", host),
                                      Subject::domain(host), fmt::format("Add A record for {} \u2192 server IP", host)));
            } else if (ctx.server_ip && std::find(addrs.begin(), addrs.end(), *ctx.server_ip) == addrs.end()) {
                std::vector<std::string> texts;
                for (const IpAddress& a : addrs) texts.push_back(a.text);
                out.push_back(finding(Level::warning, "EW-DNS-002",
                                      fmt::format("A/AAAA for {} resolves to {}, expected {}", host,
                                                  fmt::join(texts, ", "), ctx.server_ip->text),
                                      Subject::domain(host), "Update DNS to point to the Traefik server IP"));
            }
        } catch (const kl::Error& e) {
            out.push_back(finding(Level::warning, "EW-DNS-001", fmt::format("A/AAAA lookup failed for {}: {}", host, e.message()),
                                  Subject::domain(host), "Confirm DNS resolver reachability"));
        }

        std::string current = host;
        // Names already visited on this chain, starting with the host itself. For a to b to a, the
        // set holds a and b when a comes up again after two hops, and the loop is reported at hop
        // 2.
        std::unordered_set<std::string> seen;
        for (int hops = 0;;) {
            if (!seen.insert(current).second) {
                out.push_back(finding(Level::critical, "EW-DNS-003",
                                      fmt::format("CNAME loop detected for {} at hop {} ({})", host, hops, current),
                                      Subject::domain(host), "Break CNAME loop in DNS provider"));
                break;
            }
            std::vector<std::string> targets;
            try {
                targets = dns.lookup_cname(current);
            } catch (const kl::Error&) {
                break;  // the end of the chain as far as it can be seen
            }
            if (targets.empty()) break;
            // Only the first target is followed; a further one in the same answer is ignored.
            current = targets.front();
            // Counted after moving on, so the walk stops once the eighth CNAME has been followed.
            // As this comes before the next loop test, a ring of seven names is reported as a
            // loop, and a ring of eight as a long chain.
            if (++hops == max_cname_hops) {
                out.push_back(finding(Level::warning, "EW-DNS-003",
                                      fmt::format("CNAME chain for {} exceeds {} hops", host, max_cname_hops),
                                      Subject::domain(host), "Flatten the CNAME chain"));
                break;
            }
        }

        std::string apex = apex_of(host);
        try {
            std::vector<CaaRecord> caa = dns.lookup_caa(apex);
            // The records are compared only when the resolver's name contains "letsencrypt" in any
            // letter case. For another name, or a router without a resolver, the authority is
            // unknown and the CAA answer is not judged.
            if (resolver && eval::to_lower(*resolver).find("letsencrypt") != std::string::npos) {
                std::vector<std::string> values;
                // Records with other tags, such as iodef, do not restrict who may issue and are
                // left out. If no values remain, the domain sets no restriction and issuing counts
                // as allowed.
                for (const CaaRecord& r : caa)
                    if (r.tag == "issue" || r.tag == "issuewild") values.push_back(r.value);
                bool allowed = values.empty() || std::any_of(values.begin(), values.end(), [](const std::string& v) {
                                   return v.find(acme_issuer) != std::string::npos || v.find(';') != std::string::npos;
                               });
                if (!allowed)
                    out.push_back(finding(
                        Level::critical, "EW-DNS-004",
                        fmt::format("CAA at {} forbids {} (allows: {}) \u2014 ACME challenges will fail", apex,
                                    acme_issuer, fmt::join(values, ", ")),
                        Subject::domain(host), fmt::format("Add `issue \"{}\"` to CAA at the apex", acme_issuer)));
            }
        } catch (const kl::Error&) {
            // Unknown CAA records forbid nothing that can be shown.
        }

        // Starts as false and stays so if the lookup throws, so a failed query and an empty answer
        // both lead to the same warning.
        bool has_ns = false;
        try {
            has_ns = !dns.lookup_ns(apex).empty();
        } catch (const kl::Error&) {
        }
        if (!has_ns)
            out.push_back(finding(Level::warning, "EW-DNS-005", fmt::format("no NS records at apex {}", apex),
                                  Subject::domain(host), "Confirm the apex zone has authoritative NS records"));
        // Added for each examined host whatever the lookups gave, so a report with any host in it
        // has this entry even when DNS is in order.
        out.push_back(finding(Level::info, "EW-DNS-006",
                              fmt::format("DNSSEC posture for {} not validated (best-effort marker)", host),
                              Subject::domain(host), "Use a DNSSEC-validating resolver if integrity is critical"));
    }

    // A pattern cannot be looked up itself, so a concrete name is made from it:
    // "{sub:[a-z]+}.example.test" becomes something like "ew-doctor-1234.example.test". That name
    // resolves if a wildcard record covers it.
    static void probe(const DnsResolver& dns, const std::string& pattern, Findings& out) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        // The nanosecond part changes from call to call, which makes it unlikely that a record for
        // exactly this name exists and answers in place of the wildcard.
        std::string label = "ew-doctor-" + std::to_string(ts.tv_sec < 0 ? 0 : ts.tv_nsec);
        std::string name = pattern;
        bool replaced = false;
        // Replaces every placeholder with the same label. The search resumes just past the
        // inserted text, so each step moves forward and the loop ends.
        for (std::size_t at = name.find(wildcard_placeholder); at != std::string::npos;
             at = name.find(wildcard_placeholder, at + label.size())) {
            name.replace(at, wildcard_placeholder.size(), label);
            replaced = true;
        }
        // With no placeholder the name would still be the raw pattern, and looking that up would
        // say nothing about a wildcard record.
        if (!replaced) return;
        bool resolves = false;
        try {
            // An exception leaves `resolves` false, so a failed lookup gives the same warning as
            // an empty answer.
            resolves = !dns.lookup_ip(name).empty();
        } catch (const kl::Error&) {
        }
        if (!resolves)
            out.push_back(finding(Level::warning, "EW-DNS-007",
                                  fmt::format("wildcard probe {} for HostRegexp({}) returned no A/AAAA", name, pattern),
                                  Subject::domain(pattern),
                                  "Confirm the wildcard A record exists (e.g. *.example.test \u2192 server IP)"));
    }
};

}  // namespace

// A new check has to be added to this list to be returned at all. Each call builds new objects;
// the checks hold no state of their own, so they may be shared and run again with another context.
std::vector<std::shared_ptr<const DoctorCheck>> all_checks() {
    return {std::make_shared<Api>(),      std::make_shared<DynDir>(),     std::make_shared<Yaml>(),
            std::make_shared<Dupl>(),     std::make_shared<Dangling>(),   std::make_shared<Orphans>(),
            std::make_shared<EntryPoint>(), std::make_shared<Provider>(), std::make_shared<Network>(),
            std::make_shared<Loaded>(),   std::make_shared<Tls>(),        std::make_shared<Logs>(),
            std::make_shared<Dns>()};
}

}  // namespace kl::edgewarden
