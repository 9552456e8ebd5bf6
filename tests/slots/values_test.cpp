// Checking the operator's values against the declared parameters.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "slot_cases.hpp"
#include "slots/values.hpp"

namespace kl::slots {
namespace {

using nlohmann::json;
using testing::params_of;

// One row of the table: a single parameter, the value sent for it and the result. Keeping success
// and failure in one string lets a row be checked with one comparison.
struct Case {
    const char* name;
    std::string param;  // one flow mapping
    json value;         // the value given for `p`; null: not given
    std::string want;   // the plain text, or "!<failure message>"
};

// GoogleTest finds this function through the type's namespace and prints the row's name with it;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string outcome(const std::string& param, const json& value) {
    json values = json::object();
    // A null leaves the key out altogether, so these rows test a missing value; a key sent with
    // null is covered by the test of undeclared keys.
    if (!value.is_null()) values["p"] = value;
    auto r = validate_slot_values(params_of("[" + param + "]"), values);
    if (!r.errors.empty()) return "!" + r.errors[0].message;
    auto it = r.values.find("p");
    return it == r.values.end() ? "<none>" : it->second.plain();
}

class TypeRules : public ::testing::TestWithParam<Case> {};

// The rows are numbered in the test names, and the case name is shown as the parameter.
TEST_P(TypeRules, GiveTheTextOrTheFailure) { EXPECT_EQ(outcome(GetParam().param, GetParam().value), GetParam().want); }

// Text goes through a signed 64-bit number and back, so `+5` gives `5`, `007` gives `7` and `-0`
// gives `0`. 9223372036854775808 is one above the largest such number: sent as a number it is out
// of range, sent as text it is not an integer. 5.0 is refused although it is whole.
const std::string kInt = "{name: p, type: integer}";
// Both bounds belong to the range: 1 and 10 pass, 0 and 11 fail.
const std::string kIntBounded = "{name: p, type: integer, min: 1, max: 10}";
// Takes a JSON boolean or exactly `true` or `false` as text; neither 1 nor `True` is converted.
const std::string kBool = "{name: p, type: boolean}";
// Options may be bare scalars or mappings. They are matched by their text, so the number 1 and the
// string `1` choose the same option, and case matters: `C` is not `c`.
const std::string kSelect = "{name: p, type: select, options: [1, b, {value: c, label: Cee, fragment: '--c'}]}";
// Letters here are ASCII ones, so `á` fails even though a string rule with `\w` accepts accented
// letters.
const std::string kIdent = "{name: p, type: identifier}";
// The longest address has 254 characters: the long row has 246 letters plus the 9 of `@mail.com`,
// which makes 255.
const std::string kEmail = "{name: p, type: email}";
const std::string kUrl = "{name: p, type: url}";
// Without a `max_length` the limit is 1024 characters. Numbers are accepted and turned into text,
// with 1.0 staying `1.0`; an object is refused.
const std::string kString = "{name: p, type: string}";

// Lengths count characters, not bytes: `áéí` takes 6 bytes in UTF-8 but fits a maximum of 3. The
// NUL row is 3 characters long with a maximum of 1, and the NUL is still what gets reported, so
// that check comes first; its explicit size keeps the string from ending at the NUL. A
// `validation` pattern is searched for and need not cover the whole text, so `abc` accepts
// `xxabcxx`. A default fills in for a missing required value but must pass the same checks: `z`
// fails when the options are `[a]`.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeRules,
    ::testing::ValuesIn(std::vector<Case>{
        Case{"int_number", kInt, 5, "5"}, Case{"int_text", kInt, "5", "5"}, Case{"int_plus", kInt, "+5", "5"},
        Case{"int_minus_zero", kInt, "-0", "0"}, Case{"int_leading_zeros", kInt, "007", "7"},
        Case{"int_min_i64", kInt, "-9223372036854775808", "-9223372036854775808"},
        Case{"int_fraction", kInt, 5.0, "!inteiro fora do intervalo"},
        Case{"int_too_big_number", kInt, json::parse("9223372036854775808"), "!inteiro fora do intervalo"},
        Case{"int_too_big_text", kInt, "9223372036854775808", "!não é um inteiro"},
        Case{"int_too_small_text", kInt, "-9223372036854775809", "!não é um inteiro"},
        Case{"int_two_signs", kInt, "+-5", "!não é um inteiro"}, Case{"int_minus_plus", kInt, "-+5", "!não é um inteiro"},
        Case{"int_sign_alone", kInt, "-", "!não é um inteiro"},
        Case{"int_space", kInt, " 5", "!não é um inteiro"}, Case{"int_empty", kInt, "", "!não é um inteiro"},
        Case{"int_bool", kInt, true, "!não é um inteiro"},
        Case{"int_below", kIntBounded, 0, "!mínimo 1"}, Case{"int_above", kIntBounded, 11, "!máximo 10"},
        Case{"int_low_edge", kIntBounded, 1, "1"}, Case{"int_high_edge", kIntBounded, 10, "10"},
        Case{"bool_true", kBool, true, "true"}, Case{"bool_text", kBool, "false", "false"},
        Case{"bool_capital", kBool, "True", "!esperado true ou false"},
        Case{"bool_one_text", kBool, "1", "!esperado true ou false"},
        Case{"bool_one", kBool, 1, "!esperado true ou false"},
        Case{"select_number", kSelect, 1, "1"}, Case{"select_text_of_number", kSelect, "1", "1"},
        Case{"select_mapping", kSelect, "c", "c"},
        Case{"select_case", kSelect, "C", "!não é uma das opções declaradas"},
        Case{"select_array", kSelect, json::array({1}), "!tipo de valor inesperado (esperado texto)"},
        Case{"ident_ok", kIdent, "_a1", "_a1"},
        Case{"ident_digit_first", kIdent, "1a", "!só letras, dígitos e _ (começando por letra ou _)"},
        Case{"ident_hyphen", kIdent, "a-b", "!só letras, dígitos e _ (começando por letra ou _)"},
        Case{"ident_accent", kIdent, "á", "!só letras, dígitos e _ (começando por letra ou _)"},
        Case{"ident_empty", kIdent, "", "!só letras, dígitos e _ (começando por letra ou _)"},
        Case{"ident_65", kIdent, std::string(65, 'a'), "!máximo de 64 caracteres"},
        Case{"email_ok", kEmail, "ana.b+x@mail.example.com", "ana.b+x@mail.example.com"},
        Case{"email_one_letter_tld", kEmail, "ana@mail.c", "!e-mail inválido"},
        Case{"email_at_first", kEmail, "@mail.com", "!e-mail inválido"},
        Case{"email_255", kEmail, std::string(246, 'a') + "@mail.com", "!máximo de 254 caracteres"},
        Case{"url_ok", kUrl, "http://x", "http://x"}, Case{"url_https", kUrl, "https://a.b/c?d", "https://a.b/c?d"},
        Case{"url_ftp", kUrl, "ftp://x", "!URL inválida (http:// ou https://, sem espaço)"},
        Case{"url_space", kUrl, "https://a b", "!URL inválida (http:// ou https://, sem espaço)"},
        Case{"url_nbsp", kUrl, "https://a\u00a0b", "!URL inválida (http:// ou https://, sem espaço)"},
        Case{"string_accents_count_as_chars", "{name: p, type: string, max_length: 3}", "áéí", "áéí"},
        Case{"string_too_long", "{name: p, type: string, max_length: 2}", "áéí", "!máximo de 2 caracteres"},
        Case{"string_too_short", "{name: p, type: string, min_length: 4}", "abc", "!mínimo de 4 caracteres"},
        Case{"string_default_max", kString, std::string(1025, 'x'), "!máximo de 1024 caracteres"},
        Case{"string_nul", "{name: p, type: string, max_length: 1}", std::string("a\0b", 3),
             "!caractere NUL não é aceito"},
        Case{"string_search", "{name: p, type: string, validation: 'abc'}", "xxabcxx", "xxabcxx"},
        Case{"string_no_match", "{name: p, type: password, validation: '^abc$'}", "xabc", "!não atende à regra `^abc$`"},
        // A rule's classes are Unicode's: accented letters are word characters, Arabic-Indic digits are
        // digits, a no-break space is white space.
        Case{"string_unicode_word", "{name: p, type: string, validation: '^\\w+$'}", "jos\u00e9", "jos\u00e9"},
        Case{"string_unicode_digits", "{name: p, type: string, validation: '^\\d+$'}", "\u0661\u0662",
             "\u0661\u0662"},
        Case{"string_unicode_blank", "{name: p, type: string, validation: '^\\S+$'}", "a\u00A0b",
             "!não atende à regra `^\\S+$`"},
        Case{"string_escaped_backslash", "{name: p, type: string, validation: '^\\\\d$'}", "\\d", "\\d"},
        Case{"string_number", kString, 2.5, "2.5"}, Case{"string_whole_float", kString, 1.0, "1.0"},
        Case{"string_big_float", kString, 1e300, "1e300"}, Case{"string_negative", kString, -12, "-12"},
        Case{"string_object", kString, json::object({{"a", 1}}), "!tipo de valor inesperado (esperado texto)"},
        Case{"required_missing", "{name: p, type: string, required: true}", nullptr, "!obrigatório"},
        Case{"required_null_default", "{name: p, type: string, required: true, default: dflt}", nullptr, "dflt"},
        Case{"default_validated", "{name: p, type: select, options: [a], default: z}", nullptr,
             "!não é uma das opções declaradas"},
        // A default is taken as its JSON value, whose text a fraction
        // gives in its shortest form; a select default written as one of
        // its options chooses it.
        Case{"default_version", "{name: p, type: string, default: 1.10}", nullptr, "1.1"},
        Case{"default_hex", "{name: p, type: string, default: 0x1F}", nullptr, "31"},
        Case{"default_exponent", "{name: p, type: string, default: 1e3}", nullptr, "1000.0"},
        Case{"default_among_options", "{name: p, type: select, options: [1.0, 1.10], default: 1.10}", nullptr,
             "1.10"},
        Case{"default_shortest_option", "{name: p, type: select, options: [1.1], default: 1.10}", nullptr, "1.1"},
        Case{"default_integer_hex", "{name: p, type: integer, default: 0x1F}", nullptr, "31"},
        Case{"default_integer_fraction", "{name: p, type: integer, default: 1.10}", nullptr,
             "!inteiro fora do intervalo"},
        Case{"optional_missing", kString, nullptr, "<none>"}}));

// The pattern `(` can't be compiled. That becomes an error on field `a`, and the check goes on to
// `b`, whose own error is reported as well.
TEST(SlotValues, BrokenPatternIsTheTemplatesFaultOnItsParameterOnly) {
    auto r = validate_slot_values(params_of("[{name: a, type: string, validation: '('}, {name: b, type: integer}]"),
                                  json{{"a", "x"}, {"b", "no"}});
    // Stops the test here, because the lines below index into the errors.
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].field, "a");
    // Searching backwards from position 0 can match at the start only, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(r.errors[0].message.rfind("validation inválida no template: ", 0), 0u) << r.errors[0].message;
    EXPECT_EQ(r.errors[1], (SlotValueError{"b", "não é um inteiro"}));
}

// Undeclared keys come out sorted, `a` before `b`, because the JSON object keeps its keys in
// order; the errors of declared parameters follow. `y` is sent as null, which counts as not given:
// being optional, it gives neither an error nor a value.
TEST(SlotValues, AllFailuresUndeclaredKeysFirstInKeyOrder) {
    auto r = validate_slot_values(params_of("[{name: x, type: string, required: true}, {name: y, type: string}]"),
                                  json{{"b", 1}, {"a", 2}, {"y", nullptr}});
    const std::vector<SlotValueError> want{{"a", "parâmetro não declarado por este comando"},
                                           {"b", "parâmetro não declarado por este comando"},
                                           {"x", "obrigatório"}};
    EXPECT_EQ(r.errors, want);
    EXPECT_TRUE(r.values.empty());
}

// The chosen option's fragment and label travel with the value. A boolean finds its option the
// same way, whether sent as JSON `true` or as the text `false`, and has no fragment when its
// option declares none.
TEST(SlotValues, ChoicesAndBooleansCarryTheirFragments) {
    auto r = validate_slot_values(
        params_of("[{name: s, type: select, options: [{value: c, label: Cee, fragment: '--c'}]},"
                  " {name: on, type: boolean, options: [{value: true, fragment: '-v'}, {value: false}]},"
                  " {name: off, type: boolean, options: [{value: true, fragment: '-v'}, {value: false}]}]"),
        json{{"s", "c"}, {"on", true}, {"off", "false"}});
    // Without this stop, `at` would throw on a value that is missing because of an error.
    ASSERT_TRUE(r.errors.empty());
    EXPECT_EQ(r.values.at("s"), (SlotValue{SlotValue::Kind::choice, "c", "--c", "Cee"}));
    EXPECT_EQ(r.values.at("on"), (SlotValue{SlotValue::Kind::boolean, "true", "-v", std::nullopt}));
    EXPECT_EQ(r.values.at("off"), (SlotValue{SlotValue::Kind::boolean, "false", std::nullopt, std::nullopt}));
}

// A parameter that was left out has no entry at all, not an empty text, so code reading the values
// has to look the key up before using it.
TEST(SlotValues, EmptyObjectForOptionalParametersGivesNothing) {
    auto r = validate_slot_values(params_of("[{name: a, type: string}, {name: b, type: integer}]"), json::object());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.values.empty());
}

// Scalars have a text, while null and arrays give nullopt, which is not the same as an empty text.
TEST(SlotValues, TextOfJsonValuesAndOptions) {
    EXPECT_EQ(slot_value_to_text(json(12)), "12");
    EXPECT_EQ(slot_value_to_text(json(1.5)), "1.5");
    EXPECT_EQ(slot_value_to_text(json(true)), "true");
    EXPECT_EQ(slot_value_to_text(json("ana")), "ana");
    EXPECT_EQ(slot_value_to_text(json(nullptr)), std::nullopt);
    EXPECT_EQ(slot_value_to_text(json::array({1})), std::nullopt);

    // The last three options have no usable value: a mapping without `value`, a list and a null.
    auto opts = params_of("[{name: p, type: select, options: [true, 3, x, {label: L}, [1], ~]}]")[0].options;
    // Such options keep their place in the list, so the positions below match the YAML.
    ASSERT_EQ(opts.size(), 6u);
    EXPECT_EQ(read_param_option(opts[0]).value, "true");
    EXPECT_EQ(read_param_option(opts[1]).value, "3");
    EXPECT_EQ(read_param_option(opts[2]).value, "x");
    // Reading an option doesn't fail: without a value it gives an empty one, and the label is
    // still kept.
    EXPECT_EQ(read_param_option(opts[3]).value, "");
    EXPECT_EQ(read_param_option(opts[3]).label, "L");
    EXPECT_EQ(read_param_option(opts[4]).value, "");
    EXPECT_EQ(read_param_option(opts[5]).value, "");
}

}  // namespace
}  // namespace kl::slots
