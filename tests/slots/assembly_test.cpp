// Assembling the argument vector and standard input of an operator command.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "slot_cases.hpp"
#include "slots/assembly.hpp"
#include "support/support.hpp"

namespace kl::slots {
namespace {

using nlohmann::json;

// The action's run assembled with its values checked first.
SlotInvocation assemble(const std::string& item, const json& values) {
    auto action = testing::action_of(item);
    auto checked = validate_slot_values(action.params, values);
    // Validation must pass first, so that an error seen by a test comes from the assembly step.
    // ASSERT_TRUE cannot be used because this function returns a value, and the message is read
    // only if there is an error.
    EXPECT_TRUE(checked.errors.empty()) << (checked.errors.empty() ? "" : checked.errors[0].message);
    return assemble_slot_invocation(*action.run, checked.values);
}

// Returns the message of the error thrown while assembling. The values still have to pass
// validation, or the check inside assemble fails the test.
std::string refusal(const std::string& item, const json& values) {
    return kl::test::error_message([&] { assemble(item, values); });
}

// The select covers three different situations: ro has a fragment, rw has an empty one, and bare
// declares none. An empty fragment is usable, a missing one is refused.
const std::string kParams =
    "params: [{name: name, type: string}, {name: opt, type: string},"
    " {name: v, type: boolean, options: [{value: true, fragment: '--verbose'}, {value: false}]},"
    " {name: mode, type: select, options: [{value: ro, fragment: '--read-only'}, {value: rw, fragment: ''}, bare]},"
    " {name: n, type: integer}]";

TEST(Assembly, ArgvElements) {
    struct Case {
        const char* name;
        std::string argv;
        json values;
        std::vector<std::string> want;
    };
    // A parameter without a value drops its whole element, while an empty string keeps it as an
    // empty argument. A prefix and its value form one element, so with "--user=" the value "-x"
    // becomes "--user=-x". Integers are rewritten in canonical form: "+007" becomes "7".
    const Case cases[] = {
        {"literal_and_slot", "[echo, {slot: name}]", {{"name", "ana"}}, {"echo", "ana"}},
        {"missing_optional_omitted", "[echo, {slot: opt}, {fragment: v}]", json::object(), {"echo"}},
        {"empty_value_kept", "[echo, {slot: name}]", {{"name", ""}}, {"echo", ""}},
        {"prefix_takes_a_hyphen_value", "[echo, {slot: name, prefix: '--user='}]", {{"name", "-x"}},
         {"echo", "--user=-x"}},
        {"boolean_slot_is_its_text", "[echo, {slot: v}]", {{"v", false}}, {"echo", "false"}},
        {"boolean_fragment", "[echo, {fragment: v}]", {{"v", true}}, {"echo", "--verbose"}},
        {"boolean_without_fragment_omitted", "[echo, {fragment: v}]", {{"v", false}}, {"echo"}},
        {"empty_fragment_with_prefix", "[echo, {fragment: mode, prefix: '-m'}]", {{"mode", "rw"}}, {"echo", "-m"}},
        {"select_fragment_after_prefix", "[echo, {fragment: mode, prefix: 'x'}]", {{"mode", "ro"}},
         {"echo", "x--read-only"}},
        {"integer_canonical", "[echo, {slot: n}]", {{"n", "+007"}}, {"echo", "7"}},
    };
    for (const auto& c : cases) {
        auto inv = assemble("{slug: a, run: {argv: " + c.argv + "}, " + kParams + "}", c.values);
        EXPECT_EQ(inv.argv, c.want) << c.name;
        // Without a stdin section there is no standard input at all, which differs from the empty
        // text that an empty section gives below.
        EXPECT_EQ(inv.stdin, std::nullopt) << c.name;
    }
}

TEST(Assembly, ArgvRefusals) {
    const auto item = [](const std::string& argv) { return "{slug: a, run: {argv: " + argv + "}, " + kParams + "}"; };
    // The only element is omitted for lack of a value, and a command with no elements left is
    // refused.
    EXPECT_EQ(refusal(item("[{slot: opt}]"), json::object()), "argv vazio");
    // The same kind of value is accepted behind a prefix, because then the hyphen no longer starts
    // the element.
    EXPECT_EQ(refusal(item("[echo, {slot: name}]"), {{"name", "-rf"}}),
              "`name`: valor começa com `-` num elemento de argv sem prefixo — seria lido como opção");
    EXPECT_EQ(refusal(item("[echo, {fragment: mode}]"), {{"mode", "bare"}}),
              "`mode`: a opção escolhida não declara `fragment` — sem ele o valor cru do operador entraria no comando");
    EXPECT_EQ(refusal(item("[echo, {fragment: name}]"), {{"name", "x"}}),
              "`name`: fragmento só existe para select/boolean; dado do operador nunca vira fragmento");
}

TEST(Assembly, StandardInput) {
    const std::string params =
        "params: [{name: a, type: string}, {name: b, type: string},"
        " {name: m, type: select, options: [{value: x, fragment: 'WITH GRANT'}]}]";
    // The setting is removed as a whole list entry. Commas are first put around the mode, so
    // "A,NO_BACKSLASH_ESCAPES,B" becomes ",A,NO_BACKSLASH_ESCAPES,B,", the replacement leaves
    // ",A,B,", and trimming gives "A,B".
    const std::string mysql_prelude =
        "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
        "',NO_BACKSLASH_ESCAPES,', ','));\n";
    struct Case {
        const char* name;
        std::string stdin_spec;
        json values;
        std::string want;
    };
    // Text values enter a script only as base64 inside a decoding call, so quotes and backslashes
    // cannot end the literal: "it's \" becomes aXQncyBc. Declared lines come first, then the
    // engine's prelude, then the script. A final newline is added only if the script lacks one,
    // and an empty line value still takes up a line.
    const Case cases[] = {
        {"nothing_declared", "{}", json::object(), ""},
        {"lines", "{lines: [{slot: a}, {slot: b}]}", {{"a", "one"}, {"b", ""}}, "one\n\n"},
        {"pg_marker", "{engine: postgresql, script: 'SELECT {{ pg_text : a }};'}", {{"a", "it's \\"}},
         "SET standard_conforming_strings = on;\nSELECT convert_from(decode('aXQncyBc','base64'),'UTF8');\n"},
        {"mariadb_marker_and_fragment", "{engine: mariadb, script: \"GRANT {{mysql_text:a}} {{fragment:m}};\\n\"}",
         {{"a", "u"}, {"m", "x"}}, mysql_prelude + "GRANT FROM_BASE64('dQ==') WITH GRANT;\n"},
        {"lines_then_script", "{lines: [{slot: b}], engine: mysql, script: 'SELECT 1;'}", {{"b", "pw"}},
         "pw\n" + mysql_prelude + "SELECT 1;\n"},
        // Blanks of any script inside the braces: no-break, em and ideographic spaces.
        {"pg_marker_unicode_blanks", "{engine: postgresql, script: \"SELECT {{\\u00A0pg_text\\u2003:\\u3000a\\u00A0}};\"}",
         {{"a", "u"}}, "SET standard_conforming_strings = on;\nSELECT convert_from(decode('dQ==','base64'),'UTF8');\n"},
    };
    for (const auto& c : cases) {
        auto inv = assemble("{slug: a, run: {argv: [db], stdin: " + c.stdin_spec + "}, " + params + "}", c.values);
        EXPECT_EQ(inv.stdin, c.want) << c.name;
    }
}

TEST(Assembly, StandardInputRefusals) {
    const std::string params =
        "params: [{name: a, type: string}, {name: m, type: select, options: [{value: x, fragment: F}]}]";
    const auto item = [&](const std::string& spec) {
        return "{slug: a, run: {argv: [db], stdin: " + spec + "}, " + params + "}";
    };
    struct Case {
        std::string spec;
        json values;
        std::string want;
    };
    // Unlike an argv element, a line or marker without a value is an error rather than left out.
    // CR and LF are refused because they would split one value into several lines. Marker names
    // are case-sensitive and tied to the engine, so pg_text and mysql_text are not
    // interchangeable.
    const Case cases[] = {
        {"{lines: [{slot: a}]}", json::object(), "`a`: linha de stdin sem valor"},
        {"{lines: [{slot: a}]}", {{"a", "x\ry"}}, "`a`: valor com quebra de linha ou NUL não pode ir como linha de stdin"},
        {"{lines: [{slot: a}]}", {{"a", "x\ny"}}, "`a`: valor com quebra de linha ou NUL não pode ir como linha de stdin"},
        {"{script: 'SELECT 1'}", json::object(), "script de stdin sem `engine`"},
        {"{engine: mysql, script: 'SELECT ${a}'}", {{"a", "x"}},
         "script contém `${` — substituição por texto não é aceita; use marcadores tipados"},
        {"{engine: postgresql, script: 'SELECT {{mysql_text:a}}'}", {{"a", "x"}},
         "marcador `mysql_text` não vale para a engine `Postgresql` (use `pg_text` ou `fragment`)"},
        {"{engine: mysql, script: 'SELECT {{mysql_text:a}}'}", json::object(), "marcador `mysql_text:a` sem valor"},
        {"{engine: mysql, script: 'SELECT {{Mysql_text:a}}'}", {{"a", "x"}},
         "script contém `{{` que não é marcador tipado válido"},
        {"{engine: mysql, script: 'SELECT {{fragment:a}}'}", {{"a", "x"}},
         "`a`: fragmento só existe para select/boolean; dado do operador nunca vira fragmento"},
    };
    // The specification is printed on failure, since these cases have no names.
    for (const auto& c : cases) EXPECT_EQ(refusal(item(c.spec), c.values), c.want) << c.spec;
}

}  // namespace
}  // namespace kl::slots
