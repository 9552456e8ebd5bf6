/*
 * Evaluates `${...}` templates against a sample context and compares the text, value type or error
 * message that comes back. The three tables feed one parameterized test, which calls run to turn
 * success and failure alike into a single prefixed string. The later tests call evaluate_unit, the
 * float formatters and the error factories directly, because rendered text hides the value's type
 * and the error's kind. Each test gets its own context from sample_context, so one that sets a
 * tenant cannot disturb the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "eval/eval.hpp"

namespace {

using namespace kl::eval;

// The gaps matter as much as the values. No tenant is set, so `${tenant.id}` is an unknown path,
// and the db need has no host or asset_uid, so those two evaluate to Null. Filling a gap here
// breaks the cases that expect an error or an empty text.
EvalContext sample_context() {
    EvalContext ctx;
    ctx.instance_uid = "inst-1";
    ctx.deployed_at = "2026-01-02T03:04:05Z";
    ctx.app_version = "1.2.3";
    ctx.networks["backend"] = NetworkContext{"net-backend", "172.20.0.0/16"};
    ctx.hostname = "host-a";
    ctx.host_ip = "192.0.2.10";
    ctx.host_id = "hid";
    ctx.arch = "x86_64";
    ctx.memory_mb = 2048;
    ctx.cpus = 4;
    ctx.container_name = "shop-web";
    ctx.container_network = "shop-net";
    ctx.species = "shop";
    ctx.routes["web"] = RouteContext{"shop.example.test", "https://shop.example.test", 8080};
    // These values stay strings: flag is the text 0, not a number, which decides how `if` treats
    // it. ContextIsOnlyRead expects exactly four entries, so adding one here means changing that
    // count.
    ctx.inputs = {{"db_name", "shop"}, {"flag", "0"}, {"empty", ""}, {"tier", "prod"}};
    ctx.secrets = {{"db_password", "s3cret"}};
    NeedContext db;
    db.class_name = "database";
    db.option = "postgres";
    // Extra entries are reached like built-in fields, so `${needs.db.port}` gives 5432.
    db.extra = {{"port", "5432"}};
    ctx.needs["db"] = db;
    NeedContext cache;
    cache.class_name = "cache";
    cache.option = "redis";
    cache.host = "cache.internal";
    cache.asset_uid = "asset-9";
    ctx.needs["cache"] = cache;
    ctx.assets["pg"] = {{"host", "pg.internal"}};
    ctx.context_values["count"] = EvalValue::integer(3);
    ctx.context_values["ratio"] = EvalValue::floating(0.5);
    ctx.context_values["on"] = EvalValue::boolean(true);
    // A key that is present but Null renders as empty text, whereas an absent key is an error.
    ctx.context_values["nothing"] = EvalValue::null();
    ctx.env = {{"HOME", "/root"}};
    return ctx;
}

// "=" + text for a success, "!" + message for a failure.
std::string run(const std::string& text, const EvalContext& ctx) {
    const auto r = interpolate(text, ctx);
    // The prefix keeps both outcomes apart in one string: an empty result becomes "=", which no
    // error can equal because errors start with "!".
    return r.ok ? "=" + r.text : "!" + r.error.message();
}

struct EvalCase {
    std::string text;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// EvalCase. It makes the parameter show up as its template text.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.text; }

class Evaluates : public ::testing::TestWithParam<EvalCase> {};

TEST_P(Evaluates, ToTextOrError) {
    // Built once, when the first case runs, and shared by the later cases in the process. Being
    // const, it cannot carry changes from one case to the next.
    static const EvalContext ctx = sample_context();
    EXPECT_EQ(run(GetParam().text, ctx), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Evaluates,
    ::testing::ValuesIn(std::vector<EvalCase>{
        EvalCase{"${input.db_name}", "=shop"},
        EvalCase{"${input.db_name.extra}", "=shop"},
        EvalCase{"${input.missing}", "!unknown namespace path: input.missing"},
        EvalCase{"${input}", "!unknown namespace path: input."},
        EvalCase{"${secrets.db_password}", "=s3cret"},
        EvalCase{"${secrets.other}", "!unknown namespace path: secrets.other"},
        EvalCase{"${env.HOME}", "=/root"},
        EvalCase{"${env.home}", "!unknown namespace path: env.home"},
        EvalCase{"${context.count}", "=3"},
        EvalCase{"${context.ratio}", "=0.5"},
        EvalCase{"${context.nothing}", "="},
        EvalCase{"${context}", "!unknown namespace path: context."},
        EvalCase{"${needs.db.class}-${needs.db.option}-${needs.db.port}", "=database-postgres-5432"},
        EvalCase{"[${needs.db.host}][${needs.db.asset_uid}]", "=[][]"},
        EvalCase{"${needs.cache.host} ${needs.cache.asset_uid}", "=cache.internal asset-9"},
        EvalCase{"${needs.db}", "!unknown namespace path: needs.db"},
        EvalCase{"${needs.db.nope}", "!unknown namespace path: needs.db.nope"},
        EvalCase{"${needs.x.class}", "!unknown namespace path: needs.x.class"},
        EvalCase{"${asset.pg.host}", "=pg.internal"},
        EvalCase{"${asset.pg}", "!unknown namespace path: asset.pg"},
        EvalCase{"${asset.pg.port}", "!unknown namespace path: asset.pg.port"},
        EvalCase{"${instance.uid} ${instance.deployed_at} ${instance.app_version}",
             "=inst-1 2026-01-02T03:04:05Z 1.2.3"},
        EvalCase{"${instance.networks.backend.name} ${instance.networks.backend.subnet}",
             "=net-backend 172.20.0.0/16"},
        EvalCase{"${instance.networks.backend}", "!unknown namespace path: instance.networks.backend"},
        EvalCase{"${instance.networks.front.name}", "!unknown namespace path: instance.networks.front.name"},
        EvalCase{"${instance.networks.backend.id}", "!unknown namespace path: instance.networks.backend.id"},
        EvalCase{"${instance.name}", "!unknown namespace path: instance.name"},
        EvalCase{"${tenant.id}", "!unknown namespace path: tenant.id"},
        EvalCase{"${system.hostname} ${system.ip} ${system.id} ${system.arch}", "=host-a 192.0.2.10 hid x86_64"},
        EvalCase{"${system.memory_mb == '2048'} ${system.cpus}", "=true 4"},
        EvalCase{"${system.disk}", "!unknown namespace path: system.disk"},
        EvalCase{"${self.species} ${self.container.name} ${self.container.network} ${self.instance.uid}",
             "=shop shop-web shop-net inst-1"},
        EvalCase{"${self.container}", "!unknown namespace path: self.container"},
        EvalCase{"${self.instance.id}", "!unknown namespace path: self.instance.id"},
        EvalCase{"${self.route.web.host} ${self.route.web.url} ${self.route.web.port}",
             "=shop.example.test https://shop.example.test 8080"},
        EvalCase{"${self.route.web}", "!unknown namespace path: self.route.web"},
        EvalCase{"${self.route.api.host}", "!unknown namespace path: self.route.api.host"},
        EvalCase{"${self.route.web.scheme}", "!unknown namespace path: self.route.web.scheme"},
        EvalCase{"${self}", "!unknown namespace path: self."},
        EvalCase{"${vault:kv/app}", "!provider reads must be resolved before eval (got ProviderRead in tree)"}}));

// Quoted text that reads as a number is turned into one and printed in its plain form: '007' gives
// 7 and '1.50' gives 1.5. '-0' is an integer and loses its sign, while '-0.0' is a float and keeps
// it. 9223372036854775808 is one above the largest 64-bit integer, so it becomes a double and
// prints as 9223372036854776000. Text that fits no number form, such as '0x10' or ' 1', comes back
// unchanged. Unquoted 1.0 fails because the lexer has no fractions and the parser meets a dot at
// offset 3.
INSTANTIATE_TEST_SUITE_P(
    Literals, Evaluates,
    ::testing::ValuesIn(std::vector<EvalCase>{
        EvalCase{"${'42'}", "=42"}, EvalCase{"${'007'}", "=7"}, EvalCase{"${'1.50'}", "=1.5"}, EvalCase{"${'1e3'}", "=1000"},
        EvalCase{"${'1.0'}", "=1"}, EvalCase{"${'nan'}", "=NaN"}, EvalCase{"${'-Infinity'}", "=-inf"},
        EvalCase{"${'+inf'}", "=inf"}, EvalCase{"${'+5'}", "=5"}, EvalCase{"${'+-5'}", "=+-5"}, EvalCase{"${'--5'}", "=--5"}, EvalCase{"${'-'}", "=-"},
        EvalCase{"${'+'}", "=+"}, EvalCase{"${''}", "="}, EvalCase{"${'-0'}", "=0"},
        EvalCase{"${'-0.0'}", "=-0"}, EvalCase{"${'1e21'}", "=1000000000000000000000"},
        EvalCase{"${'0.0000001'}", "=0.0000001"}, EvalCase{"${'1e400'}", "=inf"}, EvalCase{"${'-1e400'}", "=-inf"},
        EvalCase{"${'1e-400'}", "=0"}, EvalCase{"${'0.1'}", "=0.1"}, EvalCase{"${'123.456e-2'}", "=1.23456"},
        EvalCase{"${'5.'}", "=5"}, EvalCase{"${'.5'}", "=0.5"}, EvalCase{"${'9223372036854775808'}", "=9223372036854776000"},
        EvalCase{"${'e5'}", "=e5"}, EvalCase{"${'1e'}", "=1e"}, EvalCase{"${'0x10'}", "=0x10"}, EvalCase{"${' 1'}", "= 1"},
        EvalCase{"${'True'}", "=True"}, EvalCase{"${true}", "=true"}, EvalCase{"${1.0}",
        "!parse failed: expected `}`, found \"Dot\" at offset 3"}}));

// Here `if` judges the typed value, not its spelling as condition_is_true does: '0.0' becomes a
// float zero and is false, while 'False' stays a non-empty string and is true. Just the chosen
// branch is evaluated, so a missing input in the other one does no harm. A comparison evaluates
// both sides, so a missing input on either side is an error. Values of different number types can
// be equal, as '1.0' and 1 are.
INSTANTIATE_TEST_SUITE_P(
    ConditionsAndComparisons, Evaluates,
    ::testing::ValuesIn(std::vector<EvalCase>{
        EvalCase{"${if(input.flag, 'a', 'b')}", "=a"},  // the input's text 0 is a non-empty string
        EvalCase{"${if('0', 'a', 'b')}", "=b"},         // the literal '0' is the integer 0
        EvalCase{"${if('', 'a', 'b')}", "=b"},
        EvalCase{"${if('false', 'a', 'b')}", "=b"},
        EvalCase{"${if('False', 'a', 'b')}", "=a"},
        EvalCase{"${if('0.0', 'a', 'b')}", "=b"},
        EvalCase{"${if('nan', 'a', 'b')}", "=a"},
        EvalCase{"${if(context.nothing, 'a', 'b')}", "=b"},
        EvalCase{"${if(context.on, 'a', 'b')}", "=a"},
        EvalCase{"${if(false, input.missing, 'x')}", "=x"},
        EvalCase{"${if(true, input.missing, 'x')}", "!unknown namespace path: input.missing"},
        EvalCase{"${if(input.missing, 'a', 'b')}", "!unknown namespace path: input.missing"},
        EvalCase{"${if(input.tier == 'prod', 'big', 'small')}", "=big"},
        EvalCase{"${1 == '1'}", "=true"},
        EvalCase{"${true == 'true'}", "=true"},
        EvalCase{"${'1.0' == 1}", "=true"},
        EvalCase{"${'a' != 'a'}", "=false"},
        EvalCase{"${'abc' contains ''}", "=true"},
        EvalCase{"${'Abc' contains 'a'}", "=false"},
        EvalCase{"${input.db_name contains 'ho'}", "=true"},
        EvalCase{"${input.missing == 'x'}", "!unknown namespace path: input.missing"},
        EvalCase{"${'x' == input.missing}", "!unknown namespace path: input.missing"}}));

TEST(EvaluateTree, KeepsTheValueType) {
    const EvalContext ctx = sample_context();
    const auto check = [&](const std::string& unit, EvalValue::Type type) {
        const auto r = evaluate_unit(unit, ctx);
        // A fatal assertion returns from the lambda alone, so the checks after a failed one still
        // run, and r.value is not read after an error.
        ASSERT_TRUE(r.ok) << unit << ": " << r.error.message();
        EXPECT_EQ(r.value.type(), type) << unit;
    };
    check("${'42'}", EvalValue::Type::Integer);
    check("${'1.5'}", EvalValue::Type::Float);
    check("${'true'}", EvalValue::Type::Bool);
    check("${'yes'}", EvalValue::Type::String);
    // Input text is not converted the way a quoted literal is: the value 0 stays a String here,
    // while '42' above becomes an Integer.
    check("${input.flag}", EvalValue::Type::String);
    check("${context.count}", EvalValue::Type::Integer);
    check("${needs.db.host}", EvalValue::Type::Null);
    check("${self.route.web.port}", EvalValue::Type::Integer);
    check("${1 == 1}", EvalValue::Type::Bool);
}

TEST(EvaluateTree, ContextIsOnlyRead) {
    const EvalContext ctx = sample_context();
    const auto before = interpolate("${input.db_name}-${needs.cache.host}", ctx);
    const auto again = interpolate("${input.db_name}-${needs.cache.host}", ctx);
    ASSERT_TRUE(before.ok);
    EXPECT_EQ(before.text, again.text);
    EXPECT_EQ(ctx.inputs.size(), 4u);
}

// An extra segment after tenant.id is ignored, as it is for inputs, but an unknown field or a bare
// tenant is still an error.
TEST(EvaluateTree, TenantPathsWhenTheContextHasATenant) {
    EvalContext with_host = sample_context();
    with_host.tenant = TenantContext{"t-1", "t1.example.test"};
    EvalContext without_host = sample_context();
    without_host.tenant = TenantContext{"t-2", std::nullopt};
    const std::pair<std::string, std::string> hosted[] = {
        {"${tenant.id}/${tenant.hostname}", "=t-1/t1.example.test"},
        {"${tenant.id.extra}", "=t-1"},
        {"${tenant.name}", "!unknown namespace path: tenant.name"},
        {"${tenant}", "!unknown namespace path: tenant."},
    };
    for (const auto& [text, expected] : hosted) EXPECT_EQ(run(text, with_host), expected) << text;
    // A tenant without a host name gives Null, which renders empty and does not exist.
    EXPECT_EQ(run("[${tenant.hostname}] ${exists(tenant.hostname)} ${default(tenant.hostname, tenant.id)}",
                  without_host),
              "=[] false t-2");
    // Rendered text cannot tell Null from an empty string, so the type is read from the value
    // itself.
    const auto null_host = evaluate_unit("${tenant.hostname}", without_host);
    ASSERT_TRUE(null_host.ok);
    EXPECT_EQ(null_host.value.type(), EvalValue::Type::Null);
}

struct FloatCase {
    double value;
    // Null when the positional text is too long for the table; the loop then checks the debug form
    // alone.
    const char* text;
    const char* debug;
};

TEST(FloatForms, TextIsShortestPositionalAndDebugKeepsAFraction) {
    const FloatCase cases[] = {
        {1.0, "1", "1.0"},
        {-0.0, "-0", "-0.0"},
        {0.0, "0", "0.0"},
        {1.5, "1.5", "1.5"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1e21, "1000000000000000000000", "1e21"},
        {1e16, "10000000000000000", "1e16"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
        {1e-7, "0.0000001", "1e-7"},
        {0.0001, "0.0001", "0.0001"},
        {0.00009, "0.00009", "9e-5"},
        {-2.5e-5, "-0.000025", "-2.5e-5"},
        {123456.789, "123456.789", "123456.789"},
        {5e-324, nullptr, "5e-324"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
        {std::nan(""), "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        // Comparing a std::string with a null char pointer is undefined behaviour, so such rows
        // must be skipped.
        if (c.text) {
            EXPECT_EQ(format_float(c.value), c.text) << c.debug;
        }
        EXPECT_EQ(format_float_debug(c.value), c.debug) << c.debug;
    }
    const std::string tiny = format_float(5e-324);
    EXPECT_EQ(tiny.substr(0, 2), "0.");
    // The length is 326: two characters for "0.", then 323 zeros, then the digit 5 in the 324th
    // decimal place.
    EXPECT_EQ(tiny.size(), 2 + 323 + 1u);
    EXPECT_EQ(tiny.back(), '5');
}

TEST(ValueForms, DebugFormsNameTheType) {
    EXPECT_EQ(EvalValue::null().debug_form(), "Null");
    EXPECT_EQ(EvalValue::boolean(false).debug_form(), "Bool(false)");
    EXPECT_EQ(EvalValue::integer(-1).debug_form(), "Integer(-1)");
    // The kept fraction separates a float from an integer: 2 prints as 2.0 here.
    EXPECT_EQ(EvalValue::floating(2).debug_form(), "Float(2.0)");
    // Quote, backslash and newline are each written as a two-character escape, so the debug form
    // stays on one line.
    EXPECT_EQ(EvalValue::string("a\"b\\\n").debug_form(), "String(\"a\\\"b\\\\\\n\")");
}

TEST(EvalErrors, EveryMessageAndThePayloadInTheErrorChain) {
    EXPECT_EQ(EvalError::missing_context_key("region").message(), "missing context key: region");
    EXPECT_EQ(EvalError::arity_mismatch("lower", 1, 0).message(), "function `lower` expected 1 args, got 0");
    EXPECT_EQ(EvalError::unknown_namespace_path("input", "x").debug_form(),
              "UnknownNamespacePath { ns: \"input\", path: \"x\" }");
    // The general error keeps the message and carries the EvalError as a payload, so a caller can
    // get the kind back by type without parsing text.
    const kl::Error err = EvalError::unknown_function("foo").to_error();
    EXPECT_EQ(err.message(), "unknown function: foo");
    // Must be fatal, since the next line dereferences the pointer.
    ASSERT_NE(err.payload<EvalError>(), nullptr);
    EXPECT_EQ(err.payload<EvalError>()->kind, EvalErrorKind::UnknownFunction);
}

}  // namespace
