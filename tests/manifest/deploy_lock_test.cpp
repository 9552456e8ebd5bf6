#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/error.hpp"
#include "manifest/deploy_lock.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::manifest::DeployLock;

namespace {

// A child process that takes the lock of `uid`, reports on a pipe and then
// waits until it is killed.
struct LockHolder {
    pid_t pid = -1;
    LockHolder(const fs::path& root, const std::string& uid) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            char ok = 'n';
            try {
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
