#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "manifest/deploy_lock.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::manifest::DeployLock;

namespace {

// A child process that takes the lock of `uid` (as the command `holder`
// when one is given), reports on a pipe and then waits until it is killed.
struct LockHolder {
    pid_t pid = -1;
    LockHolder(const fs::path& root, const std::string& uid, const std::string& holder = "") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            char ok = 'n';
            try {
                if (!holder.empty()) kl::manifest::name_lock_holder(holder);
                auto lock = DeployLock::acquire(root, uid);
                ok = 'y';
                (void)!::write(fds[1], &ok, 1);
                for (;;) ::pause();
            } catch (...) {
                (void)!::write(fds[1], &ok, 1);
                ::_exit(1);
            }
        }
        ::close(fds[1]);
        char got = 0;
        (void)!::read(fds[0], &got, 1);
        ::close(fds[0]);
        if (got != 'y') throw std::runtime_error("child could not take the lock");
    }
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~LockHolder() { kill(); }
};

std::string acquire_error(const fs::path& root, const std::string& uid) {
    return kl::test::error_of([&] { DeployLock::acquire(root, uid); });
}

// Runs `body` in a child process: its exit status (the body's return value).
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
            status = 98;
        }
        ::_exit(status);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DeployLock, SecondProcessFailsAtOnceAndOtherInstancesAreFree) {
    kl::test::TempDir root;
    LockHolder holder(root.path(), "app-001");

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(acquire_error(root.path(), "app-001"),
              "instância travada: outro deploy de `app-001` está em andamento");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    EXPECT_NO_THROW(DeployLock::acquire(root.path(), "app-002"));

    holder.kill();
    EXPECT_NO_THROW(DeployLock::acquire(root.path(), "app-001"));
    fs::path lock = root / "manifests/app-001/.lock";
    ASSERT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST(DeployLock, SameProcessSecondAcquireFailsUntilGuardIsGone) {
    kl::test::TempDir root;
    {
        auto first = DeployLock::acquire(root.path(), "web");
        struct stat st{};
        ASSERT_EQ(::stat((root / "manifests/web/.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(acquire_error(root.path(), "web").find("outro deploy de `web`"), std::string::npos);
    }
    EXPECT_NO_THROW(DeployLock::acquire(root.path(), "web"));
}

TEST(DeployLock, LockPathThatIsADirectoryFails) {
    kl::test::TempDir root;
    fs::create_directories(root / "manifests/web/.lock");
    std::string err = acquire_error(root.path(), "web");
    EXPECT_NE(err.find("abrindo lockfile " + (root / "manifests/web/.lock").string()), std::string::npos)
        << err;
}

TEST(DeployLock, RejectsUidsThatAreNotOnePathComponent) {
    kl::test::TempDir root;
    for (std::string uid : {"", "..", ".", "a/b", "../escape", ".hidden"}) {
        std::string err = acquire_error(root.path(), uid);
        EXPECT_NE(err.find("invalid instance uid"), std::string::npos) << uid << ": " << err;
    }
    EXPECT_FALSE(fs::exists(root / "escape"));
    EXPECT_FALSE(fs::exists(root / "manifests"));
}

// A refused run is told which command and process hold the lock, from the
// note its holder left beside the lock file; the lock file stays empty, and
// a note that does not read as one is not repeated.
TEST(DeployLock, ARefusalNamesTheCommandAndProcessHoldingIt) {
    kl::test::TempDir root;
    const fs::path note = root / "manifests/app-001/.lock.holder";
    {
        LockHolder holder(root.path(), "app-001", "upgrade");
        EXPECT_EQ(acquire_error(root.path(), "app-001"),
                  fmt::format("instância travada: outro deploy de `app-001` está em andamento — em uso por `upgrade` "
                              "(pid {})",
                              holder.pid));
        EXPECT_EQ(fs::file_size(root / "manifests/app-001/.lock"), 0u);
    }
    // A holder killed leaves its note; the next holder writes its own.
    EXPECT_TRUE(fs::exists(note));
    {
        LockHolder holder(root.path(), "app-001", "replace cut");
        EXPECT_THAT(acquire_error(root.path(), "app-001"),
                    testing::EndsWith(fmt::format("— em uso por `replace cut` (pid {})", holder.pid)));
    }

    const std::string refused = "instância travada: outro deploy de `app-001` está em andamento";
    auto held = kl::FileLock::try_acquire(root / "manifests/app-001/.lock");
    ASSERT_TRUE(held);
    for (const std::string& text : {std::string("\x1b]8;;https://x\x07upgrade\n12\n"), std::string("upgrade\n12; rm\n"),
                                    std::string("upgrade"), std::string(300, 'a') + "\n1\n"}) {
        kl::test::write_text(note, text);
        EXPECT_EQ(acquire_error(root.path(), "app-001"), refused) << text;
    }
    // A link in the note's place is not followed, even to a text that reads
    // as a note.
    fs::remove(note);
    kl::test::write_text(root / "elsewhere", "upgrade\n12\n");
    fs::create_symlink(root / "elsewhere", note);
    EXPECT_EQ(acquire_error(root.path(), "app-001"), refused);
    fs::remove(note);
    EXPECT_EQ(acquire_error(root.path(), "app-001"), refused);
}

// A holder that lets go removes its note; one whose note was replaced
// meanwhile leaves the other's alone.
TEST(DeployLock, ReleasingRemovesOnlyTheHoldersOwnNote) {
    kl::test::TempDir root;
    const fs::path note = root / "manifests/web/.lock.holder";
    EXPECT_EQ(in_child([&] {
                  kl::manifest::name_lock_holder("update");
                  { auto lock = DeployLock::acquire(root.path(), "web"); }
                  return fs::exists(note) ? 1 : 0;
              }),
              0);
    EXPECT_EQ(in_child([&] {
                  kl::manifest::name_lock_holder("update");
                  {
                      auto lock = DeployLock::acquire(root.path(), "web");
                      if (!fs::exists(note)) return 2;
                      kl::test::write_text(note, "deploy\n1\n");
                  }
                  return fs::exists(note) ? 0 : 1;
              }),
              0);
}

// A child handed the descriptor of its parent's lock (as `replace cut`
// hands it to its deploy) holds that lock; any other process is refused,
// and a descriptor of another file takes nothing over.
TEST(DeployLock, AChildHandedItsParentsLockHoldsItAndNoOtherProcessDoes) {
    kl::test::TempDir root;
    auto lock = DeployLock::acquire(root.path(), "web");
    const auto handed = [&](int fd, const std::string& uid) {
        return in_child([&] {
            // As an exec hands it down: open across it.
            ::fcntl(fd, F_SETFD, 0);
            ::setenv(kl::manifest::child_lock_variable, std::to_string(fd).c_str(), 1);
            kl::manifest::take_inherited_lock();
            if (std::getenv(kl::manifest::child_lock_variable)) return 3;
            if (::fcntl(fd, F_GETFD) != FD_CLOEXEC) return 4;
            try {
                auto taken = DeployLock::acquire(root.path(), uid);
            } catch (const kl::Error&) {
                return 1;
            }
            return 0;
        });
    };
    EXPECT_EQ(handed(lock.descriptor(), "web"), 0);
    EXPECT_EQ(in_child([&] { return acquire_error(root.path(), "web").empty() ? 1 : 0; }), 0);
    const int other = ::open((root / "elsewhere").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 3);
    EXPECT_EQ(handed(other, "web"), 1);
    ::close(other);
    // The parent still holds it after the child went.
    EXPECT_NE(acquire_error(root.path(), "web").find("outro deploy de `web`"), std::string::npos);
}
