// The doctor's runner: registration order, the filter, the counts, and the
// JSON form of the report.

#include <gtest/gtest.h>

#include "doctor_fakes.hpp"

namespace kl::edgewarden::testing {
namespace {

// Runs the doctor over small fixtures and compares which checks ran, how their findings were
// counted, and how a report looks as JSON. The ids() helper reduces a report to its check ids in
// report order, so that filter results can be compared as plain lists. The JSON tests build their
// reports by hand and need no fixture, which keeps durations and texts fixed.
std::vector<std::string> ids(const DoctorReport& r) {
    std::vector<std::string> out;
    for (const CheckReport& c : r.checks) out.push_back(c.check);
    return out;
}

TEST(RunDoctor, FilterSelectsByWholeIdInRegistrationOrder) {
    DoctorFixture f({{"a.yml", "http: {}\n"}});
    // The expected registration order. A check added or moved has to be reflected here and in the
    // numeric indexes below, where 10 is EW-TLS, 11 is EW-LOGS and 12 is EW-DNS.
    const std::vector<std::string> all = {"EW-API",        "EW-DYNDIR",   "EW-YAML",    "EW-DUPL",   "EW-DANGLING",
                                          "EW-ORPHANS",    "EW-ENTRYPOINT", "EW-PROVIDER", "EW-NETWORK", "EW-LOADED",
                                          "EW-TLS",        "EW-LOGS",     "EW-DNS"};
    DoctorReport everything = run_doctor(f.ctx, {});
    EXPECT_EQ(ids(everything), all);
    for (const CheckReport& c : everything.checks) EXPECT_FALSE(c.skipped);
    EXPECT_EQ(everything.checks[0].category, Category::runtime);
    EXPECT_EQ(everything.checks[10].category, Category::tls);
    EXPECT_EQ(everything.checks[11].category, Category::logs);
    EXPECT_EQ(everything.checks[12].category, Category::network);

    struct Case {
        DoctorFilter filter;
        std::vector<std::string> expected;
    };
    // Everything but EW-DNS, which this relies on being the last one registered.
    std::vector<std::string> twelve(all.begin(), all.end() - 1);
    // The first list selects and the second removes, with an empty first list meaning all checks.
    // Asking for DUPL and YAML gives YAML first, as registered, and an id in both lists is
    // removed. Ids are compared whole and by case: `ew-dupl`, the finding code `EW-DNS-001` and an
    // unknown id match nothing, which yields an empty report and no error.
    const Case cases[] = {
        {{{"EW-DUPL", "EW-YAML"}, {}}, {"EW-YAML", "EW-DUPL"}},
        {{{"EW-DUPL", "EW-YAML"}, {"EW-YAML"}}, {"EW-DUPL"}},
        {{{"ew-dupl", "EW-DNS-001", "EW-NOPE"}, {}}, {}},
        {{{}, {"EW-DNS"}}, twelve},
        {{{}, {"ew-dns"}}, all},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(run_doctor(f.ctx, c.filter)), c.expected);
}

TEST(RunDoctor, SummaryCountsTheFindingsOfTheChecksThatRan) {
    // The router names a service that is not defined, which gives the one critical finding. The
    // fixture has no API service, which gives the one info finding.
    DoctorFixture f({{"a.yml", "http:\n  routers:\n    web: {rule: Host(`x`), service: none}\n"}});
    DoctorReport all = run_doctor(f.ctx, {});
    EXPECT_EQ(all.summary.critical, 1u);  // EW-DANGLING-001
    EXPECT_EQ(all.summary.warning, 0u);
    EXPECT_EQ(all.summary.info, 1u);  // EW-API-000
    // Leaving EW-API out takes its info finding out of the summary and keeps the critical one.
    DoctorReport some = run_doctor(f.ctx, {{}, {"EW-API"}});
    EXPECT_EQ(some.summary.info, 0u);
    EXPECT_EQ(some.summary.critical, 1u);
}

TEST(DoctorReport, PrettyJsonInTheDocumentedShape) {
    DoctorReport r;
    // The summary and total duration are set by hand and printed as they stand: 12 is not the sum
    // of the checks' 0 and 3.
    r.duration_ms = 12;
    r.summary = {1, 0, 1};
    r.checks.push_back({"EW-API", Category::runtime,
                        {{Level::info, "EW-API-000", "no TraefikApi provided to doctor", Subject::global(),
                          "Pass api: Some(...) when constructing DoctorCtx"}},
                        0, false});
    // Quotes and the tab must come out escaped. With no remediation the key is left out instead of
    // being null, and likewise a global subject has no `name`.
    r.checks.push_back({"EW-DYNDIR", Category::config,
                        {{Level::critical, "EW-DYNDIR-001", "dynamic_dir \"q\"\t not a directory",
                          Subject::file("/srv/\"q\""), std::nullopt}},
                        3, false});
    // A check without findings still prints an empty array.
    r.checks.push_back({"EW-YAML", Category::config, {}, 0, false});
    EXPECT_EQ(r.to_json_pretty(), R"({
  "schema": "edgewarden/doctor/v1",
  "duration_ms": 12,
  "summary": {
    "critical": 1,
    "warning": 0,
    "info": 1
  },
  "checks": [
    {
      "check": "EW-API",
      "category": "runtime",
      "findings": [
        {
          "level": "info",
          "code": "EW-API-000",
          "message": "no TraefikApi provided to doctor",
          "subject": {
            "kind": "global"
          },
          "remediation": "Pass api: Some(...) when constructing DoctorCtx"
        }
      ],
      "duration_ms": 0,
      "skipped": false
    },
    {
      "check": "EW-DYNDIR",
      "category": "config",
      "findings": [
        {
          "level": "critical",
          "code": "EW-DYNDIR-001",
          "message": "dynamic_dir \"q\"\t not a directory",
          "subject": {
            "kind": "file",
            "name": "/srv/\"q\""
          }
        }
      ],
      "duration_ms": 3,
      "skipped": false
    },
    {
      "check": "EW-YAML",
      "category": "config",
      "findings": [],
      "duration_ms": 0,
      "skipped": false
    }
  ]
})");
    // JSON text has to be UTF-8, so a path with the byte 0xff makes the call throw.
    DoctorReport bad;
    bad.checks.push_back({"EW-YAML", Category::config,
                          {{Level::critical, "EW-YAML-002", "m", Subject::file(std::string("/x/\xff")), std::nullopt}}, 0,
                          false});
    EXPECT_EQ(kl::test::error_chain([&] { bad.to_json_pretty(); }),
              std::vector<std::string>{"path contains invalid UTF-8 characters"});
}

}  // namespace
}  // namespace kl::edgewarden::testing
