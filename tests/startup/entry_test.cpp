/*
 * Drives `kl::startup::run` with a fake parser and a fake command and compares the exit status,
 * stdout and stderr it leaves. The entry gets the arguments, the parser and the command; the tests
 * vary what the last two return or throw. These runs happen in a child process, so closed streams,
 * ignored signals, changed variables and the logging set-up, which a process may install just
 * once, do not reach the next test. The two tests of the line format call the formatter directly
 * in the test process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "cli/startup.hpp"
#include "core/log.hpp"
#include <spdlog/spdlog.h>
#include "support/child.hpp"
#include "support/hostile_text.hpp"

namespace {

using kl::test::run_in_child;
using kl::test::Stdout;

// Stand-ins for the parser's result, shaped like the real one.
struct FakeCli {
    bool verbose = false;
};
struct FakeOutcome {
    // Empty when there is nothing to dispatch; the run then ends with `exit_status`. When it is
    // set, the command's return value becomes the status.
    std::optional<FakeCli> cli;
    int exit_status = 0;
};

auto parsed(bool verbose = false) {
    return [verbose](const std::vector<std::string>&) { return FakeOutcome{FakeCli{verbose}, 0}; };
}

// Builds the error from the inside out: the last message is the root and each earlier one is added
// as context. {"A", "B", "C"} starts with C, then wraps it in B and A, so the report leads with A
// and lists B and C as causes. The list needs at least one message, since the last is read before
// the loop's test.
kl::Error chain_of(std::initializer_list<const char*> msgs) {
    auto it = msgs.end();
    kl::Error e(*--it);
    while (it != msgs.begin()) e.context(*--it);
    return e;
}

TEST(Entry, ErrorReachingTheEntryIsReportedWithStatusOne) {
    struct Case {
        std::function<void()> fail;
        std::string report;
    };
    // A single cause is printed without a number; two or more are counted from 0. The second line
    // of a numbered cause is indented by seven spaces, four for the list and three for `0: `, so
    // it lines up with the text above. The last row throws a standard exception, which is reported
    // by its message alone.
    const Case cases[] = {
        {[] { throw chain_of({"A"}); }, "Error: A\n"},
        {[] { throw chain_of({"Failed to deploy web", "container 'web' does not exist"}); },
         "Error: Failed to deploy web\n\nCaused by:\n    container 'web' does not exist\n"},
        {[] { throw chain_of({"A", "B", "C", "D"}); },
         "Error: A\n\nCaused by:\n    0: B\n    1: C\n    2: D\n"},
        {[] { throw chain_of({"A", "line one\nline two", "C", "D"}); },
         "Error: A\n\nCaused by:\n    0: line one\n       line two\n    1: C\n    2: D\n"},
        {[] { throw std::runtime_error("foreign"); }, "Error: foreign\n"},
    };
    for (const auto& c : cases) {
        auto r = run_in_child([&] {
            return kl::startup::run({"kestrolane", "x"}, parsed(), [&](FakeCli) -> int {
                c.fail();
                return 0;
            });
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.report);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Entry, StatusComesFromTheParserOrTheCommand) {
    struct Case {
        FakeOutcome outcome;
        int command_status;
        int want;
        bool dispatched;
    };
    // The command would return 9 where it must not run, a status no row wants, so a wrong dispatch
    // shows in the status as well as the output.
    const Case cases[] = {
        {{std::nullopt, 0}, 9, 0, false},  // help or version already printed
        {{std::nullopt, 2}, 9, 2, false},  // usage error already printed
        {{FakeCli{}, 0}, 0, 0, true},
        {{FakeCli{}, 0}, 3, 3, true},  // a command's own status (e.g. drift found)
    };
    for (const auto& c : cases) {
        auto r = run_in_child([&] {
            return kl::startup::run(
                {"kestrolane", "x"}, [&](const std::vector<std::string>&) { return c.outcome; },
                [&](FakeCli) {
                    std::fputs("dispatched", stdout);
                    return c.command_status;
                });
        });
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.out, c.dispatched ? "dispatched" : "");
    }
}

TEST(Entry, HumanTextLostOnStdoutIsNotASuccess) {
    struct Case {
        Stdout stdout_kind;
        int command_status;
        bool throws;
        int want;
        std::string err_part;
    };
    const std::string lost = "internal fault: failed printing to stdout: ";
    // A reader that went away is one rule whatever the command did after.
    const std::string closed = "Error: standard output was closed before everything was written\n";
    // Output lost on a full device turns a status of 0 into 101 but leaves the 3, or the 1 of a
    // thrown error, as it is. A broken pipe gives 1 in each of its rows, and its message takes the
    // place of the thrown error's report.
    const Case cases[] = {
        {Stdout::capture, 0, false, 0, ""},
        {Stdout::dev_full, 0, false, 101, lost},
        {Stdout::dev_full, 3, false, 3, ""},         // the command's own status stands
        {Stdout::dev_full, 0, true, 1, "Error: boom\n"},  // so does an error report
        {Stdout::broken_pipe, 0, false, 1, closed},
        {Stdout::broken_pipe, 3, false, 1, closed},
        {Stdout::broken_pipe, 0, true, 1, closed},
    };
    for (const auto& c : cases) {
        auto r = run_in_child(
            [&] {
                // With the signal ignored, a write to the broken pipe fails with EPIPE; the
                // default action would kill the child before it could report anything.
                std::signal(SIGPIPE, SIG_IGN);
                // The 2000 lines come to 40890 bytes: 17 each for the text and line break, plus
                // 6890 digits.
                return kl::startup::run({"kestrolane", "x"}, parsed(), [&](FakeCli) {
                    // More than stdio buffers, so a write fails before the end too.
                    for (int i = 0; i < 2000; ++i) std::cout << "deployment line " << i << "\n";
                    if (c.throws) throw kl::Error("boom");
                    return c.command_status;
                });
            },
            c.stdout_kind);
        SCOPED_TRACE(static_cast<int>(c.stdout_kind));
        EXPECT_EQ(r.status, c.want) << r.err;
        // An empty expectation has to be compared whole, since a search for "" succeeds in any
        // text.
        if (c.err_part.empty() || c.err_part == closed)
            EXPECT_EQ(r.err, c.err_part);
        else
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
}

TEST(Entry, CapabilitiesComeBeforeParsing) {
    // Either callback would give itself away: the parser by an error with status 1, the command by
    // status 9. Here the flag also stands after a subcommand, not first.
    auto r = run_in_child([] {
        return kl::startup::run(
            {"kestrolane", "deploy", "--capabilities"},
            [](const std::vector<std::string>&) -> FakeOutcome { throw kl::Error("parser must not run"); },
            [](FakeCli) { return 9; });
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(R"({"success":true,)")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(Entry, ClosedStandardStreamsAreReopenedOnDevNull) {
    // Stdin is closed inside the child and stdout by the `closed` mode, so both descriptors are
    // missing when `prepare_process` starts.
    auto r = run_in_child(
        [] {
            ::close(0);
            kl::startup::prepare_process();
            char target[256] = {};
            for (int fd : {0, 1}) {
                // `readlink` returns a length and writes no terminator, hence the string built
                // from `n`; it gives -1 for a descriptor that is not open. The child's status
                // names the failing one: 10 for stdin, 11 for stdout.
                ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
                if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != "/dev/null") return 10 + fd;
            }
            return 0;
        },
        kl::test::Stdout::closed);
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- logging ---------------------------------------------------------------

// Logs one debug and one info event on two targets after the entry installed
// logging.
int log_through_entry(bool verbose) {
    return kl::startup::run({"kestrolane", "x"}, parsed(verbose), [](FakeCli) {
        kl::log::get("kestrolane::docker::api")->debug("inspecting container id=abc");
        kl::log::get("kestrolane::deploy")->info("phase completed phase=render");
        return 0;
    });
}

const char* const kPlainLine = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";

TEST(Logging, InfoByDefaultDebugWithVerbose) {
    for (bool verbose : {false, true}) {
        auto r = run_in_child([&] {
            ::setenv("NO_COLOR", "1", 1);
            return log_through_entry(verbose);
        });
        EXPECT_EQ(r.status, 0);
        // INFO has two spaces before it: one ends `kPlainLine`, the other pads the level to five
        // characters. The match covers the whole of stderr, so a debug line without `verbose`
        // fails the test.
        std::string want = std::string("(?s)") + (verbose ? std::string(kPlainLine) +
                                                              "DEBUG kestrolane::docker::api: inspecting container id=abc\n"
                                                        : "") +
                           kPlainLine + " INFO kestrolane::deploy: phase completed phase=render\n";
        EXPECT_TRUE(RE2::FullMatch(r.err, want)) << "verbose=" << verbose << "\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Logging, ColourUnlessNoColorIsSetToText) {
    struct Case {
        std::optional<std::string> no_color;
        bool colour;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"", true},
        {"1", false},
        {"false", false},  // any non-empty text
        {"\xff", true},    // not text: as if unset
    };
    for (const auto& c : cases) {
        auto r = run_in_child([&] {
            // The child starts with the environment of the test run, so the unset case has to
            // remove the variable itself.
            if (c.no_color)
                ::setenv("NO_COLOR", c.no_color->c_str(), 1);
            else
                ::unsetenv("NO_COLOR");
            return log_through_entry(false);
        });
        EXPECT_EQ(r.status, 0);
        // stderr is a file here, not a terminal: colour still follows NO_COLOR only
        EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.colour) << r.err;
        EXPECT_TRUE(r.err.find(" INFO") != std::string::npos) << r.err;
    }
}

TEST(Logging, LineLayout) {
    using namespace std::chrono;
    // The seconds stand for 08:15:30 UTC on 2025-06-01. The fraction .123456789 is expected as
    // .123456: cut to microseconds, where rounding would give .123457.
    kl::time::Timestamp when{seconds{1748765730} + nanoseconds{123'456'789}};
    struct Case {
        spdlog::level::level_enum level;
        bool colour;
        std::string want;
    };
    // Level names are right-aligned to five characters, so INFO and WARN get a leading space. With
    // colour, code 2 dims the time, the target and its colon, 32 makes INFO green and 31 makes
    // ERROR red; the message stays uncoloured.
    const Case cases[] = {
        {spdlog::level::info, false, "2025-06-01T08:15:30.123456Z  INFO kestrolane::docker::api: msg k=v\n"},
        {spdlog::level::warn, false, "2025-06-01T08:15:30.123456Z  WARN kestrolane::docker::api: msg k=v\n"},
        {spdlog::level::err, false, "2025-06-01T08:15:30.123456Z ERROR kestrolane::docker::api: msg k=v\n"},
        {spdlog::level::debug, false, "2025-06-01T08:15:30.123456Z DEBUG kestrolane::docker::api: msg k=v\n"},
        {spdlog::level::trace, false, "2025-06-01T08:15:30.123456Z TRACE kestrolane::docker::api: msg k=v\n"},
        {spdlog::level::info, true,
         "\x1b[2m2025-06-01T08:15:30.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
         "\x1b[2mkestrolane::docker::api\x1b[0m\x1b[2m:\x1b[0m msg k=v\n"},
        {spdlog::level::err, true,
         "\x1b[2m2025-06-01T08:15:30.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
         "\x1b[2mkestrolane::docker::api\x1b[0m\x1b[2m:\x1b[0m msg k=v\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kl::log::format_line(when, c.level, "kestrolane::docker::api", "msg k=v", c.colour), c.want);
}

// A message carrying outside text stays one line and drives no terminal.
TEST(Logging, TheMessageIsEscaped) {
    using namespace std::chrono;
    const kl::time::Timestamp when{seconds{1748765730}};
    const std::string head = "2025-06-01T08:15:30.000000Z  WARN kestrolane::x: ";
    // Quotes and non-ASCII letters pass unchanged. A raw line break would put `FAKE: two` on a
    // line of its own, looking like a separate event.
    std::vector<kl::test::HostileText> cases = {{"ordinary", "instância ✓ name=\"a b\"", "instância ✓ name=\"a b\""},
                                                {"line break", "one\nFAKE: two\r", "one\\nFAKE: two\\r"}};
    for (const auto& h : kl::test::hostile_terminal_texts()) cases.push_back(h);
    for (const auto& c : cases)
        EXPECT_EQ(kl::log::format_line(when, spdlog::level::warn, "kestrolane::x", "got " + c.text, false),
                  head + "got " + c.shown + "\n")
            << c.name;
}

TEST(Logging, NothingBeforeInstallAndASecondInstallIsAnInternalFault) {
    auto r = run_in_child([] {
        ::setenv("NO_COLOR", "1", 1);
        // A logger first used before the set-up keeps working after it.
        static constinit kl::log::Logger early{"kestrolane::early"};
        early->error("dropped: logging is not installed yet");
        spdlog::error("dropped: the plain interface before install");
        kl::startup::install_logging(false);
        early->info("kept");
        spdlog::warn("through the plain interface");
        spdlog::debug("below the level");
        // The fault is raised here, so the child ends with 101 and not with the 0 below.
        kl::startup::install_logging(false);
        return 0;
    });
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");  // never on stdout, where envelopes go
    EXPECT_NE(r.err.find("Z  INFO kestrolane::early: kept\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Z  WARN kestrolane: through the plain interface\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("below the level"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("internal fault: failed to install logging"), std::string::npos) << r.err;
}

TEST(Logging, FailedWritesDropTheEventOnly) {
    auto r = run_in_child([] {
        // /dev/full opens normally and then refuses writes with ENOSPC, so the install succeeds
        // and the event is what fails. Getting the 5 back shows that this did not end the child.
        int full = ::open("/dev/full", O_WRONLY);
        kl::log::install({.verbose = false, .colour = false, .fd = full});
        kl::log::get("kestrolane::x")->info("lost");
        return 5;
    });
    EXPECT_EQ(r.status, 5);
}

}  // namespace
