// The commands through the built binary: exit statuses, streams, envelopes.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <optional>

#include "manifest_test_support.hpp"
#include "core/version.hpp"
#include "support/hostile_text.hpp"
#include "support/pty.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built program with a temporary home and returns its exit status and both streams. The
// arguments leave out the program name. Neither the search path nor the socket exists unless a
// test creates it, so results do not depend on the host's own Docker.
kl::ProcessResult run(const kl::test::TempDir& home, const std::vector<std::string>& args) {
    // No engine and no docker on the search path: the listing must not depend on Docker.
    return kl::test::run_kestrolane(args, {{"KESTROLANE_HOME", home.path().string()},
                                           {"PATH", (home.path() / "no-bin").string()},
                                           {"DOCKER_HOST", "unix://" + (home.path() / "no-engine.sock").string()}});
}

}  // namespace

TEST(ManifestCommandsEndToEnd, EmptyListingEnvelopes) {
    kl::test::TempDir home;
    auto yaml = run(home, {"list", "-o", "yaml"});
    EXPECT_EQ(yaml.exit_code, 0) << yaml.err;
    EXPECT_EQ(yaml.err, "");
    // The match covers the whole output, so an additional key or line fails it. The time must be
    // in UTC with no fraction or with 3, 6 or 9 digits of one.
    const RE2 yaml_envelope(
        "success: true\n"
        R"(timestamp: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)" "\n"
        "schema_version: '2.0'\n"
        "client:\n"
        "  name: kestrolane\n"
        "  version: " + std::string(kl::kVersion) + "\n"
        "command: list\n"
        "data:\n"
        "  deployments: \\[\\]\n");
    EXPECT_TRUE(RE2::FullMatch(yaml.out, yaml_envelope)) << yaml.out;

    // The output option comes before the command here and after it in the YAML run; both positions
    // must work.
    auto json = run(home, {"-o", "json", "list"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // JSON is written on one line with a single newline at the end. The version is quoted so that
    // its dots match as plain dots. The time is matched more loosely than in the YAML check.
    const RE2 json_envelope(
        R"(\{"success":true,"timestamp":"[0-9T:.-]+Z","schema_version":"2\.0",)"
        R"("client":\{"name":"kestrolane","version":")" + RE2::QuoteMeta(std::string(kl::kVersion)) +
        R"("\},"command":"list","data":\{"deployments":\[\]\}\})"
        "\n");
    EXPECT_TRUE(RE2::FullMatch(json.out, json_envelope)) << json.out;
}

TEST(ManifestCommandsEndToEnd, ManifestsCommandStreamsAndStatuses) {
    kl::test::TempDir home;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    };
    // Failures exit with 1, leave standard output empty and explain themselves on standard error.
    // The third row shows that "manifests list" prints plain text even when JSON is asked for, and
    // that an empty list is a success. The last row expects the id to be refused by its form,
    // before any lookup could report it as not found.
    const std::vector<Case> cases = {
        {{"manifests", "delete", "nope", "--force"}, 1, "", "Error: Manifest not found: nope\n"},
        {{"manifests", "show", "nope"}, 1, "", "Error: Manifest not found: nope\n"},
        {{"-o", "json", "manifests", "list"}, 0, "Saved manifests:\n  No manifests found.\n", ""},
        {{"manifests", "delete", "../escape", "--force"},
         1,
         "",
         "Error: invalid manifest id `../escape`: must be a single path component (not empty, no '/', not starting "
         "with '.' or '-')\n"},
    };
    for (const auto& c : cases) {
        auto r = run(home, c.args);
        // The second argument labels a failed row, so each row needs at least two arguments.
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }

    kl::test::write_manifest_file(home.path(), {.id = "db"});
    // Without --force the command has to ask, and there is no terminal to ask on. It must stop
    // with an error and leave the manifest in place, not take silence for consent.
    auto no_terminal = run(home, {"manifests", "delete", "db"});
    EXPECT_EQ(no_terminal.exit_code, 1);
    EXPECT_NE(no_terminal.err.find("not a terminal"), std::string::npos) << no_terminal.err;
    EXPECT_TRUE(fs::exists(home.path() / "manifests/db/manifest.yaml"));

    auto forced = run(home, {"manifests", "delete", "db", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(forced.out, "\u2713 Manifest 'db' deleted.\n");
    // The instance's directory goes too, not just the manifest in it.
    EXPECT_FALSE(fs::exists(home.path() / "manifests/db"));
}

TEST(ManifestCommandsEndToEnd, UnreadableManifestIsWarnedAboutAndSkipped) {
    kl::test::TempDir home;
    kl::test::write_manifest_file(home.path(), {.id = "good", .status = "running"});
    // The bracket is never closed, so this is a YAML syntax error and not merely a manifest with
    // fields left out.
    kl::test::write_text(home.path() / "manifests/bad/manifest.yaml", "instance: [unclosed\n");
    auto r = run(home, {"manifests", "list"});
    // One unreadable manifest does not fail the listing: the status stays 0, the good entry is
    // printed and the bad one gets no row.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Docker cannot be asked here: the stored "running" is never shown as
    // the container's state, nor is the container taken for gone.
    EXPECT_EQ(r.out, "Saved manifests:\n  good - display name (tpl_mysql_8) [unknown]\n");
    // The warning goes to standard error and names the instance's directory. The newline straight
    // after the last words shows that the parser's detail is not added.
    EXPECT_NE(r.err.find("kestrolane::manifest::storage: Failed to load manifest " +
                         (home.path() / "manifests/bad").string() + ": Failed to parse manifest\n"),
              std::string::npos)
        << r.err;
}

TEST(ManifestCommandsEndToEnd, ShowAndDeleteEchoTheManifestsTextsEscaped) {
    for (const auto& hostile : kl::test::ordinary_and_hostile_texts(false)) {
        // The id names a directory: it holds no "/".
        if (hostile.text.find('/') != std::string::npos) continue;
        SCOPED_TRACE(hostile.name);
        kl::test::TempDir home;
        // Quoted for YAML so that the file parses and the program gets the raw text back, control
        // characters included.
        const std::string quoted = kl::test::yaml_double_quoted(hostile.text);
        // Every text of the file as whoever wrote it chose.
        kl::test::write_text(home.path() / "manifests/web/manifest.yaml",
                             kl::test::manifest_text({.id = quoted,
                                                      .name = quoted,
                                                      .template_id = quoted,
                                                      .container = quoted,
                                                      .image = quoted,
                                                      .network = quoted,
                                                      .created_at = quoted,
                                                      .status = quoted,
                                                      .health = quoted}));
        // The lookup goes by the directory name "web", while the ID printed is the one stored in
        // the file. That lets the stored id be hostile without affecting the lookup.
        auto show = run(home, {"manifests", "show", "web"});
        EXPECT_EQ(show.exit_code, 0) << show.err;
        // An empty result means that no raw control sequence reached the output.
        EXPECT_EQ(kl::test::raw_terminal_control(show.out), std::nullopt);
        for (const char* label : {"ID", "Name", "Template", "Created", "Image", "Host", "Network", "Status", "Health"})
            EXPECT_NE(show.out.find(std::string(label) + ":"), std::string::npos) << label;
        // The form in which the text is expected on screen. The checks below fix the neighbouring
        // lines as well, so a newline in a value cannot add or shift a line unnoticed.
        const std::string& s = hostile.shown;
        EXPECT_NE(show.out.find("  ID:        " + s + "\n  Name:      " + s + "\n  Template:  " + s +
                                "\n  Created:   " + s + "\n"),
                  std::string::npos)
            << show.out;
        EXPECT_NE(show.out.find("  Name:      " + s + "\n  Image:     " + s + "\n"), std::string::npos) << show.out;
        // The Host line shows the container's text. The port comes from the helper's default
        // manifest, as it is not set above.
        EXPECT_NE(show.out.find("  Host:      " + s + "\n  Port:      3306\n  Network:   " + s + "\n"),
                  std::string::npos)
            << show.out;
        EXPECT_NE(show.out.find("  Status:    " + s + "\n  Health:    " + s + "\n"), std::string::npos) << show.out;

        // The id a deletion is asked for: in the question and in its answer.
        kl::test::write_manifest_file(home.path(), {.id = hostile.text});
        // Deletion without --force needs a terminal, hence the pseudo-terminal. Unlike run(), this
        // call takes the program name as the first argument.
        auto asked = kl::test::PtySession::exec(kl::test::kestrolane_binary(),
                                                {"kestrolane", "manifests", "delete", hostile.text},
                                                {{"KESTROLANE_HOME", home.path().string()}});
        // Waiting for the full question before typing makes sure the answer goes to the prompt,
        // and that the id in it is shown escaped.
        EXPECT_TRUE(asked.wait_for("Delete manifest '" + s + "'? (container will NOT be removed) [y/N] "));
        asked.type("n\n");
        // Declining is a normal outcome: the status is 0 and the manifest must still be there.
        EXPECT_EQ(asked.finish(), 0);
        EXPECT_EQ(kl::test::raw_terminal_control(asked.screen()), std::nullopt);
        EXPECT_TRUE(fs::exists(home.path() / "manifests" / hostile.text / "manifest.yaml"));

        // The raw text selects the directory and the escaped form appears in the message, so
        // escaping must apply to the display and not to the path.
        auto forced = run(home, {"manifests", "delete", hostile.text, "--force"});
        EXPECT_EQ(forced.exit_code, 0) << forced.err;
        EXPECT_EQ(forced.out, "\u2713 Manifest '" + s + "' deleted.\n");
        EXPECT_FALSE(fs::exists(home.path() / "manifests" / hostile.text));
    }
}
