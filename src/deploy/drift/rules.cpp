/*
 * Turns observations already gathered about one instance into drift results, without probing
 * anything itself. Most rules are ladders of early returns, so the order of the tests decides
 * which code is reported when several would fit. The container and image rules read the same
 * lookup, and the image rule skips where the container rule has already reported a missing
 * container or a failed inspection. Certificates are folded into one result by severity, while
 * each troubled database gets a result of its own. A failed probe is never reported as drift, and
 * a record without an image digest or template hash leads to a skip.
 */
#include "deploy/drift/rules.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include "core/utf8_chars.hpp"

namespace kl::drift {

namespace {

using Kind = ContainerLookup::Kind;

// The day is that of UTC, since sys_seconds carries no time zone: an expiry at 23:30 UTC prints
// that date even where local time has already passed midnight.
std::string day_of(std::chrono::sys_seconds t) { return date::format("%Y-%m-%d", t); }

}  // namespace

std::vector<std::string> ContainerLookup::hosts() const {
    // The kind decides, not the content of `observation`, so whatever a missing or failed lookup
    // holds there is ignored.
    return kind == Kind::found || kind == Kind::replaced ? observation.hosts : std::vector<std::string>{};
}

// For display only: the rules compare full values and shorten them afterwards. A digest such as
// "sha256:ab12cd34" prints as "sha256:ab12c", because the prefix takes 7 of the 12 characters, so
// two different digests can look alike in a report.
std::string display_prefix(std::string_view text) { return std::string(kl::utf8_head(text, 12)); }

// The result names the first condition that holds, from an out-of-memory kill down to no container
// at all. The steps below rely on the earlier ones having returned.
DriftDimension container_dimension(const kl::manifest::DeployRecord& record, const ContainerLookup& lookup) {
    const std::string recorded = display_prefix(record.container_id.value_or(""));
    const ContainerObservation& obs = lookup.observation;
    const bool seen = lookup.kind == Kind::found || lookup.kind == Kind::replaced;
    // Tested before the running state, so a container that was killed for memory and is up again
    // is still drift instead of "running".
    if (seen && obs.oom_killed) {
        auto d = DriftDimension::make("container", DriftStatus::drift, "oom_killed", "OOMKilled == false",
                                      "OOMKilled == true");
        d.detail = "container bateu no limite de memória";
        return d;
    }
    // Only a running replacement is reported as replaced. One that is stopped falls through to
    // "stopped", which is the more pressing finding.
    if (lookup.kind == Kind::replaced && obs.running) {
        auto d = DriftDimension::make("container", DriftStatus::drift, "replaced", fmt::format("id {}", recorded),
                                      fmt::format("id {} (recriado fora do kestrolane)", display_prefix(obs.id)));
        d.detail = "o record aponta pra um container que não existe mais; o atual tem o mesmo nome";
        return d;
    }
    if (lookup.kind == Kind::found && obs.running)
        return DriftDimension::make("container", DriftStatus::ok, "running", "running",
                                    fmt::format("running, RestartCount={}", obs.restart_count));
    // Found and replaced containers that run have both returned by now, so `seen` here means a
    // container that exists but is not running.
    if (seen)
        return DriftDimension::make("container", DriftStatus::drift, "stopped", "State.Running == true",
                                    fmt::format("parado (exit {})", obs.exit_code));
    // A failed inspection says nothing about whether the container exists, so it must be told
    // apart from the "missing" drift that ends the function.
    if (lookup.kind == Kind::failed) {
        auto d = DriftDimension::make("container", DriftStatus::indeterminate, "inspect_failed", "container running",
                                      "docker inspect falhou");
        d.detail = lookup.failure;
        return d;
    }
    return DriftDimension::make("container", DriftStatus::drift, "missing", fmt::format("container {} running", recorded),
                                "nenhum container (por id nem por nome)");
}

DriftDimension image_dimension(const kl::manifest::DeployRecord& record, const ContainerLookup& lookup) {
    // The container result already covers these two kinds; a skip here keeps one cause from being
    // counted as two findings. A replaced container does go on to the comparison.
    if (lookup.kind == Kind::missing || lookup.kind == Kind::failed)
        return DriftDimension::make("image", DriftStatus::skip, "no_container", "digest ancorado",
                                    "sem container pra comparar");
    if (!record.image_digest)
        return DriftDimension::make("image", DriftStatus::skip, "no_anchor", "digest ancorado", "record sem image_digest");
    const std::string& actual = lookup.observation.image;
    // An inspection that succeeded without an image value gives nothing to compare. Without this
    // test the empty string would differ from the anchor and be reported as "changed".
    if (actual.empty())
        return DriftDimension::make("image", DriftStatus::indeterminate, "inspect_failed", "digest ancorado",
                                    "inspect sem .Image");
    if (actual != *record.image_digest) {
        auto d = DriftDimension::make("image", DriftStatus::drift, "changed", display_prefix(*record.image_digest),
                                      display_prefix(actual));
        d.detail = "imagem do container difere da ancorada no deploy (pull/recreate manual?)";
        return d;
    }
    return DriftDimension::make("image", DriftStatus::ok, "match", display_prefix(*record.image_digest),
                                display_prefix(actual));
}

DriftDimension template_dimension(const kl::manifest::DeployRecord& record, const CatalogHashLookup& lookup) {
    using C = CatalogHashLookup::Kind;
    // Only the `hash` kind leaves the switch; the other kinds return inside it. Past this point
    // `lookup.text` is therefore a hash and not a failure message.
    switch (lookup.kind) {
        case C::not_queried:
            return DriftDimension::make("template", DriftStatus::skip, "no_catalog", "hash do catálogo",
                                        "não consultado (--no-catalog)");
        case C::local_source:
            return DriftDimension::make("template", DriftStatus::skip, "local_source", "hash do catálogo",
                                        "template veio de arquivo local — sem catálogo pra comparar");
        case C::unreachable: {
            auto d = DriftDimension::make("template", DriftStatus::indeterminate, "catalog_unreachable",
                                          "hash do catálogo", "catálogo indisponível");
            d.detail = lookup.text;
            return d;
        }
        case C::hash: break;
    }
    // A record without a template reference and one with an empty hash are treated alike: neither
    // has an anchor. This is looked at after the lookup kind, so an unreachable catalogue is
    // indeterminate even for such a record.
    const std::string recorded = record.template_ref ? record.template_ref->hash : std::string();
    if (recorded.empty())
        return DriftDimension::make("template", DriftStatus::skip, "no_anchor", display_prefix(lookup.text),
                                    "record sem template.hash");
    if (recorded != lookup.text) {
        auto d = DriftDimension::make("template", DriftStatus::drift, "stale", display_prefix(recorded),
                                      display_prefix(lookup.text));
        d.detail = "o catálogo publicou uma versão nova do template desde o deploy — cache stale";
        return d;
    }
    return DriftDimension::make("template", DriftStatus::ok, "fresh", display_prefix(recorded),
                                display_prefix(lookup.text));
}

DriftDimension cert_dimension(const CertLookup& lookup, std::chrono::sys_seconds now, std::int64_t warn_days) {
    using C = CertLookup::Kind;
    if (lookup.kind == C::no_hosts)
        return DriftDimension::make("cert", DriftStatus::skip, "no_domains", "cert por Host()",
                                    "container sem Host() — sem cert esperado");
    if (lookup.kind == C::store_unavailable) {
        auto d = DriftDimension::make("cert", DriftStatus::indeterminate, "acme_unavailable", "cert por Host()",
                                      "acme.json ausente/ilegível");
        d.detail = lookup.message;
        return d;
    }
    // The worst finding wins; among equals, the first host's.
    std::optional<DriftDimension> retained;
    // Zero lies below each rank offered (1 expiring, 2 missing, 3 expired), so the first finding
    // is accepted whatever its kind.
    int retained_rank = 0;
    const auto offer = [&](DriftDimension d, int rank) {
        // The strict comparison is what keeps the earlier host on a tie. With host a missing (2),
        // b expired (3) and c expired (3), the result is b's.
        if (rank > retained_rank) {
            retained = std::move(d);
            retained_rank = rank;
        }
    };
    std::size_t valid = 0;
    for (const auto& [host, expiry] : lookup.hosts) {
        // The absent case comes first because the later branches dereference `expiry`.
        if (!expiry) {
            offer(DriftDimension::make("cert", DriftStatus::drift, "missing", fmt::format("cert emitido p/ {}", host),
                                       "ausente do acme.json"),
                  2);
        } else if (*expiry <= now) {
            // An expiry equal to `now` already counts as expired, so the day count in the next
            // branch starts from a positive difference.
            offer(DriftDimension::make("cert", DriftStatus::drift, "expired", fmt::format("cert válido p/ {}", host),
                                       fmt::format("venceu em {}", day_of(*expiry))),
                  3);
        } else if (const std::int64_t days = (*expiry - now).count() / 86'400; days < warn_days) {
            // The division drops the part of a day. With `warn_days` at 14, a certificate with 13
            // days and 23 hours left gives 13 and warns, while one with exactly 14 days gives 14
            // and is valid.
            auto d = DriftDimension::make("cert", DriftStatus::drift, "expiring",
                                          fmt::format("cert válido > {}d p/ {}", warn_days, host),
                                          fmt::format("vence em {}d ({})", days, day_of(*expiry)));
            d.detail = "Traefik renova sozinho a partir de 30d; menos que isso indica renovação travada";
            offer(std::move(d), 1);
        } else {
            ++valid;
        }
    }
    // Any finding hides the count of valid hosts. Past this line no host had one, so `valid`
    // equals the number of hosts.
    if (retained) return *retained;
    return DriftDimension::make("cert", DriftStatus::ok, "valid", fmt::format("{} cert(s) válido(s)", lookup.hosts.size()),
                                fmt::format("{}/{} válidos", valid, lookup.hosts.size()));
}

std::vector<DriftDimension> schema_dimensions(const std::vector<SchemaProbe>& probes) {
    if (probes.empty())
        return {DriftDimension::make("schema", DriftStatus::skip, "no_db_dep", "≥1 tabela no DB da dep",
                                     "sem dep relacional")};
    std::vector<DriftDimension> out;
    // The sum reaches the report only when each probe found tables: counts of 12 and 3 read as 15
    // tables in 2 databases. A single failed or empty probe leaves it unused.
    std::uint64_t tables = 0;
    for (const auto& probe : probes) {
        // No count and a count of zero are different results: the first is indeterminate, the
        // second is drift. The test also guards the dereferences below.
        if (!probe.tables) {
            auto d = DriftDimension::make("schema", DriftStatus::indeterminate, "count_failed",
                                          fmt::format("≥1 tabela em {}", probe.db), "não deu pra contar");
            d.detail = fmt::format("need `{}` em {}", probe.need, probe.asset_uid);
            out.push_back(std::move(d));
        } else if (*probe.tables == 0) {
            auto d = DriftDimension::make("schema", DriftStatus::drift, "empty", fmt::format("≥1 tabela em {}", probe.db),
                                          "0 tabelas");
            d.detail = fmt::format("need `{}` em {} — schema sumiu ou nunca foi criado", probe.need, probe.asset_uid);
            out.push_back(std::move(d));
        } else {
            tables += *probe.tables;
        }
    }
    if (out.empty())
        out.push_back(DriftDimension::make("schema", DriftStatus::ok, "present", "≥1 tabela por DB",
                                           fmt::format("{} tabela(s) em {} DB(s)", tables, probes.size())));
    return out;
}

}  // namespace kl::drift
