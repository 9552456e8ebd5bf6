// The deploy child of a replacement, played by small scripts: its result
// under the window, the summary of its last envelope, its inputs; and the
// retention record on disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "adopt/deploy_child.hpp"
#include "adopt/retention.hpp"
#include "core/json_text.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using kl::adopt::ReplaceCheck;
using kl::adopt::ReplaceFailure;

// The path is fixed, so a second call with the same directory replaces the first script. Each
// child must therefore be run before the next one is written. The path is also the script's $0,
// which is how a script can write "child.args" beside itself.
std::filesystem::path script(const kl::test::TempDir& dir, const std::string& body) {
    const auto path = dir / "child";
    kl::test::write_executable(path, "#!/bin/sh\n" + body);
    return path;
}

// The second input has an empty name on purpose: it must still reach the command line, as "=v".
// The window is in whole seconds.
kl::adopt::DeployChild child(const std::filesystem::path& exe, std::uint64_t window) {
    kl::adopt::DeployChild c;
    c.executable = exe;
    c.species = "web";
    c.instance_uid = "web-1";
    c.templates_dir = "/t";
    c.inputs = {{"A", "1=2"}, {"", "v"}};
    c.window_seconds = window;
    return c;
}

TEST(DeployChild, ArgumentsAndInputs) {
    // Each text is cut at its first '=', so "A=1=2" gives the name A and the value "1=2". "B" has
    // no '=' and is dropped, while an empty name is kept. Spaces around the name and the value are
    // not trimmed.
    EXPECT_EQ(kl::adopt::split_inputs({"A=1=2", "B", "=v", " K = x"}),
              (std::vector<std::pair<std::string, std::string>>{{"A", "1=2"}, {"", "v"}, {" K ", " x"}}));
    kl::test::TempDir dir;
    // The child echoes its arguments, one per line, and succeeds.
    auto run = kl::adopt::run_deploy_child(child(script(dir, "for a in \"$@\"; do echo \"$a\" >> \"$0.args\"; done\n"), 5));
    ASSERT_TRUE(std::holds_alternative<kl::adopt::DeploySucceeded>(run));
    // The script has to end quickly enough to be reported as zero seconds; a slow start of the
    // shell would show up here.
    EXPECT_EQ(std::get<kl::adopt::DeploySucceeded>(run).seconds, 0u);
    std::ifstream in(dir / "child.args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // The order is pinned as well as the content: the global --output option stands before the
    // subcommand, and the inputs come last, in the order they were given. The program's own path
    // is not in the list because "$@" leaves out $0.
    EXPECT_THAT(args, testing::ElementsAre("--output", "json", "deploy", "--species", "web", "--instance-uid", "web-1",
                                           "--apply", "--templates-dir", "/t", "--input", "A=1=2", "--input", "=v"));
}

TEST(DeployChild, FailsTimesOutAndFloods) {
    kl::test::TempDir dir;
    // Failure: stdout then stderr, in that order.
    auto failed = kl::adopt::run_deploy_child(child(script(dir, "echo '{\"data\":{}}'; echo 'log line' >&2; exit 3\n"), 5));
    ASSERT_TRUE(std::holds_alternative<kl::adopt::DeployFailed>(failed));
    EXPECT_EQ(std::get<kl::adopt::DeployFailed>(failed).output, "{\"data\":{}}\nlog line\n");
    // A child that prints nothing and exits with 1 is still a failure, with an empty output and
    // not a different result.
    auto silent = kl::adopt::run_deploy_child(child(script(dir, "exit 1\n"), 5));
    ASSERT_TRUE(std::holds_alternative<kl::adopt::DeployFailed>(silent));
    EXPECT_EQ(std::get<kl::adopt::DeployFailed>(silent).output, "");

    // Past the window: killed at the deadline, not waited for.
    const auto start = std::chrono::steady_clock::now();
    // With a window of 1 second against a sleep of 30, the 10 second limit below leaves room for a
    // slow machine and still proves that the sleep was not waited out.
    EXPECT_TRUE(std::holds_alternative<kl::adopt::DeployTimedOut>(
        kl::adopt::run_deploy_child(child(script(dir, "sleep 30\n"), 1))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A window of zero means that no time is left, not that there is no limit: the same sleep
    // times out.
    EXPECT_TRUE(std::holds_alternative<kl::adopt::DeployTimedOut>(
        kl::adopt::run_deploy_child(child(script(dir, "sleep 30\n"), 0))));

    // Far more output than a pipe holds, on both streams: drained while it
    // runs, so the child ends by itself well within the window.
    auto flood = kl::adopt::run_deploy_child(
        child(script(dir, "head -c 3000000 /dev/zero | tr '\\0' x; head -c 3000000 /dev/zero | tr '\\0' y >&2; "
                          "echo; echo '{\"data\":null,\"error\":{\"message\":\"m\"}}'; exit 1\n"),
              20));
    ASSERT_TRUE(std::holds_alternative<kl::adopt::DeployFailed>(flood));
    const auto& out = std::get<kl::adopt::DeployFailed>(flood).output;
    // The sum is 3000000 x and 3000000 y, 1 byte for the bare echo that ends the line of x, and 38
    // for the JSON line: 37 characters and its newline. One lost or added byte fails the test.
    EXPECT_EQ(out.size(), 6000000u + 1 + 38);
    // Because stderr is appended after stdout, the envelope is followed by one line of 3000000 y,
    // which the summary has to pass over to find it. Its data is null, so there is no phase to
    // name and the message comes from the error object.
    EXPECT_EQ(kl::adopt::summarize_deploy_output(out), (ReplaceFailure{std::nullopt, "m", {}}));
}

TEST(DeployChild, SummaryOfTheLastEnvelope) {
    // Two phases fail and the first one, readiness, must be reported with its error "x", ahead of
    // both the later phase and the outer error message. Of the five gates only two are kept:
    // "rota", which timed out, and the nameless one that failed, shown as "?". The ok gate, the
    // skipped one and the one without a status are left out.
    const std::string envelope =
        R"({"success":false,"data":{"phases":[{"phase":"render","status":"ok"},{"phase":"readiness","status":"failed","error":"x"},{"phase":"later","status":"failed","error":"y"}],)"
        R"("gates":[{"gate":"rota","status":"timeout"},{"gate":"db","status":"ok"},{"status":"skipped"},{"status":"fail","expected":"200","actual":"502"},{"gate":"n"}]},"error":{"message":"outer"}})";
    struct Case {
        const char* what;
        std::string output;
        std::optional<ReplaceFailure> expected;
    };
    // The first case also mixes in CRLF line ends and a line that opens with a brace but does not
    // parse, and neither may hide the envelope. A missing "data" key gives no summary at all,
    // while a null one, or one with empty phases, gives a summary whose phase is unset.
    const std::vector<Case> cases = {
        {"envelope, then a log line on stderr", "noise\r\n" + envelope + "\r\n{not json\nplain log\n",
         ReplaceFailure{"readiness", "x", {ReplaceCheck{"rota", "timeout", std::nullopt, std::nullopt},
                                          ReplaceCheck{"?", "fail", "200", "502"}}}},
        {"the last JSON line decides", envelope + "\n" + R"({"data":{"phases":[]}})" + "\n",
         ReplaceFailure{std::nullopt, std::nullopt, {}}},
        {"no data", R"({"error":{"message":"m"}})", std::nullopt},
        {"null data, message of the error", R"({"data":null,"error":{"message":"m"}})",
         ReplaceFailure{std::nullopt, "m", {}}},
        {"no JSON at all", "only\nlogs\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"an array is not an envelope", "[1]\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::adopt::summarize_deploy_output(c.output), c.expected) << c.what;
}

TEST(RetentionRecord, SaveLoadRemove) {
    kl::test::TempDir home;
    // The running state is left out here and defaults to true, as the saved text below shows.
    const kl::adopt::Retido r{"web", "web__qvr_antes", "abc", "on-failure:3", "2026-01-02T03:04:05.5+00:00"};
    // A record that was never saved loads as nullopt, not as an error.
    EXPECT_EQ(kl::adopt::load_retention_record(home.path(), "i1"), std::nullopt);
    kl::adopt::save_retention_record(home.path(), "i1", r);
    const auto path = kl::adopt::retention_record_path(home.path(), "i1");
    EXPECT_EQ(path, home.path() / "manifests" / "i1" / "retido.json");
    EXPECT_EQ(kl::test::file_mode(path), 0600u);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The text is compared byte for byte: key order, two-space indent and no newline at the end. A
    // change to the writer that keeps the JSON equal still fails here.
    EXPECT_EQ(text, "{\n  \"nome_original\": \"web\",\n  \"nome_retido\": \"web__qvr_antes\",\n  \"id\": \"abc\",\n"
                    "  \"restart_policy_original\": \"on-failure:3\",\n  \"retido_em\": \"2026-01-02T03:04:05.5+00:00\",\n"
                    "  \"running_original\": true\n}");
    EXPECT_EQ(kl::adopt::load_retention_record(home.path(), "i1"), r);
    // Saving over an existing record replaces it without an error.
    kl::adopt::save_retention_record(home.path(), "i1", kl::adopt::Retido{"a", "b", "c", "no", "t"});
    EXPECT_EQ(kl::adopt::load_retention_record(home.path(), "i1")->nome_original, "a");

    // A key the reader does not know, here "extra", is ignored.
    kl::test::write_text(path, R"({"nome_original":"a","nome_retido":"b","id":"c","restart_policy_original":"no","retido_em":"t","extra":1})");
    EXPECT_EQ(kl::adopt::load_retention_record(home.path(), "i1")->retido_em, "t");
    // A record written before the running state was kept was of a running
    // container; a stopped one says so.
    EXPECT_TRUE(kl::adopt::load_retention_record(home.path(), "i1")->running_original);
    kl::test::write_text(path, R"({"nome_original":"a","nome_retido":"b","id":"c","restart_policy_original":"no","retido_em":"t","running_original":false})");
    EXPECT_FALSE(kl::adopt::load_retention_record(home.path(), "i1")->running_original);
    // The three texts lack "retido_em", repeat "nome_original" and give a number where a string
    // belongs. The repeated key is refused even though both values are equal.
    for (const char* bad : {R"({"nome_original":"a","nome_retido":"b","id":"c","restart_policy_original":"no"})",
                            R"({"nome_original":"a","nome_original":"a","nome_retido":"b","id":"c","restart_policy_original":"no","retido_em":"t"})",
                            R"({"nome_original":1,"nome_retido":"b","id":"c","restart_policy_original":"no","retido_em":"t"})"}) {
        kl::test::write_text(path, bad);
        EXPECT_EQ(kl::test::error_message([&] { kl::adopt::load_retention_record(home.path(), "i1"); }),
                  "parse do registro de retenção")
            << bad;
    }
    kl::adopt::remove_retention_record(home.path(), "i1");
    // The second removal finds nothing to remove and must not fail.
    kl::adopt::remove_retention_record(home.path(), "i1");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The record is read up to the bound of every JSON text the program reads;
// a file past it is refused unread, naming the file and the bound, and left
// where it is.
TEST(RetentionRecord, AFilePastTheBoundIsRefusedUnread) {
    kl::test::TempDir home;
    const kl::adopt::Retido r{"web", "web__qvr_antes", "abc", "on-failure:3", "2026-01-02T03:04:05.5+00:00"};
    kl::adopt::save_retention_record(home.path(), "i1", r);
    const auto path = kl::adopt::retention_record_path(home.path(), "i1");
    // Growing the file keeps the saved record at its start and pads it with zero bytes up to one
    // byte past the bound. The message expected below is about the size and not about parsing, so
    // the size has to be checked first.
    std::filesystem::resize_file(path, kl::max_json_text_bytes + 1);
    EXPECT_EQ(kl::test::error_chain([&] { kl::adopt::load_retention_record(home.path(), "i1"); }),
              (std::vector<std::string>{"lendo registro de retenção",
                                        "Failed to read " + path.string() + ": larger than the 64 MiB allowed for this file"}));
    EXPECT_EQ(std::filesystem::file_size(path), kl::max_json_text_bytes + 1);
}

// The steps of a save that a cut never reaches (it holds the instance's
// lock in the record's directory, and reads the record before it writes
// one), each named in its own words with the system's alone after them.
TEST(RetentionRecord, ASaveThatFailsIsNamedByItsStep) {
    const kl::adopt::Retido r{"web", "web__qvr_antes", "abc", "always", "t"};
    // The expected chain is a function because its messages contain the path of a temporary home
    // that exists only once the case runs. The arrange step puts the obstacle in place before the
    // save.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& home)> arrange;
        std::function<std::vector<std::string>(const std::filesystem::path& home)> chain;
    };
    const std::vector<Case> cases = {
        {"the directory is a file",
         [](const std::filesystem::path& home) { kl::test::write_text(home / "manifests" / "i1", "x"); },
         [](const std::filesystem::path& home) {
             return std::vector<std::string>{"criando dir do registro de retenção " + (home / "manifests" / "i1").string(),
                                             "Not a directory"};
         }},
        {"the record's place is a directory that holds something",
         [](const std::filesystem::path& home) {
             // Creating "inside" also creates the parents, so the save gets past making its
             // directory and fails only at the rename, since a file cannot be renamed over a
             // directory.
             std::filesystem::create_directories(home / "manifests" / "i1" / "retido.json" / "inside");
         },
         [](const std::filesystem::path& home) {
             return std::vector<std::string>{"rename do registro de retenção para " +
                                                 (home / "manifests" / "i1" / "retido.json").string(),
                                             "Is a directory"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kl::test::TempDir home;
        c.arrange(home.path());
        EXPECT_EQ(kl::test::error_chain([&] { kl::adopt::save_retention_record(home.path(), "i1", r); }),
                  c.chain(home.path()));
        // No temporary file is left beside the record.
        std::error_code ec;
        // In the first case "i1" is a file and cannot be listed. The error code overload then
        // yields an end iterator instead of throwing, so the loop has no turns.
        for (const auto& entry : std::filesystem::directory_iterator(home.path() / "manifests" / "i1", ec))
            EXPECT_EQ(entry.path().filename().string().find(".retido.json.tmp"), std::string::npos) << entry.path();
    }
}

TEST(RetentionRecord, ManualSteps) {
    const kl::adopt::Retido r{"web", "web__qvr_antes", "abc", "always", "t"};
    EXPECT_THAT(kl::adopt::manual_revert_steps(r, std::nullopt),
                testing::ElementsAre("docker rename web__qvr_antes web", "docker update --restart=always web",
                                     "docker start web"));
    // The replacement is removed first, since docker refuses to rename a container to a name that
    // is still in use. The last two commands address the container as "web" and so must follow the
    // rename.
    EXPECT_THAT(kl::adopt::manual_revert_steps(r, std::string("s1")),
                testing::ElementsAre("docker rm -f s1", "docker rename web__qvr_antes web",
                                     "docker update --restart=always web", "docker start web"));
    // A container that did not run is not started; one back under its own
    // name is not renamed.
    const kl::adopt::Retido stopped{"web", "web__qvr_antes", "abc", "no", "t", false};
    // The final false is what drops the rename, and the record's own false is what drops the
    // start. The restart policy is restored in either case, even when it is "no".
    EXPECT_THAT(kl::adopt::manual_revert_steps(stopped, std::nullopt, false),
                testing::ElementsAre("docker update --restart=no web"));
}

}  // namespace
