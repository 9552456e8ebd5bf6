#include "self_update/install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "core/files.hpp"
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
    kl::test::TempDir away{"/dev/shm"};
    fs::path elsewhere = away / ".kestrolane.new.4242";
};

TEST_F(AcrossFileSystems, ARefusedRenameRemovesTheOldFileAndCopiesTheNewOneIn) {
    kl::test::LogCapture log({"kestrolane::self_update"});
    EXPECT_TRUE(install_release(elsewhere, install_path, kLimit));
    EXPECT_EQ(kl::read_file(install_path), new_text);
    EXPECT_EQ(kl::test::file_mode(install_path), 0755u);
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(backup));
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

TEST_F(AcrossFileSystems, ARefusedRenameThatCannotBeCompletedKeepsTheBackupAndTheNewFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> chain;
        bool old_stays;  // else nothing stands at the install path
    };
    const std::vector<Case> cases = {
        {"old file append-only",
         [this] { ASSERT_EQ(kl::test::set_attribute(install_path, 'a', true), "") << "needs chattr +a (ext4)"; },
         {"Falha ao remover binário antigo", "Operation not permitted"},
         true},
        {"copy cut short",
         [this] { write_executable(elsewhere, new_text + std::string(64 * 1024, '#')); },
         {"Falha ao copiar binário para destino", "File too large"},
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
        if (c.old_stays) {
            expect_old_untouched();
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(install_path)));
        }
        EXPECT_EQ(kl::read_file(backup), old_text);
        EXPECT_EQ(kl::read_file(elsewhere), staged);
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

}  // namespace
}  // namespace kl::self_update
