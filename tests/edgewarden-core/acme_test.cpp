// The ACME store model: resolvers by name, certificates' main domain and
// expiry, everything else skipped, and the wrong kinds refused whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "edgewarden-core/acme.hpp"
#include "support/support.hpp"

namespace kl::edgewarden {
namespace {

using ::testing::HasSubstr;

// Drops the parsed store and returns only the text of the refusal, so the cases below can match on
// the message alone.
std::string acme_error(const std::string& text) {
    return kl::test::error_message([&] { read_acme_file(text); });
}

TEST(AcmeFile, ReadsOnlyWhatTheDoctorNeeds) {
    // White space around the root object is accepted, and an object without members is a valid
    // store, unlike the empty text refused in the next test.
    EXPECT_TRUE(read_acme_file(" {} \n").resolvers.empty());
    // Records are written in two ways here: as objects with named members, and as arrays by
    // position, domain first and expiry second. `[["d.test"]]` is thus one certificate whose
    // domain is itself given by position, with the expiry left off.
    AcmeFile f = read_acme_file(R"({
      "le": {"Account": {"Email": "a@b"}, "Certificates": [
        {"domain": {"main": "a.test", "sans": ["b.test"]}, "certificate": "x", "key": "y", "Store": "default"},
        {"domain": {"main": "c.test"}, "expirationDate": -5},
        [["d.test"]],
        [{"main": "e.test"}, 1700000000]
      ]},
      "other": {"Account": null},
      "dup": {"Certificates": []},
      "dup": {"Certificates": [{}], "certificates": 5}
    })");
    ASSERT_EQ(f.resolvers.size(), 3u);
    const auto& certs = f.resolvers.at("le").certificates;
    ASSERT_EQ(certs.size(), 4u);
    EXPECT_EQ(certs[0].domain.main, "a.test");
    // A missing expiry stays absent instead of becoming 0, which would read as a real timestamp.
    EXPECT_FALSE(certs[0].expiration_date.has_value());
    EXPECT_EQ(certs[1].expiration_date, -5);
    EXPECT_EQ(certs[3].domain.main, "e.test");
    EXPECT_EQ(certs[3].expiration_date, 1700000000);
    // A resolver without a Certificates member still counts as a resolver and has an empty list; a
    // Certificates member that is null is refused instead.
    EXPECT_TRUE(f.resolvers.at("other").certificates.empty());
    // Resolver names may repeat, but a known field inside a record may not. The lower-case
    // `certificates` holds a number and does no harm, because keys are case-sensitive and unknown
    // ones are skipped.
    ASSERT_EQ(f.resolvers.at("dup").certificates.size(), 1u) << "the later member wins";
    EXPECT_EQ(f.resolvers.at("dup").certificates[0].domain.main, "");
}

TEST(AcmeFile, RefusesTheWholeFile) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Each message is matched as a fragment. 9223372036854775808 is one above the largest i64, so
    // it is an invalid value, whereas 1.5 and "1" are invalid types.
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {"[]", "invalid type: sequence, expected struct AcmeFile"},
        {"5", "invalid type: integer `5`, expected struct AcmeFile"},
        {R"({"le": 5})", "invalid type: integer `5`, expected struct AcmeResolver"},
        {R"({"le": "x"})", "invalid type: string \"x\", expected struct AcmeResolver"},
        {R"({"le": {"Certificates": null}})", "invalid type: null, expected a sequence"},
        {R"({"le": {"Certificates": [], "Certificates": []}})", "duplicate field `Certificates`"},
        {R"({"le": {"Certificates": [{"domain": {"main": 1}}]}})", "invalid type: integer `1`, expected a string"},
        {R"({"le": {"Certificates": [{"domain": {"main": "a", "main": "b"}}]}})", "duplicate field `main`"},
        {R"({"le": {"Certificates": [{"expirationDate": 1.5}]}})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"le": {"Certificates": [{"expirationDate": "1"}]}})", "invalid type: string \"1\", expected i64"},
        {R"({"le": {"Certificates": [{"expirationDate": 9223372036854775808}]}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"le": {"Certificates": [[{}, 1, 2]]}})", "invalid length 3, expected 2 elements in sequence"},
        {"{} x", "trailing characters"},
    };
    for (const Case& c : cases) EXPECT_THAT(acme_error(c.json), HasSubstr(c.message)) << c.json;
    // These 200 levels exceed the nesting limit, yet the message is about the root's type: the
    // root is refused as a sequence before its contents are read.
    EXPECT_THAT(acme_error(std::string(200, '[') + std::string(200, ']')), HasSubstr("expected struct AcmeFile"));
}

// The whole file is read within 128 levels of nesting, the root object
// counted, even inside a member the model skips.
TEST(AcmeFile, NestingBudgetCoversSkippedMembers) {
    auto store = [](int levels) {
        // For 128 levels this gives 126 brackets, which with the two objects around them reach the
        // limit exactly; 129 gives 127 brackets and goes one over.
        const int below = levels - 2;  // the root object and the resolver's own
        return R"({"le": {"Account": )" + std::string(below, '[') + std::string(below, ']') +
               R"(, "Certificates": [{"domain": {"main": "a.test"}, "expirationDate": 5}]}})";
    };
    EXPECT_EQ(read_acme_file(store(128)).resolvers.at("le").certificates.size(), 1u);
    EXPECT_THAT(acme_error(store(129)), HasSubstr("recursion limit exceeded"));
}

}  // namespace
}  // namespace kl::edgewarden
