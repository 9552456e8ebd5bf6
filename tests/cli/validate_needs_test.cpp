// The provider templates of a validate run, fetched from a local stand-in
// of the catalogue: what each reply becomes, one fetch per species, and one
// deadline shared by all of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands/validate_needs.hpp"
#include "playbook/v3/template_io.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"
#include "templates/catalog_client.hpp"

namespace kl::cli::validate {
namespace {

using namespace std::chrono_literals;
using kl::test::TempDir;
using kl::test::VornServer;
using testing::HasSubstr;

std::string template_text(const std::string& slug, const std::string& more = "") {
    return "spec: '3'\n"
           "identity: {slug: " + slug + ", name: App, archetype: application, app_version: '1', family: web, "
           "links: {repo: r}}\nimage: app:1\n" + more;
}

const std::string kProvider =
    template_text("pg", "provides: {functions: {create_db: {command: {kind: docker_exec, target: c}}}}\n");

VornServer::Reply reply(int status, std::string body) {
    VornServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

struct Catalogue {
    TempDir tmp;
    VornServer server;
    kl::templates::CatalogOptions options{tmp / "cache", server.base_url() + "/api/v1/templates", 5'000ms, std::nullopt};

    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.target);
        return out;
    }
};

playbook::v3::TemplateV3 consumer(const std::string& needs) {
    return playbook::v3::read_template_text(template_text("app", "needs:\n" + needs));
}

const std::string* failure_of(const validator::ProviderTemplates& p, const std::string& species) {
    const auto& lookup = p.at(species);
    const auto* failed = std::get_if<validator::ProviderFetchFailed>(&lookup);
    return failed ? &failed->error : nullptr;
}

TEST(ProviderTemplatesForNeeds, EachSpeciesIsFetchedOnceAndFiledByWhatTheCatalogueSaid) {
    Catalogue c;
    c.server.on("GET", "/api/v1/templates/pg/raw", reply(200, kProvider));
    c.server.on("GET", "/api/v1/templates/sick/raw", reply(500, "boom"));
    // `ghost` is not served: the stand-in answers 404. `mine` is only in the
    // templates directory.
    TempDir dir;
    kl::test::write_text(dir / "mine.yaml", template_text("mine"));
    const auto t = consumer(
        "  db: {class: relational, options: [pg, ghost], per_instance: {on_provision: create_db}}\n"
        "  db2: {class: relational, options: [sick, pg, mine], per_instance: {on_provision: create_db}}\n"
        "  cache: {class: kv, options: [redis]}\n");

    testing::internal::CaptureStderr();
    const auto p = provider_templates_for_needs(t, dir.path(), false, c.options);
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(std::get<playbook::v3::TemplateV3>(p.at("pg")).identity.slug, "pg");
    EXPECT_EQ(std::get<playbook::v3::TemplateV3>(p.at("mine")).identity.slug, "mine");
    EXPECT_TRUE(std::holds_alternative<validator::ProviderNotFound>(p.at("ghost")));
    ASSERT_TRUE(failure_of(p, "sick"));
    EXPECT_EQ(*failure_of(p, "sick"),
              "no cached copy and offline: no cache for `sick`: network request failed: HTTP 500: boom");
    EXPECT_EQ(c.targets(), (std::vector<std::string>{"/api/v1/templates/ghost/raw", "/api/v1/templates/pg/raw",
                                                     "/api/v1/templates/sick/raw"}));
}

TEST(ProviderTemplatesForNeeds, ANotFoundReplyWithACachedCopyServesTheCopy) {
    Catalogue c;
    kl::test::write_text(c.options.cache_dir / "ghost.yaml", template_text("ghost"));
    const auto t = consumer("  db: {class: relational, options: [ghost], per_instance: {on_provision: f}}\n");
    testing::internal::CaptureStderr();
    const auto p = provider_templates_for_needs(t, std::nullopt, false, c.options);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("serving cached copy"));
    EXPECT_TRUE(std::holds_alternative<playbook::v3::TemplateV3>(p.at("ghost")));
}

TEST(ProviderTemplatesForNeeds, OfflineWithoutCacheNothingIsAskedAndEveryOptionIsUnverifiable) {
    Catalogue c;
    const auto t = consumer("  db: {class: relational, options: [pg, my], per_instance: {on_provision: f}}\n");
    const auto p = provider_templates_for_needs(t, std::nullopt, true, c.options);
    ASSERT_TRUE(failure_of(p, "my"));
    EXPECT_EQ(*failure_of(p, "my"), "no cached copy and offline: offline mode and no cached template for `my`");
    EXPECT_TRUE(failure_of(p, "pg"));
    EXPECT_TRUE(c.targets().empty());
}

TEST(ProviderTemplatesForNeeds, AllFetchesShareOneDeadline) {
    // Each reply alone fits both the per-fetch limit and the run's budget;
    // the first two together do not fit the budget. The times leave a second
    // and a half either way for a loaded machine: the first reply still
    // arrives well inside the budget, and the cut-off comes well before the
    // second reply would.
    constexpr auto budget = 3'000ms;
    constexpr auto first_delay = 1'500ms;
    constexpr auto second_delay = 2'900ms;
    static_assert(second_delay < budget && first_delay + second_delay > budget + 1'000ms);
    Catalogue c;
    ASSERT_GT(c.options.timeout, second_delay);
    VornServer::Reply first = reply(200, kProvider);
    first.delay = first_delay;
    VornServer::Reply second = reply(200, kProvider);
    second.delay = second_delay;
    c.server.on("GET", "/api/v1/templates/a/raw", first);
    c.server.on("GET", "/api/v1/templates/b/raw", second);
    c.server.on("GET", "/api/v1/templates/c/raw", reply(200, kProvider));
    const auto t = consumer("  db: {class: relational, options: [a, b, c], per_instance: {on_provision: f}}\n");

    const auto start = std::chrono::steady_clock::now();
    const auto p = provider_templates_for_needs(t, std::nullopt, false, c.options, budget);
    const auto took = std::chrono::steady_clock::now() - start;

    // The first is served, the second is cut off when the budget runs out,
    // the third is not even asked.
    EXPECT_TRUE(std::holds_alternative<playbook::v3::TemplateV3>(p.at("a")));
    ASSERT_TRUE(failure_of(p, "b"));
    EXPECT_THAT(*failure_of(p, "b"), HasSubstr("no cache for `b`: network request failed: no HTTP status"));
    EXPECT_THAT(*failure_of(p, "b"), HasSubstr("timed out"));
    ASSERT_TRUE(failure_of(p, "c"));
    EXPECT_EQ(*failure_of(p, "c"),
              "no cached copy and offline: no cache for `c`: network request failed: no HTTP status: the catalogue "
              "fetch deadline has passed");
    EXPECT_LT(took, first_delay + second_delay);
    EXPECT_EQ(c.targets(), (std::vector<std::string>{"/api/v1/templates/a/raw", "/api/v1/templates/b/raw"}));
}

}  // namespace
}  // namespace kl::cli::validate
