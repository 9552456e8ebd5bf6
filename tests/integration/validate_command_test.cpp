// `validate` through the built binary on templates written for each case:
// its exit statuses, its human report and its envelopes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::run_kestrolane;
using kl::test::TempDir;
using testing::HasSubstr;

const std::string kClean =
    "spec: \"3\"\n"
    "identity: {slug: clean, name: Clean, archetype: application, app_version: '1', family: tools,\n"
    "           links: {repo: 'https://github.com/me/clean'}}\n"
    "image: clean:1\n"
    "config:\n"
    "  required:\n"
    "    domain: {type: hostname, help: Public name}\n"
    "routes:\n"
    "  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n"
    "storage:\n"
    "  - {id: data, kind: volume, mount: /data}\n";

// A run against one templates directory outside the client's own, so the
// catalogue is never asked and every report carries the one info finding.
struct ValidateRun {
    TempDir home;
    TempDir templates;
    std::map<std::string, std::string> env{{"KESTROLANE_HOME", home.path().string()}};

    void add(const std::string& species, const std::string& text) {
        kl::test::write_text(templates / (species + ".yaml"), text);
    }
    std::string local_note(const std::string& species) {
        return "template lido de " + (templates / (species + ".yaml")).string() +
               " (fora do cache do client): o catálogo não foi consultado — o arquivo do operador é a verdade";
    }
    kl::ProcessResult operator()(const std::string& species, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"validate", "--species", species, "--templates-dir", templates.path().string()};
        args.insert(args.end(), more.begin(), more.end());
        return run_kestrolane(args, env);
    }
};

nlohmann::ordered_json envelope_of(const kl::ProcessResult& r) {
    EXPECT_THAT(r.out, HasSubstr("\n  \"success\": "));  // indented
    return nlohmann::ordered_json::parse(r.out);
}

TEST(ValidateCommand, ACleanTemplateIsValidAndItsInfoDoesNotCount) {
    ValidateRun run;
    run.add("clean", kClean);
    auto r = run("clean");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Validating species 'clean' (archetype: application)\n"
              "------------------------------------------------------------\n"
              "  INFO  template.local_authoritative\n"
              "     path: $\n"
              "     msg : " + run.local_note("clean") + "\n"
              "------------------------------------------------------------\n"
              "Summary: 0 error(s), 0 warning(s), 1 info  | tpl.identity.slug=clean\n"
              "Result: VALID\n");
}

TEST(ValidateCommand, WarningsOnlyExitOneAndStayCompliant) {
    ValidateRun run;
    // An input nothing refers to, under another slug than the species.
    std::string text = kClean;
    text.replace(text.find("slug: clean"), 11, "slug: other");
    text.insert(text.find("routes:"), "  optional:\n    spare: {type: string}\n");
    run.add("warned", text);
    auto r = run("warned", {"-o", "json"});
    ASSERT_EQ(r.exit_code, 1) << r.err;
    const auto envelope = envelope_of(r);
    EXPECT_EQ(envelope["command"], "v3.validate");
    EXPECT_EQ(envelope["success"], true);
    const auto expected_data = nlohmann::ordered_json::parse(R"x({
        "species": "warned", "compliant": true, "errors": [],
        "warnings": [{"path": "config.optional.spare",
                      "message": "input `spare` is declared but never referenced (env/route/derive/secret/storage/labels)",
                      "rule_id": "semantic.dead_input", "line": 9, "column": 5}],
        "info": [{"path": "$", "message": "", "rule_id": "template.local_authoritative"}]})x");
    auto data = envelope["data"];
    auto want = expected_data;
    want["info"][0]["message"] = run.local_note("warned");
    EXPECT_EQ(data.dump(), want.dump());

    r = run("warned");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("  WARN  semantic.dead_input\n     path: config.optional.spare at line 9, col 5\n"
                                 "     msg : input `spare` is declared but never referenced "
                                 "(env/route/derive/secret/storage/labels)\n     fix : reference `${input.spare}` "
                                 "somewhere, or remove the unused declaration\n"));
    EXPECT_THAT(r.out, HasSubstr("| tpl.identity.slug=other\nResult: VALID\n"));
}

TEST(ValidateCommand, AnErrorAmongWarningsExitsTwo) {
    ValidateRun run;
    std::string text = kClean;
    text.replace(text.find("image: clean:1"), 14, "image: clean\nbuild: {context: ./src}");
    run.add("built", text);
    auto r = run("built", {"-o", "yaml"});
    ASSERT_EQ(r.exit_code, 1) << r.out;  // the moving tag alone is a warning
    EXPECT_THAT(r.out, HasSubstr("command: v3.validate\n"));
    EXPECT_THAT(r.out, HasSubstr("rule_id: build.tag_movel\n"));

    text.insert(text.find("storage:"), "  - {id: api.v1, kind: http, port: 81}\n  - {id: api-v1, kind: http, port: 82}\n");
    run.add("built", text);
    r = run("built", {"--output", "json"});
    ASSERT_EQ(r.exit_code, 2) << r.err;
    const auto envelope = envelope_of(r);
    EXPECT_EQ(envelope["data"]["compliant"], false);
    ASSERT_EQ(envelope["data"]["errors"].size(), 1u);
    EXPECT_EQ(envelope["data"]["errors"][0]["rule_id"], "semantic.route_id_collision");
    EXPECT_EQ(envelope["data"]["warnings"][0]["rule_id"], "build.tag_movel");

    r = run("built");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.out, HasSubstr("  ERROR semantic.route_id_collision\n     path: routes.2.id at line 12, col 6\n"));
    EXPECT_THAT(r.out, HasSubstr("\nResult: INVALID\n"));
}

// A template that cannot be loaded or read ends with 2 in every format.
TEST(ValidateCommand, LoadAndParseFailuresExitTwo) {
    ValidateRun run;
    run.add("broken", "]: not yaml [\n");
    struct Case {
        std::string species;
        std::string code;
        std::string message;
    };
    for (const Case& c : {Case{"broken", "E4006", "failed to parse template `broken`: failed to parse v3 template `broken`"},
                          Case{"absent", "E4005", "failed to load template `absent`: "}}) {
        SCOPED_TRACE(c.species);
        auto r = run(c.species, {"-o", "json"});
        EXPECT_EQ(r.exit_code, 2) << r.err;
        const auto envelope = envelope_of(r);
        EXPECT_EQ(envelope["success"], false);
        EXPECT_EQ(envelope["command"], "v3.validate");
        EXPECT_FALSE(envelope.contains("data"));
        EXPECT_EQ(envelope["error"]["code"], c.code);
        EXPECT_THAT(envelope["error"]["message"].get<std::string>(), testing::StartsWith(c.message));

        r = run(c.species);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.species));
    }
}

// A scalar tagged !!int, !!bool, !!float or !!null in the image or in a
// secret's provider list holds what its tag says: a text that does not fit
// is refused, never taken as the image or provider name. Deploy refuses the
// same template before it plans anything.
TEST(ValidateCommand, ATaggedScalarThatDoesNotFitItsTagIsNoImageOrProvider) {
    ValidateRun run;
    const std::string image_line = "image: clean:1\n";
    auto with_image = [&](const std::string& image) {
        std::string text = kClean;
        text.replace(text.find(image_line), image_line.size(), "image: " + image + "\n");
        return text;
    };
    auto with_provider = [&](const std::string& item) {
        return kClean + "secrets:\n  TOKEN: {kind: hex, length: 32, providers: [random, " + item + "]}\n";
    };
    struct Case {
        std::string text;
        std::string cause;
    };
    const Case cases[] = {
        {with_image("!!int x"), "image: invalid value: string \"x\", expected an integer at line 4 column 8"},
        {with_image("!!bool x"), "image: invalid value: string \"x\", expected a boolean at line 4 column 8"},
        {with_image("!!float x"), "image: invalid value: string \"x\", expected a float at line 4 column 8"},
        {with_image("!!null x"), "image: invalid value: string \"x\", expected null at line 4 column 8"},
        {with_provider("!!bool x"),
         "secrets.TOKEN.providers[1]: invalid value: string \"x\", expected a boolean at line 13 column 54"},
        // A fitting value is what its tag says: a number is no image (the
        // error stands at the document, line 1 column 1, which is not shown).
        {with_image("!!int 5"), "data did not match any variant of untagged enum Image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        run.add("tagged", c.text);
        auto r = run("tagged");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("\n    " + c.cause + "\n"));

        r = run_kestrolane({"deploy", "--species", "tagged", "--instance-uid", "tagged-1", "--templates-dir",
                            run.templates.path().string(), "-o", "json"},
                           run.env);
        EXPECT_NE(r.exit_code, 0);
        const auto envelope = nlohmann::json::parse(r.out);
        EXPECT_EQ(envelope["error"]["message"], "failed to parse v3 template `tagged`: " + c.cause);
        ASSERT_EQ(envelope["data"]["phases"].size(), 1u);
        EXPECT_EQ(envelope["data"]["phases"][0]["phase"], "load_template");
    }

    // Texts under !!str, and quoted, still read as the image and the provider.
    run.add("tagged", with_image("!!str 5") + "secrets:\n  TOKEN: {kind: hex, length: 32, providers: [!!str random]}\n");
    auto r = run("tagged", {"-o", "json"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("image: 5"));
    run.add("tagged", with_image("'5'"));
    EXPECT_THAT(run("tagged", {"-o", "json"}).out, HasSubstr("image: 5"));
}

// A failure inside a value read whole (an image or a provider buffered for
// its union, a profile's override, a parameter's default) is reported at
// its own line and column, with the path down to it, not at the start of
// the value that holds it.
TEST(ValidateCommand, AFailureInsideAValueReadWholeKeepsItsOwnPosition) {
    ValidateRun run;
    const std::string image_line = "image: clean:1\n";
    auto with_image = [&](const std::string& image) {
        std::string text = kClean;
        text.replace(text.find(image_line), image_line.size(), image);
        return text;
    };
    struct Case {
        std::string text;
        std::string cause;
    };
    const Case cases[] = {
        {with_image("image:\n"
                    "  base: clean\n"
                    "  variants:\n"
                    "    - id: a\n"
                    "      tag: !!int x\n"),
         "image.variants[0].tag: invalid value: string \"x\", expected an integer at line 8 column 12"},
        {with_image("image:\n"
                    "  base: clean\n"
                    "  variants:\n"
                    "    - !custom {id: a, tag: b}\n"),
         "image.variants[0]: untagged and internally tagged enums do not support enum input at line 7 column 7"},
        {kClean + "secrets:\n"
                  "  TOKEN:\n"
                  "    kind: hex\n"
                  "    length: 32\n"
                  "    providers:\n"
                  "      - random\n"
                  "      - local: !!bool x\n",
         "secrets.TOKEN.providers[1].local: invalid value: string \"x\", expected a boolean at line 18 column 16"},
        {kClean + "profiles:\n"
                  "  small:\n"
                  "    overrides:\n"
                  "      labels:\n"
                  "        tier: !!int x\n",
         "profiles.small.overrides.labels.tier: invalid value: string \"x\", expected an integer at line 16 column 15"},
        {kClean + "provides:\n"
                  "  functions:\n"
                  "    grow:\n"
                  "      command: {kind: docker_exec, target: x}\n"
                  "      params:\n"
                  "        size:\n"
                  "          type: string\n"
                  "          default:\n"
                  "            - small\n"
                  "            - !!float big\n",
         "provides.functions.grow.params.size.default[1]: invalid value: string \"big\", expected a float at line 21 "
         "column 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        run.add("placed", c.text);
        auto r = run("placed");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_THAT(r.err, HasSubstr("\n    " + c.cause + "\n"));

        r = run_kestrolane({"deploy", "--species", "placed", "--instance-uid", "placed-1", "--templates-dir",
                            run.templates.path().string(), "-o", "json"},
                           run.env);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["message"], "failed to parse v3 template `placed`: " + c.cause);
    }
}

// A held value whose mapping has two keys of one JSON text (1 and '1') is
// no obstacle: the validator's JSON view holds the later entry.
TEST(ValidateCommand, KeysOfOneJsonTextInAHeldValueStillValidate) {
    ValidateRun run;
    std::string text = kClean;
    const std::string input = "domain: {type: hostname, help: Public name}";
    text.replace(text.find(input), input.size(),
                 "domain: {type: hostname, help: Public name, validation: {min: {1: a, '1': b}}}");
    run.add("clean", text);
    auto r = run("clean");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Summary: 0 error(s), 0 warning(s), 1 info  | tpl.identity.slug=clean\nResult: VALID\n"));
}

// An integer written past 64 bits is still an integer: out of its field's
// range, named as written, never the floating-point number it would round
// to. "-0" is the integer 0, in range for an unsigned field.
TEST(ValidateCommand, AnIntegerPastItsWidthIsOutOfRangeAndMinusZeroIsZero) {
    struct Case {
        std::string section;
        std::string error;  // "" when the template reads and validates
    };
    const std::vector<Case> cases{
        {"resources: {pids: 18446744073709551616}\n",
         "resources.pids: invalid value: integer `18446744073709551616`, expected u64 at line 12 column 19"},
        {"resources: {pids: +0x10000000000000000}\n",
         "resources.pids: invalid value: integer `18446744073709551616`, expected u64 at line 12 column 19"},
        {"resources: {pids: 123456789012345678901234567890123456789012345}\n",
         "resources.pids: invalid value: integer `123456789012345678901234567890123456789012345`, expected u64 "
         "at line 12 column 19"},
        {"healthcheck: {mode: docker, port: 99999999999999999999}\n",
         "healthcheck.port: invalid value: integer `99999999999999999999`, expected u16 at line 12 column 35"},
        {"secrets: {TOKEN: {kind: hex, providers: [random], length: 18446744073709551617}}\n",
         "secrets.TOKEN.length: invalid value: integer `18446744073709551617`, expected u64 at line 12 column 59"},
        // Negative stays of the wrong kind on the text road, and a quoted one is a text.
        {"resources: {pids: -18446744073709551616}\n", "resources.pids: invalid type: floating point"},
        {"resources: {pids: '18446744073709551616'}\n",
         "resources.pids: invalid type: string \"18446744073709551616\", expected u64 at line 12 column 19"},
        {"healthcheck: {mode: external_http, port: 80, path: /, stable_seconds: -0, retries: -0}\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        ValidateRun run;
        run.add("clean", kClean + c.section);
        auto r = run("clean");
        if (c.error.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_THAT(r.out, HasSubstr("Result: VALID"));
        } else {
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_THAT(r.err, HasSubstr(c.error));
        }
    }
}

TEST(ValidateCommand, JsonFlagWinsOverOutputAndWarns) {
    ValidateRun run;
    run.add("clean", kClean);
    auto r = run("clean", {"--json", "-o", "yaml"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(envelope_of(r)["data"]["species"], "clean");
    EXPECT_THAT(r.err, HasSubstr("v3 validate"));
}

// A template with no JSON form (a held mapping whose key is tagged or null)
// cannot be checked: it is INVALID, never VALID with its tag dropped.
TEST(ValidateCommand, ATemplateWithoutAJsonFormIsInvalid) {
    ValidateRun run;
    for (const char* held : {"{!t k: a}", "{~: a}"}) {
        std::string text = kClean;
        text.replace(text.find("help: Public name}"), 18, std::string("help: Public name, default: ") + held + "}");
        run.add("held", text);
        auto r = run("held");
        EXPECT_EQ(r.exit_code, 2) << held << r.err;
        EXPECT_THAT(r.out, HasSubstr("  ERROR validator.internal.serialize_failed\n     path: $\n"
                                     "     msg : could not serialize template: key must be a string\n"))
            << held;
        EXPECT_THAT(r.out, testing::EndsWith("Result: INVALID\n")) << held;
    }
}

TEST(ValidateCommand, LegacyPlaceholdersAreProposedOnStderrInHumanModeOnly) {
    ValidateRun run;
    std::string text = kClean;
    text.replace(text.find("'${input.domain}'"), 17, "'{{ inputs.domain }}'");
    run.add("legacy", text);
    auto r = run("legacy");
    EXPECT_EQ(r.err,
              "Lint (dry-run): 1 legacy `{{...}}` → `${...}` rewrite(s) available for legacy — re-run with --fix to "
              "apply\n"
              "  ~ routes[0].host\n"
              "    - {{ inputs.domain }}\n"
              "    + ${input.domain}\n");
    r = run("legacy", {"-o", "json"});
    EXPECT_EQ(r.err, "");
}

// The human report quotes the template's names and values: their control
// characters reach the terminal escaped, so a template can neither forge a
// line of the report nor colour it; the envelope carries them as they are.
TEST(ValidateCommand, TemplateTextReachesTheTerminalWithItsControlCharactersEscaped) {
    ValidateRun run;
    std::string text = kClean;
    text.replace(text.find("slug: clean"), 11, "slug: \"b\\e[31mad\\nWARN  forged\"");
    text.replace(text.find("'${input.domain}'"), 17, "\"{{ inputs.domain }}\\r\"");
    run.add("esc", text);
    auto r = run("esc");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.out, HasSubstr("     msg : value `b\\u{1b}[31mad\\nWARN  forged` does not match regex "
                                 "`^[a-z][a-z0-9-]*$`\n"));
    EXPECT_THAT(r.out, HasSubstr("| tpl.identity.slug=b\\u{1b}[31mad\\nWARN  forged\n"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("\x1b")));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("\nWARN  forged")));
    EXPECT_THAT(r.err, HasSubstr("    - {{ inputs.domain }}\\r\n    + ${input.domain}\\r\n"));
    EXPECT_THAT(r.err, testing::Not(HasSubstr("\r")));

    r = run("esc", {"-o", "json"});
    EXPECT_EQ(envelope_of(r)["data"]["errors"][0]["message"],
              "value `b\x1b[31mad\nWARN  forged` does not match regex `^[a-z][a-z0-9-]*$`");
}

// --fix edits only the values it rewrites: the same placeholder in a comment
// and in a text the lint does not look at stays, and so does the file's mode.
TEST(ValidateCommand, FixRewritesOnlyTheValuesItFixes) {
    ValidateRun run;
    const std::string before =
        "# notes: {{ inputs.domain }} stays here\n" + kClean.substr(0, kClean.find("config:")) +
        "config:\n  required:\n    domain: {type: hostname, help: 'was {{ inputs.domain }}'}\n"
        "routes:\n  - {id: web, kind: http, port: 80, host: '{{ inputs.domain }}'}   # kept\n"
        "storage:\n  - {id: data, kind: volume, mount: /data}\n"
        "labels:\n  site: \"https://{{input.domain}}/x\"\n";
    std::string after = before;
    after.replace(after.find("host: '{{ inputs.domain }}'"), 27, "host: '${input.domain}'");
    after.replace(after.find("\"https://{{input.domain}}/x\""), 28, "\"https://${input.domain}/x\"");
    run.add("legacy", before);
    const fs::path file = run.templates / "legacy.yaml";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto r = run("legacy", {"--fix"});
    EXPECT_EQ(r.exit_code, 1) << r.err;  // the help text's placeholder is still a warning
    EXPECT_THAT(r.err, HasSubstr("Lint: applied 2 legacy `{{...}}` → `${...}` rewrite(s) to legacy\n"));
    EXPECT_THAT(r.err, HasSubstr("  → wrote " + file.string() + "\n"));
    EXPECT_EQ(kl::read_file(file), after);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Nothing left to rewrite: the file is not touched again.
    r = run("legacy", {"--fix"});
    EXPECT_THAT(r.err, testing::Not(HasSubstr("Lint")));
    EXPECT_EQ(kl::read_file(file), after);
}

// A repository link with a backslash before its path names no host that
// every URL parser agrees on: refused, never judged by the part after "@".
TEST(ValidateCommand, ARepositoryLinkWithABackslashBeforeItsPathIsRefused) {
    ValidateRun run;
    const std::string link = R"(https://evil.com\@github.com/x)";
    std::string text = kClean;
    text.replace(text.find("'https://github.com/me/clean'"), 29, "'" + link + "'");
    run.add("slashed", text);
    auto r = run("slashed");
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  ERROR universal.identity.links.repo\n     path: identity.links.repo at line 3, col "
                                 "20\n     msg : cannot parse host from `" + link + "`\n"));
    EXPECT_THAT(r.out, HasSubstr("Result: INVALID\n"));
}

// --fix leaves the template the file a truncation would: its owner, group
// and mode stay, and so does a second hard link to it.
TEST(ValidateCommand, FixKeepsTheFilesOwnerModeAndLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
    ValidateRun run;
    const std::string before = kClean + "labels:\n  owner: '{{instance.id}}'\n";
    const std::string after = kClean + "labels:\n  owner: '${instance.uid}'\n";
    struct Case {
        const char* what;
        bool second_link;
    };
    for (const Case& c : {Case{"one link", false}, Case{"a second hard link", true}}) {
        SCOPED_TRACE(c.what);
        run.add("owned", before);
        const fs::path file = run.templates / "owned.yaml";
        const fs::path other = run.templates / "other-name.txt";
        fs::remove(other);
        if (c.second_link) fs::create_hard_link(file, other);
        ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        struct stat was {};
        ASSERT_EQ(::stat(file.c_str(), &was), 0);

        auto r = run("owned", {"--fix"});
        EXPECT_LT(r.exit_code, 2) << r.err << r.out;
        EXPECT_THAT(r.err, HasSubstr("Lint: applied 1 legacy"));
        EXPECT_EQ(kl::read_file(file), after);
        struct stat now {};
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, 1234u);
        EXPECT_EQ(now.st_gid, 2345u);
        EXPECT_EQ(now.st_mode & 07777, 0640u);
        if (c.second_link) {
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(kl::read_file(other), after);
        }
        // No temporary left beside it.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(run.templates.path())) ++entries;
        EXPECT_EQ(entries, c.second_link ? 2u : 1u);
        fs::remove(other);
    }
}

// --fix names the instance by its uid, writes through a symbolic link to
// its file (the link stays a link), and replaces the text everywhere when a
// value is reached through an alias. A value under a key holding "." or "["
// (a proxy label, an environment variable) or under a key that is no text is
// rewritten as well.
TEST(ValidateCommand, FixRewritesThroughLinksAliasesAndAnyKey) {
    ValidateRun run;
    const std::string head = kClean.substr(0, kClean.find("routes:"));
    const std::string tail = "storage:\n  - {id: data, kind: volume, mount: /data}\n";
    struct Case {
        const char* what;
        std::string before, after;
    };
    const std::vector<Case> cases = {
        {"instance id",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "labels:\n  owner: '{{instance.id}}'\n",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "labels:\n  owner: '${instance.uid}'\n"},
        {"aliased value",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: &h '{{ inputs.domain }}'}\n" + tail +
             "labels:\n  site: *h\n",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: &h '${input.domain}'}\n" + tail +
             "labels:\n  site: *h\n"},
        {"label key with dots",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "labels:\n  traefik.http.routers.x.rule: 'Host(`{{ inputs.domain }}`)'\n",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "labels:\n  traefik.http.routers.x.rule: 'Host(`${input.domain}`)'\n"},
        {"env keys with a dot and a bracket",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "runtime:\n  env: {X.Y: '{{instance.id}}', 'Z[0]': 'at {{instance.id}}'}\n",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "runtime:\n  env: {X.Y: '${instance.uid}', 'Z[0]': 'at ${instance.uid}'}\n"},
        {"key that is no text",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "labels:\n  7: '{{instance.id}}'\n",
         head + "routes:\n  - {id: web, kind: http, port: 80, host: '${input.domain}'}\n" + tail +
             "labels:\n  7: '${instance.uid}'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The template lives elsewhere; the templates directory holds a link.
        TempDir elsewhere;
        const fs::path real = elsewhere / "real.yaml";
        kl::test::write_text(real, c.before);
        const fs::path link = run.templates / "linked.yaml";
        fs::remove(link);
        fs::create_symlink(real, link);

        auto r = run("linked", {"--fix"});
        EXPECT_LT(r.exit_code, 2) << r.err << r.out;
        EXPECT_THAT(r.err, HasSubstr("Lint: applied"));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(kl::read_file(real), c.after);
    }
}

// A template read from the catalogue has no file to write back: --fix is
// refused only when there is a rewrite to write.
TEST(ValidateCommand, FixWithARemoteSourceIsRefusedOnlyWhenThereIsSomethingToWrite) {
    ValidateRun run;
    kl::test::VornServer server;
    kl::test::write_text(run.home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
    std::string legacy = kClean;
    legacy.replace(legacy.find("'${input.domain}'"), 17, "'{{ inputs.domain }}'");
    server.on("GET", "/api/v1/templates/clean/raw", kl::test::VornServer::Reply{200, kClean, {}});
    server.on("GET", "/api/v1/templates/legacy/raw", kl::test::VornServer::Reply{200, legacy, {}});
    auto remote = [&](const std::string& species, std::vector<std::string> more) {
        std::vector<std::string> args{"validate", "--species", species, "--source", "remote", "--fix"};
        args.insert(args.end(), more.begin(), more.end());
        return run_kestrolane(args, run.env);
    };

    auto r = remote("clean", {"-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(envelope_of(r)["success"], true);

    const std::string refusal = "--fix requires --source local (remote templates have no writable source)";
    r = remote("legacy", {"-o", "json"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const auto envelope = envelope_of(r);
    EXPECT_EQ(envelope["success"], false);
    EXPECT_EQ(envelope["error"]["code"], "E4005");
    EXPECT_EQ(envelope["error"]["message"], "failed to load template `legacy`: " + refusal);

    r = remote("legacy", {});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(refusal));
}

// Every archetype's scaffold reads back and validates: nothing but its
// placeholders is reported, and never a parse error.
TEST(ValidateCommand, EveryScaffoldValidates) {
    ValidateRun run;
    for (const char* archetype : {"application", "asset", "multi_component_saas", "network_appliance", "static", "worker"}) {
        SCOPED_TRACE(archetype);
        std::string species = std::string("sc") + archetype;
        std::erase(species, '_');
        auto made = run_kestrolane({"template", "new", "--archetype", archetype, "--species", species, "--out",
                                    (run.templates / (species + ".yaml")).string()},
                                   run.env);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        auto r = run(species, {"-o", "json", "--offline"});
        ASSERT_LT(r.exit_code, 2) << r.out << r.err;
        const auto envelope = envelope_of(r);
        for (const auto* list : {"errors", "warnings"})
            for (const auto& finding : envelope["data"][list]) {
                const std::string rule = finding["rule_id"].is_string() ? finding["rule_id"].get<std::string>() : "";
                // Placeholders, and the worker's need that a template fills in.
                EXPECT_TRUE(finding.dump().find("REPLACE_ME") != std::string::npos || rule == "image.placeholder" ||
                            rule == "needs.hook_missing" || rule == "template.unverified_offline")
                    << finding.dump();
            }
    }
}

// An empty routes list declares no route: the appliance's warning about
// routes stays quiet for it and speaks for a real one.
TEST(ValidateCommand, AnEmptyListIsNoPresentValue) {
    ValidateRun run;
    auto made = run_kestrolane({"template", "new", "--archetype", "network_appliance", "--species", "edge", "--out",
                                (run.templates / "edge.yaml").string()},
                               run.env);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto r = run("edge");
    EXPECT_THAT(r.out, testing::Not(HasSubstr("archetype.network_appliance.routes")));
    std::string text = kl::read_file(run.templates / "edge.yaml");
    text.replace(text.find("routes: []"), 10, "routes:\n  - {id: web, kind: http, port: 80, host: edge.example.com}");
    run.add("edge", text);
    r = run("edge");
    EXPECT_THAT(r.out, HasSubstr("archetype.network_appliance.routes"));
}

// A refused secret length is reported at the `length` value of that secret,
// not at the secrets section: in validate's report of the reader's error, and
// in the JSON error of a deploy that reads the same template.
TEST(ValidateCommand, ASecretLengthErrorStandsAtTheLengthValue) {
    ValidateRun run;
    struct Case {
        const char* what;
        std::string length;
        std::string error;
    };
    const std::string range = "expected a `length` of at most 65536 for secret `TOKEN`";
    const std::vector<Case> cases = {
        {"over the limit", "65537", "invalid value: integer `65537`, " + range},
        {"far over the limit", "18446744073709551615", "invalid value: integer `18446744073709551615`, " + range},
        {"negative", "-3", "invalid value: integer `-3`, expected u64"},
        {"text", "long", "invalid type: string \"long\", expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Line 13 holds another secret's (good) length; TOKEN's is on line 17.
        run.add("sec", kClean +
                           "secrets:\n"
                           "  OTHER: {kind: hex, length: 8, providers: [local], persist: true}\n"
                           "  TOKEN:\n"
                           "    kind: hex\n"
                           "    providers: [local]\n"
                           "    length: " + c.length + "\n");
        const std::string placed = "secrets.TOKEN.length: " + c.error + " at line 17 column 13";
        auto r = run("sec");
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_THAT(r.err, HasSubstr("failed to parse v3 template `sec`"));
        EXPECT_THAT(r.err, HasSubstr(placed));

        r = run_kestrolane({"deploy", "--species", "sec", "--instance-uid", "sec1", "--templates-dir",
                            run.templates.path().string(), "--dry-run", "-o", "json"},
                           run.env);
        EXPECT_NE(r.exit_code, 0);
        const auto envelope = nlohmann::json::parse(r.out);
        EXPECT_EQ(envelope["error"]["message"], "failed to parse v3 template `sec`: " + placed);
    }
}

// A generated secret may be empty or longer than a few thousand characters:
// a template asking for that is valid as it stands.
TEST(ValidateCommand, AnySecretLengthUpToTheBoundIsValid) {
    ValidateRun run;
    for (const char* length : {"0", "5000", "65536"}) {
        SCOPED_TRACE(length);
        run.add("sec", kClean + "secrets:\n  TOKEN: {kind: alnum, length: " + length +
                           ", providers: [local], persist: true}\n");
        auto r = run("sec");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.err, testing::Not(HasSubstr("length")));
    }
}

// Provider templates come from the catalogue (here the local stand-in) and
// the needs are checked against the functions they declare; offline, the
// same needs can only be warned about.
TEST(ValidateCommand, NeedsAreCheckedAgainstTheProvidersOfTheCatalogue) {
    ValidateRun run;
    TempDir cache;
    kl::test::VornServer server;
    run.env["KESTROLANE_CATALOG_URL"] = server.base_url() + "/api/v1/templates/";
    run.env["KESTROLANE_CACHE_ROOT"] = cache.path().string();
    const std::string pg = "spec: '3'\n"
                           "identity: {slug: pg, name: PG, archetype: asset, app_version: '16', "
                           "family: db, links: {repo: r}}\n"
                           "image: pg:16\n"
                           "provides: {functions: {create_db: {command: {kind: docker_exec, target: pg}}}}\n";
    server.on("GET", "/api/v1/templates/pg/raw", kl::test::VornServer::Reply{200, pg, {{"ETag", " \"pg-16\" "}}});
    run.add("app", kClean + "needs:\n  db:\n    class: relational\n    options: [pg, ghost]\n"
                            "    per_instance: {on_provision: create_db, on_decommission: drop_db}\n");

    auto r = run("app", {"-o", "json"});
    ASSERT_EQ(r.exit_code, 2) << r.err;
    const auto errors = envelope_of(r)["data"]["errors"];
    const auto ghost = nlohmann::ordered_json::parse(R"({"path": "needs.db.options",
        "message": "need `db` lists `ghost` in `options`, but no such species exists in the catalog",
        "rule_id": "needs.option_species_missing"})");
    const auto undeclared = nlohmann::ordered_json::parse(R"({"path": "needs.db.per_instance.on_decommission",
        "message": "need `db` calls `on_decommission` `drop_db`, but provider `pg` declares: create_db",
        "rule_id": "needs.function_not_declared"})");
    EXPECT_EQ(errors, nlohmann::ordered_json::array({ghost, ghost, undeclared}));
    std::vector<std::string> asked;
    for (const auto& req : server.requests()) asked.push_back(req.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"/api/v1/templates/ghost/raw", "/api/v1/templates/pg/raw"}));
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.header("X-Kestrolane-Client"), "0.67.0");
        EXPECT_EQ(req.header_count("If-None-Match"), 0u);
    }

    // The reply of `pg` is in the cache now, directly in the cache root:
    // the body and its entity tag trimmed, without a line break; `ghost`
    // was never cached.
    std::vector<std::string> cached;
    for (const auto& entry : std::filesystem::directory_iterator(cache.path()))
        cached.push_back(entry.path().filename().string());
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, (std::vector<std::string>{"pg.etag", "pg.yaml"}));
    EXPECT_EQ(kl::read_file(cache / "pg.yaml"), pg);
    EXPECT_EQ(kl::read_file(cache / "pg.etag"), "\"pg-16\"");

    // Online again: the cached copy is revalidated with its tag, and a 304
    // serves it unchanged.
    server.clear_requests();
    server.on("GET", "/api/v1/templates/pg/raw", kl::test::VornServer::Reply{304, "", {}});
    r = run("app", {"-o", "json"});
    ASSERT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(envelope_of(r)["data"]["errors"], nlohmann::ordered_json::array({ghost, ghost, undeclared}));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests().at(1).target, "/api/v1/templates/pg/raw");
    EXPECT_EQ(server.requests().at(1).header("If-None-Match"), "\"pg-16\"");
    EXPECT_EQ(server.requests().at(0).header_count("If-None-Match"), 0u);
    EXPECT_EQ(kl::read_file(cache / "pg.yaml"), pg);
    server.clear_requests();
    r = run("app", {"--offline"});
    ASSERT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_THAT(r.out, HasSubstr("  ERROR needs.function_not_declared\n"
                                 "     path: needs.db.per_instance.on_decommission\n"));
    EXPECT_THAT(r.out, HasSubstr("  WARN  needs.function_unverifiable\n"
                                 "     path: needs.db.per_instance.on_provision\n"
                                 "     msg : could not verify that `on_provision` `create_db` is declared in "
                                 "`provides.functions`: `ghost` (no cached copy and offline: offline mode and no "
                                 "cached template for `ghost`)\n"));
    EXPECT_THAT(r.out, HasSubstr("Summary: 1 error(s), 2 warning(s), 1 info"));
}

TEST(ValidateCommand, HeadlessAddsItsChecksAndACleanTemplateStaysValid) {
    ValidateRun run;
    run.add("clean", kClean);
    auto r = run("clean", {"--headless", "-o", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto data = envelope_of(r)["data"];
    EXPECT_TRUE(data["errors"].empty());
    EXPECT_TRUE(data["warnings"].empty());
    ASSERT_EQ(data["info"].size(), 2u);
    EXPECT_EQ(data["info"][1]["rule_id"], "headless_not_checkable");
    EXPECT_EQ(data["info"][1]["path"], "lifecycle");

    run.add("clean", kClean + "secrets:\n  token: {kind: hex, providers: [local]}\n");
    r = run("clean", {"--headless"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_THAT(r.out, HasSubstr("  ERROR headless_secret_no_source\n     path: secrets.token\n"));
    r = run("clean");
    EXPECT_EQ(r.exit_code, 0) << r.out;  // without --headless the secret is fine
}

}  // namespace

