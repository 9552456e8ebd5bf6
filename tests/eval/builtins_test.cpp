/*
 * Evaluates `${...}` templates through interpolate() and checks the built-in functions by their
 * text result or error message. Most cases sit in tables of template and expected string, which
 * one parameterised test feeds through run(). The random functions cannot be compared with fixed
 * text, so their tests check length, alphabet, distribution and freshness instead. The last tests
 * build oversized values to reach the limits on one result and on the whole string.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <map>
#include <set>
#include <ostream>
#include <string>

#include "eval/builtins.hpp"
#include "eval/eval.hpp"

namespace {

using namespace kl::eval;

// The input `x` holds a `}` to show that a brace inside a value does not end the template. The
// need `db` has no host set, so `needs.db.host` evaluates to null, while `input.missing` is an
// unknown path and an error.
EvalContext context() {
    EvalContext ctx;
    ctx.inputs = {{"x", "a}b"}, {"name", "Ünïcode"}};
    NeedContext db;
    db.class_name = "database";
    ctx.needs["db"] = db;
    return ctx;
}

// The prefix tells success from failure: `=` alone is an empty result, `!` starts an error
// message. Tests that measure a result have to allow for this one character.
std::string run(const std::string& text) {
    static const EvalContext ctx = context();
    const auto r = interpolate(text, ctx);
    return r.ok ? "=" + r.text : "!" + r.error.message();
}

struct Case {
    std::string text;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the template text.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

class Builtins : public ::testing::TestWithParam<Case> {};

TEST_P(Builtins, GiveTheValueOrTheError) { EXPECT_EQ(run(GetParam().text), GetParam().expected) << GetParam().text; }

// Case mapping follows full Unicode rules: ß becomes SS, and a sigma at the end of a word becomes
// ς. Quoted `'1.50'` is read as a number and prints as 1.5, while a bare 1.50 does not parse;
// offset 9 counts from the `$`. exists() takes empty text and null as absent, but false and 0 as
// present. default() evaluates both arguments, so an unknown path in the unused one still fails.
// An empty search text matches around each character, not each byte: é gives `-é-`.
INSTANTIATE_TEST_SUITE_P(
    Text, Builtins,
    ::testing::ValuesIn(std::vector<Case>{
        Case{"${lower('ÀB')}", "=àb"},
        Case{"${upper(true)}", "=TRUE"},
        Case{"${upper('straße')}", "=STRASSE"},
        Case{"${upper('ﬁx ŉ')}", "=FIX ʼN"},
        Case{"${lower('İ')}", "=i̇"},
        Case{"${lower('ΟΔΟΣ ΣΑΣ Σ')}", "=οδος σας σ"},
        Case{"${lower('ΑΣ.')}", "=ας."},
        Case{"${upper(input.name)}", "=ÜNÏCODE"},
        Case{"${lower(1.50)}", "!parse failed: expected `,` or `)`, found \"Dot\" at offset 9"},
        Case{"${lower('1.50')}", "=1.5"},
        Case{"${exists(false)}", "=true"},
        Case{"${exists('')}", "=false"},
        Case{"${exists(needs.db.host)}", "=false"},
        Case{"${exists(0)}", "=true"},
        Case{"${exists(input.missing)}", "!unknown namespace path: input.missing"},
        Case{"${default('', 'x')}", "=x"},
        Case{"${default(0, 'x')}", "=0"},
        Case{"${default(needs.db.host, 'localhost')}", "=localhost"},
        Case{"${default('a', input.missing)}", "!unknown namespace path: input.missing"},
        Case{"${default(input.missing, 'x')}", "!unknown namespace path: input.missing"},
        Case{"${concat()}", "="},
        Case{"${concat('a', 1, true)}", "=a1true"},
        Case{"${concat('x', needs.db.host, '1.50')}", "=x1.5"},
        Case{"${replace('a.b.c', '.', '-')}", "=a-b-c"},
        Case{"${replace('aaa', 'aa', 'b')}", "=ba"},
        Case{"${replace('abc', '', '-')}", "=-a-b-c-"},
        Case{"${replace('é', '', '-')}", "=-é-"},
        Case{"${replace('', '', '-')}", "=-"},
        Case{"${replace('Abc', 'a', 'x')}", "=Abc"},
        Case{"${replace(input.x, 'b', 'c')}", "=a}c"},
        Case{"${urlencode('a b/c~')}", "=a%20b%2Fc~"},
        Case{"${urlencode('é-._~+')}", "=%C3%A9-._~%2B"}}));

INSTANTIATE_TEST_SUITE_P(
    Addresses, Builtins,
    ::testing::ValuesIn(std::vector<Case>{
        Case{"${cidr_host('10.0.0.0/24', 5)}", "=10.0.0.5"},
        Case{"${cidr_host('10.0.0.77/24', 5)}", "=10.0.0.5"},
        Case{"${cidr_host('10.0.0.0/24', 254)}", "=10.0.0.254"},
        Case{"${cidr_host('10.0.0.0/24', ' 7 ')}", "=10.0.0.7"},
        Case{"${cidr_host('10.0.0.0/+24', '+7')}", "=10.0.0.7"},
        Case{"${cidr_host('172.16.0.0/12', 70000)}", "=172.17.17.112"},
        Case{"${cidr_host('0.0.0.0/0', 4294967294)}", "=255.255.255.254"},
        Case{"${cidr_host('192.168.1.0/30', 2)}", "=192.168.1.2"},
        Case{"${cidr_host('10.0.0.0/24', 255)}",
             "!type mismatch: expected host entre 1 e 254 em 10.0.0.0/24, got 255"},
        Case{"${cidr_host('10.0.0.0/24', 0)}", "!type mismatch: expected host entre 1 e 254 em 10.0.0.0/24, got 0"},
        Case{"${cidr_host('0.0.0.0/0', 4294967295)}",
             "!type mismatch: expected host entre 1 e 4294967294 em 0.0.0.0/0, got 4294967295"},
        Case{"${cidr_host('10.0.0.0/24', 4294967296)}", "!type mismatch: expected número de host, got 4294967296"},
        Case{"${cidr_host('10.0.0.0/24', -1)}", "!type mismatch: expected número de host, got -1"},
        Case{"${cidr_host('10.0.0.0/24', 'x')}", "!type mismatch: expected número de host, got x"},
        Case{"${cidr_host('10.0.0.0/24', '')}", "!type mismatch: expected número de host, got "},
        Case{"${cidr_host('10.0.0.0/31', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 10.0.0.0/31"},
        Case{"${cidr_host('010.0.0.0/8', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 010.0.0.0/8"},
        Case{"${cidr_host('10.0.0.0', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 10.0.0.0"},
        Case{"${cidr_host('10.0.0/8', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 10.0.0/8"},
        Case{"${cidr_host('10.0.0.256/8', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 10.0.0.256/8"},
        Case{"${cidr_host('10.0.0.0/', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 10.0.0.0/"},
        Case{"${cidr_host('10.0.0.0/-8', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got 10.0.0.0/-8"},
        Case{"${cidr_host(' 10.0.0.0/8', 1)}", "!type mismatch: expected CIDR IPv4 (até /30), got  10.0.0.0/8"},
        // The host number is checked before the network.
        Case{"${cidr_host('bad', 'bad')}", "!type mismatch: expected número de host, got bad"}}));

// Names are matched whole and by case, so `Lower` and `random.bytes` are unknown although `lower`
// and `random.hex` exist. A wrong count is an error in both directions, too few and too many.
INSTANTIATE_TEST_SUITE_P(
    LookupAndArity, Builtins,
    ::testing::ValuesIn(std::vector<Case>{
        Case{"${foo(1)}", "!unknown function: foo"},
        Case{"${Lower('a')}", "!unknown function: Lower"},
        Case{"${random.bytes(1)}", "!unknown function: random.bytes"},
        Case{"${random.uuid(1)}", "!function `random.uuid` expected 0 args, got 1"},
        Case{"${lower()}", "!function `lower` expected 1 args, got 0"},
        Case{"${upper('a', 'b')}", "!function `upper` expected 1 args, got 2"},
        Case{"${exists()}", "!function `exists` expected 1 args, got 0"},
        Case{"${default('a')}", "!function `default` expected 2 args, got 1"},
        Case{"${replace('a', 'b')}", "!function `replace` expected 3 args, got 2"},
        Case{"${urlencode()}", "!function `urlencode` expected 1 args, got 0"},
        Case{"${cidr_host('10.0.0.0/8')}", "!function `cidr_host` expected 2 args, got 1"},
        Case{"${random.hex()}", "!function `random.hex` expected 1 args, got 0"},
        Case{"${random.alnum(1, 2)}", "!function `random.alnum` expected 1 args, got 2"},
        Case{"${random.password()}", "!function `random.password` expected 1 args, got 0"},
        // Arguments are evaluated before the name is looked up.
        Case{"${foo(input.missing)}", "!unknown namespace path: input.missing"}}));

// Text that reads as a number is converted first: `'-1.5'` is reported as a Float, and `'nan'`
// counts as length 0, as false does. The limit of 65536 is tested just above, at 65537, and with
// values that are far too large for a length, which must be refused and not wrap round to a small
// one.
INSTANTIATE_TEST_SUITE_P(
    RandomLengths, Builtins,
    ::testing::ValuesIn(std::vector<Case>{
        Case{"${random.hex(0)}", "="},
        Case{"${random.hex(false)}", "="},
        Case{"${random.hex('nan')}", "="},
        Case{"${random.hex(-1)}", "!type mismatch: expected non-negative integer for `random.hex` length, got Integer(-1)"},
        Case{"${random.alnum('-1.5')}",
             "!type mismatch: expected non-negative integer for `random.alnum` length, got Float(-1.5)"},
        Case{"${random.password('x')}",
             "!type mismatch: expected non-negative integer for `random.password` length, got String(\"x\")"},
        Case{"${random.hex(needs.db.host)}",
             "!type mismatch: expected non-negative integer for `random.hex` length, got Null"},
        Case{"${random.hex(65537)}", "!type mismatch: expected a length of at most 65536 for `random.hex`, got Integer(65537)"},
        Case{"${random.hex('1e300')}",
             "!type mismatch: expected a length of at most 65536 for `random.hex`, got Float(1e300)"},
        Case{"${random.hex(9223372036854775807)}",
             "!type mismatch: expected a length of at most 65536 for `random.hex`, got Integer(9223372036854775807)"}}));

struct RandomCase {
    std::string text;
    std::string alphabet;  // empty: the call must fail
    std::size_t length;
};

// The length rules that succeed: true counts as 1, `'2.9'` is cut to 2, a leading `+` is accepted,
// and 65536 is the largest length allowed. A leading blank makes `' 12'` plain text and an error,
// unlike the host number of cidr_host.
TEST(RandomBuiltins, DrawFromTheirAlphabetsWithTheRequestedLength) {
    const std::string hex = "0123456789abcdef";
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string password = alnum + "!@#$%^&*-_=+";
    const RandomCase cases[] = {
        {"${random.hex(8)}", hex, 8},
        {"${random.alnum('12')}", alnum, 12},
        {"${random.alnum(' 12')}", "", 0},  // not an integer text
        {"${random.password(true)}", password, 1},
        {"${random.hex('2.9')}", hex, 2},
        {"${random.hex('+3')}", hex, 3},
        {"${random.password(200)}", password, 200},
        {"${random.hex(65536)}", hex, 65536},
    };
    for (const auto& c : cases) {
        const std::string out = run(c.text);
        // Only the error marker is checked here; the wording is covered by the tables above.
        if (c.alphabet.empty()) {
            EXPECT_EQ(out.substr(0, 1), "!") << c.text;
            continue;
        }
        ASSERT_EQ(out.substr(0, 1), "=") << c.text << out.substr(0, 100);
        EXPECT_EQ(out.size() - 1, c.length) << c.text;
        // The search starts at 1 to skip the `=` that run() puts in front, which is not part of
        // the hex or alnum alphabets.
        EXPECT_EQ(out.find_first_not_of(c.alphabet, 1), std::string::npos) << c.text;
    }
    const std::string uuid = run("${random.uuid()}");
    // The fixed 4 is the version of a random UUID, and 8, 9, a or b at the start of the fourth
    // group is its variant. The `=` belongs to the pattern because FullMatch covers the whole
    // string.
    EXPECT_TRUE(RE2::FullMatch(uuid, "=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << uuid;
}

// run() keeps one context for the whole process, so repeated values would mean that a draw is
// being reused. A chance repeat among 50 random UUIDs is negligible.
TEST(RandomBuiltins, EveryEvaluationDrawsAfresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) seen.insert(run("${random.uuid()}"));
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_NE(run("${random.alnum(32)}"), run("${random.alnum(32)}"));
}

TEST(RandomBuiltins, EveryCharacterOfTheAlphabetTurnsUp) {
    // 74 characters over 20,000 draws: a missing one would mean a broken
    // mapping from random bytes to the alphabet.
    const std::string out = run("${random.password(20000)}");
    // 20,000 characters and the marker.
    ASSERT_EQ(out.size(), 20001u);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*-_=+";
    std::map<char, int> counts;
    // The marker has to be skipped, because `=` is also in the alphabet and would be counted once
    // too often.
    for (char c : out.substr(1)) ++counts[c];
    // Has to come before the loop, where counts[c] would add a missing character with a count of
    // zero. Together with the loop it also rules out characters from outside the alphabet.
    EXPECT_EQ(counts.size(), alphabet.size());
    for (char c : alphabet) {
        // Expected about 270 each; far outside means a biased pick.
        EXPECT_GT(counts[c], 150) << c;
        EXPECT_LT(counts[c], 420) << c;
    }
}

TEST(TextLimits, GrowthByNestingStopsWithAnError) {
    // Each level multiplies the length; without a bound this would exhaust memory.
    std::string expr = "'abcdefghij'";
    // An empty search text puts ten characters before, between and after the existing ones, so a
    // length n grows to 11n + 10: 10, 120, 1330, 14640, 161050, 1771560, 19487170. The sixth level
    // is the first to pass the limit of 4194304, well before the twelve built here.
    for (int i = 0; i < 12; ++i) expr = "replace(" + expr + ", '', 'abcdefghij')";
    const std::string out = run("${" + expr + "}");
    // rfind() with position 0 tests for a prefix, which leaves the reported size open.
    EXPECT_EQ(out.rfind("!type mismatch: expected a result of at most 4194304 bytes from `replace`, got ", 0), 0u)
        << out.substr(0, 200);

}

TEST(TextLimits, ManyLargeUnitsInOneStringStopWithAnError) {
    // Exactly 65536 + 65537 * 60 = 3997756 bytes, just under the limit of 4194304 for one result.
    const std::string unit = "${replace(random.hex(65536), '', random.hex(60))}";  // about 4 MB each
    const std::string single = run(unit);
    // One unit has to pass by itself. That shows the error below comes from the total of two,
    // 7995512 bytes, and not from a single call.
    ASSERT_EQ(single.substr(0, 1), "=") << single.substr(0, 200);
    EXPECT_EQ(run(unit + unit), "!malformed template: values longer than 4194304 bytes in total");
}

}  // namespace
