// The phase reporter: records kept for the envelope, frames written only in
// JSON Lines mode, durations from an injected clock, and secret masking.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deploy/reporter.hpp"
#include "output/jsonl.hpp"

namespace kl::deploy {
namespace {

using kl::output::DeployOutputFormat;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<MonotonicInstant> now = std::make_shared<MonotonicInstant>(std::chrono::steady_clock::now());
    MonotonicClock fn() const {
        auto p = now;
        return [p] { return *p; };
    }
    void advance(std::chrono::nanoseconds d) const { *now += d; }
};

std::vector<nlohmann::ordered_json> frames_of(const std::string& out) {
    std::vector<nlohmann::ordered_json> frames;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) frames.push_back(nlohmann::ordered_json::parse(line));
    return frames;
}

// Runs the same phase script against a reporter and returns stdout.
std::string script(PhaseReporter& r, const ManualClock& clock) {
    testing::internal::CaptureStdout();
    r.start_phase("load_template");
    clock.advance(1500us);  // 1.5 ms: the remainder is dropped
    r.complete_phase();
    r.skip_phase("needs");
    r.start_phase("a");
    r.start_phase("create_container");  // replaces "a", which leaves no record
    clock.advance(2s + 7ms);
    r.set_redactions({"s3cr3t-value", "abc"});
    r.fail_phase("docker run failed: password=s3cr3t-value token=abc");
    r.complete_phase();  // nothing current: ignored
    r.fail_phase("dropped");
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(PhaseReporter, JsonLinesFramesFollowThePhases) {
    ManualClock clock;
    PhaseReporter r("wordpress", "wp-1", true, DeployOutputFormat::jsonl, std::make_shared<kl::output::FrameSink>(),
                    clock.fn());
    auto frames = frames_of(script(r, clock));
    ASSERT_EQ(frames.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"load_template", "started"}, {"load_template", "completed"}, {"a", "started"},
        {"create_container", "started"}, {"create_container", "failed"}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        EXPECT_EQ(f["command"], "deploy.phase");
        EXPECT_EQ(f["success"], true);
        EXPECT_FALSE(f.contains("error"));
        const auto& d = f["data"];
        EXPECT_EQ(d.begin().key(), "event_type");
        EXPECT_EQ(d["event_type"], "deploy_phase");
        EXPECT_EQ(d["app"], "wp-1");
        EXPECT_EQ(d["phase"], expected[i].first);
        EXPECT_EQ(d["status"], expected[i].second);
        EXPECT_EQ(d.contains("duration_ms"), expected[i].second != "started") << i;
        EXPECT_EQ(d.contains("error"), expected[i].second == "failed") << i;
    }
    EXPECT_EQ(frames[1]["data"]["duration_ms"], 1);
    EXPECT_EQ(frames[4]["data"]["duration_ms"], 2007);
    EXPECT_EQ(frames[4]["data"]["error"], "docker run failed: password=*** token=abc");
}

TEST(PhaseReporter, EveryFormatRecordsTheSamePhasesButOnlyJsonLinesWrites) {
    for (auto format : {DeployOutputFormat::human, DeployOutputFormat::json, DeployOutputFormat::yaml,
                        DeployOutputFormat::jsonl}) {
        ManualClock clock;
        PhaseReporter r("s", "u", false, format, std::make_shared<kl::output::FrameSink>(), clock.fn());
        std::string out = script(r, clock);
        EXPECT_EQ(out.empty(), format != DeployOutputFormat::jsonl);
        const std::vector<observe::PhaseRecord> phases = {
            {"load_template", "completed", std::nullopt, 1},
            {"needs", "skipped", std::nullopt, 0},
            {"create_container", "failed", "docker run failed: password=*** token=abc", 2007},
        };
        EXPECT_EQ(r.phases(), phases);
        EXPECT_FALSE(r.current_phase());
    }
}

TEST(PhaseReporter, ContainerIdReadinessAndTotal) {
    ManualClock clock;
    PhaseReporter r("s", "u", true, DeployOutputFormat::json, nullptr, clock.fn());
    r.set_container_id(std::string(64, 'f'));
    EXPECT_EQ(r.container_id(), std::string(12, 'f'));
    r.set_container_id("abc");
    EXPECT_EQ(r.container_id(), "abc");
    r.set_readiness("2/2 gates ok", {{"container_running", "ok", "running", "running", ""}});
    EXPECT_EQ(r.readiness_summary(), "2/2 gates ok");
    EXPECT_EQ(r.gates().size(), 1u);
    clock.advance(3s);
    EXPECT_EQ(r.total_ms(), 3000u);
    EXPECT_EQ(elapsed_ms(*clock.now, *clock.now - 5s), 0u);  // a clock that reads earlier
}

TEST(RedactSecrets, MasksValuesOfFourBytesOrMoreWhateverTheirOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {"pw=abc", {"abc"}, "pw=abc"},
        {"pw=abcd", {"abcd"}, "pw=***"},
        {"aaaaaaaaa", {"aaaa"}, "******a"},  // non-overlapping, from the left
        {"key=hunter22 again hunter22", {"hunter22"}, "key=*** again ***"},
        // One value inside another: the longer is masked whole, whichever comes first,
        // never leaving a part of it readable.
        {"t=longsecret", {"longsecret", "secret"}, "t=***"},
        {"t=longsecret", {"secret", "longsecret"}, "t=***"},
        {"url=redis://u:tok3n@cache/0 kind=redis", {"redis", "redis://u:tok3n@cache/0"}, "url=*** kind=***"},
        // Two values that overlap are one mask; two that only touch stay two.
        {"k=abcdefgh", {"abcdef", "cdefgh"}, "k=***"},
        {"k=abcdwxyz", {"abcd", "wxyz"}, "k=******"},
        {"nothing here", {}, "nothing here"},
        {"x", {"", "ab"}, "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c.text, c.secrets), c.masked) << c.text;
    }
}

}  // namespace
}  // namespace kl::deploy
