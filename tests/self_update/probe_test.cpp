/*
 * Writes small shell scripts and broken files to a temporary directory, runs each through
 * run_version with a one-second limit, and checks both the result and the text that comes back.
 * The table separates three outcomes: an answer, a program that ran but failed, and a file the
 * system could not start.
 */
#include "self_update/probe.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kl::self_update {
namespace {

namespace fs = std::filesystem;

TEST(VersionRun, TellsAnswersFailuresAndProgramsThatNeverStart) {
    using R = VersionRun::Result;
    struct Case {
        const char* name;
        std::string content;
        unsigned mode;
        R result;
        std::string text;
    };
    // An answer comes back trimmed, but a failure reason keeps its final newline, as in "no such
    // option\n". Blank stderr counts as no reason, so the exit code is reported instead.
    std::vector<Case> cases = {
        // Only the ends are trimmed: inner spaces and lines stay.
        {"answers", "#!/bin/sh\nprintf '\\n  kestrolane  0.1.0\\nbuild x \\n\\n'\n", 0755, R::ok,
         "kestrolane  0.1.0\nbuild x"},
        // A run that writes no reason is described by how it ended, so a
        // message built on it never ends in an empty cause.
        {"fails quietly", "#!/bin/sh\nexit 1\n", 0755, R::failed, "saiu com o código 1"},
        {"fails with blanks only", "#!/bin/sh\necho '  ' >&2\nexit 4\n", 0755, R::failed, "saiu com o código 4"},
        {"killed quietly", "#!/bin/sh\nkill -9 $$\n", 0755, R::failed, "encerrado pelo sinal 9"},
        {"fails with a reason", "#!/bin/sh\necho 'no such option' >&2\nexit 2\n", 0755, R::failed, "no such option\n"},
        {"killed by a signal", "#!/bin/sh\necho dying >&2\nkill -9 $$\n", 0755, R::failed, "dying\n"},
        {"not executable", "#!/bin/sh\necho kestrolane 0.1.0\n", 0644, R::not_started, "Permission denied"},
        {"not a program", std::string("\x7f" "ELF garbage", 12), 0755, R::not_started, "Exec format error"},
        {"never answers", "#!/bin/sh\nexec sleep 30\n", 0755, R::failed, "sem resposta em 1 s"},
    };
    kl::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path exe = dir / c.name;
        kl::test::write_text(exe, c.content);
        // The 0644 case depends on this mode: without the execute bit the start itself is refused.
        fs::permissions(exe, fs::perms(c.mode));
        auto started = std::chrono::steady_clock::now();
        VersionRun run = run_version(exe, std::chrono::seconds(1));
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.text, c.text);
        // The bound is loose for slow machines, yet well below the 30 seconds the sleeping script
        // would take.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

}  // namespace
}  // namespace kl::self_update
