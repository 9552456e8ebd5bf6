// Expiry reading on real OpenSSL certificates and on hand-made DER scans.
#include <gtest/gtest.h>

#include <chrono>

#include "observe/cert_expiry.hpp"
#include "support/test_certs.hpp"

namespace kl::observe {
namespace {

using kl::test::make_test_cert;
using kl::test::utc;
using std::chrono::sys_seconds;

sys_seconds expiry_at(std::time_t t) { return sys_seconds{std::chrono::seconds{t}}; }

// `text` with a line break every 64 characters, as PEM writers wrap bodies.
std::string wrapped(const std::string& text, const std::string& eol) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + eol;
    return out;
}

TEST(PemCertToDer, FirstBlockDecodedWhateverItsLineBreaks) {
    auto first = make_test_cert("a.example", utc(2024, 1, 1), utc(2030, 1, 1));
    auto second = make_test_cert("b.example", utc(2024, 1, 1), utc(2031, 1, 1));
    EXPECT_EQ(pem_cert_to_der(first.cert_pem), first.der);
    EXPECT_EQ(pem_cert_to_der(first.cert_pem + second.cert_pem), first.der);

    const std::string body = kl::test::base64(first.der);
    EXPECT_EQ(pem_cert_to_der("-----BEGIN CERTIFICATE-----\r\n" + wrapped(body, "\r\n") + "-----END CERTIFICATE-----"),
              first.der);
    // Unicode white space (here NBSP and an ideographic space) is dropped too.
    EXPECT_EQ(pem_cert_to_der("-----BEGIN CERTIFICATE-----\xc2\xa0" + body + "\xe3\x80\x80-----END CERTIFICATE-----"),
              first.der);
}

TEST(PemCertToDer, NothingWithoutACompleteDecodableBlock) {
    auto c = make_test_cert("a.example", utc(2024, 1, 1), utc(2030, 1, 1));
    const std::string body = kl::test::base64(c.der);
    const std::string cases[] = {
        "",
        "no pem here",
        "-----BEGIN CERTIFICATE-----\n" + body + "\n",                                     // no END
        "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n" + body,                 // END only before BEGIN
        "-----BEGIN CERTIFICATE-----\n" + body + "!\n-----END CERTIFICATE-----\n",          // not Base64
        "-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n",          // not a certificate
    };
    for (const auto& text : cases) EXPECT_FALSE(pem_cert_to_der(text)) << text;
}

TEST(CertValidityFromDer, EndOfValidityOfRealCertificates) {
    struct Case {
        std::time_t not_before, not_after;
    };
    const Case cases[] = {
        {utc(2024, 3, 1, 10, 20, 30), utc(2030, 5, 1, 12, 34, 56)},  // both UTCTime
        {utc(2024, 3, 1), utc(2049, 12, 31, 23, 59, 59)},            // last UTCTime year
        {utc(2024, 3, 1), utc(2050, 1, 1)},                          // GeneralizedTime from 2050 on
        {utc(1960, 2, 29), utc(2100, 2, 28, 6, 7, 8)},               // 19xx start, far end
    };
    for (const auto& c : cases) {
        auto cert = make_test_cert("x.example", c.not_before, c.not_after);
        EXPECT_EQ(cert_validity_from_der(cert.der), expiry_at(c.not_after)) << c.not_after;
    }
}

std::string utc_time(const std::string& digits) { return std::string("\x17\x0d", 2) + digits + "Z"; }
std::string generalized_time(const std::string& digits) { return std::string("\x18\x0f", 2) + digits + "Z"; }

TEST(CertValidityFromDer, ByteScanRules) {
    struct Case {
        const char* name;
        std::string der;
        std::optional<sys_seconds> want;
    };
    const std::string start = utc_time("240101000000");
    const Case cases[] = {
        {"two-digit year 49 is 2049", start + utc_time("490630120000"), expiry_at(utc(2049, 6, 30, 12))},
        {"two-digit year 50 is 1950", start + utc_time("500630120000"), expiry_at(utc(1950, 6, 30, 12))},
        {"generalized time", start + generalized_time("20991231235959"), expiry_at(utc(2099, 12, 31, 23, 59, 59))},
        {"bytes before and between values", "\x30\x1e" + start + "\x05" + utc_time("300101000000"),
         expiry_at(utc(2030, 1, 1))},
        {"only the first two count", start + utc_time("300101000000") + utc_time("310101000000"), expiry_at(utc(2030, 1, 1))},
        {"a single time", start, std::nullopt},
        {"offset instead of Z is no candidate", start + std::string("\x17\x11", 2) + "300101000000+0100",
         std::nullopt},
        {"month 13 is no candidate", start + utc_time("301301000000"), std::nullopt},
        {"31 April is no candidate", start + utc_time("300431000000"), std::nullopt},
        {"value running past the end", start + std::string("\x17\x0d", 2) + "3001010000", std::nullopt},
        {"one byte", "\x17", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cert_validity_from_der(c.der), c.want) << c.name;
}

TEST(IndexAcmeExpiries, LatestEndOfValidityPerExactDomain) {
    using kl::test::acme_store_text;
    using kl::test::StoreEntry;
    const auto early = make_test_cert("shared.example", utc(2024, 1, 1), utc(2027, 5, 1));
    const auto late = make_test_cert("shared.example", utc(2024, 1, 1), utc(2027, 9, 1));
    const auto multi = make_test_cert("main.example", utc(2024, 1, 1), utc(2028, 2, 3, 4, 5, 6));
    const auto wildcard = make_test_cert("*.example.com", utc(2024, 1, 1), utc(2029, 1, 1));
    // "b" holds the later certificate but comes first in the text; order
    // does not matter, the later expiry wins.
    const std::string store = acme_store_text({
        {"b", {StoreEntry{"shared.example", {}, late.cert_pem, late.key_pem}}},
        {"a",
         {StoreEntry{"shared.example", {}, early.cert_pem, early.key_pem},
          StoreEntry{"main.example", {"alt.example", "www.example"}, multi.cert_pem, multi.key_pem},
          StoreEntry{"*.example.com", {}, wildcard.cert_pem, wildcard.key_pem},
          StoreEntry{"broken.example", {}, "not a certificate", ""}}},
    });
    const auto index = index_acme_expiries(store);
    ASSERT_TRUE(index);
    const AcmeExpiryIndex want = {
        {"*.example.com", expiry_at(utc(2029, 1, 1))},
        {"alt.example", expiry_at(utc(2028, 2, 3, 4, 5, 6))},
        {"main.example", expiry_at(utc(2028, 2, 3, 4, 5, 6))},
        {"shared.example", expiry_at(utc(2027, 9, 1))},
        {"www.example", expiry_at(utc(2028, 2, 3, 4, 5, 6))},
    };
    EXPECT_EQ(*index, want);
}

TEST(IndexAcmeExpiries, EntriesThatCannotBeReadAddNothing) {
    const auto cert = make_test_cert("ok.example", utc(2024, 1, 1), utc(2030, 1, 1));
    const std::string b64 = kl::test::base64(cert.cert_pem);
    struct Case {
        const char* name;
        std::string store;
        std::optional<AcmeExpiryIndex> want;
    };
    const AcmeExpiryIndex just_ok = {{"ok.example", expiry_at(utc(2030, 1, 1))}};
    const std::string good = R"({"domain":{"main":"ok.example"},"certificate":")" + b64 + R"("})";
    const Case cases[] = {
        {"certificate not Base64",
         R"({"le":{"Certificates":[)" + good + R"(,{"domain":{"main":"x.example"},"certificate":"!!"}]}})", just_ok},
        {"no domains", R"({"le":{"Certificates":[)" + good + R"(,{"certificate":")" + b64 + R"("}]}})", just_ok},
        {"Base64 padded with white space and odd sans",
         R"({"le":{"Certificates":[{"domain":{"main":7,"sans":["ok.example",3,null]},"certificate":"  )" + b64 +
             R"(\n"}]}})",
         just_ok},
        {"resolver without Certificates array",
         R"({"le":{"Certificates":{}},"other":[1],"x":{"certificates":[)" + good + R"(]},"ok":{"Certificates":[)" +
             good + "]}}",
         just_ok},
        {"certificate that is not a string", R"({"le":{"Certificates":[{"domain":{"main":"a"},"certificate":1}]}})",
         AcmeExpiryIndex{}},
        {"top level array", "[" + good + "]", AcmeExpiryIndex{}},
        {"top level string", R"("text")", AcmeExpiryIndex{}},
        {"not JSON", "{\"le\":", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(index_acme_expiries(c.store), c.want) << c.name;
}

}  // namespace
}  // namespace kl::observe
