/*
 * Checks the pure helpers behind a self-update: building download and signature addresses, drawing
 * the separator, parsing and ordering versions, and writing the report line. Most tests walk a
 * table of inputs with exact expected results. The report test uses a pattern instead, because its
 * architecture, timestamp and duration change from run to run.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "core/version.hpp"
#include "self_update/release.hpp"
#include "self_update/report.hpp"
#include "self_update/version.hpp"

namespace kl::self_update {
namespace {

TEST(ReleaseUrl, FollowsTheChannelAndTheGivenBase) {
    // The default address contains the architecture of the running machine, so it is asked for
    // here rather than written out. A given base gets no architecture segment.
    std::string arch(architecture());
    struct Case {
        std::optional<std::string> url;
        std::string channel;
        std::string expected;
    };
    const std::string base(kDefaultReleaseBase);
    std::vector<Case> cases = {
        {std::nullopt, "stable", base + "/" + arch + "/kestrolane"},
        {std::nullopt, "rc", base + "/" + arch + "/rc/kestrolane"},
        // Only the exact text "rc" is the release-candidate channel.
        {std::nullopt, "RC", base + "/" + arch + "/kestrolane"},
        {std::nullopt, "beta", base + "/" + arch + "/kestrolane"},
        {"http://127.0.0.1:8080/releases///", "stable", "http://127.0.0.1:8080/releases/kestrolane"},
        {"http://127.0.0.1:8080/releases///", "rc", "http://127.0.0.1:8080/releases/rc/kestrolane"},
        {"http://127.0.0.1:8080", "stable", "http://127.0.0.1:8080/kestrolane"},
        {"///", "stable", "/kestrolane"},
        // Nothing but trailing slashes is touched: no scheme is added.
        {"mirror.local/a//b", "stable", "mirror.local/a//b/kestrolane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.value_or("(default)") + " " + c.channel);
        EXPECT_EQ(release_url(c.url, c.channel), c.expected);
    }
    EXPECT_EQ(signature_url("http://h/kestrolane"), "http://h/kestrolane.minisig");
}

TEST(SeparatorLine, IsSixtyDoubleRules) {
    std::string line = separator_line();
    // U+2550 takes three bytes in UTF-8, so 60 characters make 180 bytes; the loop then steps
    // through them three at a time.
    EXPECT_EQ(line.size(), 180u);
    for (std::size_t i = 0; i < line.size(); i += 3) EXPECT_EQ(line.substr(i, 3), "\u2550");
}

TEST(Version, ComparesNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // sign of a <=> b
    };
    // Numeric parts compare as numbers, so 0.9.0 is below 0.10.0 and rc.2 below rc.10. A
    // pre-release sorts before its release, a word ranks above a number (alpha over 1), and a
    // longer list wins when the shorter is its prefix.
    std::vector<Case> cases = {
        {"0.67.0", "0.67.0", 0},  {"10.67.0", "0.67.0", 1},   {"0.66.9", "0.67.0", -1},
        {"0.9.0", "0.10.0", -1},  {"1.0.0", "0.99.99", 1},    {"0.67.1", "0.67.0", 1},
        {"0.68.0-rc.1", "0.68.0", -1}, {"0.68.0-rc.2", "0.68.0-rc.10", -1}, {"0.68.0-rc.1", "0.67.0", 1},
        {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0-rc", "1.0.0-rc.1", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = parse_version(c.a);
        auto b = parse_version(c.b);
        // Must stop the test here, since both optionals are dereferenced next.
        ASSERT_TRUE(a && b);
        auto order = compare(*a, *b);
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.expected);
    }
}

// The whole text has to match: one space, three numbers without leading zeros, and no empty
// pre-release part. The twenty-digit number is refused because it does not fit in 64 bits.
TEST(Version, ReadsOnlyTheProductNameAndAVersion) {
    EXPECT_TRUE(parse_version_output("kestrolane 0.67.0"));
    EXPECT_TRUE(parse_version_output("kestrolane 0.68.0-rc.1"));
    for (const char* text : {"", "kestrolane", "kestrolane ", "0.67.0", "kestrolane  0.67.0", "kestrolane 0.67",
                             "kestrolane 0.67.0.1", "kestrolane v0.67.0", "kestrolane 0.067.0", "kestrolane 0.67.0 beta",
                             "kestrolane 0.67.0\nkestrolane 0.68.0", "other 0.67.0", "kestrolane 0.67.0-",
                             "kestrolane 0.67.0-rc..1", "kestrolane 0.67.0-rc.01", "kestrolane 1.2.x",
                             "kestrolane 99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version_output(text)) << text;
    }
}

TEST(SelfUpdateReport, WritesItsKeysInByteOrderWithNullsAndAnOffsetTimestamp) {
    // The start is set 1500 ms in the past, which gives the reported duration a known lower bound
    // without sleeping.
    ReportBase base{std::chrono::steady_clock::now() - std::chrono::milliseconds(1500), "http://h/kestrolane", "rc"};
    SelfUpdateReport report = make_report(base, "failed");
    report.error = "Falha no download: HTTP 500 Internal Server Error";
    std::string line = report_line(report);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The version is quoted because its dots would otherwise match any character. The fraction of
    // a second may be absent or have three, six or nine digits; its group does not capture, so the
    // duration is the only captured value.
    std::string pattern =
        R"(\{"arch":"[a-z0-9_]+","backup_created":false,"channel":"rc","download_url":"http://h/kestrolane",)"
        R"("error":"Falha no download: HTTP 500 Internal Server Error","new_version":null,)"
        R"("previous_version":")" + RE2::QuoteMeta(std::string(kl::kVersion)) + R"(","status":"failed",)"
        R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?\+00:00",)"
        R"("update_time_ms":(\d+)\}\n)";
    std::uint64_t ms = 0;
    ASSERT_TRUE(RE2::FullMatch(line, pattern, &ms)) << line;
    EXPECT_GE(ms, 1500u);
    EXPECT_LT(ms, 60000u);
}

}  // namespace
}  // namespace kl::self_update
