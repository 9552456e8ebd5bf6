#include <fcntl.h>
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

TEST(Process, MissingProgramIsAnError) {
    kl::ProcessSpec spec;
    spec.argv = {"kl-no-such-program-xyz"};
    EXPECT_THROW(kl::run_process(spec), kl::Error);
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
