// The scaffold's placeholder values that depend on the species' characters.

#include <gtest/gtest.h>

#include "cli/commands/template.hpp"

namespace kl::cli::template_cmd {
namespace {

// Only the first letter of a word is raised, and by Unicode rules: é becomes É, ß becomes SS and 数
// has no case to change. Neighbouring separators give no empty words.
TEST(TemplateNew, NameWordsAreCutAtWhatIsNeitherLetterNorDigit) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"my-app_v2", {"My", "App", "V2"}},
        {"a--b", {"A", "B"}},
        {"-édith.piaf-", {"Édith", "Piaf"}},
        {"数据库-db", {"数据库", "Db"}},
        {"ßtraße", {"SStraße"}},
        {"--", {}},
    };
    for (const auto& [species, words] : cases) EXPECT_EQ(title_case_words(species), words) << species;
}

TEST(TemplateNew, LongerKeysGoFirstAndInsertedValuesAreSearchedByLaterKeys) {
    TemplateNewArgs args;
    args.archetype = "x";
    args.species = "my-${FAMILY}";
    args.family = "${SLUG}-tools";
    args.image = "${SLUG_UPPER}";
    // The first field shows the order: ${SLUG_UPPER} gives MY_${FAMILY}, the family key makes that
    // MY_${SLUG}-tools, and the slug key, being later, ends at MY_my-${FAMILY}-tools.
    EXPECT_EQ(scaffold_text("${SLUG_UPPER}|${FAMILY}|${SLUG}|${IMAGE}|${NAME}|${WEB_PORT}${PRIMARY_PORT}|${input.${SLUG}}",
                            args),
              "MY_my-${FAMILY}-tools|my-${FAMILY}-tools|my-${FAMILY}|${SLUG_UPPER}|My FAMILY|80808080|"
              "${input.my-${FAMILY}}");
}

}  // namespace
}  // namespace kl::cli::template_cmd
