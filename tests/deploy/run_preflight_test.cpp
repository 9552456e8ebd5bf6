// The consolidated preflight around its host checks: each need provisioned
// per instance asks the asset registry for its provider (with the pin the
// command line or the record gives), a render that fails stands for every
// host check, and an adoption record's overrides reach the specs the checks
// look at. The registry, and the host the checks ask, is the in-memory
// runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "deploy/need_pin.hpp"
#include "deploy/preflight/preflight.hpp"
#include "manifest/adoption_record.hpp"
#include "manifest/deploy_record.hpp"
#include "playbook/v3/template.hpp"
#include "support/fake_docker.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

namespace v3 = kl::playbook::v3;
using kl::test::FakeDocker;

TEST(NeedPin, CommandLineThenRecordThenNone) {
    manifest::DeployRecord record = manifest::DeployRecord::create("app-1", "app");
    record.needs_pins = {{"database", "stored"}, {"cache", "stored-cache"}};
    const KeyValuePairs pins = {{"other", "x"}, {"database", "first"}, {"database", "second"}, {"Cache", "upper"}};
    struct Case {
        const char* alias;
        const manifest::DeployRecord* record;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"database", &record, "first"},  // the first pin wins, and beats the stored one
        {"cache", &record, "stored-cache"},  // aliases compare byte for byte
        {"cache", nullptr, std::nullopt},  // a plan has no record
        {"queue", &record, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(lookup_need_pin(c.alias, pins, c.record), c.expected);
    }
}

FakeDocker::Container asset(const std::string& uid, const std::string& species) {
    FakeDocker::Container c;
    c.labels = {{"qvr.labels/asset_class", "relational"}, {"qvr.labels/uid", uid}, {"qvr.labels/species", species}};
    return c;
}

v3::Need need(std::vector<std::string> options, std::string on_provision = "create_db") {
    v3::Need n;
    n.options = std::move(options);
    n.per_instance = v3::PerInstance{};
    n.per_instance->on_provision = std::move(on_provision);
    return n;
}

struct Fixture {
    kl::test::TempDir dir;
    FakeDocker runtime;
    v3::TemplateV3 tpl;
    PreflightRequest request;
    std::vector<PreflightFinding> findings;

    Fixture() {
        request.tpl = &tpl;
        request.instance_uid = "app-1";
        request.adopted_root = dir / "adopted";
        request.render = [] {
            ContainerSpec spec;
            spec.image = "app:1";
            spec.name = "app-1";
            spec.networks = {"kestrolane"};
            return std::vector<ContainerSpec>{spec};
        };
        request.apply_adoption_overrides = [](std::vector<ContainerSpec>&, const manifest::AdoptionRecord&) {
            ADD_FAILURE() << "no adoption record to apply";
        };
        runtime.with_image("app:1").with_network("bridge").with_network("kestrolane");
    }

    void run() { run_preflight(findings, request, runtime); }
};

TEST(RunPreflight, EachNeedsProviderMatchBecomesItsFinding) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, FakeDocker::Container>> running;
        KeyValuePairs pins;
        std::map<std::string, std::string> stored_pins;  // in the run's record
        bool listing_fails = false;
        // code and severity of the one finding, none when the match passes
        std::optional<std::pair<std::string, PreflightSeverity>> expected;
        std::string message_starts;
    };
    const std::vector<Case> cases = {
        {"one provider", {{"pg-a", asset("pg-a", "postgres")}}, {}, {}, false, std::nullopt, ""},
        {"no provider yet (provisioning decides)", {}, {}, {}, false, std::nullopt, ""},
        {"two providers",
         {{"pg-a", asset("pg-a", "postgres")}, {"pg-b", asset("pg-b", "postgres")}},
         {},
         {},
         false,
         std::pair{"ambiguous_asset_match", PreflightSeverity::blocking},
         "need `db`: [ambiguous_asset_match] class `relational` option `postgres` matched 2 candidates"},
        {"two providers, one pinned",
         {{"pg-a", asset("pg-a", "postgres")}, {"pg-b", asset("pg-b", "postgres")}},
         {{"db", "pg-b"}},
         {},
         false,
         std::nullopt,
         ""},
        {"two providers, pin stored by an earlier deploy",
         {{"pg-a", asset("pg-a", "postgres")}, {"pg-b", asset("pg-b", "postgres")}},
         {},
         {{"db", "pg-a"}},
         false,
         std::nullopt,
         ""},
        {"command-line pin beats the stored one",
         {{"pg-a", asset("pg-a", "postgres")}},
         {{"db", "gone"}},
         {{"db", "pg-a"}},
         false,
         std::pair{"asset_pin_not_found", PreflightSeverity::blocking},
         "need `db`: [asset_pin_not_found] pin `gone` not found among running candidates: [pg-a]"},
        {"pinned provider of another species",
         {{"my-a", asset("my-a", "mysql")}},
         {{"db", "my-a"}},
         {},
         false,
         std::pair{"asset_pin_species_not_allowed", PreflightSeverity::blocking},
         "need `db`: [asset_pin_species_not_allowed] pin `my-a` has species `mysql`"},
        {"listing fails",
         {},
         {},
         {},
         true,
         std::pair{"preflight_check_skipped", PreflightSeverity::warning},
         "need `db`: could not verify asset match before deploying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.tpl.needs["db"] = need({"postgres"});
        for (const auto& [name, container] : c.running) f.runtime.with_container(name, container);
        if (c.listing_fails) f.runtime.fail("list_running_with_label", FakeDocker::Fault::error);
        manifest::DeployRecord record = manifest::DeployRecord::create("app-1", "app");
        record.needs_pins = c.stored_pins;
        f.request.record = &record;
        f.request.need_pins = c.pins;
        f.run();
        if (!c.expected) {
            EXPECT_TRUE(f.findings.empty()) << f.findings.front().message;
            continue;
        }
        ASSERT_EQ(f.findings.size(), 1u);
        EXPECT_EQ(f.findings[0].code, c.expected->first);
        EXPECT_EQ(f.findings[0].severity, c.expected->second);
        EXPECT_EQ(f.findings[0].message.rfind(c.message_starts, 0), 0u) << f.findings[0].message;
        if (c.listing_fails) {
            ASSERT_TRUE(f.findings[0].detail.has_value());
            EXPECT_NE(f.findings[0].detail->find("injected failure of list_running_with_label"), std::string::npos)
                << *f.findings[0].detail;
        } else {
            EXPECT_FALSE(f.findings[0].detail.has_value());
        }
    }
}

TEST(RunPreflight, OnlyNeedsProvisionedPerInstanceAreMatchedInNameOrder) {
    Fixture f;
    f.runtime.with_container("pg-a", asset("pg-a", "postgres")).with_container("pg-b", asset("pg-b", "postgres"));
    f.tpl.needs["b_db"] = need({"postgres"});
    f.tpl.needs["a_db"] = need({"postgres"});
    f.tpl.needs["shared"] = need({"postgres"}, "");  // nothing provisioned for this instance
    v3::Need bare;
    bare.options = {"postgres"};
    f.tpl.needs["bare"] = bare;  // no per_instance block
    f.run();
    ASSERT_EQ(f.findings.size(), 2u);
    EXPECT_EQ(f.findings[0].message.rfind("need `a_db`:", 0), 0u);
    EXPECT_EQ(f.findings[1].message.rfind("need `b_db`:", 0), 0u);
}

TEST(RunPreflight, AFailedRenderStandsForEveryHostCheckAndAsksDockerNothing) {
    Fixture f;
    f.request.render = []() -> std::vector<ContainerSpec> {
        throw kl::Error("route `web` has no host").context("rendering component `web`");
    };
    f.findings.push_back({"guard", std::nullopt, "adopted_container_conflict", PreflightSeverity::blocking, false});
    f.run();
    ASSERT_EQ(f.findings.size(), 2u);
    EXPECT_EQ(f.findings[0].code, "adopted_container_conflict");  // what came first stays first
    EXPECT_EQ(f.findings[1].code, "preflight_check_skipped");
    EXPECT_EQ(f.findings[1].message,
              "datadir/port/network/image checks could not run: preflight-only spec render failed");
    EXPECT_EQ(f.findings[1].detail, "rendering component `web`: route `web` has no host");
    EXPECT_EQ(f.runtime.count("pull"), 0u);
    EXPECT_EQ(f.runtime.count("image_presence"), 0u);
    EXPECT_EQ(f.runtime.count("network_names"), 0u);
}

TEST(RunPreflight, TheHostChecksSeeTheSpecsWithTheAdoptionOverrides) {
    Fixture f;
    manifest::AdoptionRecord adopted;
    adopted.uid = "app-1";
    adopted.container = "legacy-app";
    adopted.overrides.image_tag = "2";
    kl::test::write_text(f.request.adopted_root / "app-1.json", manifest::adoption_record_to_json(adopted));
    int applied = 0;
    f.request.apply_adoption_overrides = [&](std::vector<ContainerSpec>& specs,
                                             const manifest::AdoptionRecord& record) {
        ++applied;
        EXPECT_EQ(record.container, "legacy-app");
        for (auto& spec : specs) spec.image = "app:" + *record.overrides.image_tag;
    };
    f.request.flags.allow_missing_image = true;
    f.run();
    EXPECT_EQ(applied, 1);
    // The image check asked for the overridden image, and pulled it.
    EXPECT_EQ(f.runtime.count("image_presence"), 1u);
    EXPECT_NE(std::find(f.runtime.calls().begin(), f.runtime.calls().end(), "image_presence app:2"),
              f.runtime.calls().end());
    EXPECT_EQ(f.runtime.count("pull"), 1u);
    EXPECT_NE(std::find(f.runtime.calls().begin(), f.runtime.calls().end(), "pull app:2"), f.runtime.calls().end());
}

TEST(RunPreflight, OverridesThatCannotBeAppliedAreOneWarningLikeAFailedRender) {
    Fixture f;
    manifest::AdoptionRecord adopted;
    adopted.uid = "app-1";
    adopted.container = "legacy-app";
    kl::test::write_text(f.request.adopted_root / "app-1.json", manifest::adoption_record_to_json(adopted));
    f.request.apply_adoption_overrides = [](std::vector<ContainerSpec>&, const manifest::AdoptionRecord&) {
        throw kl::Error("overrides refused");
    };
    f.run();
    ASSERT_EQ(f.findings.size(), 1u);
    EXPECT_EQ(f.findings[0].code, "preflight_check_skipped");
    EXPECT_EQ(f.findings[0].detail, "overrides refused");
    EXPECT_EQ(f.runtime.count("pull"), 0u);
    EXPECT_EQ(f.runtime.count("network_names"), 0u);
}

TEST(RunPreflight, AnUnreadableAdoptionRecordIsLeftToTheGuardAndTheChecksStillRun) {
    Fixture f;
    kl::test::write_text(f.request.adopted_root / "app-1.json", "{ not json");
    f.run();
    EXPECT_TRUE(f.findings.empty());
    // The engine answered the host checks; the image is there: no pull.
    EXPECT_EQ(f.runtime.count("network_names"), 1u);
    EXPECT_EQ(f.runtime.count("pull"), 0u);
    EXPECT_EQ(f.runtime.count("image_presence"), 1u);
}

}  // namespace
}  // namespace kl::deploy
