// The waits of the program as a user runs it, nothing shortening them: read
// from the moments its docker commands run. The suite's other tests run the
// program with shorter waits; this one shows what an operator's run waits.
//
// The program reaches the engine through the command line with a `docker` of
// the test's own that notes when each command starts and ends, so a wait is
// the quiet between the end of one command and the start of the next.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "core/waits.hpp"
#include "support/docker_engine_support.hpp"
#include "support/manifest_fixture.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"
#include "support/vorn_server.hpp"

namespace {

using kl::test::docker_cmd;
using kl::test::TempDir;
using kl::test::write_text;
using std::chrono::milliseconds;

// One docker command the program ran: its first argument and when it
// started and ended (milliseconds of the system clock).
struct TimedCall {
    std::string verb;
    long long start = 0, end = 0;
};

// The quiet before a call: from the end of the one before it to its start.
struct QuietSpan {
    std::string after, before;
    milliseconds length;
};

struct WaitedDeployment {
    kl::test::EngineLitter litter;
    TempDir home, bin;
    kl::test::VornServer server;
    std::string uid = kl::test::unique_name("waits");
    std::string network = litter.network("waitsnet");
    std::string container = litter.container("waitsapp");
    std::string image = litter.image("waitsidle");
    // As a user runs it: no shortened waits inherited from the suite.
    kl::test::ScopedEnv as_a_user{kl::kTestWaitsVariable, std::nullopt};

    WaitedDeployment() {
        litter.also_container(container + "_old");
        kl::test::make_idle_image(litter, image);
        // A pull finds the image the engine holds: there is no registry.
        write_text(bin / "docker", "#!/bin/sh\nexport DOCKER_HOST=\"$KL_REAL_DOCKER_HOST\"\n"
                                   "if [ \"$1\" = pull ]; then for last; do :; done\n"
                                   "  exec /usr/bin/docker image inspect \"$last\" >/dev/null\nfi\n"
                                   "started=$(date +%s%3N)\n/usr/bin/docker \"$@\"\nstatus=$?\n"
                                   "echo \"$1 $started $(date +%s%3N)\" >> \"$KL_CALL_LOG\"\nexit $status\n");
        std::filesystem::permissions(bin / "docker", std::filesystem::perms(0755));
        write_text(home / "config.yaml", "api_url: " + server.base_url() + "\napi_key: k\n");
        kl::test::write_manifest_fixture(home.path(), {.uid = uid,
                                                       .species = "waits",
                                                       .container = container,
                                                       .image = image,
                                                       .network = network});
    }
    std::map<std::string, std::string> env() const {
        return {{"KESTROLANE_HOME", home.path().string()},
                {"DOCKER_HOST", "unix://" + (bin / "no-engine.sock").string()},
                {"KESTROLANE_DOCKER_BIN", (bin / "docker").string()},
                {"PATH", bin.path().string() + ":/usr/bin:/bin"},
                {"KL_REAL_DOCKER_HOST", kl::test::docker_host()},
                {"KL_CALL_LOG", (bin / "calls.log").string()}};
    }
    // The calls of the last run, and the log emptied for the next one.
    std::vector<TimedCall> calls() {
        std::vector<TimedCall> out;
        std::istringstream in(kl::read_file_if_exists(bin / "calls.log").value_or(""));
        for (TimedCall c; in >> c.verb >> c.start >> c.end;) out.push_back(c);
        std::filesystem::remove(bin / "calls.log");
        return out;
    }
};

// The quiets after the first call `from` (the moment the wait starts from),
// longest first.
std::vector<QuietSpan> quiets_after(const std::vector<TimedCall>& calls, const std::string& from) {
    std::vector<QuietSpan> out;
    auto at = std::find_if(calls.begin(), calls.end(), [&](const TimedCall& c) { return c.verb == from; });
    for (; at != calls.end() && at + 1 != calls.end(); ++at)
        out.push_back({at->verb, (at + 1)->verb, milliseconds((at + 1)->start - at->end)});
    std::stable_sort(out.begin(), out.end(), [](const QuietSpan& a, const QuietSpan& b) { return a.length > b.length; });
    return out;
}

std::string calls_text(const std::vector<TimedCall>& calls) {
    std::string text;
    for (const TimedCall& c : calls) text += fmt::format("{} {}..{}\n", c.verb, c.start, c.end);
    return text;
}

// Whether `quiet` is a wait of `expected`: at least that long, and not much
// longer than the program takes between two commands.
bool is_wait(const QuietSpan& quiet, milliseconds expected) {
    return quiet.length >= expected && quiet.length < expected + milliseconds(1000);
}

void expect_wait(const QuietSpan& quiet, milliseconds expected, const std::string& what) {
    EXPECT_TRUE(is_wait(quiet, expected)) << what << ": " << quiet.length.count() << " ms between " << quiet.after
                                          << " and " << quiet.before << ", expected " << expected.count() << " ms";
}

TEST(ProgramWaits, AnOperatorsRunWaitsTheWholeWaits) {
    WaitedDeployment d;
    ASSERT_TRUE(docker_cmd({"run", "-d", "--name", d.container, "--network", d.network, "-l", "kl_uid=" + d.uid,
                            "-l", "kl_template_version=1.0", d.image})
                    .success());

    // An upgrade to an image whose health check first runs thirty seconds
    // after its start: the judgement waits for the start, samples the state
    // twice, then reads the health verdict again while it is starting. On a
    // busy machine the start and the samples alone can take ten seconds, so
    // the first check must come well after them.
    const std::string next = d.litter.image("waitsnext");
    ASSERT_TRUE(docker_cmd({"commit", "--change", "HEALTHCHECK --interval=30s CMD true", d.container, next}).success());
    const auto colon = next.rfind(':');
    d.server.on("GET", "/api/v1/templates/waits",
                kl::test::VornServer::Reply{
                    200, kl::test::VornServer::envelope(
                             "template", fmt::format(R"({{"kind":"Asset","version":"2.0","metadata":{{"slug":"waits"}},
                                                        "image":{{"base":"{}","variants":[{{"tag":"{}"}}]}}}})",
                                                     next.substr(0, colon), next.substr(colon + 1)))});
    auto upgraded = kl::test::run_kestrolane({"upgrade", "-o", "json", d.uid, "--skip-backup"}, d.env());
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
    auto calls = d.calls();
    {
        SCOPED_TRACE(calls_text(calls));
        const auto quiets = quiets_after(calls, "start");
        ASSERT_FALSE(quiets.empty());
        const kl::Waits whole;
        expect_wait(quiets[0], whole.replacement_start, "before the judgement");
        // One window; one health read or more (the health check may finish
        // its first run just after a read); nothing else waits.
        int windows = 0, health_reads = 0;
        for (std::size_t i = 1; i < quiets.size() && quiets[i].length >= milliseconds(1000); ++i) {
            if (is_wait(quiets[i], whole.sample_window))
                ++windows;
            else if (is_wait(quiets[i], whole.health_poll))
                ++health_reads;
            else
                ADD_FAILURE() << quiets[i].length.count() << " ms between " << quiets[i].after << " and "
                              << quiets[i].before;
        }
        EXPECT_EQ(windows, 1) << "between the two state samples";
        EXPECT_GE(health_reads, 1) << "between two health reads";
    }

    // The container gone, `recovery restore` brings it back and reads its
    // state once it has run a while.
    ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
    auto restored = kl::test::run_kestrolane({"recovery", "restore", d.uid}, d.env());
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    calls = d.calls();
    {
        SCOPED_TRACE(calls_text(calls));
        const auto quiets = quiets_after(calls, "start");
        ASSERT_GE(quiets.size(), 1u);
        expect_wait(quiets[0], kl::Waits{}.restore_settle, "after the restore's start");
    }

    // Gone again, `update` recreates it from its manifest and shows its
    // status once it has run a while.
    ASSERT_TRUE(docker_cmd({"rm", "-f", d.container}).success());
    const std::string binary = kl::test::kestrolane_binary();
    auto p = kl::test::PtySession::exec(binary, {binary, "update", d.uid}, d.env());
    ASSERT_TRUE(p.wait_for("Select [1-5]"));
    p.type("1\r");
    ASSERT_TRUE(p.wait_for("Continue without secrets?"));
    p.type("y\r");
    ASSERT_EQ(p.finish(std::chrono::seconds(90)), 0) << p.screen();
    EXPECT_THAT(p.screen(), testing::HasSubstr("Container recreated!"));
    calls = d.calls();
    {
        SCOPED_TRACE(calls_text(calls));
        const auto quiets = quiets_after(calls, "start");
        ASSERT_GE(quiets.size(), 1u);
        expect_wait(quiets[0], kl::Waits{}.restart_settle, "after the recreated container's start");
    }

    // `apply` looks at an asset whose health check first runs five seconds
    // after its start until it is healthy.
    const std::string group = kl::test::unique_name("waitsgroup");
    d.litter.also_container(group + "_waits_main_1");
    d.server.on("GET", "/api/v1/manifest",
                kl::test::VornServer::Reply{
                    200, kl::test::VornServer::envelope(
                             "manifest", nlohmann::json({{"server_id", "srv-1"},
                                                         {"name", "edge-01"},
                                                         {"environment", "staging"},
                                                         {"assets", {{{"type", "waits"}, {"role", "main"},
                                                                      {"group", group}}}}})
                                             .dump())});
    d.server.on("GET", "/api/v1/playbooks/waits",
                kl::test::VornServer::Reply{
                    200, kl::test::VornServer::envelope(
                             "playbook", nlohmann::json({{"version", "1"},
                                                         {"kind", "asset"},
                                                         {"metadata", {{"name", "Waits"}, {"slug", "waits"},
                                                                       {"type", "cache"}, {"category", "c"}}},
                                                         {"image", kl::test::test_image()},
                                                         {"environment", nlohmann::json::object()},
                                                         {"command", {"sleep", "300"}},
                                                         {"restart_policy", "no"},
                                                         {"healthcheck", {{"test", {"CMD", "true"}},
                                                                          {"interval", "5s"},
                                                                          {"timeout", "2s"},
                                                                          {"retries", 1}}}})
                                             .dump())});
    d.server.on("POST", "/api/v1/deploy/report", kl::test::VornServer::Reply{200, R"({"success": true})"});
    auto applied = kl::test::run_kestrolane({"apply"}, d.env());
    ASSERT_EQ(applied.exit_code, 0) << applied.out << applied.err;
    calls = d.calls();
    {
        SCOPED_TRACE(calls_text(calls));
        // The launch creates the asset, then starts it: its looks wait from the start.
        const auto quiets = quiets_after(calls, "start");
        ASSERT_GE(quiets.size(), 2u);
        for (std::size_t i = 0; i < quiets.size() && quiets[i].length >= milliseconds(1000); ++i)
            expect_wait(quiets[i], kl::Waits{}.apply_health_poll, "before a look at the asset");
        expect_wait(quiets[1], kl::Waits{}.apply_health_poll, "before the asset's second look");
    }
}

// The variable that shortens the waits of a test run takes nothing but a
// shortening: a name it does not know, a value that does not read, one
// longer than the program's own or too short to mean anything stop the run
// before it does anything, naming the variable; empty, it is the program's
// waits.
TEST(ProgramWaits, OnlyAValidShorteningIsTaken) {
    TempDir home;
    for (const std::string text : {"replacement_start=5001ms", "replacement_start=9ms", "sample_window=1s",
                                   "settle=100ms", "health_poll=200ms,health_poll=300ms", "route_poll"}) {
        SCOPED_TRACE(text);
        auto r = kl::test::run_kestrolane({"list"}, {{"KESTROLANE_HOME", home.path().string()},
                                                    {kl::kTestWaitsVariable, text}});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_THAT(r.err, testing::HasSubstr(std::string(kl::kTestWaitsVariable) + ": "));
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(kl::shortened_waits("replacement_start=5000ms,restore_settle=10ms"),
              (kl::Waits{.restore_settle = milliseconds(10)}));
    auto r = kl::test::run_kestrolane({"list"}, {{"KESTROLANE_HOME", home.path().string()},
                                                {kl::kTestWaitsVariable, ""}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
