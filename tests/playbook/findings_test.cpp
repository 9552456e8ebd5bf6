// Findings: their one order and counts, their place in the template text,
// and their form in the validate envelope.

#include <gtest/gtest.h>

#include "playbook/v3/validator/findings.hpp"
#include "playbook/v3/validator/source_map.hpp"
#include "records/record.hpp"

namespace kl::validator {
namespace {

// Location and segments are left unset, the state in which locate_finding fills them in.
ValidationFinding finding(std::string rule_id, std::string path, Severity severity, std::string message = "") {
    ValidationFinding f;
    f.rule_id = std::move(rule_id);
    f.path = std::move(path);
    f.severity = severity;
    f.message = std::move(message);
    return f;
}

// Writes each finding as rule@path, with #message added only when there is one. The message is
// what tells two findings with equal sort keys apart.
std::vector<std::string> order_of(const ValidationReport& r) {
    std::vector<std::string> out;
    for (const auto& f : r.findings) out.push_back(f.rule_id + "@" + f.path + (f.message.empty() ? "" : "#" + f.message));
    return out;
}

TEST(FindingOrder, SeverityThenPathThenRuleIdKeepingAppendOrderOtherwise) {
    ValidationReport r;
    r.findings = {
        finding("z.rule", "aaa", Severity::info),
        finding("b.rule", "routes", Severity::warn),
        finding("a.rule", "routes", Severity::warn),
        finding("x", "zzz", Severity::error, "first"),
        finding("x", "zzz", Severity::error, "second"),
        finding("x", "Zzz", Severity::error),  // byte order: upper case first
        finding("a", "routes[].host", Severity::error),
        finding("a", "routes.0", Severity::error),
    };
    // Severity decides first, so the info finding comes last although its path "aaa" is the
    // smallest. Paths compare by byte: "Zzz" comes before "routes", and "routes.0" before
    // "routes[].host" because a dot is lower than a bracket. The two warnings share a path and
    // fall back to the rule id. "first" and "second" tie on everything and keep their order, which
    // needs a stable sort.
    sort_and_count_findings(r);
    EXPECT_EQ(order_of(r), (std::vector<std::string>{"x@Zzz", "a@routes.0", "a@routes[].host", "x@zzz#first",
                                                     "x@zzz#second", "a.rule@routes", "b.rule@routes", "z.rule@aaa"}));
    EXPECT_EQ(r.errors, 5u);
    EXPECT_EQ(r.warnings, 2u);
    EXPECT_EQ(r.info, 1u);
    EXPECT_FALSE(r.compliant);
    EXPECT_FALSE(r.valid);
}

TEST(FindingOrder, WarningsAndInfoAloneLeaveTheReportValidAndRecountsReplaceOldCounts) {
    ValidationReport r;
    r.errors = 7;  // stale counts from before findings were added
    r.findings = {finding("w", "a", Severity::warn), finding("i", "b", Severity::info)};
    // Counting has to start from zero. Adding to the old value would leave errors at 7 and the
    // report invalid.
    sort_and_count_findings(r);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.warnings, 1u);
    EXPECT_EQ(r.info, 1u);
    EXPECT_TRUE(r.compliant);
    EXPECT_TRUE(r.valid);
}

// A record with nothing but the list, enough to write FindingData through the same serializers
// without a full report around it.
struct FindingList {
    std::vector<FindingData> findings;
};
KL_RECORD(FindingList, "FindingList", KL_FIELD("findings", findings));

TEST(FindingData, WritesRuleIdAsNullAndLeavesOutAnUnknownPosition) {
    // The values stand in the order path, message, rule_id, line, column. The second finding has
    // none of the last three, yet they are treated differently: rule_id is written as null, so a
    // consumer finds that key in either entry, while line and column disappear.
    FindingList list{{{"routes", "m1", "archetype.application.routes", 3, 5}, {"$", "m2", std::nullopt, std::nullopt, std::nullopt}}};
    EXPECT_EQ(records::to_json(list, records::JsonLayout::pretty),
              "{\n"
              "  \"findings\": [\n"
              "    {\n"
              "      \"path\": \"routes\",\n"
              "      \"message\": \"m1\",\n"
              "      \"rule_id\": \"archetype.application.routes\",\n"
              "      \"line\": 3,\n"
              "      \"column\": 5\n"
              "    },\n"
              "    {\n"
              "      \"path\": \"$\",\n"
              "      \"message\": \"m2\",\n"
              "      \"rule_id\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    // YAML follows the same rule for absent values as JSON, and the list dashes stand level with
    // their key.
    EXPECT_EQ(records::to_yaml(list),
              "findings:\n"
              "- path: routes\n"
              "  message: m1\n"
              "  rule_id: archetype.application.routes\n"
              "  line: 3\n"
              "  column: 5\n"
              "- path: $\n"
              "  message: m2\n"
              "  rule_id: null\n");
}

// ---------------------------------------------------------------------------
// Source map.

std::string at(const SourceMap& map, const std::string& path) {
    // Gives "line:column", or "-" for a path the map does not hold, so that absence can be
    // compared like any other result.
    const FindingLocation* l = map.find(path);
    return l ? std::to_string(l->line) + ":" + std::to_string(l->column) : "-";
}

TEST(SourceMap, BlockAndFlowFormsQuotedKeysAndAliases) {
    const std::string text =
        "routes:\n"                          // 1
        "  - id: web\n"                      // 2
        "    host: a.example\n"              // 3
        "  - {id: api, port: 80}\n"          // 4
        "\"quoted key\": 'v'\n"              // 5
        "base: &b {x: 1}\n"                  // 6
        "copies: [*b, later]\n"              // 7
        "after_alias: *b\n"                  // 8
        "next: 2\n"                          // 9
        "tags: [a, {deep: [x, y]}]\n"        // 10
        "routes: ignored\n";                 // 11: a repeated key keeps its first place
    SourceMap map = build_source_map(text);
    // Lines and columns count from 1. A mapping entry is placed at its key and a list item at its
    // first character after the dash, so `routes.0` and `routes.0.id` share 2:5. In flow form they
    // differ: the item starts at its brace, 4:5, and the key behind it at 4:6. `next` follows an
    // alias and would be misplaced if the alias were not counted as one complete value.
    const std::pair<const char*, const char*> expected[] = {
        {"routes", "1:1"},         {"routes.0", "2:5"},       {"routes.0.id", "2:5"},
        {"routes.0.host", "3:5"},  {"routes.1", "4:5"},       {"routes.1.id", "4:6"},
        {"routes.1.port", "4:15"}, {"quoted key", "5:1"},     {"base", "6:1"},
        {"base.x", "6:11"},        {"copies", "7:1"},         {"copies.0", "7:10"},
        {"copies.1", "7:14"},      {"after_alias", "8:1"},    {"next", "9:1"},
        {"tags.1.deep", "10:12"},      {"tags.1.deep.1", "10:22"},
    };
    for (const auto& [path, where] : expected) EXPECT_EQ(at(map, path), where) << path;
    // Keys have no entry of their own, and an alias does not repeat its anchor's inside.
    EXPECT_EQ(at(map, "routes.0.id.web"), "-");
    EXPECT_EQ(at(map, "copies.0.x"), "-");
}

TEST(SourceMap, AliasKeysAndCollectionKeysKeepTheRestInStep) {
    // The space in `*n :` matters, because a colon may be part of an alias name in YAML.
    const std::string text =
        "names: {k: &n label}\n"
        "by_alias: {*n : 1, z: 2}\n"
        "complex: {? [a, b] : 3, z: 4}\n";
    SourceMap map = build_source_map(text);
    // The path uses the text the alias stands for, "label", but the position is that of the alias
    // itself.
    EXPECT_EQ(at(map, "by_alias.label"), "2:12");
    EXPECT_EQ(at(map, "by_alias.z"), "2:20");
    // A list used as a key still has a value, here 3. Both must be consumed together, or `z` would
    // be taken for a value instead of the next key.
    EXPECT_EQ(at(map, "complex.z"), "3:25");
    EXPECT_EQ(at(map, "complex.0"), "-");  // the key's own items are not paths
    EXPECT_EQ(at(map, "0"), "-");
}

TEST(SourceMap, EveryDocumentIsReadAndTheFirstPositionWins) {
    SourceMap map = build_source_map("a: 1\n---\na: 2\nb: 3\n");
    EXPECT_EQ(at(map, "a"), "1:1");
    EXPECT_EQ(at(map, "b"), "4:1");
}

TEST(SourceMap, TextThatIsNotYamlGivesAnEmptyMap) {
    // Some of these texts break only after a valid start, such as `a: 1`. The entries gathered up
    // to there must be dropped as well.
    for (const char* text : {"a: [1, 2\n", "a: 1\n b: 2\n", "- a\nb: c\n", "\t- x"})
        EXPECT_TRUE(build_source_map(text).empty()) << text;
    EXPECT_TRUE(build_source_map("").empty());
}

TEST(LocateFinding, SegmentsAndTheLookupFallbacks) {
    const std::string text =
        "identity:\n"
        "  slug: x\n"
        "components:\n"
        "  - id: web\n"
        "    healthcheck: {mode: skip}\n"
        "  - id: worker\n"
        "secrets:\n"
        "  DB: {persist: false}\n";
    SourceMap map = build_source_map(text);
    struct Case {
        std::string path;
        std::string where;
    };
    // The lookups are tried in a fixed order. For `components[].primary` the item `components.0`
    // exists at 4:5, but `components`, the part before the brackets, is tried before the parents
    // and gives 3:1.
    const Case cases[] = {
        {"identity.slug", "2:3"},                        // the whole path
        {"components[].healthcheck", "5:5"},             // "[]" read as the first item
        {"components[].primary", "3:1"},                 // the part before "[]" comes before the parent walk
        {"identity.links.repo", "1:1"},                  // parents
        {"secrets[].persist", "7:1"},                    // secrets.0 does not exist: the part before "[]"
        {"routes[web].when", "-"},                       // brackets with a name are never in the map
        {"$", "-"},
        {"nowhere", "-"},
    };
    for (const auto& c : cases) {
        ValidationFinding f = locate_finding(finding("r", c.path, Severity::error), &map);
        EXPECT_EQ(f.location ? std::to_string(f.location->line) + ":" + std::to_string(f.location->column) : "-", c.where)
            << c.path;
    }

    // Empty brackets vanish from the segments, while brackets with a name stay in the text. A part
    // becomes a number only if it fits an unsigned 64-bit integer: "+7" gives 7, but a lone "+",
    // "-1" and 18446744073709551616, one more than the maximum, stay strings.
    ValidationFinding split = locate_finding(finding("r", "a[].+7.+.-1.18446744073709551616.routes[web].when", Severity::error), nullptr);
    EXPECT_EQ(split.segments, (std::vector<PathSegment>{std::string("a"), std::uint64_t{7}, std::string("+"),
                                                        std::string("-1"), std::string("18446744073709551616"),
                                                        std::string("routes[web]"), std::string("when")}));
    EXPECT_FALSE(split.location.has_value());  // no map: no position
    EXPECT_TRUE(locate_finding(finding("r", "$", Severity::error), &map).segments.empty());

    // What a check already filled in stays.
    ValidationFinding placed = finding("r", "identity.slug", Severity::error);
    // The map would place this path at 2:3, so 9:9 can only survive if locate_finding leaves a
    // filled location alone.
    placed.location = FindingLocation{9, 9};
    placed.segments = {std::string("kept")};
    placed = locate_finding(placed, &map);
    EXPECT_EQ(placed.location, (FindingLocation{9, 9}));
    EXPECT_EQ(placed.segments, std::vector<PathSegment>{std::string("kept")});
}

}  // namespace
}  // namespace kl::validator
