#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "manifest_test_support.hpp"
#include "manifest/adoption_record.hpp"

namespace fs = std::filesystem;
using namespace kl::manifest;

namespace {

using kl::test::fixture;

// Every message of the reading error, one per line; empty when it reads.
std::string read_error(const std::string& text) {
    std::string all;
    for (const auto& m : kl::test::error_chain([&] { adoption_record_from_json(text); })) all += m + "\n";
    return all;
}

const std::string kHead =
    R"("uid": "web", "container": "web", "class": "app", "species": "nginx", "version": "1.25", "network": "", )"
    R"("adopted_at": "2024-05-01T10:00:00+00:00")";

std::string with_overrides(const std::string& overrides) {
    return "{" + kHead + ", \"overrides\": " + overrides + "}";
}

}  // namespace

TEST(AdoptionRecord, FixturesRoundTripByteForByte) {
    for (const char* name : {"adoption_full.json", "adoption_empty_overrides.json"}) {
        std::string text = fixture(name);
        AdoptionRecord r = adoption_record_from_json(text);
        EXPECT_EQ(adoption_record_to_json(r), text) << name;
    }
    AdoptionRecord r = adoption_record_from_json(fixture("adoption_full.json"));
    EXPECT_EQ(r.class_, "database");
    EXPECT_EQ(r.overrides.env, (std::vector<OverrideEnv>{{"TZ", std::nullopt}, {"PGDATA", "/var/lib/postgresql/data"}}));
    EXPECT_FALSE(r.overrides.image_tag);
}

TEST(AdoptionRecord, ReadingForms) {
    struct Case {
        std::string text;
        Overrides expected;
    };
    const std::vector<Case> cases = {
        {"{" + kHead + "}", Overrides{}},
        {"{" + kHead + R"(, "extra": {"deep": [1]}})", Overrides{}},
        {with_overrides(R"({"env": ["TZ"]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": ["TZ=UTC"]})"), Overrides{{}, {{"TZ=UTC", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": [["TZ", null]]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": [["TZ", "UTC"]]})"), Overrides{{}, {{"TZ", "UTC"}}, {}, {}, {}}},
        {with_overrides(R"({"env": [["TZ"]]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"env": [{"key": "TZ", "other": 1}]})"), Overrides{{}, {{"TZ", std::nullopt}}, {}, {}, {}}},
        {with_overrides(R"({"image_tag": null, "image_repo": "r", "x": 2})"), Overrides{{}, {}, {}, "r", {}}},
        {with_overrides(R"([[["/t", "/s"]], [], ["n"]])"), Overrides{{{"/t", "/s"}}, {}, {"n"}, {}, {}}},
        {R"(["web", "web", "app", "nginx", "1.25", "", "2024-05-01T10:00:00+00:00"])", Overrides{}},
    };
    for (const auto& c : cases) {
        try {
            AdoptionRecord r = adoption_record_from_json(c.text);
            EXPECT_EQ(r.overrides, c.expected) << c.text;
            EXPECT_EQ(r.uid, "web") << c.text;
        } catch (const kl::Error& e) {
            ADD_FAILURE() << c.text << "\n rejected: " << e.message();
        }
    }
}

TEST(AdoptionRecord, ReaderErrors) {
    const std::string untagged = "data did not match any variant of untagged enum OverrideEnvRepr";
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {with_overrides(R"({"env": [42]})"), untagged},
        {with_overrides(R"({"env": [null]})"), untagged},
        {with_overrides(R"({"env": [true]})"), untagged},
        {with_overrides(R"({"env": [{"value": "x"}]})"), untagged},
        {with_overrides(R"({"env": [{"key": "a", "key": "b"}]})"), untagged},
        {with_overrides(R"({"env": [[]]})"), untagged},
        {with_overrides(R"({"env": [["a", "b", "c"]]})"), untagged},
        {with_overrides(R"({"env": [["a", 1]]})"), untagged},
        {with_overrides(R"({"volumes": null})"), "invalid type"},
        {with_overrides(R"({"volumes": [["/t"]]})"), "invalid length 1, expected struct OverrideMount with 2 elements"},
        {R"({"uid": "a", "uid": "b"})", "duplicate field `uid`"},
        {R"({"uid": "a", "container": "c", "class": "k", "version": "", "network": "", "adopted_at": ""})",
         "missing field `species`"},
        {R"(["web", "web", "app", "nginx", "1.25", ""])",
         "invalid length 6, expected struct AdoptionRecord with 8 elements"},
        {R"(["web", "web", "app", "nginx", "1.25", "", "t", {}, "surplus"])", ""},
    };
    for (const auto& c : cases) {
        std::string err = read_error(c.text);
        EXPECT_FALSE(err.empty()) << "accepted: " << c.text;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << "\n got: " << err;
    }
}

TEST(AdoptionRecord, BareEnvStringIsWrittenBackAsAnObjectWithNullValue) {
    AdoptionRecord r = adoption_record_from_json(with_overrides(R"({"env": ["TZ"]})"));
    std::string text = adoption_record_to_json(r);
    EXPECT_NE(text.find("\"env\": [\n      {\n        \"key\": \"TZ\",\n        \"value\": null\n      }\n    ],"),
              std::string::npos)
        << text;
}
