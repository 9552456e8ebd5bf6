/*
 * Checks deploy records against what the host and the catalogue answer now, and builds one report
 * per record. select_drift_records chooses the records; check_drift then gathers the container,
 * catalogue hash, certificate and table count lookups and hands them to the rules that make the
 * dimensions. A kl::Error from a container inspection, the catalogue fetch or the certificate
 * store read becomes a kind of the lookup, so one unreachable source does not end the whole check.
 * The container comes before the certificates, because its labels tell which hosts to look up.
 */
#include "deploy/drift/drift.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/terminal_safe.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "deploy/readiness/gates.hpp"
#include "deploy/readiness/probes.hpp"
#include "docker/runtime.hpp"
#include "observe/acme_store.hpp"
#include "observe/cert_expiry.hpp"

namespace kl::drift {

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;
using kl::manifest::DeployRecordStore;
using kl::manifest::DeployState;

namespace {

constexpr std::string_view kRouterPrefix = "traefik.http.routers.";
constexpr std::string_view kRuleSuffix = ".rule";

fs::path manifests_dir(const fs::path& root) { return root / "manifests"; }

bool selected_by_all(const DeployRecord& record) {
    return record.state == DeployState::HEALTHY || record.state == DeployState::COMMITTED ||
           (record.container_id && !record.container_id->empty());
}

std::vector<std::string> routed_hosts(const std::map<std::string, std::string>& labels) {
    std::vector<std::string> hosts;
    for (const auto& [key, rule] : labels) {
        // Both ends must match: "traefik.http.routers.web.rule" is read, while
        // "traefik.http.routers.web.tls" is passed over.
        if (!key.starts_with(kRouterPrefix) || !key.ends_with(kRuleSuffix)) continue;
        for (auto& host : kl::deploy::extract_rule_hosts(rule)) hosts.push_back(std::move(host));
    }
    // unique drops only neighbouring duplicates, so the sort has to come first; it also gives the
    // hosts a fixed order whatever the router names are.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

}  // namespace

std::vector<DeployRecord> load_deploy_records(const fs::path& root) {
    const fs::path dir = manifests_dir(root);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A root where nothing was deployed yet is an empty list, while a directory that exists but
    // cannot be opened is an error.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) throw Error(ec.message()).context(fmt::format("lendo {}", dir.string()));

    std::vector<fs::path> paths;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read while listing is left out
        paths.push_back(it->path());
    }
    // Directory iteration has no specified order; sorting keeps the records, and the reports made
    // from them, in the same order from run to run.
    std::stable_sort(paths.begin(), paths.end());

    const DeployRecordStore store(root);
    std::vector<DeployRecord> records;
    for (const auto& path : paths) {
        const std::string uid = path.filename().string();
        // A name no instance can have (".trash", "-old") holds no record the
        // store would read: it is skipped like a directory without one,
        // rather than failing the listing of every other instance.
        if (uid.empty() || !kl::is_valid_utf8(uid) || !kl::is_safe_component(uid)) continue;
        if (auto record = store.load(uid)) records.push_back(std::move(*record));
    }
    return records;
}

std::vector<DeployRecord> select_drift_records(const fs::path& root, const std::optional<std::string>& instance_uid,
                                               bool all) {
    // A given uid wins over `all` and skips the selected_by_all filter, so a named instance is
    // checked whatever state its record is in.
    if (instance_uid) {
        auto record = DeployRecordStore(root).load(*instance_uid);
        if (!record)
            throw Error(fmt::format("sem deploy-record para `{}` em {}", kl::terminal_safe(*instance_uid),
                                    manifests_dir(root).string()));
        return {std::move(*record)};
    }
    if (!all) throw Error("informe --instance-uid <uid> ou --all");
    std::vector<DeployRecord> records = load_deploy_records(root);
    std::erase_if(records, [](const DeployRecord& r) { return !selected_by_all(r); });
    // An empty selection is an error, so that a run which checked nothing does not read as one
    // that found no drift.
    if (records.empty())
        throw Error(fmt::format("nenhuma instância com deploy-record commitado em {}", manifests_dir(root).string()));
    return records;
}

namespace {

ContainerObservation observation_of(kl::docker::ContainerSummary summary) {
    ContainerObservation obs;
    obs.id = std::move(summary.id);
    obs.running = summary.running;
    obs.exit_code = summary.exit_code;
    obs.restart_count = summary.restart_count;
    obs.oom_killed = summary.oom_killed;
    obs.image = std::move(summary.image);
    // Only the routed hosts are kept of the labels, which are not carried into the observation.
    obs.hosts = routed_hosts(summary.labels);
    return obs;
}

bool recorded_id(const DeployRecord& record) { return record.container_id && !record.container_id->empty(); }

// The container asked for first: the recorded id, else the instance uid.
const std::string& first_target(const DeployRecord& record) {
    // The reference points into `record`, so it must not outlive it. An empty recorded id counts
    // as none and gives the uid.
    return recorded_id(record) ? *record.container_id : record.instance_uid;
}

kl::docker::SummaryAnswer ask(kl::docker::Runtime& docker, const std::string& target) {
    // One target is asked for, so the front answer is the one that belongs to it.
    return std::move(docker.inspect_summaries({target}).front());
}

// The lookup, given the answer for the first target.
ContainerLookup lookup_from(kl::docker::Runtime& docker, const DeployRecord& record,
                            kl::docker::SummaryAnswer first) {
    using Kind = ContainerLookup::Kind;
    ContainerLookup lookup;
    // Returns true only when it filled the observation. A failed inspection sets the kind and
    // message, an answer without a summary leaves the kind untouched, and an exception other than
    // Error passes through to the caller.
    const auto take = [&](kl::docker::SummaryAnswer answer) -> bool {
        if (answer.failure) {
            try {
                std::rethrow_exception(answer.failure);
            } catch (const Error& e) {
                lookup.kind = Kind::failed;
                lookup.failure = e.message();
                return false;
            }
        }
        if (!answer.summary) return false;
        lookup.observation = observation_of(std::move(*answer.summary));
        return true;
    };
    if (take(std::move(first))) {
        lookup.kind = Kind::found;
        return lookup;
    }
    // A failed inspection is not a missing container: the name is not tried.
    if (!recorded_id(record) || lookup.kind == Kind::failed) return lookup;
    // The recorded id is gone but a container answers to the uid, as after a recreation outside
    // the deploy: record id "abc" finds nothing, uid "blog-1" does, and the kind is `replaced`. If
    // this second inspection fails, `take` has already set the kind to `failed`.
    if (take(ask(docker, record.instance_uid))) lookup.kind = Kind::replaced;
    return lookup;
}

}  // namespace

ContainerLookup lookup_container(kl::docker::Runtime& docker, const DeployRecord& record) {
    // The single-record form; check_drift goes to lookup_from directly, with first answers it
    // fetched in one batch.
    return lookup_from(docker, record, ask(docker, first_target(record)));
}

CatalogHashLookup lookup_catalog_hash(const DeployRecord& record, bool no_catalog,
                                      const std::function<std::string(const std::string& species)>& fetch) {
    using Kind = CatalogHashLookup::Kind;
    if (no_catalog) return {Kind::not_queried, {}};
    // Decided before `fetch` is called, so a locally sourced record costs no catalogue request.
    if (record.template_ref && record.template_ref->source == "local") return {Kind::local_source, {}};
    try {
        // The hash covers the text exactly as `fetch` returns it, so even a whitespace change in
        // the catalogue gives another hash. Nothing is cached: two records of one species fetch
        // twice.
        return {Kind::hash, "sha256:" + kl::sha256_hex(fetch(record.species))};
    } catch (const Error& e) {
        return {Kind::unreachable, kl::chain_text(e)};
    }
}

CertLookup lookup_certs(const std::vector<std::string>& hosts, const std::string& store_path) {
    using Kind = CertLookup::Kind;
    // Returns before the store is opened, which is what lets check_drift pass an empty path when
    // there are no hosts.
    if (hosts.empty()) return {Kind::no_hosts, {}, {}};
    // Read as text like every other file: bytes that are not UTF-8 are a
    // failed read, in the same words.
    std::string text;
    try {
        text = kl::read_utf8_file(store_path, observe::acme_store_max_bytes);
    } catch (const Error& e) {
        return {Kind::store_unavailable, fmt::format("{}: {}", store_path, e.message()), {}};
    }
    const auto index = kl::observe::index_acme_expiries(text);
    // An index that cannot be built is reported as a store problem, distinct from a readable store
    // that lacks a host.
    if (!index) return {Kind::store_unavailable, fmt::format("{}: JSON ilegível", store_path), {}};
    CertLookup lookup{Kind::hosts, {}, {}};
    for (const auto& host : hosts) {
        const auto at = index->find(host);
        // A host without a certificate stays in the list with a default Expiry, so the rule sees
        // that it is missing instead of never hearing of it.
        lookup.hosts.emplace_back(host, at == index->end() ? Expiry() : Expiry(at->second));
    }
    return lookup;
}

std::vector<SchemaProbe> probe_dep_schemas(kl::docker::Runtime& docker, const DeployRecord& record) {
    std::vector<SchemaProbe> probes;
    for (const auto& dep : record.deps) {
        // Every dependency that names a database is counted, its provider's
        // species recorded or not: a count that cannot be made (a provider
        // that speaks no MySQL protocol) says so, never "no dependency".
        if (!dep.db) continue;
        probes.push_back({dep.need, dep.asset_uid, *dep.db, kl::deploy::db_table_count(docker, dep.asset_uid, *dep.db)});
    }
    return probes;
}

DriftReport check_drift(const std::vector<DeployRecord>& records, const DriftOptions& options, DriftProbes& probes,
                        std::chrono::sys_seconds now) {
    const std::string checked_at = kl::time::rfc3339(kl::time::Timestamp(now));
    // Outlives the loop so that the path is located at most once per check. It stays unset as long
    // as no record has had hosts.
    std::optional<std::string> store;
    std::vector<InstanceDriftReport> instances;
    // Every record's first inspect is asked at once; the engine answers a
    // few of them side by side.
    std::vector<std::string> targets;
    targets.reserve(records.size());
    for (const auto& record : records) targets.push_back(first_target(record));
    // Answers are matched to records by index, so `targets` must keep the order and length of
    // `records`.
    std::vector<kl::docker::SummaryAnswer> firsts = probes.docker.inspect_summaries(targets);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DeployRecord& record = records[i];
        // Uses up the batched answer; a further inspection by uid happens only when a recorded id
        // found no container.
        const ContainerLookup container = lookup_from(probes.docker, record, std::move(firsts[i]));
        const CatalogHashLookup catalog = lookup_catalog_hash(record, options.no_catalog, probes.fetch_template);
        const std::vector<std::string> hosts = container.hosts();
        if (!hosts.empty() && !store) store = probes.locate_acme_store();
        const CertLookup certs = lookup_certs(hosts, store.value_or(""));
        const std::vector<SchemaProbe> schemas = probe_dep_schemas(probes.docker, record);

        InstanceDriftReport report;
        report.instance_uid = record.instance_uid;
        report.species = record.species;
        report.state = record.state;
        report.checked_at = checked_at;
        report.dimensions = {container_dimension(record, container), image_dimension(record, container),
                             template_dimension(record, catalog), cert_dimension(certs, now, options.cert_warn_days)};
        for (auto& d : schema_dimensions(schemas)) report.dimensions.push_back(std::move(d));
        // Comes after the schema dimensions are appended, or drift found in a dependency's
        // database would not count in the verdict.
        report.summary = summarize(report.dimensions);
        instances.push_back(std::move(report));
    }
    return count_verdicts(std::move(instances));
}

}  // namespace kl::drift
