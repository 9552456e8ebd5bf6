// The one inspect `drift` asks of a container, on the command line: the
// arguments docker receives, its output read field by field, only the
// container the reference names exactly, and "not found" told apart from a
// failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/error.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "support/scripted_docker.hpp"
#include "support/support.hpp"

namespace kl::docker {
namespace {

using kl::test::error_message;
using kl::test::ScriptedDocker;

TEST(ContainerSummaryLine, FieldsReadInOrderLabelsTakeTheRest) {
    const ContainerSummary full = cli::parse_summary_line(
        "  abc|true|0|2|false|sha256:1234|{\"traefik.http.routers.w.rule\":\"Host(`alpha`) || Host(`beta`)\","
        "\"note\":\"a|b\"}\n");
    EXPECT_EQ(full.id, "abc");
    EXPECT_TRUE(full.running);
    EXPECT_EQ(full.exit_code, 0);
    EXPECT_EQ(full.restart_count, 2);
    EXPECT_FALSE(full.oom_killed);
    EXPECT_EQ(full.image, "sha256:1234");
    EXPECT_EQ(full.labels, (std::map<std::string, std::string>{
                               {"note", "a|b"}, {"traefik.http.routers.w.rule", "Host(`alpha`) || Host(`beta`)"}}));

    struct Case {
        const char* name;
        std::string line;
        std::int64_t exit_code;
        std::int64_t restarts;
        bool running, oom;
        std::size_t labels;
    };
    const Case cases[] = {
        {"six fields: no labels", "id|false|137|0|true|img", 137, 0, false, true, 0},
        {"labels null", "id|true|0|1|false|img|null", 0, 1, true, false, 0},
        {"labels not all text", "id|true|0|1|false|img|{\"a\":1,\"b\":\"x\"}", 0, 1, true, false, 0},
        {"exit code not a number", "id|True|x1|3|TRUE|img|{}", -1, 3, false, false, 0},
        {"signed numbers", "id|true|-2|+5|false||{\"k\":\"v\"}", -2, 5, true, false, 1},
        {"exit code with spaces", "id|true| 1|0|false|img", -1, 0, true, false, 0},
    };
    for (const auto& c : cases) {
        const ContainerSummary s = cli::parse_summary_line(c.line);
        EXPECT_EQ(s.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(s.restart_count, c.restarts) << c.name;
        EXPECT_EQ(s.running, c.running) << c.name;
        EXPECT_EQ(s.oom_killed, c.oom) << c.name;
        EXPECT_EQ(s.labels.size(), c.labels) << c.name;
    }
}

TEST(ContainerSummaryLine, UnreadableOutputNamesTheWholeText) {
    for (const char* line : {"id|true|0|x|false|img|{}", "id|true|0|2|false", "", "id|true|0|9223372036854775808|f|i"})
        EXPECT_EQ(error_message([&] { cli::parse_summary_line(std::string(" ") + line + "\n"); }),
                  std::string("inspect ilegível: ") + line)
            << line;
}

TEST(ContainerSummaryCommandLine, ExactArgumentsNotFoundAndRefusals) {
    // One run both resolves the reference exactly ("--type container", the
    // container's name beside the fields) and summarises it. "c0f" is only
    // the start of web-1's id, which docker would answer with web-1.
    ScriptedDocker docker(R"(
case "$7" in
  gone) echo 'Error: No such object: gone' >&2; exit 1 ;;
  GONE) echo 'error: NO SUCH CONTAINER: GONE' >&2; exit 1 ;;
  c0) echo 'Error response from daemon: Multiple IDs found with provided prefix: c0' >&2; exit 1 ;;
  denied) printf '  permission denied while trying to connect to the Docker daemon socket \n' >&2; exit 1 ;;
  c0f|c0ffee) printf '/web-1\tc0ffee|true|0|1|false|sha256:ab|{"a":"b|c"}\n' ;;
  *) printf '/%s\tc0ffee|true|0|1|false|sha256:ab|{}\n' "$7" ;;
esac)");
    auto runtime = open_runtime();
    const auto found = runtime->inspect_summary("web-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "c0ffee");
    EXPECT_TRUE(found->running);
    EXPECT_EQ(found->image, "sha256:ab");
    ASSERT_EQ(docker.calls().size(), 1u);
    EXPECT_THAT(docker.calls().back(),
                testing::ElementsAre("inspect", "--type", "container", "--format",
                                     "{{.Name}}\t{{.Id}}|{{.State.Running}}|{{.State.ExitCode}}|{{.RestartCount}}|"
                                     "{{.State.OOMKilled}}|{{.Image}}|{{json .Config.Labels}}",
                                     "--", "web-1"));
    // The full id reaches the container; its labels are the rest of the line.
    const auto by_id = runtime->inspect_summary("c0ffee");
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->labels, (std::map<std::string, std::string>{{"a", "b|c"}}));
    EXPECT_EQ(docker.calls().size(), 2u);
    for (const std::string missing : {"gone", "GONE", "c0", "c0f"}) EXPECT_FALSE(runtime->inspect_summary(missing)) << missing;
    EXPECT_EQ(error_message([&] { runtime->inspect_summary("denied"); }),
              "docker inspect denied: permission denied while trying to connect to the Docker daemon socket");
}

TEST(ContainerSummaryCommandLine, DockerThatCannotStart) {
    ScriptedDocker docker;
    kl::test::ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    auto runtime = open_runtime();
    const auto chain = kl::test::error_chain([&] { runtime->inspect_summary("web-1"); });
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0],
              "executando docker inspect --type container --format {{.Name}}\t{{.Id}}|{{.State.Running}}|"
              "{{.State.ExitCode}}|{{.RestartCount}}|{{.State.OOMKilled}}|{{.Image}}|{{json .Config.Labels}} -- web-1");
}

}  // namespace
}  // namespace kl::docker
