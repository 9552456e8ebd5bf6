// Identification of a template by image: the base of a reference, the rules
// that score a template, their order, and the image of a compose file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "templates/identify.hpp"

namespace kl::templates {
namespace {

// A digest is cut off at the `@` before the tag is looked for: `app:1@sha256:abc` gives `app` and
// `1`, not a tag of `abc`. A colon with a slash after it belongs to the registry's port, so
// `registry.local:5000/team/app` has no tag.
TEST(ImageBaseAndTag, SplitsAtTheLastColonOutsideThePath) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"mariadb:11", "mariadb", "11"},
        {"mariadb", "mariadb", ""},
        {"registry.local:5000/team/app", "registry.local:5000/team/app", ""},
        {"registry.local:5000/team/app:2", "registry.local:5000/team/app", "2"},
        {"app:1@sha256:abc", "app", "1"},
        {"app@sha256:abc", "app", ""},
        {"", "", ""},
    };
    for (const auto& [ref, base, tag] : cases)
        EXPECT_EQ(image_base_and_tag(ref), std::make_pair(base, tag)) << ref;
}

// species|confidence|reason, best first.
std::vector<std::string> ranked(const std::string& input, const std::vector<IdentifyEntry>& entries) {
    // Two decimals make the scores comparable as text, and the order of the candidates is kept, so
    // one vector comparison checks membership, rank, score and wording together.
    std::vector<std::string> out;
    for (const auto& c : identify_image(input, entries).candidates)
        out.push_back(c.species + "|" + fmt::format("{:.2f}", c.confidence) + "|" + c.reason);
    return out;
}

TEST(IdentifyImage, EachRuleWithItsConfidenceAndReason) {
    // The fields are species, family and image, in scan order. `no-image` has a family equal to
    // the input `redis` below and still never appears: an entry with an empty image is passed over
    // even by the family rule.
    const std::vector<IdentifyEntry> entries{
        {"family-only", "Cache-Redis", "vendor/kv"},
        {"mariadb", "store", "mariadb"},
        {"variant", "store", "registry.local/org/app:1.2"},
        {"no-image", "redis", ""},
        {"tailed", "store", "docker.io/library/mariadb"},
        {"wider", "store", "mariadb-galera"},
    };
    // Case is folded first, then the last path part, `mariadb`, is compared with the last part of
    // each entry's image. `wider` is absent because the substring rule takes the whole base, and
    // `mariadb-galera` does not contain `registry.local/library/mariadb`.
    EXPECT_EQ(ranked("Registry.local/Library/MariaDB:11", entries),
              (std::vector<std::string>{"mariadb|0.90|image base exact match (tail): `mariadb`",
                                        "tailed|0.90|image base exact match (tail): `mariadb`"}));
    // Without a path the whole base equals the first entry, so its reason lacks `(tail)`. Both
    // exact rules score 0.90, and the tie keeps scan order.
    EXPECT_EQ(ranked("mariadb:11.4", entries),
              (std::vector<std::string>{"mariadb|0.90|image base exact match: `mariadb`",
                                        "tailed|0.90|image base exact match (tail): `mariadb`",
                                        "wider|0.50|image base substring match: `mariadb` ~ `mariadb-galera`"}));
    // A variants base is not split: its tag stays part of it.
    EXPECT_EQ(ranked("registry.local/org/app:1.2", entries),
              (std::vector<std::string>{
                  "variant|0.50|image base substring match: `registry.local/org/app` ~ `registry.local/org/app:1.2`"}));
    // No image contains `redis`, which leaves the weakest rule: the base found inside the
    // lower-cased family.
    EXPECT_EQ(ranked("redis", entries),
              (std::vector<std::string>{"family-only|0.30|family keyword match: `redis` ~ `cache-redis`"}));
}

TEST(IdentifyImage, TheMatchNeedsHalfAConfidenceAndEachSpeciesIsListedOnce) {
    const std::vector<IdentifyEntry> entries{
        {"a", "x", "team/app-old"},  {"b", "x", "app"},   {"a", "x", "app"},     {"c", "x", "app-c"},
        {"d", "x", "app-d"},         {"e", "x", "app-e"}, {"f", "x", "app-f"},   {"g", "x", "app-g"},
    };
    auto found = identify_image("app:1", entries);
    // Seven species match `app`, but the list ends at five. After `b` and `a` at 0.9 come `c`, `d`
    // and `e` at 0.5, so `f` and `g` fall off.
    ASSERT_EQ(found.candidates.size(), 5u);
    // `a` scores 0.5 first and 0.9 later: its better line is kept, in scan
    // order among equals.
    EXPECT_EQ(found.candidates[0].species, "b");
    EXPECT_EQ(found.candidates[1].species, "a");
    EXPECT_EQ(found.candidates[1].confidence, 0.9);
    EXPECT_EQ(found.candidates[4].species, "e");
    EXPECT_EQ(found.matched_species, "b");
    EXPECT_EQ(found.confidence, 0.9);

    // `kv` is found only in the family `kv-store`, which scores 0.30. The candidate is still
    // listed, but it is too weak to be the match, and the overall confidence is then 0.0 rather
    // than 0.30.
    found = identify_image("kv", {{"r", "kv-store", "other"}});
    ASSERT_EQ(found.candidates.size(), 1u);
    EXPECT_FALSE(found.matched_species);
    EXPECT_EQ(found.confidence, 0.0);

    // An empty base is a substring of every image, so without a guard each entry would match. A
    // reference that is only a digest also has an empty base.
    EXPECT_TRUE(identify_image("", entries).candidates.empty());
    EXPECT_TRUE(identify_image("@sha256:1", entries).candidates.empty());
}

TEST(ComposeImage, TheFirstServiceWithATextImage) {
    // A service without a text image is passed over, as with `build` or a list as image, but a
    // service that is null ends the search: the fourth text has `pg` further down and still gives
    // nothing. Tags on the mapping or the image are ignored. Text that is not YAML gives no image
    // instead of an error.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"services:\n  web: {build: .}\n  db: {image: 'postgres:16'}\n", "postgres:16"},
        {"services: !custom\n  db: {image: !pin 'postgres:16'}\n", "postgres:16"},
        {"services:\n  web: {image: [x]}\n  db: {image: pg}\n", "pg"},
        {"services:\n  web:\n  db: {image: pg}\n", std::nullopt},
        {"services: [a]\n", std::nullopt},
        {"version: '3'\n", std::nullopt},
        {"services: {web: {build: .}}\n", std::nullopt},
        {"]: not yaml [\n", std::nullopt},
    };
    for (const auto& [text, image] : cases) EXPECT_EQ(first_compose_image(text), image) << text;
}

}  // namespace
}  // namespace kl::templates
