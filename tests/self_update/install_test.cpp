#include "self_update/install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text_lines.hpp"
#include "support/immutable.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace kl::self_update {
namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;

constexpr auto kLimit = std::chrono::seconds(10);

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

void write_executable(const fs::path& path, const std::string& text) {
    kl::test::write_text(path, text);
    fs::permissions(path, fs::perms(0755));
}

void set_immutable(const fs::path& path, bool on) {
    std::string err = kl::test::set_immutable(path, on);
    ASSERT_EQ(err, "") << "this test needs a file system with the immutable attribute (ext4) and the right to set it";
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        write_executable(install_path, old_text);
        write_executable(new_file, new_text);
    }
    void expect_old_untouched() {
        EXPECT_EQ(kl::read_file(install_path), old_text);
        EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
    }
    // A directory holding the given programs, to stand in for the search path.
    fs::path tools(const std::map<std::string, std::string>& programs) {
        fs::path bin = dir / "tools";
        fs::create_directories(bin);
        for (const auto& [name, body] : programs) write_executable(bin / name, script(body));
        return bin;
    }

    TempDir dir;
    fs::path install_path = dir / "bin" / "kestrolane";
    fs::path backup = dir / "bin" / "kestrolane.backup";
    fs::path new_file = dir / "bin" / ".kestrolane.new.4242";
    std::string old_text = script("echo kestrolane 0.67.0");
    std::string new_text = script("echo kestrolane 10.67.0");
};

TEST_F(Install, ReplacesTheOldExecutableAndDropsEveryBackup) {
    kl::test::write_text(backup, "a backup from an earlier run");
    fs::permissions(new_file, fs::perms(0600));
    kl::test::LogCapture log({"kestrolane::self_update"});
    EXPECT_TRUE(install_release(new_file, install_path, kLimit));
    EXPECT_EQ(kl::read_file(install_path), new_text);
    EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(new_file));
    EXPECT_NE(log.text().find("Criando backup em: " + backup.string()), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Instalando em: " + install_path.string()), std::string::npos) << log.text();
}

TEST_F(Install, IntoAnEmptyPlaceMakesNoBackup) {
    fs::path fresh = dir / "new" / "dir" / "kestrolane";
    fs::path staged = dir / "new" / "dir" / ".kestrolane.new.1";
    write_executable(staged, new_text);
    EXPECT_FALSE(install_release(staged, fresh, kLimit));
    EXPECT_EQ(kl::read_file(fresh), new_text);
    EXPECT_FALSE(fs::exists(fresh.string() + ".backup"));
}

TEST_F(Install, WithoutABackupNothingChanges) {
    // A directory stands where the backup goes: the old executable would have
    // no copy once replaced, so the installation does not start.
    kl::test::write_text(backup / "keep", "not ours");
    auto chain = kl::test::error_chain([&] { install_release(new_file, install_path, kLimit); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Falha ao criar backup em " + backup.string());
    EXPECT_EQ(chain[1], "Is a directory");
    expect_old_untouched();
    EXPECT_EQ(kl::read_file(backup / "keep"), "not ours");
    EXPECT_TRUE(fs::exists(new_file));
}

TEST_F(Install, ANewExecutableThatFailsWhereItIsInstalledIsRolledBack) {
    // It answers as the staged file, but not under its installed name.
    write_executable(new_file, script(R"(case "${0##*/}" in kestrolane) echo "broken here" >&2; exit 3;; esac
echo kestrolane 10.67.0)"));
    auto chain = kl::test::error_chain([&] { install_release(new_file, install_path, kLimit); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Atualização desfeita: versão anterior restaurada em " + install_path.string());
    EXPECT_EQ(chain[1], "Binário instalado falhou ao executar: broken here");
    expect_old_untouched();
    EXPECT_FALSE(fs::exists(backup));

    // With nothing installed before, nothing stays installed.
    fs::path fresh = dir / "fresh" / "kestrolane";
    fs::path staged = dir / "fresh" / ".kestrolane.new.2";
    write_executable(staged, script("exit 1"));
    chain = kl::test::error_chain([&] { install_release(staged, fresh, kLimit); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Atualização desfeita: " + fresh.string() + " removido");
    // It wrote no reason: the cause says how it ended instead of nothing.
    EXPECT_EQ(chain[1], "Binário instalado falhou ao executar: saiu com o código 1");
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Install, LiftsAndRestoresTheImmutableAttribute) {
    set_immutable(install_path, true);
    kl::test::Thaw thaw{install_path};
    kl::test::LogCapture log({"kestrolane::self_update"});
    EXPECT_TRUE(install_release(new_file, install_path, kLimit));
    EXPECT_EQ(kl::read_file(install_path), new_text);
    EXPECT_TRUE(kl::test::has_immutable_flag(install_path));
    EXPECT_FALSE(fs::exists(backup));
    std::string text = log.text();
    auto removed = text.find("Removed immutable bit from " + install_path.string() + " for self-update");
    auto installing = text.find("Instalando em: ");
    auto restored = text.find("Restored immutable bit on " + install_path.string());
    ASSERT_NE(removed, std::string::npos) << text;
    ASSERT_NE(restored, std::string::npos) << text;
    EXPECT_LT(removed, installing);
    EXPECT_LT(installing, restored);
}

TEST_F(Install, AnImmutableFileThatCannotBeLiftedStaysWithTheHint) {
    set_immutable(install_path, true);
    kl::test::Thaw thaw{install_path};
    kl::test::ScopedEnv path(
        "PATH", tools({{"lsattr", "exec /usr/bin/lsattr \"$@\""},
                       {"chattr", "echo \"chattr: Operation not permitted while setting flags on $2\" >&2; exit 1"}})
                    .string());
    kl::test::LogCapture log({"kestrolane::self_update"});
    auto chain = kl::test::error_chain([&] { install_release(new_file, install_path, kLimit); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Falha ao remover binário antigo: o arquivo está marcado como immutable (chattr +i). "
                        "Como root: 'sudo chattr -i " + install_path.string() + "' antes de tentar de novo.");
    EXPECT_EQ(chain[1], "Operation not permitted");
    EXPECT_NE(log.text().find("chattr -i " + install_path.string() +
                              " failed: chattr: Operation not permitted while setting flags on " +
                              install_path.string()),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("Restored immutable bit"), std::string::npos);
    expect_old_untouched();
    // "the old executable, the temporary file and the backup" stay.
    EXPECT_EQ(kl::read_file(backup), old_text);
    EXPECT_EQ(kl::read_file(new_file), new_text);
}

// A new file on another file system than the install path: the kernel
// refuses to rename it there (EXDEV), while the old file can be removed.
class AcrossFileSystems : public Install {
protected:
    void SetUp() override {
        Install::SetUp();
        struct stat a {}, b {};
        ASSERT_EQ(::stat(dir.path().c_str(), &a), 0);
        ASSERT_EQ(::stat(away.path().c_str(), &b), 0);
        ASSERT_NE(a.st_dev, b.st_dev) << "this test needs /dev/shm on another file system than the temp directory";
        write_executable(elsewhere, new_text);
        fs::permissions(elsewhere, fs::perms(0600));
    }
    // Files of the installation's own beside the install path.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(install_path.parent_path()))
            if (e.path().filename().string().rfind(".kestrolane.install.", 0) == 0) out.push_back(e.path().string());
        return out;
    }
    kl::test::TempDir away{"/dev/shm"};
    fs::path elsewhere = away / ".kestrolane.new.4242";
};

TEST_F(AcrossFileSystems, ARefusedRenameCopiesTheNewFileBesideAndRenamesItOver) {
    kl::test::LogCapture log({"kestrolane::self_update"});
    EXPECT_TRUE(install_release(elsewhere, install_path, kLimit));
    EXPECT_EQ(kl::read_file(install_path), new_text);
    EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_NE(log.text().find("Instalando em: " + install_path.string()), std::string::npos) << log.text();
}

// Lowers the largest file this process may write, so that the copy of the new
// executable fails while the small backup still fits.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
    }
    rlimit saved {};
    void (*old_handler)(int) = nullptr;
};

// Where no rename can put the new file in place (the copy beside the install
// path cut short too), the old file is removed and the new one copied in; a
// copy cut short then puts the backup back, so the old executable stands
// there again.
TEST_F(AcrossFileSystems, ARefusedRenameThatCannotBeCompletedKeepsTheOldExecutable) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> chain;
        bool backup_stays;  // else it was renamed back into place
    };
    const std::vector<Case> cases = {
        {"old file append-only",
         [this] { ASSERT_EQ(kl::test::set_attribute(install_path, 'a', true), "") << "needs chattr +a (ext4)"; },
         {"Falha ao remover binário antigo", "Operation not permitted"},
         true},
        {"copy cut short",
         [this] { write_executable(elsewhere, new_text + std::string(64 * 1024, '#')); },
         {"Atualização desfeita: versão anterior restaurada em " + install_path.string(),
          "Falha ao copiar binário para destino", "File too large"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_executable(install_path, old_text);
        c.arrange();
        kl::test::Thaw thaw{install_path, 'a'};
        std::string staged = kl::read_file(elsewhere);
        std::vector<std::string> chain;
        {
            FileSizeLimit limit(16 * 1024);
            chain = kl::test::error_chain([&] { install_release(elsewhere, install_path, kLimit); });
        }
        EXPECT_EQ(chain, c.chain);
        expect_old_untouched();
        EXPECT_EQ(fs::exists(backup), c.backup_stays);
        if (c.backup_stays) {
            EXPECT_EQ(kl::read_file(backup), old_text);
        }
        EXPECT_EQ(kl::read_file(elsewhere), staged);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(Install, WithoutLsattrNothingCountsAsImmutableAndChattrNeverRuns) {
    fs::path trace = dir / "chattr-ran";
    kl::test::ScopedEnv path("PATH", tools({{"chattr", "echo \"$@\" >> " + trace.string()}}).string());
    EXPECT_TRUE(install_release(new_file, install_path, kLimit));
    EXPECT_EQ(kl::read_file(install_path), new_text);

    // A really immutable file then cannot be replaced, and says so plainly.
    write_executable(new_file, new_text);
    set_immutable(install_path, true);
    kl::test::Thaw thaw{install_path};
    auto chain = kl::test::error_chain([&] { install_release(new_file, install_path, kLimit); });
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Falha ao remover binário antigo");
    EXPECT_FALSE(fs::exists(trace));
    EXPECT_EQ(kl::read_file(install_path), new_text);
}

// What stands at the install path after an installation run in a child
// process: its bytes, and what it answers to `--version`.
struct Standing {
    std::string bytes;
    std::string version;  // standard output, or "" when it does not run
};

Standing standing_at(const fs::path& install_path) {
    Standing s;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(install_path, ec))) return s;
    s.bytes = kl::read_file(install_path);
    kl::ProcessSpec spec;
    spec.argv = {install_path.string(), "--version"};
    spec.timeout = std::chrono::seconds(10);
    try {
        auto r = kl::run_process(spec);
        if (r.success()) s.version = r.out;
    } catch (const kl::Error&) {
        // Not a program that runs: no version.
    }
    return s;
}

// Runs `body` in a child process of its own and returns how it ended (the
// raw wait status). What the child reports it writes to files.
int in_child(const std::function<void()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A run killed between the steps of the installation: before the rename (by
// the lsattr it runs after the backup), after it (by the new executable's
// own check run from the install path), and in the middle of the copy of a
// new file from another file system beside the install path (the file size
// limit's signal). At every moment one whole executable, old or new, stands
// at the path and runs.
TEST_F(AcrossFileSystems, AKillBetweenTheStepsLeavesAWorkingProgramAtThePath) {
    const fs::path marker = dir / "kill-once";
    const std::string killing_new = script("if [ \"${0##*/}\" = kestrolane ] && [ -e '" + marker.string() +
                                           "' ]; then rm -f '" + marker.string() +
                                           "'; kill -9 $PPID; sleep 5; fi\necho kestrolane 10.67.0");
    struct Case {
        const char* name;
        bool from_elsewhere;
        std::string new_bytes;
        std::map<std::string, std::string> tools;  // programs put first on the search path
        int signal;
        bool new_stands;
    };
    const std::vector<Case> cases = {
        {"before the rename", false, new_text, {{"lsattr", "kill -9 $PPID; sleep 5"}}, SIGKILL, false},
        {"after the rename", false, killing_new, {}, SIGKILL, true},
        {"copying beside the install path", true, new_text + std::string(64 * 1024, '#'), {}, SIGXFSZ, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_executable(install_path, old_text);
        fs::remove(backup);
        const fs::path staged = c.from_elsewhere ? elsewhere : new_file;
        write_executable(staged, c.new_bytes);
        kl::test::write_text(marker, "");
        const std::string path = tools(c.tools).string() + ":" + std::getenv("PATH");
        const int status = in_child([&] {
            ::setenv("PATH", path.c_str(), 1);
            if (c.signal == SIGXFSZ) {
                rlimit lower{16 * 1024, 16 * 1024};
                ::setrlimit(RLIMIT_FSIZE, &lower);
                std::signal(SIGXFSZ, SIG_DFL);
            }
            install_release(staged, install_path, kLimit);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        const Standing s = standing_at(install_path);
        EXPECT_EQ(s.bytes, c.new_stands ? c.new_bytes : old_text);
        EXPECT_EQ(s.version, c.new_stands ? "kestrolane 10.67.0\n" : "kestrolane 0.67.0\n");
        for (const std::string& leftover : leftovers()) fs::remove(leftover);
        fs::remove(tools({}) / "lsattr");
    }
}

// An install directory on a small file system of its own (a tmpfs mounted in
// a mount namespace of the child's own), and a new file on another one: the
// new executable is copied beside the old one when the disk holds both and
// the backup; with room for only one of them, the old file makes way; with
// room for neither, the backup goes back in place; with no room for a
// backup, nothing changes. Each time a whole program stands at the path.
TEST_F(AcrossFileSystems, AFullFileSystemLeavesAWorkingProgramAtThePath) {
    std::string old_bytes = script("echo kestrolane 0.67.0");
    old_bytes.append(40960 - old_bytes.size(), '#');
    std::string new_bytes = script("echo kestrolane 10.67.0");
    new_bytes.append(102400 - new_bytes.size(), '#');
    ASSERT_EQ(old_bytes.size(), 40960u);
    ASSERT_EQ(new_bytes.size(), 102400u);
    struct Case {
        int kib;  // the file system's size
        bool new_stands;
        std::string error;  // the failure's chain, " | " between its messages
    };
    const fs::path small = dir / "small";
    const fs::path installed = small / "kestrolane";
    const std::vector<Case> cases = {
        {256, true, ""},
        {160, true, ""},
        {120, false,
         "Atualização desfeita: versão anterior restaurada em " + installed.string() +
             " | Falha ao copiar binário para destino | No space left on device"},
        {60, false, "Falha ao criar backup em " + installed.string() + ".backup | No space left on device"},
    };
    const fs::path report = dir / "report";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kib) + " KiB");
        write_executable(elsewhere, new_bytes);
        fs::create_directories(small);
        const int status = in_child([&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", small.c_str(), "tmpfs", 0, ("size=" + std::to_string(c.kib) + "k").c_str()) != 0) {
                kl::test::write_text(report, std::string("mount: ") + std::strerror(errno));
                ::_exit(2);
            }
            write_executable(installed, old_bytes);
            std::string error = kl::test::error_of([&] { install_release(elsewhere, installed, kLimit); });
            const Standing s = standing_at(installed);
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(small)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            std::string listing;
            for (const auto& n : names) listing += n + " ";
            kl::test::write_text(report, error + "\n" + s.version + listing + "\n" +
                                             (s.bytes == new_bytes ? "new" : s.bytes == old_bytes ? "old" : "other"));
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "needs root to mount a tmpfs in a namespace of its own: " << kl::read_file(report);
        const std::vector<std::string> lines = kl::split_lines(kl::read_file(report));
        ASSERT_EQ(lines.size(), 4u) << kl::read_file(report);
        EXPECT_EQ(lines[0], c.error.empty() ? "<no error>" : c.error);
        EXPECT_EQ(lines[1], c.new_stands ? "kestrolane 10.67.0" : "kestrolane 0.67.0");
        EXPECT_EQ(lines[3], c.new_stands ? "new" : "old");
        // Nothing of the installation's own is left on the small disk: no
        // partial copy, and no backup once the old executable is back.
        EXPECT_EQ(lines[2], "kestrolane ");
    }
}

}  // namespace
}  // namespace kl::self_update
