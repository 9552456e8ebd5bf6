// The semantic gates through the validator core, so that each finding is
// seen as a report carries it: code, severity, path, message, fix and the
// place in the template text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/core.hpp"
#include "playbook/v3/validator/semantic_gates.hpp"

namespace kl::validator {
namespace {

// The head of every case: lines 1 to 4.
const std::string kHead =
    "spec: \"3\"\n"
    "identity: {slug: demo, name: Demo, archetype: application, app_version: '1', family: tools,\n"
    "           links: {repo: 'https://github.com/me/demo'}}\n"
    "image: demo:1\n";

// One row: a template body and the gate findings it must give. The body is appended to the head,
// which has no inputs, routes or labels, so whatever a finding is about comes from the row itself.
// The row `nothing_to_say` shows that the head alone gives no finding.
struct GateCase {
    // Returned unchanged as the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    std::string name;
    // Positions are counted over head and body together, which is why the notes beside the rows do
    // not start at 1. Lengthening the head would shift the expected position of each located
    // finding in the table.
    std::string body;                   // from line 5 on
    // The list is complete and in report order, which need not be the order of the text: in
    // `dead_inputs_in_tier_order` the finding under `advanced` comes before the one under
    // `required`, although `required` is written first. One mistake can also give several
    // findings: a derive that names the undeclared `ghost` is listed as a bad dependency graph, as
    // a dead input and as an undeclared reference.
    std::vector<std::string> expected;  // rule|severity|path|line:col|message|fix
};

// Flattens a finding into one string, so that a row can state all of it and a mismatch is
// readable. The six parts are joined by `|` without escaping, which is enough for comparing whole
// strings but not for splitting them again.
std::string render_gate(const ValidationFinding& f) {
    // A finding may have no location and then shows `-`. That is the case for `routes[web].host`,
    // whose path names the route by its id, while `routes.1.id` uses the index and is placed at
    // 7:6. The position is that of the key and counts from 1: in `labels: {x: ...}` nine
    // characters precede the `x`, so its column is 10.
    const std::string where =
        f.location ? std::to_string(f.location->line) + ":" + std::to_string(f.location->column) : "-";
    return f.rule_id + "|" + std::string(severity_name(f.severity)) + "|" + f.path + "|" + where + "|" + f.message +
           "|" + f.suggested_fix.value_or("<none>");
}

// The gate findings of a report on the template text, in report order.
std::vector<std::string> gate_findings(const std::string& text) {
    // The validator below receives this template together with the text it was read from. The two
    // have to belong together, since a finding is about the template while its position is a place
    // in the text.
    const auto t = playbook::v3::read_template_text(text);
    const ValidationReport report = validate_template_text(t, load_embedded_contract(), text);
    std::vector<std::string> out;
    // The report may also hold findings of other rules, which the rows do not list. Keeping those
    // whose id starts with `semantic.` leaves this table unaffected when other rules change, and
    // since they are appended in turn, the report's order is kept.
    for (const auto& f : report.findings)
        if (f.rule_id.starts_with("semantic.")) out.push_back(render_gate(f));
    return out;
}

class SemanticGates : public testing::TestWithParam<GateCase> {};

// Several rows fix what counts as a use of an input. `self` is not reported as dead, its one
// mention being in its own help text, and `${input.mail_on}` is not undeclared, because it is an
// alias of `mail`. An expression that fails to parse still yields its references: `${input.d ==}`
// gives both the syntax error and the finding that `d` is gated.
TEST_P(SemanticGates, ReportExactly) {
    // Comparing the vectors checks number, order and wording at once, so an extra finding fails
    // the row just as a missing one does. Rewording a message or a fix in a gate therefore means
    // changing each row that quotes it.
    EXPECT_EQ(gate_findings(kHead + GetParam().body), GetParam().expected);
}

// Ends the three expected findings on expressions that do not parse. The advice is the same
// whatever the cause: an operator without its right side, a unit without its closing brace or an
// unknown namespace. The cause itself stands in the message, before the last `|`.
const std::string kUnparseableFix =
    "fix the expression syntax — string literals use single or double quotes, functions are `name(arg, ...)`, refs "
    "are `${namespace.path}`";

// Several rows pin where a gate holds back. A legacy token repeated in one string, or a failing
// unit repeated at one path, is reported once, and the unclosed `{{ open` not at all.
// `${input.site}` stands in two routes and a label, yet gives one finding, at `labels.x`. Hostname
// `c` is spared because it derives from `a`, while `b` and `d` are each reported against `a`.
// Offsets count from the start of the unit, so the brace closing `${input.d ==}` is at 12.
// `api.v1` and `api-v1` both become `api_v1`; `api_v2` stays distinct.
INSTANTIATE_TEST_SUITE_P(
    Table, SemanticGates,
    testing::ValuesIn(std::vector<GateCase>{
        GateCase{"nothing_to_say", "", {}},
        GateCase{"derive_cycle",
                 "config:\n"                                                     // 5
                 "  required:\n"                                                 // 6
                 "    a: {type: string, derive: '${input.b}'}\n"                 // 7
                 "    b: {type: string, derive: '${input.a}'}\n",                // 8
                 {"semantic.derive_cycle|warn|config|5:1|invalid derive dependency graph: dependency cycle among "
                  "derived inputs: a -> b -> a|break the cycle: a derived input cannot (transitively) derive from itself"}},
        GateCase{"undeclared_reference_once_at_its_first_string",
                 "config:\n"                                                           // 5
                 "  required:\n"                                                       // 6
                 "    domain: {type: hostname, help: 'see ${input.domain}'}\n"         // 7
                 "routes:\n"                                                           // 8
                 "  - {id: web, kind: http, port: 80, host: '${input.site}'}\n"        // 9
                 "  - {id: api, kind: http, port: 81, host: 'api.${input.site}'}\n"    // 10
                 "labels: {x: '${input.site}'}\n",                                     // 11
                 {"semantic.undeclared_input_ref|warn|labels.x|11:10|reference `${input.site}` points at an input "
                  "that is not declared in `config:` (required/optional/advanced)|declare `site` under "
                  "config.required/optional/advanced, or fix the reference name"}},
        GateCase{"derive_of_an_undeclared_input",
                 "config:\n"                                                     // 5
                 "  required:\n"                                                 // 6
                 "    a: {type: string, derive: '${input.ghost}'}\n",            // 7
                 {"semantic.derive_cycle|warn|config|5:1|invalid derive dependency graph: unknown input `ghost` "
                  "referenced in `a`|break the cycle: a derived input cannot (transitively) derive "
                  "from itself",
                  "semantic.dead_input|warn|config.required.a|7:5|input `a` is declared but never referenced "
                  "(env/route/derive/secret/storage/labels)|reference `${input.a}` somewhere, or remove the unused "
                  "declaration",
                  "semantic.undeclared_input_ref|warn|config.required.a.derive|7:23|reference `${input.ghost}` points "
                  "at an input that is not declared in `config:` (required/optional/advanced)|declare `ghost` under "
                  "config.required/optional/advanced, or fix the reference name"}},
        GateCase{"conditional_reference_and_alias_keeps_alive",
                 "config:\n"                                                                   // 5
                 "  required:\n"                                                               // 6
                 "    smtp: {type: string, when: '${input.mail}', help: '${input.mail_on}'}\n" // 7
                 "  optional:\n"                                                               // 8
                 "    mail: {type: boolean, aliases: [mail_on]}\n"                             // 9
                 "labels: {relay: '${input.smtp}'}\n",                                         // 10
                 {"semantic.conditional_input_ref|warn|labels.relay|10:10|reference `${input.smtp}` targets an input "
                  "gated by `when`/`condition` and may be empty at runtime|ensure the consuming expression degrades "
                  "gracefully when `smtp` is invisible (soft/empty)"}},
        GateCase{"dead_inputs_in_tier_order",
                 "config:\n"                                                           // 5
                 "  required:\n"                                                       // 6
                 "    zeta: {type: string}\n"                                          // 7
                 "    self: {type: string, help: 'defaults to ${input.self}'}\n"       // 8
                 "  advanced:\n"                                                       // 9
                 "    alpha: {type: string}\n",                                        // 10
                 {"semantic.dead_input|warn|config.advanced.alpha|10:5|input `alpha` is declared but never referenced "
                  "(env/route/derive/secret/storage/labels)|reference `${input.alpha}` somewhere, or remove the "
                  "unused declaration",
                  "semantic.dead_input|warn|config.required.zeta|7:5|input `zeta` is declared but never referenced "
                  "(env/route/derive/secret/storage/labels)|reference `${input.zeta}` somewhere, or remove the unused "
                  "declaration"}},
        GateCase{"hostname_duplicates_name_the_first",
                 "config:\n"                                                            // 5
                 "  required:\n"                                                        // 6
                 "    a: {type: hostname}\n"                                            // 7
                 "    b: {type: hostname}\n"                                            // 8
                 "    c: {type: hostname, derive: 'sub.${input.a}'}\n"                  // 9
                 "  optional:\n"                                                        // 10
                 "    d: {type: hostname}\n"                                            // 11
                 "labels: {all: '${input.a}${input.b}${input.d}'}\n",                   // 12
                 {"semantic.hostname_duplicate|warn|config.optional.d|11:5|input `d` is a second `type: hostname` not "
                  "linked to `a` via `when`/`derive` — probable domain duplication|derive `d` from `a` (e.g. `derive: "
                  "\"sub.${input.a}\"`) or gate it with `when`",
                  "semantic.hostname_duplicate|warn|config.required.b|8:5|input `b` is a second `type: hostname` not "
                  "linked to `a` via `when`/`derive` — probable domain duplication|derive `b` from `a` (e.g. `derive: "
                  "\"sub.${input.a}\"`) or gate it with `when`",
                  "semantic.dead_input|warn|config.required.c|9:5|input `c` is declared but never referenced "
                  "(env/route/derive/secret/storage/labels)|reference `${input.c}` somewhere, or remove the unused "
                  "declaration"}},
        GateCase{"legacy_braces_with_their_fixes",
                 "labels:\n"                                                       // 5
                 "  a: '{{ inputs.domain }} and {{ inputs.domain }}'\n"            // 6
                 "  b: '{{#if tls}}x{{/if}}'\n"                                    // 7
                 "  c: '{{}} {{timestamp}} {{instance.id}} {{ word }} {{ open'\n", // 8
                 {"semantic.legacy_brace_syntax|warn|labels.a|6:3|legacy `{{...}}` template syntax `{{ inputs.domain "
                  "}}` found — v3 uses Reflang `${...}`|rewrite `{{ inputs.domain }}` as `${input.domain}`",
                  "semantic.legacy_brace_syntax|warn|labels.b|7:3|legacy `{{...}}` template syntax `{{#if tls}}` "
                  "found — v3 uses Reflang `${...}`|`{{#if tls}}` is a handlebars block helper — express "
                  "conditionals via `when:`/`conditional_env:` in v3 instead",
                  "semantic.legacy_brace_syntax|warn|labels.b|7:3|legacy `{{...}}` template syntax `{{/if}}` found — "
                  "v3 uses Reflang `${...}`|`{{/if}}` is a handlebars block helper — express conditionals via "
                  "`when:`/`conditional_env:` in v3 instead",
                  "semantic.legacy_brace_syntax|warn|labels.c|8:3|legacy `{{...}}` template syntax `{{}}` found — v3 "
                  "uses Reflang `${...}`|rewrite `{{}}` using Reflang `${...}` syntax",
                  "semantic.legacy_brace_syntax|warn|labels.c|8:3|legacy `{{...}}` template syntax `{{timestamp}}` "
                  "found — v3 uses Reflang `${...}`|rewrite as `${instance.deployed_at}` (or a literal)",
                  "semantic.legacy_brace_syntax|warn|labels.c|8:3|legacy `{{...}}` template syntax `{{instance.id}}` "
                  "found — v3 uses Reflang `${...}`|rewrite as `${instance.uid}`",
                  "semantic.legacy_brace_syntax|warn|labels.c|8:3|legacy `{{...}}` template syntax `{{ word }}` found "
                  "— v3 uses Reflang `${...}`|rewrite `{{ word }}` using Reflang `${...}` syntax"}},
        // The inner text is trimmed of Unicode white space, not ASCII's alone.
        GateCase{"legacy_braces_trimmed_of_unicode_white_space",
                 "labels:\n"                                           // 5
                 "  a: \"{{\u00a0input.abcdefg\u2003}}\"\n",             // 6
                 {"semantic.legacy_brace_syntax|warn|labels.a|6:3|legacy `{{...}}` template syntax "
                  "`{{\u00a0input.abcdefg\u2003}}` found — v3 uses Reflang `${...}`|rewrite "
                  "`{{\u00a0input.abcdefg\u2003}}` as `${input.abcdefg}`"}},
        GateCase{"unparseable_expressions_once_per_path_and_unit",
                 "config:\n"                                                                      // 5
                 "  required:\n"                                                                  // 6
                 "    d: {type: hostname, when: '${input.d ==}'}\n"                               // 7
                 "routes:\n"                                                                      // 8
                 "  - {id: web, kind: http, port: 80, host: '${input.d', when: '${a} ${a}'}\n",   // 9
                 // A route is named by its id, which the text has no path for.
                 {"semantic.unparseable_expression|error|config.required.d.when|7:25|expression `${input.d ==}` does "
                  "not parse as Reflang: expected expression, found \"RBrace\" at offset 12|" + kUnparseableFix,
                  "semantic.unparseable_expression|error|routes[web].host|-|expression `${input.d` does not parse as "
                  "Reflang: lex error: unterminated `${...}` expression at offset 0|" + kUnparseableFix,
                  "semantic.unparseable_expression|error|routes[web].when|-|expression `${a}` does not parse as "
                  "Reflang: unknown namespace \"a\" at offset 2|" + kUnparseableFix,
                  "semantic.conditional_input_ref|warn|config.required.d.when|7:25|reference `${input.d}` targets an "
                  "input gated by `when`/`condition` and may be empty at runtime|ensure the consuming expression "
                  "degrades gracefully when `d` is invisible (soft/empty)"}},
        GateCase{"route_ids_that_collide_once_normalised",
                 "routes:\n"                                          // 5
                 "  - {id: api.v1, kind: http, port: 80}\n"           // 6
                 "  - {id: api-v1, kind: http, port: 81}\n"           // 7
                 "  - {id: api_v2, kind: http, port: 82}\n",          // 8
                 {"semantic.route_id_collision|error|routes.1.id|7:6|route id `api-v1` collides with route id "
                  "`api.v1`: both become `api_v1` where `-` and `.` are normalised to `_`|give each route an id that "
                  "stays distinct when `-` and `.` become `_`"}}}),
    [](const auto& info) { return info.param.name; });

// Units are cut out of a text without asking whether they parse, and the text between them is
// dropped. The result is compared with a vector of string views, so the text passed in has to
// outlive it, as the literals here do.
TEST(ReflangUnits, RunToTheirClosingBraceOrTheEndOfTheText) {
    using V = std::vector<std::string_view>;
    // A unit does not end at its first `}`: the one closing the mapping `{'k': 1}` belongs to the
    // inside, and the unit ends at the next. The parentheses around V{...} are needed because the
    // preprocessor would otherwise take its comma for a separator of macro arguments.
    EXPECT_EQ(reflang_units("a ${x} b ${f({'k': 1})} c"), (V{"${x}", "${f({'k': 1})}"}));
    // Without a closing brace the unit takes the rest of the text, so an unfinished expression is
    // not lost. The table relies on this where the route host `${input.d` must be reported as
    // unterminated. The `host.` in front stays outside the unit.
    EXPECT_EQ(reflang_units("host.${input.d"), (V{"${input.d"}));
    // A `$` at the very end has nothing after it, so looking for the brace must not run past the
    // text.
    EXPECT_EQ(reflang_units("$"), V{});
    // Braces with no `$` before them do not begin a unit.
    EXPECT_EQ(reflang_units("no units {here}"), V{});
}

}  // namespace
}  // namespace kl::validator
