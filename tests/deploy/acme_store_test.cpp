/*
 * Checks, over a table of JSON texts, that certificates are added up across all resolvers and that
 * text which is malformed or shaped differently counts as zero instead of raising an error.
 */
#include <gtest/gtest.h>

#include "deploy/acme_store.hpp"

namespace kl::deploy {
namespace {

TEST(CountAcmeCertificates, SumsEveryResolversCertificates) {
    struct Case {
        const char* text;
        std::uint64_t want;
    };
    // The first row takes two from `le` and one from `zerossl`, giving 3.
    const Case cases[] = {
        {R"({"le":{"Account":{},"Certificates":[{},{}]},"zerossl":{"Certificates":[{}]}})", 3},
        {R"({"le":{"Account":{"Email":"a@b"}}})", 0},
        {R"({"le":{"Certificates":[]}})", 0},
        {R"({"le":{"Certificates":null},"b":{"Certificates":[1]}})", 1},
        {R"({"le":{"certificates":[{}]}})", 0},  // the key is case-sensitive
        {R"({"le":[{"Certificates":[{}]}],"x":5})", 0},
        {"{}", 0},
        {"[]", 0},
        {"", 0},
        {"not json", 0},
        {R"({"le":{"Certificates":[{}]}} trailing)", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count_acme_certificates(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kl::deploy
