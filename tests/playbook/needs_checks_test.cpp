// Needs against the functions their provider options declare: every verdict
// an option can have, and how they combine into the findings of one hook.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "playbook/v3/validator/needs_checks.hpp"
#include "provider_texts.hpp"

namespace kl::validator {
namespace {

using provider_texts::provider;
using provider_texts::template_text;

// rule|severity|path|segments|message|fix
std::string render(const ValidationFinding& f) {
    // std::get throws on a segment that is not text, so this helper only suits findings whose
    // segments are all keys. They are joined with slashes: needs, db, options becomes
    // needs/db/options.
    std::string segments;
    for (const auto& s : f.segments) segments += (segments.empty() ? "" : "/") + std::get<std::string>(s);
    // These checks work on an already read template, and a finding here must carry no source
    // location. The expectation is not fatal, so the text is still built and compared afterwards.
    EXPECT_FALSE(f.location) << f.rule_id;
    return f.rule_id + "|" + std::string(severity_name(f.severity)) + "|" + f.path + "|" + segments + "|" +
           f.message + "|" + f.suggested_fix.value_or("<none>");
}

// Order and duplicates are kept, so comparing the result with a list of expected texts also checks
// the order in which findings are reported.
std::vector<std::string> rendered(const std::vector<ValidationFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(render(f));
    return out;
}

// One provider for each state a lookup can end in. `pg` and `my` share only drop_db, so create_db
// and make_db each split them into one that declares and one that does not. `bare` was found but
// declares nothing, `ghost` does not exist, and `far` and `away` could not be fetched, with
// different reasons so that a message listing both can be told apart.
ProviderTemplates providers() {
    ProviderTemplates p;
    p.emplace("pg", provider({"create_db: {}", "drop_db: {}"}));
    p.emplace("my", provider({"make_db: {}", "drop_db: {}", "add_user: {}"}));
    p.emplace("bare", provider({}));
    p.emplace("ghost", ProviderNotFound{});
    p.emplace("far", ProviderFetchFailed{"no cached copy and offline: offline mode and no cached template for `far`"});
    p.emplace("away", ProviderFetchFailed{"network request failed: HTTP 500: boom"});
    return p;
}

// The prefixes stop just after the separator before the message, so a case only appends message
// and fix. A missing species is reported at the `options` list, while the other two findings are
// reported at the hook that names the function.
const std::string kMissing = "needs.option_species_missing|error|needs.db.options|needs/db/options|";
const std::string kNotDeclared =
    "needs.function_not_declared|error|needs.db.per_instance.on_provision|needs/db/per_instance/on_provision|";
const std::string kUnverifiable =
    "needs.function_unverifiable|warn|needs.db.per_instance.on_provision|needs/db/per_instance/on_provision|";
// Starts with the separator because it is appended straight after a finished message and fills the
// last field.
const std::string kUnverifiableFix =
    "|re-run validate with network access to confirm the provider template declares this function";

// The option name appears in both message and fix, so building the text here keeps the two in step
// for each case that expects a missing species.
std::string missing(const std::string& option) {
    return kMissing + "need `db` lists `" + option +
           "` in `options`, but no such species exists in the catalog|remove `" + option +
           "` from `needs.db.options` or fix the species name (typo, unpublished template, ...)";
}

// `expected` holds findings in the form render gives them, in the order they must be reported. An
// empty list means the need passes without any finding.
struct NeedCase {
    std::string name;
    std::vector<std::string> options;
    std::string function;
    std::vector<std::string> expected;
};

class NeedAgainstProviders : public ::testing::TestWithParam<NeedCase> {};

// The need name `db` and the hook `on_provision` are fixed here because the expected prefixes
// spell them out. Changing either one means changing the constants too.
TEST_P(NeedAgainstProviders, GivesItsFindings) {
    const auto& c = GetParam();
    EXPECT_EQ(rendered(check_need_against_providers("db", c.options, "on_provision", c.function, providers())),
              c.expected);
}

// Findings are grouped by verdict and not by option order. In the last case far, ghost, bare, pg,
// ghost gives one missing error for each mention of ghost, then a single undeclared error that
// sets pg against bare, then a single warning for far, although far is listed first. The case name
// becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, NeedAgainstProviders,
    ::testing::ValuesIn(std::vector<NeedCase>{
        NeedCase{"every_option_declares", {"pg", "my"}, "drop_db", {}},
        NeedCase{"empty_function_is_not_checked", {"ghost", "far", "bare"}, "", {}},
        NeedCase{"one_declares_one_does_not",
                 {"pg", "my"},
                 "create_db",
                 {kNotDeclared +
                  "need `db` calls `on_provision` `create_db`; option(s) [\"pg\"] declare it, but option(s) [\"my\"] "
                  "do not (provider `my` declares: add_user, drop_db, make_db). `select_match` picks the first "
                  "option with a running container, so this deploy breaks depending on which asset happens to be "
                  "up.|rename `on_provision` to a function `[\"my\"]` actually declares in `provides.functions`, or "
                  "add `create_db` there"}},
        NeedCase{"none_declares_and_a_bare_provider_declares_none",
                 {"my", "bare"},
                 "create_db",
                 {kNotDeclared +
                  "need `db` calls `on_provision` `create_db`, but provider `my` declares: add_user, drop_db, "
                  "make_db; provider `bare` declares: none|rename `on_provision` to a function `[\"my\", \"bare\"]` "
                  "actually declares in `provides.functions`, or add `create_db` there"}},
        NeedCase{"a_missing_species_beside_a_declaring_one", {"ghost", "pg"}, "create_db", {missing("ghost")}},
        NeedCase{"unverifiable_options_give_one_warning",
                 {"far", "pg", "away"},
                 "create_db",
                 {kUnverifiable +
                  "could not verify that `on_provision` `create_db` is declared in `provides.functions`: `far` (no "
                  "cached copy and offline: offline mode and no cached template for `far`); `away` (network request "
                  "failed: HTTP 500: boom)" + kUnverifiableFix}},
        NeedCase{"every_verdict_at_once_in_order",
                 {"far", "ghost", "bare", "pg", "ghost"},
                 "create_db",
                 {missing("ghost"), missing("ghost"),
                  kNotDeclared +
                      "need `db` calls `on_provision` `create_db`; option(s) [\"pg\"] declare it, but option(s) "
                      "[\"bare\"] do not (provider `bare` declares: none). `select_match` picks the first option with "
                      "a running container, so this deploy breaks depending on which asset happens to be up.|rename "
                      "`on_provision` to a function `[\"bare\"]` actually declares in `provides.functions`, or add "
                      "`create_db` there",
                  kUnverifiable +
                      "could not verify that `on_provision` `create_db` is declared in `provides.functions`: `far` "
                      "(no cached copy and offline: offline mode and no cached template for `far`)" +
                      kUnverifiableFix}}}),
    [](const auto& info) { return info.param.name; });

TEST(NeedsAgainstProviders, OnlyNeedsWithPerInstanceNameSpeciesAndEachHookIsCheckedOnItsOwn) {
    const auto t = playbook::v3::read_template_text(template_text(
        "needs:\n"
        "  db: {class: relational, options: [pg, my], per_instance: {on_provision: make_db, on_decommission: drop_db}}\n"
        "  cache: {class: kv, options: [redis]}\n"
        "  queue: {class: queue, options: [my, mq], per_instance: {on_provision: ''}}\n"));
    // `redis` is absent because `cache` has no `per_instance`, and `my` appears once although two
    // needs list it. `mq` is still collected, even though the only function its need names is
    // empty.
    EXPECT_EQ(provider_species(t), (std::set<std::string>{"mq", "my", "pg"}));

    // With `mq` not found, the queue would yield a missing species error if its empty function did
    // not stop the check first.
    ProviderTemplates p = providers();
    p.emplace("mq", ProviderNotFound{});
    const auto found = rendered(check_needs_against_providers(t, p));
    // `pg` fails the provisioning function and passes the release one; the
    // queue's empty function and the cache without `per_instance` give
    // nothing.
    ASSERT_EQ(found.size(), 1u);
    // Only the start of the text is compared, since the table above already covers the full
    // wording.
    EXPECT_THAT(found[0], ::testing::StartsWith(kNotDeclared + "need `db` calls `on_provision` `make_db`; option(s) "
                                                               "[\"my\"] declare it, but option(s) [\"pg\"] do not"));

    // emplace leaves an existing key untouched, so the old `my` has to be erased before the new
    // one can take its place.
    p.erase("my");
    p.emplace("my", provider({"make_db: {}"}));
    // `my` now declares make_db but no longer drop_db, so each hook fails on a different provider:
    // provisioning on `pg`, decommissioning on `my`.
    const auto release = rendered(check_needs_against_providers(t, p));
    // Fatal on purpose, because the next check indexes the second element.
    ASSERT_EQ(release.size(), 2u);
    EXPECT_THAT(release[1], ::testing::HasSubstr("needs.db.per_instance.on_decommission|needs/db/per_instance/"
                                                 "on_decommission|need `db` calls `on_decommission` `drop_db`; "
                                                 "option(s) [\"pg\"] declare it, but option(s) [\"my\"] do not"));
}

TEST(NeedsAgainstProviders, NamesInListsAreQuotedWithEscapes) {
    // An empty list still gives a pair of brackets. Quotes and backslashes inside a name are
    // escaped, so a name cannot appear to end early in a message.
    EXPECT_EQ(bracketed_names({}), "[]");
    EXPECT_EQ(bracketed_names({"a", "b\"c", "d\\e"}), R"(["a", "b\"c", "d\\e"])");
}

}  // namespace
}  // namespace kl::validator
