#pragma once
// `drift` over the deploy records: which records are checked, what is looked
// up of the host for each (one inspection after another, all waited for),
// and the report they make. Reads only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deploy/drift/report.hpp"
#include "deploy/drift/rules.hpp"
#include "manifest/deploy_record.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::drift {

// Every deploy record under <root>/manifests, in ascending order of the
// directory names; entries without deploy.json are skipped. No manifests
// directory: none. Any other listing failure: "lendo <dir>" over the system
// error; a record that cannot be read ends the listing with the store's
// error.
std::vector<kl::manifest::DeployRecord> load_deploy_records(const std::filesystem::path& root);

// The records `drift` checks: the one of `instance_uid` when given (error
// "sem deploy-record para `<uid>` em <dir>" without one), else with `all`
// every record that is HEALTHY, COMMITTED or holds a container id (error
// "nenhuma instância com deploy-record commitado em <dir>" when none is);
// else the error "informe --instance-uid <uid> ou --all".
std::vector<kl::manifest::DeployRecord> select_drift_records(const std::filesystem::path& root,
                                                             const std::optional<std::string>& instance_uid,
                                                             bool all);

// The instance's container: by the recorded id, then by the instance uid.
ContainerLookup lookup_container(kl::docker::Runtime& docker, const kl::manifest::DeployRecord& record);

// The catalogue's hash of the record's species, unless not asked or the
// record's template is local. `fetch` returns the catalogue's template text
// or throws kl::Error.
CatalogHashLookup lookup_catalog_hash(const kl::manifest::DeployRecord& record, bool no_catalog,
                                      const std::function<std::string(const std::string& species)>& fetch);

// The expiry of each host's certificate in the store at `store_path` (read
// and indexed again for each call).
CertLookup lookup_certs(const std::vector<std::string>& hosts, const std::string& store_path);

// A table count for each dependency that names a database, in order, asked
// of the container named by its asset uid.
std::vector<SchemaProbe> probe_dep_schemas(kl::docker::Runtime& docker, const kl::manifest::DeployRecord& record);

// What the checks ask the host through.
struct DriftProbes {
    kl::docker::Runtime& docker;
    // The catalogue's template text of a species; throws kl::Error.
    std::function<std::string(const std::string& species)> fetch_template;
    // The host path of the proxy's certificate store.
    std::function<std::string()> locate_acme_store;
};

struct DriftOptions {
    std::int64_t cert_warn_days = 14;
    bool no_catalog = false;
};

// Checks each record in order at the one moment `now` and counts the
// verdicts. The store is located once, when the first instance with hosts
// needs it.
DriftReport check_drift(const std::vector<kl::manifest::DeployRecord>& records, const DriftOptions& options,
                        DriftProbes& probes, std::chrono::sys_seconds now);

}  // namespace kl::drift
