#pragma once
// The rules of the drift dimensions: what was observed of one instance (its
// container, the catalogue's hash of its template, the certificates of its
// hosts, the tables of its databases) judged against its deploy record. Pure
// functions: the observations and the present moment come in, the results go
// out; every probe failure is already an observation here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/drift/report.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::drift {

struct ContainerObservation {
    std::string id;
    bool running = false;
    std::int64_t exit_code = -1;
    std::int64_t restart_count = 0;
    bool oom_killed = false;
    std::string image;
    std::vector<std::string> hosts;  // sorted, without duplicates
    bool operator==(const ContainerObservation&) const = default;
};

struct ContainerLookup {
    enum class Kind {
        missing,   // neither the recorded id nor the name was found
        found,     // by the recorded id, or by name when the record holds none
        replaced,  // by name, while the recorded id no longer exists
        failed,    // an inspection failed
    };
    Kind kind = Kind::missing;
    ContainerObservation observation;  // found and replaced
    std::string failure;               // failed: the failure's own message

    // The observation's hosts when a container was seen, else none.
    std::vector<std::string> hosts() const;
};

struct CatalogHashLookup {
    enum class Kind {
        not_queried,   // --no-catalog
        local_source,  // the record's template came from a local file
        unreachable,   // text: the failure's whole chain
        hash,          // text: "sha256:<64 hex>" of the fetched template
    };
    Kind kind = Kind::not_queried;
    std::string text;
};

using Expiry = std::optional<std::chrono::sys_seconds>;

struct CertLookup {
    enum class Kind { no_hosts, store_unavailable, hosts };
    Kind kind = Kind::no_hosts;
    std::string message;                               // store_unavailable
    std::vector<std::pair<std::string, Expiry>> hosts;  // hosts, in the container's order
};

struct SchemaProbe {
    std::string need;
    std::string asset_uid;
    std::string db;
    std::optional<std::uint64_t> tables;  // none: the count failed
};

// The first 12 characters (code points) of `text`, or all of it.
std::string display_prefix(std::string_view text);

DriftDimension container_dimension(const kl::manifest::DeployRecord& record, const ContainerLookup& lookup);
DriftDimension image_dimension(const kl::manifest::DeployRecord& record, const ContainerLookup& lookup);
DriftDimension template_dimension(const kl::manifest::DeployRecord& record, const CatalogHashLookup& lookup);
// `now` is the run's one clock reading; `warn_days` the --cert-warn-days.
DriftDimension cert_dimension(const CertLookup& lookup, std::chrono::sys_seconds now, std::int64_t warn_days);
// One result per failed or empty probe, in order; else one "present" or,
// without probes, one "no_db_dep".
std::vector<DriftDimension> schema_dimensions(const std::vector<SchemaProbe>& probes);

}  // namespace kl::drift
