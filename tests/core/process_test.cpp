#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <chrono>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/support.hpp"

namespace {

TEST(Process, CapturesOutputStatusAndStdin) {
    kl::ProcessSpec spec;
    spec.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
    spec.stdin_bytes = std::string(200000, 'x');  // more than a pipe buffer
    auto r = kl::run_process(spec);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out.size(), 200000u);
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.success());
}

TEST(Process, EnvironmentAddedAndRemoved) {
    setenv("KL_PROC_TEST_DROP", "1", 1);
    kl::ProcessSpec spec;
    spec.argv = {"sh", "-c", "echo \"$KL_A|${KL_PROC_TEST_DROP:-gone}\""};
    spec.env = {{"KL_A", "v a l"}};
    spec.env_remove = {"KL_PROC_TEST_DROP"};
    EXPECT_EQ(kl::run_process(spec).out, "v a l|gone\n");
}

TEST(Process, TimeoutKillsChildAndItsGroup) {
    kl::ProcessSpec spec;
    spec.argv = {"sh", "-c", "sleep 30 & sleep 30"};
    spec.timeout = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    auto r = kl::run_process(spec);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.success());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    kl::ProcessSpec spec;
    spec.argv = {"printf", "%s|", "a b", "$(echo no)", ";ls"};
    EXPECT_EQ(kl::run_process(spec).out, "a b|$(echo no)|;ls|");
}

// A program that cannot be started is an error in the system's own words,
// its cause as the payload; one that can, beside them, runs.
TEST(Process, AProgramThatCannotBeStartedFailsInTheSystemsWords) {
    kl::test::TempDir dir;
    kl::test::write_text(dir / "runs", "#!/bin/sh\necho ran\n");
    std::filesystem::permissions(dir / "runs", std::filesystem::perms::owner_all);
    kl::test::write_text(dir / "plain", "#!/bin/sh\necho ran\n");
    std::filesystem::create_directories(dir / "on-path");
    kl::test::write_text(dir / "on-path/kl-plain-only", "#!/bin/sh\necho ran\n");
    const std::string path = (dir / "on-path").string() + ":" + std::getenv("PATH");
    kl::test::ScopedEnv search("PATH", path);
    struct Case {
        std::string program;
        int error;  // 0: it runs
    };
    const Case cases[] = {
        {(dir / "runs").string(), 0},
        {(dir / "plain").string(), EACCES},
        {dir.path().string(), EACCES},
        {(dir / "missing").string(), ENOENT},
        {"kl-no-such-program-xyz", ENOENT},
        {"kl-plain-only", EACCES},
    };
    for (const Case& c : cases) {
        kl::ProcessSpec spec;
        spec.argv = {c.program};
        if (c.error == 0) {
            EXPECT_EQ(kl::run_process(spec).out, "ran\n") << c.program;
            continue;
        }
        try {
            kl::run_process(spec);
            ADD_FAILURE() << c.program << " started";
        } catch (const kl::Error& e) {
            EXPECT_EQ(e.chain(), std::vector<std::string>{std::strerror(c.error)}) << c.program;
            const auto* code = e.payload<std::error_code>();
            ASSERT_NE(code, nullptr) << c.program;
            EXPECT_EQ(code->value(), c.error) << c.program;
        }
    }
}

}  // namespace

namespace {

TEST(Process, StdoutIntoAGivenDescriptor) {
    kl::test::TempDir tmp;
    const auto path = tmp / "out.txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    kl::ProcessSpec spec;
    spec.argv = {"sh", "-c", "cat; echo err >&2"};
    spec.stdin_bytes = "to the file\n";
    spec.stdout_fd = fd;
    auto r = kl::run_process(spec);
    ::close(fd);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(kl::read_file(path), "to the file\n");
}

}  // namespace

namespace {

TEST(Process, EachCapturedOutputIsHeldToItsBound) {
    // Output up to the bound on either stream is collected whole; one byte
    // more ends the run with an error naming the bound, never a result cut
    // short.
    struct Case {
        const char* script;
        bool refused;
    };
    const Case cases[] = {
        {"head -c 4096 /dev/zero", false},
        {"head -c 4096 /dev/zero >&2", false},
        {"head -c 4097 /dev/zero", true},
        {"head -c 4097 /dev/zero >&2", true},
        // A child that never stops writing is stopped at the bound, not
        // waited for.
        {"cat /dev/zero", true},
    };
    for (const Case& c : cases) {
        for (bool limited : {false, true}) {
            kl::ProcessSpec spec;
            spec.argv = {"sh", "-c", c.script};
            spec.max_output_bytes = 4096;
            if (limited) spec.timeout = std::chrono::seconds(20);
            const auto started = std::chrono::steady_clock::now();
            if (!c.refused) {
                const auto r = kl::run_process(spec);
                EXPECT_TRUE(r.success()) << c.script;
                EXPECT_EQ(r.out.size() + r.err.size(), 4096u) << c.script;
                continue;
            }
            try {
                kl::run_process(spec);
                ADD_FAILURE() << c.script << ": no error";
            } catch (const kl::Error& e) {
                EXPECT_EQ(e.message(), "the output of sh is larger than the 4 KiB it may hold; it was cut there")
                    << c.script;
                const auto* payload = e.payload<kl::OutputTooLarge>();
                ASSERT_NE(payload, nullptr) << c.script;
                EXPECT_EQ(payload->bound, 4096u);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.script;
        }
    }
}

// A run that names no bound is held to the default one: a program the
// caller did not expect to write much (a hook, a probe, a clone) cannot fill
// memory. Output at the bound is still collected whole.
TEST(Process, ACapturedOutputIsBoundedWhenTheCallerNamesNoBound) {
    kl::ProcessSpec at_bound;
    at_bound.argv = {"sh", "-c", "head -c " + std::to_string(kl::kHeldOutputBound) + " /dev/zero"};
    const auto r = kl::run_process(at_bound);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out.size(), kl::kHeldOutputBound);

    kl::ProcessSpec endless;
    endless.argv = {"sh", "-c", "cat /dev/zero >&2"};
    try {
        kl::run_process(endless);
        ADD_FAILURE() << "no error";
    } catch (const kl::Error& e) {
        EXPECT_EQ(e.message(), "the output of sh is larger than the 64 MiB it may hold; it was cut there");
    }
}

}  // namespace

namespace {

// Whether process `pid` still runs: a zombie counts as ended.
bool still_running(pid_t pid) {
    std::string stat;
    try {
        stat = kl::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    } catch (const kl::Error&) {
        return false;
    }
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A child whose own child writes past the bound: the call ends soon after
// the bound, and nothing it started is left writing, with a time limit (its
// process group is killed) or without one (the writer loses its pipe).
TEST(Process, NothingAChildStartedOutlivesItsOutputBound) {
    kl::test::TempDir dir;
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "with a time limit" : "without one");
        const std::filesystem::path pid_file = dir.path() / (limited ? "limited" : "unlimited");
        kl::ProcessSpec spec;
        spec.argv = {"sh", "-c", "yes & echo $! > \"$0\"; wait", pid_file.string()};
        spec.max_output_bytes = 1 << 20;
        if (limited) spec.timeout = std::chrono::seconds(30);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(kl::run_process(spec), kl::Error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        const pid_t writer = static_cast<pid_t>(std::stol(kl::read_file(pid_file, 64)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (still_running(writer) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(still_running(writer)) << "pid " << writer;
    }
}

}  // namespace
