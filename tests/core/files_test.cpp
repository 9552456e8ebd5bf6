// Bounded reads of regular files, the atomic writer's stale temporaries and
// the lock file that is never a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/error.hpp"
#include "core/files.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

std::string failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(ReadRegularFile, OnlyRegularFilesUpToTheCap) {
    kl::test::TempDir dir;
    kl::test::write_text(dir / "ten", "0123456789");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    EXPECT_EQ(kl::read_regular_file(dir / "ten", 10), "0123456789");
    EXPECT_EQ(kl::read_regular_file(dir / "absent", 10), std::nullopt);
    EXPECT_EQ(failure([&] { kl::read_regular_file(dir / "ten", 9); }), "larger than the 9 bytes allowed for this file");
    EXPECT_EQ(failure([&] { kl::read_regular_file(dir / "fifo", 10); }), "not a regular file");
    EXPECT_EQ(failure([&] { kl::read_regular_file(dir / "zero", 10); }), "not a regular file");
    EXPECT_EQ(failure([&] { kl::read_regular_file(dir.path(), 10); }), "Is a directory");
    EXPECT_EQ(failure([&] { kl::read_file(dir / "fifo"); }),
              "Failed to read " + (dir / "fifo").string() + ": not a regular file");
    EXPECT_EQ(kl::size_text(256 * 1024), "256 KiB");
    EXPECT_EQ(kl::size_text(4 * 1024 * 1024), "4 MiB");
}

// A pid that no process has: a child that has exited and been reaped.
pid_t gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(WriteFileAtomic, RemovesTemporariesWhoseWriterIsGone) {
    kl::test::TempDir dir;
    fs::path target = dir / "config.yaml";
    std::string stale = ".config.yaml.tmp-" + std::to_string(gone_pid()) + "-00000000deadbeef";
    std::string live = ".config.yaml.tmp-" + std::to_string(::getppid()) + "-00000000deadbeef";
    std::string other_target = ".other.yaml.tmp-" + std::to_string(gone_pid()) + "-00000000deadbeef";
    std::string no_pid = ".config.yaml.tmp-notapid";
    for (const auto& name : {stale, live, other_target, no_pid}) kl::test::write_text(dir / name, "old key");
    kl::write_file_atomic(target, "new key", 0600);
    EXPECT_EQ(kl::read_file(target), "new key");
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_TRUE(fs::exists(dir / live));  // its writer may still rename it
    EXPECT_TRUE(fs::exists(dir / other_target));
    EXPECT_TRUE(fs::exists(dir / no_pid));
}

TEST(FileLock, NeverThroughALink) {
    kl::test::TempDir dir;
    fs::create_symlink(dir / "elsewhere", dir / ".lock");
    EXPECT_NE(failure([&] { kl::FileLock::try_acquire(dir / ".lock"); }).find("is a symbolic link"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
