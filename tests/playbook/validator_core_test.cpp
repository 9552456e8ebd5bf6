// The validator core: what it copies from the contract, the order it runs
// its checks in, the build checks and what happens when a check cannot run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"
#include "playbook/v3/validator/build_source.hpp"
#include "playbook/v3/validator/core.hpp"
#include "playbook/v3/validator/source_map.hpp"

namespace kl::validator {
namespace {

std::string head(const std::string& image) {
    return "spec: \"3\"\n"
           "identity: {slug: demo, name: Demo, archetype: application, app_version: '1', family: tools,\n"
           "           links: {repo: 'https://github.com/me/demo'}}\n"
           "image: " + image + "\n";
}

// Keeps the findings whose rule id starts with the prefix, in report order, so a test can ignore
// what other rules say about the same template.
std::vector<std::string> findings_with_prefix(const ValidationReport& report, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : report.findings) {
        if (!f.rule_id.starts_with(prefix)) continue;
        // A finding without a position shows `-`, which keeps a lost position from looking like a
        // wrong one.
        const std::string where =
            f.location ? std::to_string(f.location->line) + ":" + std::to_string(f.location->column) : "-";
        // The layout is rule, severity, path, position, message, fix. The expected strings below
        // are written in this form, so a change here means changing them all.
        out.push_back(f.rule_id + "|" + std::string(severity_name(f.severity)) + "|" + f.path + "|" + where + "|" +
                      f.message + "|" + f.suggested_fix.value_or("<none>"));
    }
    return out;
}

// The text is passed twice: once read into a template, once as the source from which findings get
// their line and column.
ValidationReport report_of(const std::string& text) {
    return validate_template_text(playbook::v3::read_template_text(text), load_embedded_contract(), text);
}

// Compared character by character as the last part of the expected strings, so a new wording in
// the validator has to be repeated here.
const std::string kOneSource = "declare exatamente uma origem: `context:` (caminho no host) ou `git: {repo, ref}`";
const std::string kPinTag = "fixe uma tag com versão (ex.: `:0.25.0`)";

struct BuildCase {
    std::string name;
    // Put after `image:` unchanged, so it may be a plain reference or a whole mapping with
    // variants.
    std::string image;
    std::string build;  // line 5 on; empty: no build section
    // Compared as a list, so the order of the findings counts and an empty list demands silence
    // from the build rules.
    std::vector<std::string> expected;
};

class BuildChecks : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildChecks, ReportExactly) {
    const auto& c = GetParam();
    EXPECT_EQ(findings_with_prefix(report_of(head(c.image) + c.build), "build."), c.expected);
}

// Gives the full expected warning for a tag that can move. The reference is the resolved one, not
// the text of the template: base `demo` with the default variant's tag `latest` is reported as
// `demo:latest`. Position 4:1 is the `image` key in the shared head.
std::string moving(const std::string& ref) {
    return "build.tag_movel|warn|image|4:1|`image: " + ref +
           "` não fixa versão e o template constrói a imagem localmente — a mesma tag passa a significar código "
           "diferente a cada build|" + kPinTag;
}

// Errors about the section stand at 5:1, the `build` key, and come before the tag warning even
// though that one points to an earlier line. Variants without a default give no reference, so
// there is nothing to judge. The dockerfile check looks at whole path parts:
// `docker/../../Dockerfile` has `..` as a part and is refused, while `..Dockerfile` is a name that
// begins with dots and passes. GoogleTest needs each case name to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildChecks,
    testing::ValuesIn(std::vector<BuildCase>{
        BuildCase{"latest_without_build_is_not_judged", "demo:latest", "", {}},
        BuildCase{"pinned_tag", "demo:1.2", "build: {context: ./src}\n", {}},
        BuildCase{"no_tag", "demo", "build: {context: ./src}\n", {moving("demo")}},
        BuildCase{"latest", "reg.io/demo:latest", "build: {context: ./src}\n", {moving("reg.io/demo:latest")}},
        BuildCase{"latest_is_case_sensitive", "demo:LATEST", "build: {context: ./src}\n", {}},
        BuildCase{"registry_port_counts_as_a_tag", "reg.io:5000/demo", "build: {context: ./src}\n", {}},
        BuildCase{"digest", "demo@sha256:abcd", "build: {context: ./src}\n", {}},
        BuildCase{"variants_resolve_to_the_default", "{base: demo, variants: [{id: a, tag: '1'}, {id: b, tag: latest, default: true}]}",
                  "build: {context: ./src}\n", {moving("demo:latest")}},
        BuildCase{"unresolvable_variants_say_nothing", "{base: demo, variants: [{id: a, tag: latest}]}",
                  "build: {context: ./src}\n", {}},
        BuildCase{"no_source", "demo:1", "build: {dockerfile: Dockerfile}\n",
                  {"build.invalido|error|build|5:1|build: declare `context:` (caminho no host) ou `git:` (repo + "
                   "ref)|" + kOneSource}},
        BuildCase{"both_sources_before_the_moving_tag", "demo",
                  "build: {context: ., git: {repo: 'https://github.com/me/demo', ref: main}}\n",
                  {"build.invalido|error|build|5:1|build: `context:` e `git:` são exclusivos — declare só um|" +
                       kOneSource,
                   moving("demo")}},
        BuildCase{"absolute_dockerfile", "demo:1", "build: {context: ., dockerfile: /etc/Dockerfile}\n",
                  {"build.invalido|error|build|5:1|build.dockerfile `/etc/Dockerfile`: precisa ser relativo ao "
                   "contexto, sem `..` e sem barra inicial|" + kOneSource}},
        BuildCase{"dockerfile_escaping_the_context", "demo:1", "build: {context: ., dockerfile: docker/../../Dockerfile}\n",
                  {"build.invalido|error|build|5:1|build.dockerfile `docker/../../Dockerfile`: precisa ser relativo "
                   "ao contexto, sem `..` e sem barra inicial|" + kOneSource}},
        BuildCase{"dots_inside_a_name_are_fine", "demo:1", "build: {context: ., dockerfile: docker/..Dockerfile}\n",
                  {}}}),
    [](const auto& info) { return info.param.name; });

// The asked variant wins over the default, and an unknown id throws instead of falling back to the
// default.
TEST(ResolveImageRef, AskedVariantOrDefault) {
    playbook::v3::Image image;
    // The third value of each variant marks the default, so `b` with tag 2 is the one used when no
    // id is asked for.
    image.form = playbook::v3::ImageVariants{"demo", {{"a", "1", false, {}}, {"b", "2", true, {}}}, false};
    EXPECT_EQ(resolve_image_ref(image, std::nullopt), "demo:2");
    EXPECT_EQ(resolve_image_ref(image, std::string("a")), "demo:1");
    EXPECT_THROW(resolve_image_ref(image, std::string("c")), kl::Error);
    image.form = std::string("plain:3");
    // A plain image has no variants, so the asked id is ignored and not treated as unknown.
    EXPECT_EQ(resolve_image_ref(image, std::string("a")), "plain:3");
}

TEST(ValidatorCore, CopiesTheContractAndSortsWhatItFound) {
    const ContractIr contract = load_embedded_contract();
    const std::string text = head("demo") + "build: {context: ./src}\nlabels: {a: '{{ x_y_z_w }}'}\n";
    const auto report = validate_template_text(playbook::v3::read_template_text(text), contract, text);
    EXPECT_EQ(report.contract_file_version, contract.contract_file_version);
    EXPECT_EQ(report.spec_target, contract.spec_target);
    EXPECT_EQ(report.content_sha256, contract.content_sha256);
    EXPECT_EQ(report.archetype, "application");
    // Counted again from the findings, so the totals in the report are checked against the list
    // and not against fixed numbers that would change with each new rule.
    std::uint32_t errors = 0, warnings = 0, info = 0;
    for (std::size_t i = 0; i < report.findings.size(); ++i) {
        const auto& f = report.findings[i];
        (f.severity == Severity::error ? errors : f.severity == Severity::warn ? warnings : info)++;
        if (i == 0) continue;
        const auto& p = report.findings[i - 1];
        // Findings are sorted by severity, then path, then rule id. Equal neighbours are allowed,
        // since one rule may report the same path twice.
        EXPECT_LE(std::tie(p.severity, p.path, p.rule_id), std::tie(f.severity, f.path, f.rule_id));
    }
    EXPECT_EQ(std::tie(report.errors, report.warnings, report.info), std::tie(errors, warnings, info));
    // Warnings alone leave a template valid; only errors count.
    EXPECT_EQ(report.valid, errors == 0);
    EXPECT_EQ(report.compliant, errors == 0);
    EXPECT_TRUE(report.gate_warnings);
    EXPECT_EQ(findings_with_prefix(report, "build.").size(), 1u);
}

// The image is pinned and there is no build section, so the warning about a moving tag cannot
// appear and blur the result.
TEST(ValidatorCore, GateWarningsOnlyFromWarnings) {
    // An unparseable route host is a gate error and no gate warning.
    const std::string text = head("demo:1") + "routes:\n  - {id: web, kind: http, port: 80, host: '${'}\n";
    const auto report = report_of(text);
    // Makes sure the bad host was found; otherwise the missing gate warning below could simply
    // mean that nothing was checked.
    ASSERT_EQ(findings_with_prefix(report, "semantic.").size(), 1u);
    EXPECT_FALSE(report.gate_warnings);
    EXPECT_FALSE(report.valid);
}

TEST(ValidatorCore, AnArchetypeTheContractLacksIsOneErrorAndTheRestStillRuns) {
    ContractIr contract = load_embedded_contract();
    // Changes only this test's own copy of the contract.
    contract.archetypes.erase("application");
    const std::string text = head("demo") + "build: {context: ./src}\n";
    const auto report = validate_template_text(playbook::v3::read_template_text(text), contract, text);
    // Position 2:36 is the `archetype` key inside the `identity` mapping on the second line of the
    // head.
    EXPECT_EQ(findings_with_prefix(report, "validator."),
              (std::vector<std::string>{"validator.archetype.unknown|error|identity.archetype|2:36|archetype "
                                        "`application` not present in contract IR — archetype rules cannot be "
                                        "applied|<none>"}));
    // Without an entry in the contract there are no archetype rules to apply, but the build check
    // does not depend on them and still reports.
    EXPECT_TRUE(findings_with_prefix(report, "archetype.").empty());
    EXPECT_EQ(findings_with_prefix(report, "build.").size(), 1u);
}

TEST(ValidatorCore, TextThatIsNotYamlStillGetsAFullReportWithoutPositions) {
    const std::string text = head("demo") + "build: {context: ./src}\n";
    const auto t = playbook::v3::read_template_text(text);
    const auto with_map = validate_template_text(t, load_embedded_contract(), text);
    // The same template is validated again with unreadable source text. That text serves only to
    // find positions, so the findings stay and their locations go.
    const auto without = validate_template_text(t, load_embedded_contract(), "]: not yaml [");
    // Must stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(with_map.findings.size(), without.findings.size());
    for (std::size_t i = 0; i < without.findings.size(); ++i) {
        EXPECT_EQ(without.findings[i].rule_id, with_map.findings[i].rule_id);
        EXPECT_FALSE(without.findings[i].location) << without.findings[i].rule_id;
    }
    // The build finding is placed when the text reads.
    bool placed = false;
    // Without this check the test would also pass if positions were never filled in at all.
    for (const auto& f : with_map.findings) placed = placed || (f.rule_id == "build.tag_movel" && f.location);
    EXPECT_TRUE(placed);
}

TEST(ValidatorCore, ATemplateThatCannotBeSerializedIsTheOnlyFinding) {
    // A default whose mapping has a sequence, a null or a tagged value for a
    // key has no JSON form.
    for (const char* held : {"{[1]: x}", "{~: x}", "{!t k: a}"}) {
        const std::string text =
            head("demo") + "config:\n  required:\n    a: {type: string, default: " + held + "}\n";
        const auto report = report_of(text);
        // Stops before findings[0] is used on an empty list, and shows that no other check added a
        // finding.
        ASSERT_EQ(report.findings.size(), 1u) << held;
        const auto& f = report.findings[0];
        EXPECT_EQ(f.rule_id, "validator.internal.serialize_failed");
        EXPECT_EQ(f.message, "could not serialize template: key must be a string") << held;
        EXPECT_EQ(f.path, "$");
        EXPECT_FALSE(f.location);
        // The template does name an archetype, yet the report carries this placeholder when
        // serializing fails.
        EXPECT_EQ(report.archetype, "<unknown>");
        EXPECT_EQ(std::tie(report.errors, report.warnings, report.info), std::make_tuple(1u, 0u, 0u));
        EXPECT_FALSE(report.valid || report.compliant || report.gate_warnings);
    }
}

}  // namespace
}  // namespace kl::validator
