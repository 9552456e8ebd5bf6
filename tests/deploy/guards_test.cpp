// The deploy's small guards: placeholder secrets become warnings and action
// items, an adopted container under another name refuses the deploy, and
// orphans are the listed containers whose component left the template.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "deploy/guards.hpp"
#include "manifest/adoption_record.hpp"
#include "support/support.hpp"

namespace kl::deploy {
namespace {

using testing::HasSubstr;

// Findings and actions run in parallel: entry i of each belongs to key i. The keys are given out
// of alphabetical order, so a sorted result would fail.
TEST(PlaceholderSecrets, OneWarningAndOneActionPerKeyInOrder) {
    auto [findings, actions] = placeholder_secret_findings("mailer", "mail-1", {"SMTP_PASS", "API_TOKEN"});
    ASSERT_EQ(findings.size(), 2u);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(findings[0].code, "secret_placeholder");
    // A warning that is not overridden: the deploy goes on, and the finding stays visible.
    EXPECT_EQ(findings[0].severity, PreflightSeverity::warning);
    EXPECT_FALSE(findings[0].overridden);
    // The placeholder is the fixed prefix followed by the key, so the operator can recognise it in
    // a running container.
    EXPECT_EQ(findings[0].message,
              "secret `SMTP_PASS` não resolveu por nenhuma fonte — deploy segue com o placeholder "
              "`KESTROLANE_PLACEHOLDER_SMTP_PASS` (on_missing: placeholder); a aplicação NÃO funciona com esse valor");
    // The commands are built from the arguments: the instance uid goes into both, the species only
    // into the deploy command.
    EXPECT_EQ(findings[0].detail,
              "defina o valor real: `kestrolane env set mail-1 SMTP_PASS <valor>` (ou `--from-stdin`) e refaça o "
              "deploy: `kestrolane deploy --species mailer --instance-uid mail-1 --apply`");
    EXPECT_THAT(findings[1].message, HasSubstr("`API_TOKEN`"));
    // The action repeats the finding's code and carries the key and the bare command as fields of
    // their own, so they need not be picked out of the message.
    EXPECT_EQ(actions[0], (observe::ActionRequired{"secret_placeholder", "SMTP_PASS",
                                                   "kestrolane env set mail-1 SMTP_PASS <valor>"}));
    EXPECT_EQ(actions[1].key, "API_TOKEN");
    EXPECT_TRUE(placeholder_secret_findings("s", "u", {}).first.empty());
}

TEST(AdoptedContainerConflict, RefusesOnlyAnAdoptedContainerUnderAnotherName) {
    kl::test::TempDir adopted;
    // The record is put together by plain concatenation with no escaping, so uid and container
    // must not contain quotes or backslashes. Its path comes from adoption_record_path, the same
    // helper the other records here use.
    auto write_record = [&](const std::string& uid, const std::string& container) {
        kl::test::write_text(kl::manifest::adoption_record_path(adopted.path(), uid),
                             R"({"uid":")" + uid + R"(","container":")" + container +
                                 R"(","class":"asset","species":"mariadb","version":"1","network":"n","adopted_at":"2026-01-01T00:00:00Z","overrides":{}})");
    };
    write_record("db-001", "legacy-db");
    write_record("db-002", "db-002");
    kl::test::write_text(kl::manifest::adoption_record_path(adopted.path(), "db-003"), "{not json");

    // A try block is used because the message is checked, not just the throw. FAIL() reports and
    // returns from the test, so the handler below cannot swallow it.
    try {
        check_adopted_container_conflict(adopted.path(), "db-001", false);
        FAIL() << "an adopted container under another name must refuse the deploy";
    } catch (const kl::Error& e) {
        EXPECT_THAT(e.message(), testing::StartsWith("recusando deploy: a instância `db-001` foi adotada como o "
                                                     "container `legacy-db`, que continua rodando"));
        EXPECT_THAT(e.message(), HasSubstr("\n\nOpções:\n- Se `legacy-db` ainda está rodando"));
        EXPECT_THAT(e.message(), HasSubstr("e rode de novo com `--recreate-adopted`."));
    }
    // The same record that was refused above passes with the last argument true, which is the
    // answer --recreate-adopted gives.
    EXPECT_NO_THROW(check_adopted_container_conflict(adopted.path(), "db-001", true));
    EXPECT_NO_THROW(check_adopted_container_conflict(adopted.path(), "db-002", false));  // same name
    // This check lets a record it cannot parse through. adoption_guard_findings is what turns that
    // case into a blocking finding, so a caller relying on this check alone would not notice it.
    EXPECT_NO_THROW(check_adopted_container_conflict(adopted.path(), "db-003", false));  // unreadable
    EXPECT_NO_THROW(check_adopted_container_conflict(adopted.path(), "db-004", false));  // no record
}

TEST(OrphanContainers, OnlyContainersOfComponentsThatLeftTheTemplate) {
    using Labels = std::map<std::string, std::string>;
    // Wraps an id as the one label that ties a container to a component; the entry that carries
    // only a uid label shows that belonging to the instance is not enough.
    const auto component = [](const std::string& id) { return Labels{{"qvr.labels/component", id}}; };
    const std::vector<kl::docker::ListedContainer> listing = {
        {"id-web", "app_web", component("web")},
        {"id-cron", "app_old", component("cron")},
        {"id-misc", "misc", Labels{{"qvr.labels/uid", "app"}}},
        {"id-anon", "", component("cron")},
        {"id-blank", "app_blank", component("")},
        // The label is read trimmed: blanks only name no component, and the
        // template's own component with blanks around it is still its own.
        {"id-spaces", "app_spaces", component("  ")},
        {"id-lead", "app_lead", component(" web")},
        {"id-tab", "app_tab", component("web\t")},
        {"id-novalue", "app_novalue", component("<no value>")},
        {"id-blank-name", "  ", component("cron")},
        // A label value is kept whole, commas and all.
        {"id-gone", "app_gone", component("queue,web")},
    };
    std::vector<std::string> names;
    // Name and id are joined so that one comparison covers both fields and the order of the
    // result.
    for (const auto& orphan : find_orphan_containers(listing, {"web"})) names.push_back(orphan.name + "/" + orphan.id);
    // Two of the eleven remain, in listing order. " web" and "web\t" trim to "web", which the
    // template still has; "<no value>", which Go templates print for a missing value, counts as no
    // component; an empty or blank name drops a container even when its component is gone.
    // "queue,web" is compared as one value, so it does not match "web".
    EXPECT_EQ(names, (std::vector<std::string>{"app_old/id-cron", "app_gone/id-gone"}));
    EXPECT_TRUE(find_orphan_containers({}, {"web"}).empty());
}

}  // namespace
}  // namespace kl::deploy

namespace kl::deploy {
namespace {

// Here the refusals come back as a list instead of an exception, so each case is checked by its
// code, severity and override flag.
TEST(AdoptionGuards, ConflictsAndUnreadableRecordsBecomeFindings) {
    kl::test::TempDir adopted;
    kl::test::write_text(kl::manifest::adoption_record_path(adopted.path(), "db-001"),
                         R"({"uid":"db-001","container":"legacy-db","class":"asset","species":"mariadb","version":"1",)"
                         R"("network":"n","adopted_at":"2026-01-01T00:00:00Z","overrides":{}})");
    kl::test::write_text(kl::manifest::adoption_record_path(adopted.path(), "db-003"), "{not json");

    auto blocking = adoption_guard_findings(adopted.path(), "db-001", false);
    ASSERT_EQ(blocking.size(), 1u);
    EXPECT_EQ(blocking[0].code, "adopted_container_conflict");
    EXPECT_EQ(blocking[0].severity, PreflightSeverity::blocking);
    EXPECT_FALSE(blocking[0].overridden);
    EXPECT_FALSE(blocking[0].detail);
    // The expected text is taken from the throwing check itself, so the two ways of reporting a
    // conflict cannot drift apart.
    EXPECT_EQ(blocking[0].message,
              kl::test::error_of([&] { check_adopted_container_conflict(adopted.path(), "db-001", false); }));

    // --recreate-adopted keeps the conflict on record, as an overridden warning.
    auto overridden = adoption_guard_findings(adopted.path(), "db-001", true);
    ASSERT_EQ(overridden.size(), 1u);
    EXPECT_EQ(overridden[0].severity, PreflightSeverity::warning);
    EXPECT_TRUE(overridden[0].overridden);
    EXPECT_EQ(overridden[0].message, blocking[0].message);

    // The flag makes no difference to an unreadable record: it can override a known conflict, but
    // here what was adopted is not known, so both passes must block.
    for (bool recreate : {false, true}) {
        auto unreadable = adoption_guard_findings(adopted.path(), "db-003", recreate);
        ASSERT_EQ(unreadable.size(), 1u);
        EXPECT_EQ(unreadable[0].code, "adoption_record_unreadable");
        EXPECT_EQ(unreadable[0].severity, PreflightSeverity::blocking);
        // Only the start and end are fixed; what lies between them is the reason the record could
        // not be read.
        EXPECT_THAT(unreadable[0].message,
                    testing::StartsWith("registro de adoção de `db-003` existe mas não pôde ser lido: "));
        EXPECT_THAT(unreadable[0].message,
                    testing::EndsWith(" — abortando para não recriar o container a partir do template puro (perderia "
                                      "volume/senha/rede registrados na adoção)"));
    }
    // An instance without a record was not adopted as far as the guard can tell, so it gives no
    // finding, unlike a record that exists but cannot be read.
    EXPECT_TRUE(adoption_guard_findings(adopted.path(), "db-004", false).empty());
}

}  // namespace
}  // namespace kl::deploy
