/*
 * Checks the values generated for each kind of secret, and the error used when a secret cannot be
 * provided. Values are judged by length and alphabet, and over long texts by how evenly the
 * symbols fall, since a biased pick still looks right in a short sample. The error tests check its
 * message, its cause chain and the payload that callers can read back from a kl::Error.
 */
#include "secrets/generate.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "core/error.hpp"
#include "eval/random.hpp"
#include "playbook/v3/secrets.hpp"
#include "secrets/provider_error.hpp"
#include "support/support.hpp"

using kl::playbook::v3::Secret;
using kl::playbook::v3::SecretKind;
using kl::secrets::generate_password;
using kl::secrets::generate_secret_value;
using kl::secrets::SecretProviderError;

namespace {

const std::string kHex = "0123456789abcdef";
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 62 letters and digits plus 12 signs make 74 symbols. It is built from kAlnum, so it must stay
// below it: globals in one file are initialised in the order they are written.
const std::string kPassword = kAlnum + "!@#$%^&*-_=+";
// The third group starts with the version digit 4, and the fourth with 8, 9, a or b, the standard
// UUID variant.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// An argument left out stays unset in the Secret, which is how the tests ask for a kind's default
// length or a literal without value.
Secret secret(SecretKind kind, std::optional<std::uint64_t> length = std::nullopt,
              std::optional<std::string> value = std::nullopt) {
    Secret s;
    s.kind = kind;
    s.length = length;
    s.value = std::move(value);
    return s;
}

// Pearson's statistic of `text` against a uniform pick from `alphabet`; a
// symbol outside it makes the statistic infinite.
double chi_square(const std::string& text, const std::string& alphabet) {
    std::map<char, double> counts;
    // Starts every symbol at zero so that one that never turns up still adds its full expected
    // count to the sum.
    for (char c : alphabet) counts[c] = 0;
    for (char c : text) {
        if (!counts.count(c)) return 1e300;
        ++counts[c];
    }
    // The text must not be empty, or the expected count is zero and the sum divides by it.
    const double expected = static_cast<double>(text.size()) / static_cast<double>(alphabet.size());
    double sum = 0;
    // With 2000 expected, a symbol seen 2100 times adds 100 * 100 / 2000 = 5.
    for (const auto& [c, n] : counts) sum += (n - expected) * (n - expected) / expected;
    return sum;
}

}  // namespace

TEST(SecretGeneration, EachKindHasItsAlphabetAndDefaultLength) {
    struct Case {
        const char* what;
        Secret secret;
        std::size_t length;
        std::string alphabet;
    };
    // Length counts characters, also for hex, where 8 means eight digits and not eight bytes. Zero
    // is a real length and gives an empty text; only an unset length selects the default of 32, or
    // 24 for passwords.
    const Case cases[] = {
        {"hex, default", secret(SecretKind::hex), 32, kHex},
        {"hex, 8", secret(SecretKind::hex, 8), 8, kHex},
        {"hex ignores a value", secret(SecretKind::hex, 5, "zz"), 5, kHex},
        {"alnum, default", secret(SecretKind::alnum), 32, kAlnum},
        {"alnum, 0", secret(SecretKind::alnum, 0), 0, kAlnum},
        {"alnum, 100", secret(SecretKind::alnum, 100), 100, kAlnum},
        {"password, default", secret(SecretKind::password), 24, kPassword},
        {"password, 40", secret(SecretKind::password, 40), 40, kPassword},
    };
    for (const auto& c : cases) {
        // Repeated draws give a stray symbol more chances to appear than one short value would.
        for (int draw = 0; draw < 20; ++draw) {
            const std::string v = generate_secret_value(c.secret);
            ASSERT_EQ(v.size(), c.length) << c.what;
            EXPECT_EQ(v.find_first_not_of(c.alphabet), std::string::npos) << c.what << ": " << v;
        }
    }
    EXPECT_EQ(generate_password(32).size(), 32u);
    EXPECT_EQ(generate_password(0), "");
    EXPECT_EQ(generate_password(500).find_first_not_of(kPassword), std::string::npos);
}

TEST(SecretGeneration, UuidsAreVersionFourWhateverTheLengthAndNeverRepeat) {
    std::set<std::string> seen;
    // Runs once with no length and once with 8; both must give a full 36-character UUID.
    for (std::optional<std::uint64_t> length : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{8}}) {
        for (int draw = 0; draw < 100; ++draw) {
            const std::string v = generate_secret_value(secret(SecretKind::uuid, length));
            ASSERT_TRUE(RE2::FullMatch(v, kUuid)) << v;
            // Index 14 follows eight digits, a dash, four digits and a dash.
            EXPECT_EQ(v[14], '4');
            seen.insert(v);
        }
    }
    EXPECT_EQ(seen.size(), 200u);
}

// A literal is passed through untouched: no placeholder is expanded, no newline trimmed, and a
// length does not cut it. An empty value is still a value; only an absent one is refused.
TEST(SecretGeneration, LiteralsAreCopiedAndOneWithoutValueIsAProviderFailure) {
    EXPECT_EQ(generate_secret_value(secret(SecretKind::literal, std::nullopt, "s3cr3t ${x}\n")), "s3cr3t ${x}\n");
    EXPECT_EQ(generate_secret_value(secret(SecretKind::literal, 3, "longer than three")), "longer than three");
    EXPECT_EQ(generate_secret_value(secret(SecretKind::literal, std::nullopt, "")), "");

    try {
        generate_secret_value(secret(SecretKind::literal, 8));
        ADD_FAILURE() << "a literal without value was accepted";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.chain(), std::vector<std::string>{"provider failed: literal kind requires `value`"});
        const auto* payload = e.payload<SecretProviderError>();
        // Stops the test here if the payload is missing, as the next lines dereference it.
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(payload->kind, SecretProviderError::Kind::generic_provider_failed);
        EXPECT_EQ(payload->detail, "literal kind requires `value`");
    }
}

// 2,000 expected draws per symbol: an index folded with a plain modulo
// (62 and 74 do not divide 256) favours the first symbols by a third, which
// drives the statistic into the thousands; a uniform pick stays near the
// degrees of freedom (15, 61, 73). The bound is beyond a one-in-a-million
// chance for a fair generator.
TEST(SecretGeneration, DrawsAreUniformOverEachAlphabet) {
    const std::pair<SecretKind, std::string> kinds[] = {
        {SecretKind::hex, kHex}, {SecretKind::alnum, kAlnum}, {SecretKind::password, kPassword}};
    for (const auto& [kind, alphabet] : kinds) {
        // 32,000 characters for hex, 124,000 for alnum and 148,000 for passwords.
        const std::size_t draws = alphabet.size() * 2000;
        std::string text;
        while (text.size() < draws) text += generate_secret_value(secret(kind, 4000));
        // These totals are all multiples of 4000, so nothing is cut now; the line keeps the
        // expected count exact if either number changes.
        text.resize(draws);
        const double dof = static_cast<double>(alphabet.size() - 1);
        // The statistic has mean dof and variance 2 * dof, so the bound lies 6.5 standard
        // deviations above the mean: about 51 for hex, 133 for alnum and 152 for passwords.
        EXPECT_LT(chi_square(text, alphabet), dof + 6.5 * std::sqrt(2 * dof)) << alphabet;
    }
    // The same statistic over a modulo-folded pick shows that it sees the bias.
    std::string every_byte(256, '\0');
    // Holds each byte value once, so a uniform pick from it is a uniform random byte.
    std::iota(every_byte.begin(), every_byte.end(), '\0');
    std::string folded;
    // 256 is 3 * 74 + 34, so the first 34 symbols each come from four byte values and the other 40
    // from three. That expects about 2313 against 1734 draws, and a statistic near 3070, well over
    // the 1000 required.
    for (unsigned char byte : kl::eval::random_text(every_byte, kPassword.size() * 2000))
        folded.push_back(kPassword[byte % kPassword.size()]);
    EXPECT_GT(chi_square(folded, kPassword), 1000.0);
}

TEST(SecretProviderErrors, DisplayTheirKindWithTheDetailAndOnlyAnIoErrorHasACause) {
    using Kind = SecretProviderError::Kind;
    // Each row gives the kind, its detail and the whole chain. The io_error row has a second
    // entry, the bare detail as its cause; the others stand alone.
    const std::tuple<Kind, std::string, std::vector<std::string>> cases[] = {
        {Kind::io_error, "Permission denied", {"io error: Permission denied", "Permission denied"}},
        {Kind::not_implemented, "vault", {"provider not implemented in v3.0: vault"}},
        {Kind::input_not_provided, "smtp_pass", {"input not provided: smtp_pass"}},
        {Kind::env_var_missing, "SMTP_PASS", {"env var missing: SMTP_PASS"}},
        {Kind::generic_provider_failed, "boom", {"provider failed: boom"}},
        {Kind::no_provider_resolved, "DB_PASSWORD", {"no provider resolved secret `DB_PASSWORD`"}},
    };
    for (const auto& [kind, detail, chain] : cases) {
        const SecretProviderError error{kind, detail};
        EXPECT_EQ(error.message(), chain.front());
        const kl::Error e = error.to_error();
        EXPECT_EQ(e.chain(), chain);
        // The typed error must survive the conversion, so a caller can branch on its kind instead
        // of parsing the message.
        ASSERT_NE(e.payload<SecretProviderError>(), nullptr);
        EXPECT_EQ(e.payload<SecretProviderError>()->kind, kind);
    }
}
