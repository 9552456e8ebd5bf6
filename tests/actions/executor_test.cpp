// The action executor on the private engine: exec with placeholders, user
// and directory, exit codes, the time limit, container operations and
// volume backups; and the report sent to the server.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "actions/executor.hpp"
#include "actions/report_text.hpp"
#include "core/utf8.hpp"
#include "support/fake_docker.hpp"
#include "api/client.hpp"
#include "core/error.hpp"
#include "docker/runtime.hpp"
#include "support/docker_engine_support.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace kl::actions {
namespace {

using playbook::ActionSpec;
using test::docker_cmd;
using test::EngineLitter;
using test::ScopedEnv;
using test::TempDir;
using test::VornServer;

// The actions' docker command lines through a real runtime: the docker on
// the search path, as the program runs them when KESTROLANE_DOCKER_BIN is
// unset.
docker::Runtime& runtime() {
    static const auto r = docker::open_runtime();
    return *r;
}

ActionSpec exec_action(std::vector<std::string> command) {
    ActionSpec a;
    a.slug = "x";
    a.type = "exec";
    a.command = std::move(command);
    return a;
}

ActionSpec op_action(std::string operation) {
    ActionSpec a;
    a.slug = "op";
    a.type = "docker_op";
    a.operation = std::move(operation);
    return a;
}

TEST(ActionTimeout, TextsAndTheirLimits) {
    struct Case {
        std::string text;
        long seconds;
    };
    const Case cases[] = {{"30s", 30}, {"5m", 300}, {"2m", 120}, {"45", 45}, {"+5s", 5}, {" 10s ", 10},
                          {"0", 0},    {"1h", 60},  {"-5s", 60}, {"10 s", 60}, {"s", 60}, {"m", 60},
                          {"", 60},    {"abc", 60}, {"99999999999999999999", 60},
                          // White space is Unicode's: a no-break, an em and an
                          // ideographic space around the text are removed, inside it
                          // they are not.
                          {"\u00a030s\u2003", 30}, {"\u30002m\n", 120}, {"10\u00a0s", 60}};
    for (const Case& c : cases) EXPECT_EQ(parse_action_timeout(c.text).count(), c.seconds) << "'" << c.text << "'";
}

TEST(ActionCommand, PlaceholdersFillWholeElements) {
    std::vector<std::string> got =
        fill_command({"pg_dump", "-d", "{{params.db}}", "-f", "/tmp/{{db}}_{{timestamp}}.sql", "{{params.missing}}"},
                     {{"db", "blog"}});
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[2], "blog");
    EXPECT_TRUE(RE2::FullMatch(got[4], R"(/tmp/blog_\d{8}_\d{6}\.sql)")) << got[4];
    EXPECT_EQ(got[5], "{{params.missing}}");
    // A parameter named timestamp comes first; values are never split or escaped.
    EXPECT_EQ(fill_command({"{{timestamp}}", "{{v}}"}, {{"timestamp", "T"}, {"v", "a b;$(rm -rf /)"}}),
              (std::vector<std::string>{"T", "a b;$(rm -rf /)"}));
}

TEST(ActionExecutor, RefusalsBeforeDocker) {
    ScopedEnv path("PATH", "/nonexistent");
    ActionSpec odd = exec_action({"true"});
    odd.type = "EXEC";
    EXPECT_EQ(test::error_of([&] { execute_action(runtime(), "c", odd, {}); }), "Unknown action type: EXEC");
    EXPECT_EQ(test::error_of([&] { execute_action(runtime(), "c", exec_action({}), {}); }),
              "Action 'x' has no command defined");
    EXPECT_EQ(test::error_of([&] { execute_action(runtime(), "c", op_action("pause"), {}); }),
              "Unknown docker operation: pause");
    ActionSpec backup = op_action("backup_volume");
    EXPECT_EQ(test::error_of([&] { execute_action(runtime(), "c", backup, {}); }),
              "backup_volume action requires 'volume' field");
    for (const char* bad : {"../etc", "/etc", "-v", ".hidden", ""}) {
        backup.volume = bad;
        EXPECT_EQ(test::error_message([&] { execute_action(runtime(), "c", backup, {}); }),
                  std::string("backup_volume: invalid volume name '") + bad + "'");
    }
    // docker that cannot be started
    EXPECT_EQ(test::error_chain([&] { execute_action(runtime(), "c", exec_action({"true"}), {}); }).at(0),
              "Failed to run docker exec");
    EXPECT_EQ(test::error_chain([&] { execute_action(runtime(), "c", op_action("start"), {}); }).at(0),
              "Failed to start container");
}

struct Engine {
    ScopedEnv host{"DOCKER_HOST", test::docker_host()};
    EngineLitter litter;
    std::string container = litter.container("act");
    std::string volume = litter.volume("actvol");
    Engine() {
        auto r = docker_cmd({"run", "-d", "--name", container, "-v", volume + ":/var/lib/data", test::test_image(),
                             "sleep", "600"});
        EXPECT_TRUE(r.success()) << r.err;
    }
    bool running() {
        return docker_cmd({"inspect", "-f", "{{.State.Running}}", container}).out.rfind("true", 0) == 0;
    }
};

TEST(ActionExecutor, ExecOnTheEngine) {
    Engine e;
    kl::test::LogCapture log({"kestrolane::actions::executor"});
    ActionResult r = execute_action(
        runtime(), e.container,
        exec_action({"printf", "[%s]\\n", "{{params.db}}", "/tmp/{{db}}.sql", "{{params.missing}}", "{{v}}"}),
        {{"db", "blog"}, {"v", "a b;$(echo no)"}});
    EXPECT_EQ(r.output, "[blog]\n[/tmp/blog.sql]\n[{{params.missing}}]\n[a b;$(echo no)]\n");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.exit_code, 0);
    // The log carries the declared command, not the values.
    EXPECT_NE(log.text().find("Executing: docker exec " + e.container + " printf [%s]\\n {{params.db}}"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("a b;"), std::string::npos);

    ActionSpec where = exec_action({"sh", "-c", "id -u; pwd; echo oops >&2; exit 3"});
    where.user = "1234";
    where.working_dir = "/tmp";
    r = execute_action(runtime(), e.container, where, {});
    EXPECT_EQ(r.output, "1234\n/tmp\n");
    EXPECT_EQ(r.error_output, "oops\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.success);

    r = execute_action(runtime(), e.container, exec_action({"printf", "a\\377b"}), {});
    EXPECT_EQ(r.output, "a\xEF\xBF\xBD" "b");

    // The limit ends the docker child instead of waiting for the command.
    ActionSpec slow = exec_action({"sleep", "30"});
    slow.timeout = "1s";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::error_of([&] { execute_action(runtime(), e.container, slow, {}); }),
              "Action 'x' timed out after 1s");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// An output up to what is held in memory is the result's text; one byte
// more stays in its file and is read back whole, its characters and invalid
// bytes decoded as if read at once wherever the pieces are cut, with the
// report's first bytes and the envelope's last characters kept.
TEST(ActionExecutor, AnOutputPastWhatIsHeldIsReadBackWhole) {
    // 15 bytes: two- and four-byte characters, a cut sequence and a byte
    // that is never UTF-8, so that reading pieces cuts through each of them.
    const std::string unit = "ab\xC3\xA9\xF0\x9F\x98\x80\xE2\x82x\xFF" "cd";
    for (const std::size_t size : {kHeldActionOutputBytes, kHeldActionOutputBytes + 1}) {
        SCOPED_TRACE(size);
        std::string bytes;
        bytes.reserve(size + unit.size());
        while (bytes.size() < size) bytes += unit;
        bytes.resize(size);
        const std::string expected = utf8_lossy(bytes);
        test::FakeDocker docker;
        docker.with_container("app", test::FakeDocker::Container{});
        docker.queued_outcomes.push_back({bytes, "warned\n", 0, false});
        bytes.clear();
        bytes.shrink_to_fit();
        const ActionResult r = execute_action(docker, "app", exec_action({"dump"}), {});
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.error_output, "warned\n");
        ASSERT_EQ(docker.exec_runs.size(), 1u);
        EXPECT_EQ(docker.exec_runs[0].argv, std::vector<std::string>{"dump"});
        std::string read;
        for_each_output_piece(r, [&](std::string_view piece) { read += piece; });
        EXPECT_TRUE(read == expected) << read.size() << " of " << expected.size() << " bytes";
        EXPECT_EQ(reported_output(r), truncate_output(expected, kReportOutputLimit));
        if (size == kHeldActionOutputBytes) {
            EXPECT_EQ(r.large_output, nullptr);
            EXPECT_TRUE(r.output == expected);
            continue;
        }
        ASSERT_NE(r.large_output, nullptr);
        EXPECT_TRUE(r.output.empty());
        EXPECT_EQ(r.large_output->text_bytes, expected.size());
        EXPECT_TRUE(expected.starts_with(r.large_output->head));
        EXPECT_GE(r.large_output->tail.size(), 4u * 4096);
        EXPECT_TRUE(expected.ends_with(r.large_output->tail));
        EXPECT_TRUE(is_valid_utf8(r.large_output->tail));
    }
}

TEST(ActionExecutor, ContainerOperations) {
    Engine e;
    ActionSpec stop = op_action("stop");
    stop.timeout = "1s";
    ActionResult r = execute_action(runtime(), e.container, stop, {});
    EXPECT_TRUE(r.success) << r.error_output;
    EXPECT_FALSE(e.running());
    r = execute_action(runtime(), e.container, op_action("start"), {});
    EXPECT_TRUE(r.success) << r.error_output;
    EXPECT_TRUE(e.running());
    ActionSpec restart = op_action("restart");
    restart.operation.reset();  // no operation is a restart
    restart.timeout = "1";
    r = execute_action(runtime(), e.container, restart, {});
    EXPECT_TRUE(r.success) << r.error_output;
    EXPECT_TRUE(e.running());
    // Docker's refusal is a result, not an error.
    r = execute_action(runtime(), e.container + "-absent", op_action("start"), {});
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error_output.find("No such container"), std::string::npos) << r.error_output;
}

TEST(ActionExecutor, VolumeBackups) {
    Engine e;
    // The backup container's image is the test image under the name the
    // executor asks for.
    ASSERT_TRUE(docker_cmd({"tag", test::test_image(), "alpine"}).success());
    ASSERT_TRUE(docker_cmd({"exec", e.container, "sh", "-c", "echo kept > /var/lib/data/f"}).success());
    TempDir dir;
    ExecutorOptions options{dir.path() / "backups"};

    ActionSpec backup = op_action("backup_volume");
    backup.volume = e.volume;
    ActionResult r = execute_action(runtime(), e.container, backup, {}, options);
    ASSERT_TRUE(r.success) << r.error_output;
    std::string prefix = "Backup saved to " + (options.backup_dir / e.volume).string() + "_";
    ASSERT_EQ(r.output.rfind(prefix, 0), 0u) << r.output;
    std::filesystem::path archive = r.output.substr(std::string("Backup saved to ").size());
    EXPECT_TRUE(RE2::FullMatch(archive.filename().string(), e.volume + R"(_\d{8}_\d{6}\.tar\.gz)"));
    EXPECT_EQ(test::file_mode(archive), 0600u);
    EXPECT_EQ(test::file_mode(options.backup_dir), 0700u);
    kl::ProcessSpec tar;
    tar.argv = {"tar", "tzf", archive.string()};
    kl::ProcessResult listed = kl::run_process(tar);
    EXPECT_NE(listed.out.find("./f"), std::string::npos) << listed.out;

    // A volume the container does not mount, and a name no volume has, are
    // refused: nothing is copied, no volume is made.
    EngineLitter more;
    const std::string other = more.volume("actother");
    const std::string unknown = more.volume("actunknown");
    ASSERT_TRUE(docker_cmd({"volume", "create", other}).success());
    for (const std::string& name : {other, unknown}) {
        SCOPED_TRACE(name);
        backup.volume = name;
        TempDir elsewhere;
        ExecutorOptions fresh{elsewhere.path() / "backups"};
        EXPECT_EQ(test::error_message([&] { execute_action(runtime(), e.container, backup, {}, fresh); }),
                  "backup_volume: container '" + e.container + "' does not mount volume '" + name + "'");
        EXPECT_FALSE(std::filesystem::exists(fresh.backup_dir));
    }
    EXPECT_FALSE(docker_cmd({"volume", "inspect", unknown}).success());
    // A container no one has: the inspection's error.
    backup.volume = e.volume;
    EXPECT_EQ(test::error_chain([&] { execute_action(runtime(), e.container + "-absent", backup, {}, options); }),
              (std::vector<std::string>{"Failed to inspect container volumes",
                                        "container '" + e.container + "-absent' not found"}));

    // A backup directory that cannot be made is the error, before docker runs.
    ExecutorOptions unwritable{"/proc/kl-no-such-dir"};
    EXPECT_EQ(test::error_message([&] { execute_action(runtime(), e.container, backup, {}, unwritable); }),
              "Failed to create backup directory /proc/kl-no-such-dir");
}

TEST(ActionReport, BodyHeadersAndReplies) {
    VornServer server;
    server.on("PUT", "/api/v1/actions/cli-local", VornServer::Reply{200, "{}"});
    api::ApiClient client = api::ApiClient::create(server.base_url(), "key-9");
    ActionResult result{std::string(60000, 'o'), "e\"rr", 2, false};
    report_action_result(client, "cli-local", result);
    auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/api/v1/actions/cli-local");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("X-API-Key"), "key-9");
    EXPECT_EQ(req.body, R"({"error_output":"e\"rr","exit_code":2,"output":")" + std::string(50000, 'o') +
                            R"(...\n[truncated, 60000 bytes total]","status":"failed"})");

    // A refusal is logged and counts as sent; no reply at all is the error.
    kl::test::LogCapture log({"kestrolane::api::client"});
    server.on("PUT", "/api/v1/actions/cli-local", VornServer::Reply{500, "boom"});
    EXPECT_NO_THROW(report_action_result(client, "cli-local", ActionResult{"ok", "", 0, true}));
    EXPECT_NE(log.text().find("Failed to report action status (500"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("boom"), std::string::npos);
    EXPECT_EQ(server.requests().back().body, R"({"error_output":"","exit_code":0,"output":"ok","status":"completed"})");

    api::ApiClient nowhere = api::ApiClient::create("http://127.0.0.1:1", "key-9");
    EXPECT_EQ(test::error_chain([&] { report_action_result(nowhere, "cli-local", result); }).at(0),
              "Failed to report action status");
}

}  // namespace
}  // namespace kl::actions
