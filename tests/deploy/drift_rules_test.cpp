// The drift dimensions judged from observations: the container lookup over
// an in-memory Docker (by id, then by name), and each dimension's table of
// cases with one present moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "deploy/drift/drift.hpp"
#include "deploy/drift/rules.hpp"
#include "support/fake_docker.hpp"

namespace kl::drift {
namespace {

using kl::manifest::DeployRecord;
using kl::test::FakeDocker;
using namespace std::chrono;

// The two ids differ from the first character on, so the 12-character prefixes shown in the rows,
// `0123456789ab` and `fedcba987654`, tell them apart too.
const std::string kOldId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNewId = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// The uid `web-1` matters: it is the name asked for when the id is absent or finds nothing, so the
// cases register their container under the same name. The record carries no image digest and no
// template until a test sets them.
DeployRecord record_with(std::optional<std::string> container_id) {
    DeployRecord r = DeployRecord::create("web-1", "echo");
    r.container_id = std::move(container_id);
    return r;
}

// A healthy container unless a case changes it. The image is set although the records here have no
// digest, so the `no_anchor` rows come from the record's side and not from an empty image.
FakeDocker::Container container(std::string id, std::string status = "running") {
    FakeDocker::Container c;
    c.id = std::move(id);
    c.status = std::move(status);
    c.image = "sha256:" + std::string(64, 'b');
    // Hosts are read from router rules only. `a.example` occurs twice and after `b.example`, so
    // the expected list {a.example, b.example} needs both sorting and removal of duplicates; the
    // `tls` and `services` labels contain Host() texts that must not be picked up.
    c.labels = {{"traefik.http.routers.web.rule", "Host(`b.example`) || Host(`a.example`)"},
                {"traefik.http.routers.api.rule", "Host(`a.example`)"},
                {"traefik.http.routers.web.tls", "Host(`not.a.rule`)"},
                {"traefik.http.services.web.rule", "Host(`service.example`)"}};
    return c;
}

// The tables fill this by position: status, code, expected, actual, detail. All are strings, so
// swapping two of them still compiles and only shows up as a failed comparison.
struct Row {
    std::string status, code, expected, actual, detail;
};

// The last arm takes whatever is not ok, drift or skip, so a status added to the enum would print
// as `indeterminate` here until it gets an arm of its own.
Row row_of(const DriftDimension& d) {
    return {std::string(d.status == DriftStatus::ok      ? "ok"
                        : d.status == DriftStatus::drift ? "drift"
                        : d.status == DriftStatus::skip  ? "skip"
                                                         : "indeterminate"),
            d.code, d.expected, d.actual, d.detail};
}

// Compares column by column with non-fatal checks, so one wrong row reports all its differing
// columns and the loop goes on; the name says which case failed.
void expect_row(const DriftDimension& d, const Row& want, const std::string& name) {
    const Row got = row_of(d);
    EXPECT_EQ(got.status, want.status) << name;
    EXPECT_EQ(got.code, want.code) << name;
    EXPECT_EQ(got.expected, want.expected) << name;
    EXPECT_EQ(got.actual, want.actual) << name;
    EXPECT_EQ(got.detail, want.detail) << name;
}

// One lookup feeds both judgements. The kind says how the container was found, while the container
// row says what state it is in, so `replaced` can go with the code `stopped`. The image row
// depends on the kind too: without a container it is skipped as `no_container`, with one but no
// recorded digest as `no_anchor`.
TEST(DriftContainerLookup, ByIdThenByNameJudgedAsContainerAndImage) {
    struct Case {
        const char* name;
        std::optional<std::string> recorded_id;
        // Fills the fake before the lookup; leaving it empty is the plain `missing` case.
        std::function<void(FakeDocker&)> host;
        ContainerLookup::Kind kind;
        Row container;
        Row image;
    };
    const std::string image = "sha256:" + std::string(64, 'b');
    const Case cases[] = {
        {"found by id", kOldId, [](FakeDocker& d) { d.with_container("web-1", container(kOldId)); },
         ContainerLookup::Kind::found, {"ok", "running", "running", "running, RestartCount=0", ""},
         {"skip", "no_anchor", "digest ancorado", "record sem image_digest", ""}},
        {"replaced: id gone, same name running", kOldId,
         [](FakeDocker& d) { d.with_container("web-1", container(kNewId)); }, ContainerLookup::Kind::replaced,
         {"drift", "replaced", "id 0123456789ab", "id fedcba987654 (recriado fora do kestrolane)",
          "o record aponta pra um container que não existe mais; o atual tem o mesmo nome"},
         {"skip", "no_anchor", "digest ancorado", "record sem image_digest", ""}},
        {"replaced and stopped", kOldId,
         [](FakeDocker& d) {
             // The new container is also stopped, and that wins: the row carries `stopped` with
             // exit 137 instead of the `replaced` row of the case above, although the lookup kind
             // is still `replaced`.
             auto c = container(kNewId, "exited");
             c.exit_code = 137;
             d.with_container("web-1", c);
         },
         ContainerLookup::Kind::replaced, {"drift", "stopped", "State.Running == true", "parado (exit 137)", ""},
         {"skip", "no_anchor", "digest ancorado", "record sem image_digest", ""}},
        {"no recorded id, found by name", std::nullopt,
         [](FakeDocker& d) {
             // With no recorded id there is nothing the found id could contradict, so the kind is
             // `found` and not `replaced`. The restart count of 4 is shown in the text but does
             // not make the row drift.
             auto c = container(kNewId);
             c.restart_count = 4;
             d.with_container("web-1", c);
         },
         ContainerLookup::Kind::found, {"ok", "running", "running", "running, RestartCount=4", ""},
         {"skip", "no_anchor", "digest ancorado", "record sem image_digest", ""}},
        {"running after an OOM kill", kOldId,
         [](FakeDocker& d) {
             // The status is still `running`; the OOM flag alone turns the row into drift.
             auto c = container(kOldId);
             c.oom_killed = true;
             d.with_container("web-1", c);
         },
         ContainerLookup::Kind::found,
         {"drift", "oom_killed", "OOMKilled == false", "OOMKilled == true", "container bateu no limite de memória"},
         {"skip", "no_anchor", "digest ancorado", "record sem image_digest", ""}},
        {"inspect failure", kOldId,
         [](FakeDocker& d) {
             // A container with the right name is there on purpose: if a failed inspect were taken
             // for an absent id, the lookup would go on to the name and answer `replaced`. An
             // error must stay indeterminate, since it proves neither presence nor absence.
             d.with_container("web-1", container(kNewId));
             d.fail("inspect_summary", FakeDocker::Fault::error);
         },
         ContainerLookup::Kind::failed,
         {"indeterminate", "inspect_failed", "container running", "docker inspect falhou",
          "injected failure of inspect_summary"},
         {"skip", "no_container", "digest ancorado", "sem container pra comparar", ""}},
        {"missing, with a recorded id", kOldId, [](FakeDocker&) {}, ContainerLookup::Kind::missing,
         {"drift", "missing", "container 0123456789ab running", "nenhum container (por id nem por nome)", ""},
         {"skip", "no_container", "digest ancorado", "sem container pra comparar", ""}},
        {"missing without an id", std::nullopt, [](FakeDocker& d) { d.with_container("other", container(kOldId)); },
         ContainerLookup::Kind::missing,
         {"drift", "missing", "container  running", "nenhum container (por id nem por nome)", ""},
         {"skip", "no_container", "digest ancorado", "sem container pra comparar", ""}},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so containers and injected faults do not leak into the next
        // one.
        FakeDocker docker;
        c.host(docker);
        const DeployRecord record = record_with(c.recorded_id);
        // Both dimensions below judge this one result, so they cannot disagree about which
        // container was seen.
        const ContainerLookup lookup = lookup_container(docker, record);
        EXPECT_EQ(lookup.kind, c.kind) << c.name;
        expect_row(container_dimension(record, lookup), c.container, c.name);
        expect_row(image_dimension(record, lookup), c.image, c.name);
        // Hosts are expected only when a container was inspected. For `failed` and `missing` the
        // list is empty, though the certificate check treats an empty list as a case of its own.
        const bool seen = c.kind == ContainerLookup::Kind::found || c.kind == ContainerLookup::Kind::replaced;
        EXPECT_EQ(lookup.hosts(), seen ? std::vector<std::string>({"a.example", "b.example"})
                                       : std::vector<std::string>{})
            << c.name;
    }
}

TEST(DriftContainerLookup, AFailedIdLookupIsNotFollowedByTheName) {
    FakeDocker docker;
    docker.with_container("web-1", container(kNewId));
    // The fault is limited to one call. A second inspect, by name, would succeed and return the
    // container with the new id, so following up would give `replaced` instead of `failed`.
    docker.fail("inspect_summary", FakeDocker::Fault::error, 1);
    const ContainerLookup lookup = lookup_container(docker, record_with(kOldId));
    EXPECT_EQ(lookup.kind, ContainerLookup::Kind::failed);
    // The kind alone could not show that no further call was made; the count does.
    EXPECT_EQ(docker.count("inspect_summary"), 1u);

    // A record without an id asks by name once; with an id found, by id once.
    FakeDocker by_name;
    by_name.with_container("web-1", container(kNewId));
    // The results are dropped because only the recorded calls matter. In the second lookup the id
    // is found at once, so the name must not be asked for as well.
    lookup_container(by_name, record_with(std::nullopt));
    lookup_container(by_name, record_with(kNewId));
    EXPECT_THAT(by_name.calls(), testing::ElementsAre("inspect_summary web-1", "inspect_summary " + kNewId));
}

// The rows show 12-character prefixes but the comparison uses the whole text. `sha256:` takes 7
// characters, which leaves 5 of the digest: `sha256:aaaaa`. In the `changed` row expected and
// actual therefore look the same, and only status, code and detail tell the difference.
TEST(DriftImageDimension, ComparesTheWholeDigest) {
    // Ends in `a`, while the differing digest below shares its first 63 hex characters and ends in
    // `b`.
    const std::string anchored = "sha256:" + std::string(64, 'a');
    struct Case {
        const char* name;
        std::string observed;
        Row want;
    };
    const Case cases[] = {
        {"equal", anchored, {"ok", "match", "sha256:aaaaa", "sha256:aaaaa", ""}},
        // Same first 12 characters: only the whole text tells them apart.
        {"differs after the prefix", "sha256:" + std::string(63, 'a') + "b",
         {"drift", "changed", "sha256:aaaaa", "sha256:aaaaa",
          "imagem do container difere da ancorada no deploy (pull/recreate manual?)"}},
        {"empty image", "", {"indeterminate", "inspect_failed", "digest ancorado", "inspect sem .Image", ""}},
    };
    for (const auto& c : cases) {
        // The only records in these tables with an image digest; without it each row would stop at
        // `no_anchor`.
        DeployRecord record = record_with(kOldId);
        record.image_digest = anchored;
        ContainerLookup lookup;
        // Built by hand, without Docker. The kind must say a container was seen, or the dimension
        // would skip as `no_container` before it looks at the image.
        lookup.kind = ContainerLookup::Kind::found;
        lookup.observation.image = c.observed;
        expect_row(image_dimension(record, lookup), c.want, c.name);
    }
}

// The kinds without a hash decide the row by themselves, even though the record has one. Only a
// lookup with a hash reaches the comparison, and there a record without a template is a skip, not
// drift: there is nothing to compare the catalogue's value with.
TEST(DriftTemplateDimension, CatalogueHashAgainstTheRecordedOne) {
    // Real hashes of two texts, in the `sha256:` plus hex form that the catalogue lookup yields,
    // so the prefixes expected in the rows can be derived from them with substr(0, 12).
    const std::string recorded = "sha256:" + kl::sha256_hex("tpl v1");
    const std::string newer = "sha256:" + kl::sha256_hex("tpl v2");
    using K = CatalogHashLookup::Kind;
    struct Case {
        const char* name;
        // Null leaves template_ref unset further down; that is the `no_anchor` row, which still
        // shows the catalogue's prefix as the expected value.
        std::optional<std::string> record_hash;
        CatalogHashLookup lookup;
        Row want;
    };
    const Case cases[] = {
        {"not queried", recorded, {K::not_queried, {}},
         {"skip", "no_catalog", "hash do catálogo", "não consultado (--no-catalog)", ""}},
        {"local source", recorded, {K::local_source, {}},
         {"skip", "local_source", "hash do catálogo", "template veio de arquivo local — sem catálogo pra comparar", ""}},
        {"unreachable", recorded, {K::unreachable, "failed to fetch: refused"},
         {"indeterminate", "catalog_unreachable", "hash do catálogo", "catálogo indisponível",
          "failed to fetch: refused"}},
        {"record without template", std::nullopt, {K::hash, newer},
         {"skip", "no_anchor", newer.substr(0, 12), "record sem template.hash", ""}},
        {"stale", recorded, {K::hash, newer},
         {"drift", "stale", recorded.substr(0, 12), newer.substr(0, 12),
          "o catálogo publicou uma versão nova do template desde o deploy — cache stale"}},
        {"fresh", recorded, {K::hash, recorded}, {"ok", "fresh", recorded.substr(0, 12), recorded.substr(0, 12), ""}},
    };
    for (const auto& c : cases) {
        DeployRecord record = record_with(kOldId);
        if (c.record_hash) record.template_ref = kl::manifest::TemplateRef{*c.record_hash, "remote", "verified"};
        expect_row(template_dimension(record, c.lookup), c.want, c.name);
    }
}

TEST(DriftCatalogLookup, WhenTheCatalogueIsAskedAndWhatItGives) {
    // Counts calls of the callback, since a result alone would not show that the catalogue was
    // left in peace.
    int fetches = 0;
    // The fetch callback, given the record's species. `down` fails with an error in two layers,
    // cause and context, so the test can see how they are joined; other species return a text that
    // depends on the name.
    const auto serve = [&](const std::string& species) {
        ++fetches;
        if (species == "down") throw Error("connection refused").context("failed to fetch template `down`");
        return std::string("text of ") + species;
    };
    DeployRecord local = record_with(kOldId);
    // The second field marks the template as coming from a local file, which rules out a catalogue
    // comparison.
    local.template_ref = kl::manifest::TemplateRef{"sha256:x", "local", "local-authoritative"};
    // The flag is checked before the source: with it set, even a local template answers
    // `not_queried`, and only with it cleared does `local_source` appear.
    EXPECT_EQ(lookup_catalog_hash(local, true, serve).kind, CatalogHashLookup::Kind::not_queried);
    EXPECT_EQ(lookup_catalog_hash(local, false, serve).kind, CatalogHashLookup::Kind::local_source);
    // Neither answer above may cost a fetch.
    EXPECT_EQ(fetches, 0);

    // This record has no template_ref at all, yet the catalogue is asked: only a source known to
    // be local holds the fetch back. The species is `echo`, so the hash is that of `text of echo`.
    const CatalogHashLookup fetched = lookup_catalog_hash(record_with(kOldId), false, serve);
    EXPECT_EQ(fetched.kind, CatalogHashLookup::Kind::hash);
    EXPECT_EQ(fetched.text, "sha256:" + kl::sha256_hex("text of echo"));

    DeployRecord down = DeployRecord::create("d-1", "down");
    // The exception does not leave the lookup; it becomes the kind `unreachable`.
    const CatalogHashLookup failed = lookup_catalog_hash(down, false, serve);
    EXPECT_EQ(failed.kind, CatalogHashLookup::Kind::unreachable);
    // The context comes first and the cause last, joined by a colon, which is the text the
    // template dimension then shows as its detail.
    EXPECT_EQ(failed.text, "failed to fetch template `down`: connection refused");
}

// One row stands for all hosts, and the worst host fills it: expired beats missing, missing beats
// expiring, and among equals the first host is named. In the case with `a` missing, `b` at 2 days
// and `c` at -3 days the row is about `c`, with 2026-03-07 as its date.
TEST(DriftCertDimension, HostsJudgedAtOneMomentTheWorstKept) {
    // Noon rather than midnight, so that partial days matter: 13 days and 23 hours later is
    // 2026-03-24 at 11:00, shown as 13 whole days with that date.
    const sys_seconds now = sys_days{2026y / 3 / 10} + hours{12};
    // Expiries are built relative to the fixed moment, so the limits can be hit exactly: 14 days
    // is still valid with a threshold of 14, and an expiry equal to now has already expired.
    const auto in_days = [&](int days, int extra_hours = 0) { return Expiry(now + days * 24h + hours{extra_hours}); };
    const std::string expiring_detail =
        "Traefik renova sozinho a partir de 30d; menos que isso indica renovação travada";
    using K = CertLookup::Kind;
    struct Case {
        const char* name;
        CertLookup lookup;
        Row want;
    };
    const Case cases[] = {
        {"no hosts", {K::no_hosts, {}, {}},
         {"skip", "no_domains", "cert por Host()", "container sem Host() — sem cert esperado", ""}},
        {"store unavailable", {K::store_unavailable, "/le/acme.json: JSON ilegível", {}},
         {"indeterminate", "acme_unavailable", "cert por Host()", "acme.json ausente/ilegível",
          "/le/acme.json: JSON ilegível"}},
        {"valid at exactly warn days", {K::hosts, {}, {{"a.example", in_days(14)}, {"b.example", in_days(90)}}},
         {"ok", "valid", "2 cert(s) válido(s)", "2/2 válidos", ""}},
        {"warn - 1 days, hours to spare", {K::hosts, {}, {{"a.example", in_days(13, 23)}}},
         {"drift", "expiring", "cert válido > 14d p/ a.example", "vence em 13d (2026-03-24)", expiring_detail}},
        {"expiry at the present moment", {K::hosts, {}, {{"a.example", Expiry(now)}}},
         {"drift", "expired", "cert válido p/ a.example", "venceu em 2026-03-10", ""}},
        {"missing, expiring, expired", {K::hosts, {}, {{"a", std::nullopt}, {"b", in_days(2)}, {"c", in_days(-3)}}},
         {"drift", "expired", "cert válido p/ c", "venceu em 2026-03-07", ""}},
        {"two missing: the first", {K::hosts, {}, {{"a", std::nullopt}, {"b", std::nullopt}}},
         {"drift", "missing", "cert emitido p/ a", "ausente do acme.json", ""}},
        {"expiring then missing", {K::hosts, {}, {{"a", in_days(1)}, {"b", std::nullopt}}},
         {"drift", "missing", "cert emitido p/ b", "ausente do acme.json", ""}},
    };
    // The moment and the threshold are passed in, so the results do not depend on the clock of the
    // machine.
    for (const auto& c : cases) expect_row(cert_dimension(c.lookup, now, 14), c.want, c.name);

    // A negative warning threshold counts nothing as expiring.
    expect_row(cert_dimension({K::hosts, {}, {{"a", in_days(0, 1)}}}, now, -1),
               {"ok", "valid", "1 cert(s) válido(s)", "1/1 válidos", ""}, "negative warn");
}

TEST(DriftSchemaDimensions, OnePerFailedOrEmptyProbeElsePresent) {
    // Turns the dimensions into rows of strings in the order they were produced, which lets the
    // checks below go by index.
    const auto dims = [](std::vector<SchemaProbe> probes) {
        std::vector<Row> rows;
        for (const auto& d : schema_dimensions(probes)) rows.push_back(row_of(d));
        return rows;
    };
    // No probes still gives one row, so the report says that there is no database to check instead
    // of leaving the dimension out.
    auto none = dims({});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].code, "no_db_dep");
    EXPECT_EQ(none[0].actual, "sem dep relacional");

    // Null means the count failed, 0 means the schema is empty, and 5 is fine. The fine one gets
    // no row once another probe has something to report, so three probes give two rows, in probe
    // order.
    auto two = dims({{"db", "maria-1", "shop", std::nullopt}, {"cache", "maria-2", "wp", 0}, {"x", "m", "ok", 5}});
    ASSERT_EQ(two.size(), 2u);
    // Checks all five columns of a failed count, including that it is indeterminate and not drift:
    // an unknown count is no proof of an empty schema.
    expect_row(schema_dimensions({{"db", "maria-1", "shop", std::nullopt}})[0],
               {"indeterminate", "count_failed", "≥1 tabela em shop", "não deu pra contar", "need `db` em maria-1"},
               "failed");
    EXPECT_EQ(two[0].code, "count_failed");
    EXPECT_EQ(two[1].status, "drift");
    EXPECT_EQ(two[1].code, "empty");
    EXPECT_EQ(two[1].expected, "≥1 tabela em wp");
    EXPECT_EQ(two[1].actual, "0 tabelas");
    EXPECT_EQ(two[1].detail, "need `cache` em maria-2 — schema sumiu ou nunca foi criado");

    // When all probes have tables they share one row with the sums: 3 + 4 = 7 tables in 2
    // databases.
    auto present = dims({{"a", "m", "one", 3}, {"b", "m", "two", 4}});
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].status, "ok");
    EXPECT_EQ(present[0].code, "present");
    EXPECT_EQ(present[0].expected, "≥1 tabela por DB");
    EXPECT_EQ(present[0].actual, "7 tabela(s) em 2 DB(s)");
}

TEST(DriftSummary, DriftOverIndeterminateOverClean) {
    // The dimensions differ in status only, so nothing else can influence the summary.
    const auto dim = [](DriftStatus s) { return DriftDimension::make("x", s, "c", "e", "a"); };
    // A skipped dimension does not count against `clean`.
    EXPECT_EQ(summarize({dim(DriftStatus::ok), dim(DriftStatus::skip)}), DriftSummary::clean);
    EXPECT_EQ(summarize({dim(DriftStatus::ok), dim(DriftStatus::indeterminate)}), DriftSummary::indeterminate);
    // The drift stands between the two others, so neither taking the first nor the last status
    // would give this answer.
    EXPECT_EQ(summarize({dim(DriftStatus::indeterminate), dim(DriftStatus::drift), dim(DriftStatus::ok)}),
              DriftSummary::drifted);
}

TEST(DriftDisplayPrefix, TwelveCharactersNotBytes) {
    // Seven characters of `sha256:` plus five digits make twelve; a shorter text, as in the next
    // line, comes back unchanged.
    EXPECT_EQ(display_prefix("sha256:0123456789"), "sha256:01234");
    EXPECT_EQ(display_prefix("short"), "short");
    // Each of the twelve accented letters takes two bytes in UTF-8. Cutting at 12 bytes would keep
    // only the first six, while cutting by characters keeps all twelve and drops `xyz`.
    EXPECT_EQ(display_prefix("çãéíóúâêôàüñxyz"), "çãéíóúâêôàüñ");
}

}  // namespace
}  // namespace kl::drift
