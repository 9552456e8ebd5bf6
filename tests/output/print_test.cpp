/*
 * Checks what really reaches stdout and stderr when envelopes and JSON Lines frames are printed.
 * Each printing scenario is a callback given to run_in_child, which hands back the two captured
 * streams and the callback's return value as status; the expectations then run on those results.
 * Besides the normal texts, the tests cover failing writes, text that cannot be serialized, and
 * many threads writing at once. The last test covers the guard that moves one thread's stdout to
 * stderr for a scope.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sstream>
#include <thread>

#include "output/jsonl.hpp"
#include "output/print.hpp"
#include "support/child.hpp"
#include "core/version.hpp"
#include "support/support.hpp"

namespace {

using kl::output::Envelope;
using kl::output::ErrorCode;
using kl::output::OutputError;
using kl::output::OutputFormat;
using kl::test::run_in_child;
using kl::test::Stdout;
using json = nlohmann::ordered_json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    // getline drops the line break and yields no empty last entry, so "a\nb\n" gives two lines and
    // the counts below equal the number of breaks.
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// The same envelope, made at whole seconds so texts are fixed.
Envelope sample(OutputFormat) {
    return Envelope::success("status", json::object({{"v", "2.0"}}))
        .at(kl::output::Timestamp{std::chrono::seconds{1748765730}});
}

// JSON and YAML go to stdout with stderr empty. The human format prints no envelope at all, only a
// warning on stderr.
TEST(PrintResult, EachFormatOnItsStream) {
    struct Case {
        OutputFormat format;
        std::string out;
        std::string err;
    };
    // The compact JSON gets one line break added when printed, whereas the YAML text already ends
    // in one and must not gain a second.
    const Case cases[] = {
        {OutputFormat::json,
         R"({"success":true,"timestamp":"2025-06-01T08:15:30Z","schema_version":"2.0","client":{"name":"kestrolane","version":")" + std::string(kl::kVersion) + R"("},"command":"status","data":{"v":"2.0"}})"
         "\n",
         ""},
        {OutputFormat::yaml,
         "success: true\ntimestamp: 2025-06-01T08:15:30Z\nschema_version: '2.0'\nclient:\n  name: kestrolane\n"
         "  version: " + std::string(kl::kVersion) + "\ncommand: status\ndata:\n  v: '2.0'\n",
         ""},
        {OutputFormat::human, "", "Warning: print_result called with Human format. Use command-specific formatting.\n"},
    };
    for (const auto& c : cases) {
        // A fresh run per case keeps the captured streams apart, so text from one format cannot
        // hide in the next.
        auto r = run_in_child([&] {
            kl::output::print_result(sample(c.format), c.format);
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The wrappers hand the human format on to the same warning, once per call, and still return
// normally, so the status stays 0.
TEST(PrintResult, HumanWrappersOnlyWarn) {
    auto r = run_in_child([] {
        kl::output::print_success("verify", json::object(), OutputFormat::human);
        kl::output::print_error_envelope("update", OutputError::make(ErrorCode::Unknown, "x"), OutputFormat::human);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Warning: print_result called with Human format. Use command-specific formatting.\n"
              "Warning: print_result called with Human format. Use command-specific formatting.\n");
}

// Parses the lines instead of comparing text, because the wrappers stamp the current time.
TEST(PrintResult, WrappersSetSuccessAndLeaveOutTheOtherKey) {
    auto r = run_in_child([] {
        kl::output::print_success("verify", json::object({{"ok", true}}), OutputFormat::json);
        kl::output::print_error_envelope("update", OutputError::make(ErrorCode::ApiTimeout, "slow"), OutputFormat::json);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    // Stops here on a wrong count, before lines[0] and lines[1] are read.
    ASSERT_EQ(lines.size(), 2u);
    auto ok = json::parse(lines[0]);
    auto bad = json::parse(lines[1]);
    EXPECT_EQ(ok["success"], true);
    EXPECT_EQ(ok["command"], "verify");
    EXPECT_FALSE(ok.contains("error"));
    EXPECT_EQ(bad["success"], false);
    EXPECT_FALSE(bad.contains("data"));
    EXPECT_EQ(bad["error"], json::parse(R"({"code":"E6002","message":"slow"})"));
}

// A failed write must come back to the caller as an error within the same call. Text left in a
// buffer until exit would make these calls appear to succeed.
TEST(PrintResult, WriteFailuresBecomeTheCommandsError) {
    struct Case {
        Stdout stdout_kind;
        std::string io_text;
    };
    // Two ways for stdout to fail: a full device, where writing gives error 28, and a pipe with no
    // reader, where it gives error 32.
    const Case cases[] = {
        {Stdout::dev_full, "No space left on device (os error 28)"},
        {Stdout::broken_pipe, "Broken pipe (os error 32)"},
    };
    for (const auto& c : cases) {
        auto r = run_in_child(
            [] {
                // By default SIGPIPE would end the process at the first write to the broken pipe;
                // ignored, the write returns an error that can be reported.
                std::signal(SIGPIPE, SIG_IGN);
                using kl::test::error_message;
                std::string messages =
                    error_message([] { kl::output::print_success("verify", json::object(), OutputFormat::json); }) +
                    "\n" + error_message([] {
                        kl::output::print_error_envelope("update", OutputError::make(ErrorCode::Unknown, "x"),
                                                         OutputFormat::yaml);
                    }) +
                    "\n" +
                    error_message([] { kl::output::print_result(sample(OutputFormat::json), OutputFormat::json); }) +
                    "\n";
                // Stdout is the stream that fails here, so the collected messages leave through
                // stderr.
                std::fputs(messages.c_str(), stderr);
                return 0;
            },
            c.stdout_kind);
        EXPECT_EQ(r.status, 0);
        // Each wrapper puts its own words before the system's text, while a direct print_result
        // gives that text alone. With the full device the third line is just "No space left on
        // device (os error 28)".
        EXPECT_EQ(r.err, "failed to print envelope: " + c.io_text + "\nfailed to print error envelope: " + c.io_text +
                             "\n" + c.io_text + "\n");
    }
}

// The keys before "data" are valid, so a writer that sent text piece by piece would leave half an
// envelope behind. Empty stdout shows that the whole text is built first.
TEST(PrintResult, SerializationFailureWritesNothing) {
    auto r = run_in_child([] {
        std::string message = kl::test::error_message(
            [] { kl::output::print_success("x", json(std::string("\xff")), OutputFormat::json); });
        std::fputs(message.c_str(), stderr);
        return 0;
    });
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("failed to print envelope: ")) << r.err;
}

// Large envelopes from many threads: each must reach stdout whole, never cut
// into by another (a single write of a big buffer to a pipe is not atomic).
TEST(PrintResult, ConcurrentEnvelopesNeverInterleave) {
    constexpr int kThreads = 8, kEach = 20;
    // The lambda captures nothing: kThreads and kEach are constexpr and only their values are
    // read.
    auto r = run_in_child([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kEach; ++i) {
                    // Each thread repeats its own letter, a to h, so bytes from another thread
                    // stand out inside a blob.
                    std::string blob(100'000 + t, static_cast<char>('a' + t));
                    // Alternates the formats, ten of each per thread, so one-line and many-line
                    // envelopes compete for the same stream.
                    if (i % 2)
                        kl::output::print_success("t", json::object({{"blob", blob}}), OutputFormat::json);
                    else
                        kl::output::print_success("t", json::object({{"blob", blob}}), OutputFormat::yaml);
                }
            });
        for (auto& th : threads) th.join();
        return 0;
    }, Stdout::pipe);
    ASSERT_EQ(r.status, 0);
    int json_lines = 0, yaml_blobs = 0;
    for (const auto& line : lines_of(r.out)) {
        // A brace at the start of a line marks a JSON envelope. That also needs the envelope
        // before it to have finished with its line break.
        if (line.starts_with("{")) {
            auto v = json::parse(line);  // throws on a cut line
            std::string blob = v["data"]["blob"];
            // Nothing but the first letter may occur; a foreign letter would mean two envelopes
            // were mixed.
            EXPECT_EQ(blob.find_first_not_of(blob[0]), std::string::npos);
            ++json_lines;
        } else if (line.starts_with("  blob: ")) {
            // Eight is the length of the prefix "  blob: ". The blob is one long run of letters,
            // so it is written plain on a single line.
            std::string blob = line.substr(8);
            EXPECT_GE(blob.size(), 100'000u);
            EXPECT_EQ(blob.find_first_not_of(blob[0]), std::string::npos);
            ++yaml_blobs;
        }
    }
    // 8 threads with 20 envelopes each make 160, half of them in each format, so both counters
    // must reach 80. This also catches envelopes that were lost whole.
    EXPECT_EQ(json_lines, kThreads * kEach / 2);
    EXPECT_EQ(yaml_blobs, kThreads * kEach / 2);
}

// The old flag overrides the given format and warns even when that format is already json. Without
// the flag the given format comes back in silence.
TEST(ResolveOutputFormat, JsonFlagWinsWithOneWarningPerCall) {
    struct Case {
        bool flag;
        OutputFormat given;
        OutputFormat want;
        std::string err;
    };
    const std::string warn =
        "warn: --json is deprecated, use -o json instead. Will be removed in v2.36 (command: `adopt`)\n";
    const Case cases[] = {
        {false, OutputFormat::yaml, OutputFormat::yaml, ""},
        {false, OutputFormat::human, OutputFormat::human, ""},
        {true, OutputFormat::yaml, OutputFormat::json, warn},
        {true, OutputFormat::human, OutputFormat::json, warn},
        {true, OutputFormat::json, OutputFormat::json, warn},
    };
    for (const auto& c : cases) {
        // The comparison travels out as the status, 0 for a match. The warning must go to stderr,
        // since stdout is where the command's JSON will be read from.
        auto r = run_in_child([&] { return kl::output::resolve_output_format(c.flag, c.given, "adopt") == c.want ? 0 : 1; });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// ---- JSON Lines frames -----------------------------------------------------

TEST(PhaseFrames, OneCompactLinePerEventWithOptionalFieldsLeftOut) {
    auto r = run_in_child([] {
        kl::output::FrameSink sink;
        kl::output::emit_phase_frame(&sink, "app-1", "render", "started", std::nullopt, std::nullopt);
        kl::output::emit_phase_frame(&sink, "app-1", "render", "completed", 12, std::nullopt);
        kl::output::emit_phase_frame(&sink, "app-1", "readiness", "failed", 3005, "probe timed out");
        // A null sink turns frames off: four calls are made, but three lines are expected.
        kl::output::emit_phase_frame(nullptr, "app-1", "ignored", "started", std::nullopt, std::nullopt);
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u);
    const char* want_data[] = {
        R"({"event_type":"deploy_phase","app":"app-1","phase":"render","status":"started"})",
        R"({"event_type":"deploy_phase","app":"app-1","phase":"render","status":"completed","duration_ms":12})",
        R"({"event_type":"deploy_phase","app":"app-1","phase":"readiness","status":"failed","duration_ms":3005,"error":"probe timed out"})",
    };
    // Frames carry the current time, so the header is matched by pattern, with a fraction of 3, 6
    // or 9 digits or none. The fraction group does not capture, which leaves the data object as
    // the single captured text. The client version is spelled out and has to agree with
    // kl::kVersion.
    const RE2 frame(
        R"(\{"success":true,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?Z","schema_version":"2\.0","client":\{"name":"kestrolane","version":"0\.67\.0"\},"command":"deploy\.phase","data":(.*)\})");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string data;
        // The match covers the whole line, so extra text before or after the envelope fails, and
        // the final brace of the line belongs to the envelope, not to data.
        ASSERT_TRUE(RE2::FullMatch(lines[i], frame, &data)) << lines[i];
        EXPECT_EQ(data, want_data[i]);
    }
}

// Checks the data objects directly, without a sink. The absent last field of FetchProgressEvent
// leaves no key behind, not even a null.
TEST(PhaseFrames, OtherEventKindsKeepTheirFieldOrder) {
    using namespace kl::output;
    EXPECT_EQ(deploy_event_value(ValidateStepEvent{"pg", "schema", "error", "bad"}).dump(),
              R"({"event_type":"validate_step","template":"pg","step":"schema","severity":"error","message":"bad"})");
    EXPECT_EQ(deploy_event_value(FetchProgressEvent{"repo", "clone", std::nullopt}).dump(),
              R"({"event_type":"fetch_progress","repo":"repo","step":"clone"})");
    EXPECT_EQ(deploy_event_value(ReconcileStepEvent{"a", "image", "recreate"}).dump(),
              R"({"event_type":"reconcile_step","app":"a","drift_kind":"image","action":"recreate"})");
}

// Progress frames are secondary to the work they describe, so a failed write becomes a warning and
// not an exception. The first failure does not silence the second: both calls warn.
TEST(PhaseFrames, FailedWritesWarnAndTheCallerGoesOn) {
    auto r = run_in_child(
        [] {
            std::signal(SIGPIPE, SIG_IGN);
            kl::output::FrameSink sink;
            kl::output::emit_phase_frame(&sink, "a", "p", "started", std::nullopt, std::nullopt);
            kl::output::emit_phase_frame(&sink, "a", "p", "completed", 1, std::nullopt);
            // A value other than 0 or 1 shows that the callback itself reached its end.
            return 7;  // still running after both failures
        },
        Stdout::broken_pipe);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err,
              "warn: failed to emit JSONL phase frame: Broken pipe (os error 32)\n"
              "warn: failed to emit JSONL phase frame: Broken pipe (os error 32)\n");
}

TEST(PhaseFrames, ConcurrentFramesStayWholeLines) {
    auto r = run_in_child([] {
        // One sink is shared by reference among the threads, so it must outlive them; the joins
        // below come before it goes out of scope.
        kl::output::FrameSink sink;
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&sink, t] {
                // The app name is made this long so that a frame is far beyond what a single pipe
                // write keeps in one piece.
                std::string big(70'000, static_cast<char>('a' + t));
                for (int i = 0; i < 15; ++i) kl::output::emit_phase_frame(&sink, big, "p", "started", std::nullopt, std::nullopt);
            });
        for (auto& th : threads) th.join();
        return 0;
    }, Stdout::pipe);
    ASSERT_EQ(r.status, 0);
    auto lines = lines_of(r.out);
    // 6 threads with 15 frames each make 90 lines. A cut frame would change this count, fail to
    // parse, or show a second letter in the name.
    ASSERT_EQ(lines.size(), 90u);
    for (const auto& line : lines) {
        auto v = json::parse(line);
        std::string app = v["data"]["app"];
        EXPECT_EQ(app.size(), 70'000u);
        EXPECT_EQ(app.find_first_not_of(app[0]), std::string::npos);
    }
}

}  // namespace

namespace {

// The redirection belongs to the thread that created the guard, and guards may be nested.
TEST(StdoutToStderr, SendsThisThreadsStdoutToStderrWhileItLives) {
    auto r = run_in_child([] {
        kl::output::write_stdout("before\n");
        {
            kl::output::StdoutToStderr aside;
            kl::output::write_stdout("nested 1\n");
            {
                kl::output::StdoutToStderr again;
                kl::output::write_stdout("nested 2\n");
            }
            // The inner guard is gone but the outer one still lives, so this goes to stderr.
            // Ending a guard must bring back the state before it, not plain stdout.
            kl::output::write_stdout("nested 3\n");
            // Another thread's output is not redirected.
            std::thread([] { kl::output::write_stdout("other thread\n"); }).join();
        }
        // The other thread was joined inside the block, so its line always comes before this one
        // and the expected order is fixed.
        kl::output::write_stdout("after\n");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "before\nother thread\nafter\n");
    EXPECT_EQ(r.err, "nested 1\nnested 2\nnested 3\n");
}

}  // namespace
