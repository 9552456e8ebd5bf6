// The one inspect `drift` asks of a container, on the command line: the
// arguments docker receives, its output read field by field, only the
// container the reference names exactly, and "not found" told apart from a
// failure. Through the Engine API, the inspects of many containers asked at
// once: several in flight, answered as if asked one after another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "docker/cli.hpp"
#include "docker/runtime.hpp"
#include "support/fake_engine.hpp"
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
    // The four arguments of the inspect it stands for.
    EXPECT_EQ(chain[0],
              "executando docker inspect -f {{.Id}}|{{.State.Running}}|{{.State.ExitCode}}|{{.RestartCount}}|"
              "{{.State.OOMKilled}}|{{.Image}}|{{json .Config.Labels}} web-1");
}

// A stand-in engine that knows web, api, job and db; "denied" is refused,
// "slow" never answered. An id prefix is answered as the engine answers it,
// with the container whose id it begins.
class ContainerSummariesEngineApi : public ::testing::Test {
protected:
    static std::string id_of(const std::string& name) { return name == "web" ? "c0ffee" + std::string(58, '0') : std::string(64, name[0]); }

    static kl::test::FakeReply answer(const kl::test::FakeRequest& r) {
        if (r.target == "/_ping") return {200, "OK", {{"Api-Version", "1.47"}}};
        const std::string prefix = "/v1.47/containers/";
        if (r.target.rfind(prefix, 0) != 0) return {404, R"({"message":"page not found"})"};
        std::string target = r.target.substr(prefix.size());
        target = target.substr(0, target.find('/'));
        if (target == "slow") {
            kl::test::FakeReply never;
            never.hang = true;
            return never;
        }
        if (target == "denied") return {500, R"({"message":"permission denied"})"};
        for (const std::string name : {"web", "api", "job", "db"}) {
            const std::string id = id_of(name);
            if (target == name || (target.size() >= 3 && id.rfind(target, 0) == 0))
                return {200, R"({"Id":")" + id + R"(","Name":"/)" + name + R"(","RestartCount":1,"Image":"sha256:)" +
                                 name + R"(","State":{"Running":true,"ExitCode":0,"OOMKilled":false},)"
                                 R"("Config":{"Labels":{"app":")" + name + R"("}}})"};
        }
        return {404, R"({"message":"No such container: )" + target + R"("})"};
    }

    static std::string failure_text(const SummaryAnswer& a) {
        if (!a.failure) return {};
        try {
            std::rethrow_exception(a.failure);
        } catch (const Error& e) {
            return e.message();
        }
    }

    kl::test::TempDir dir;
    std::string socket = (dir / "engine.sock").string();
};

TEST_F(ContainerSummariesEngineApi, SeveralInFlightAnsweredInOrderAsOneByOne) {
    std::atomic<int> in_flight{0}, most{0};
    kl::test::FakeEngine engine(
        socket,
        [&](const kl::test::FakeRequest& r) {
            if (r.target == "/_ping") return answer(r);
            const int now = ++in_flight;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            // Each inspect is held until another is in flight beside it
            // (or long after one would have come), however slowly the
            // client's threads get going.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (most.load() < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --in_flight;
            return answer(r);
        },
        kl::test::FakeEngine::Serving::side_by_side);
    kl::test::ScopedEnv host("DOCKER_HOST", "unix://" + socket);
    // A missing name, an id prefix, a refusal and a full id among them.
    const std::vector<std::string> targets{"web", "api", "gone", "c0f", "denied", id_of("job"), "db", "web"};
    auto together = open_runtime();
    const auto answers = together->inspect_summaries(targets);
    ASSERT_EQ(answers.size(), targets.size());
    EXPECT_GE(most.load(), 2);
    EXPECT_LE(most.load(), 4);
    const auto requests = engine.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target != "/_ping"; }),
              static_cast<long>(targets.size()));

    auto alone = open_runtime();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        std::optional<ContainerSummary> one;
        std::string refusal;
        try {
            one = alone->inspect_summary(targets[i]);
        } catch (const Error& e) {
            refusal = e.message();
        }
        EXPECT_EQ(answers[i].summary, one);
        EXPECT_EQ(failure_text(answers[i]), refusal);
    }
    ASSERT_TRUE(answers[5].summary);
    EXPECT_EQ(answers[5].summary->labels, (std::map<std::string, std::string>{{"app", "job"}}));
    EXPECT_FALSE(answers[2].summary);
    EXPECT_FALSE(answers[3].summary);  // "c0f" only begins web's id
    EXPECT_FALSE(answers[3].failure);
    EXPECT_NE(failure_text(answers[4]).find("permission denied"), std::string::npos);
}

TEST_F(ContainerSummariesEngineApi, AfterAnInspectRunsOutOfTimeEveryLaterTargetIsAskedAsAfterASilence) {
    // After a call runs out of time the runtime asks the command line: a
    // stand-in docker on PATH answers for every container. "job" and "db"
    // may well be answered by the engine while "slow" hangs; what counts is
    // what asking them after the silence gives.
    kl::test::TempDir bin;
    kl::test::write_text(bin / "docker",
                         "#!/bin/sh\neval last=\\${$#}\n"
                         "printf '/%s\\t%s|true|0|0|false|sha256:from-cli|{}\\n' \"$last\" \"id-$last\"\n");
    std::filesystem::permissions(bin / "docker", std::filesystem::perms::owner_all);
    kl::test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    kl::test::FakeEngine engine(socket, answer, kl::test::FakeEngine::Serving::side_by_side);
    kl::test::ScopedEnv host("DOCKER_HOST", "unix://" + socket);
    // The engine's answer awaited two seconds rather than the program's two minutes.
    kl::test::ScopedEnv waits(kl::kTestWaitsVariable, kl::test::waits_with_docker_answer(std::chrono::seconds(2)));
    auto runtime = open_runtime();
    const auto answers = runtime->inspect_summaries({"web", "api", "slow", "job", "db"});
    ASSERT_EQ(answers.size(), 5u);
    ASSERT_TRUE(answers[0].summary);
    EXPECT_EQ(answers[0].summary->image, "sha256:web");
    ASSERT_TRUE(answers[1].summary);
    EXPECT_EQ(answers[1].summary->image, "sha256:api");
    EXPECT_EQ(failure_text(answers[2]), "Timeout error");
    for (std::size_t i = 3; i < answers.size(); ++i) {
        ASSERT_TRUE(answers[i].summary) << i;
        EXPECT_EQ(answers[i].summary->image, "sha256:from-cli") << i;
    }
    const auto after = runtime->inspect_summary("web");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->image, "sha256:from-cli");
}

}  // namespace
}  // namespace kl::docker
