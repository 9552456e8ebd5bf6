/*
 * Lets a test run a doctor check against chosen files and chosen service answers. DoctorFixture
 * writes the given YAML to a temporary directory, scans and loads it once, and points a DoctorCtx
 * at the result; run() then finds a check by id and hands it that context. The fakes answer from
 * public fields which a test fills in, and throw kl::Error for a configured failure or, in most
 * lookups, for an unknown name. A test that wants a service has to put its fake into ctx before
 * calling run().
 */
#pragma once
// In-memory stand-ins for the services the doctor's checks may be given,
// and a snapshot built from YAML written into a temporary directory.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "edgewarden/doctor.hpp"
#include "support/support.hpp"

namespace kl::edgewarden::testing {

struct FakeClock final : Clock {
    std::int64_t seconds = 1'700'000'000;
    WallTime now() const override { return {seconds, 0}; }
};

struct FakeApi final : TraefikApi {
    // When set, the error wins over the answer; routers_error below does the same for the routers.
    std::optional<std::string> overview_error;
    ApiOverview answer{"3.0.0", {}};
    std::optional<std::string> routers_error;
    std::vector<ApiRouter> routers;
    ApiOverview overview() const override {
        if (overview_error) throw kl::Error(*overview_error);
        return answer;
    }
    std::vector<ApiRouter> loaded_routers() const override {
        if (routers_error) throw kl::Error(*routers_error);
        return routers;
    }
};

struct FakeInspector final : ContainerInspector {
    std::map<std::string, ContainerDetails> containers;
    // Mutable because inspect() is const. The name is noted before the lookup, so a request that
    // fails is recorded too.
    mutable std::vector<std::string> asked;
    ContainerDetails inspect(const std::string& name) const override {
        asked.push_back(name);
        auto it = containers.find(name);
        if (it == containers.end()) throw kl::Error("No such object: " + name);
        return it->second;
    }
};

// An unknown host gives an empty list from lookup_ip, but the CNAME, CAA and NS lookups throw for
// a name without an entry. To fake a name that exists without such records, store an empty vector.
struct FakeDns final : DnsResolver {
    std::map<std::string, std::vector<IpAddress>> ips;
    // Takes precedence over ips for the same host. The query is recorded in either case.
    std::map<std::string, std::string> ip_errors;
    std::map<std::string, std::vector<std::string>> cnames;
    std::map<std::string, std::vector<CaaRecord>> caa;
    std::map<std::string, std::vector<std::string>> ns;
    mutable std::vector<std::string> ip_queries;
    template <class T>
    static T get(const std::map<std::string, T>& m, const std::string& k) {
        auto it = m.find(k);
        if (it == m.end()) throw kl::Error("NXDOMAIN " + k);
        return it->second;
    }
    std::vector<IpAddress> lookup_ip(const std::string& host) const override {
        ip_queries.push_back(host);
        if (auto e = ip_errors.find(host); e != ip_errors.end()) throw kl::Error(e->second);
        auto it = ips.find(host);
        return it == ips.end() ? std::vector<IpAddress>{} : it->second;
    }
    std::vector<std::string> lookup_cname(const std::string& name) const override { return get(cnames, name); }
    std::vector<CaaRecord> lookup_caa(const std::string& domain) const override { return get(caa, domain); }
    std::vector<std::string> lookup_ns(const std::string& domain) const override { return get(ns, domain); }
};

// A context over the snapshot of `files` (name -> YAML), with the real file
// system, a fixed clock and no services.
class DoctorFixture {
public:
    // The snapshot is taken once. A file written to dir later is visible through ctx.fs but not in
    // the snapshot, and a name without a yml or yaml extension is written but not loaded.
    explicit DoctorFixture(std::initializer_list<std::pair<std::string, std::string>> files) {
        auto fs = std::make_shared<const RealFs>();
        for (const auto& [name, text] : files) kl::test::write_text(dir / name, text);
        snapshot = load_snapshot(scan_dynamic_dir(fs, dir.path(), {"yml", "yaml"}));
        ctx.dynamic_dir = dir.path();
        ctx.snapshot = &snapshot;
        ctx.fs = fs;
        ctx.clock = clock;
    }
    // ctx.snapshot points at this object's own member, so a copy would keep pointing into the
    // original.
    DoctorFixture(const DoctorFixture&) = delete;

    // The findings of the one check with this id.
    std::vector<Finding> run(std::string_view id) const {
        for (const auto& check : all_checks())
            if (check->id() == id) return check->run(ctx);
        // A mistyped id throws, so it cannot pass for a check without findings.
        throw std::runtime_error("no check " + std::string(id));
    }
    std::vector<std::string> codes(std::string_view id) const {
        std::vector<std::string> out;
        for (const Finding& f : run(id)) out.push_back(f.code);
        return out;
    }
    std::vector<std::string> messages(std::string_view id) const {
        std::vector<std::string> out;
        for (const Finding& f : run(id)) out.push_back(f.message);
        return out;
    }

    kl::test::TempDir dir;
    Snapshot snapshot;
    // ctx shares this object, so changing seconds after construction changes what the checks read.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    DoctorCtx ctx;
};

}  // namespace kl::edgewarden::testing
