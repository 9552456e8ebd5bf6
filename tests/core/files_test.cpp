// Bounded reads of regular files, the atomic writer's stale temporaries,
// the lock file that is never a link, staged writes (nothing reaches the
// target before commit, an abandoned stage leaves no temporary behind, links
// at the target are replaced, never written through) and writes in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/replaced_file.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;

namespace {

using kl::test::file_mode;
using kl::test::ScopedUmask;
using kl::test::TempDir;
using kl::test::write_text;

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
    // By path, through a directory held open, and without syncing.
    const std::pair<const char*, std::function<void(const fs::path&)>> writers[] = {
        {"write_file_atomic", [](const fs::path& dir) { kl::write_file_atomic(dir / "config.yaml", "new key", 0600); }},
        {"OpenDir::write_atomic",
         [](const fs::path& dir) { kl::OpenDir::open(dir).write_atomic("config.yaml", "new key", 0600); }},
        // Unsynced, but whole and in place all the same.
        {"write_file_replaced",
         [](const fs::path& dir) { kl::write_file_replaced(dir / "config.yaml", "new key", 0600); }},
    };
    for (const auto& [writer, write] : writers) {
        SCOPED_TRACE(writer);
        kl::test::TempDir dir;
        fs::path target = dir / "config.yaml";
        std::string stale = ".config.yaml.tmp-" + std::to_string(gone_pid()) + "-00000000deadbeef";
        std::string live = ".config.yaml.tmp-" + std::to_string(::getppid()) + "-00000000deadbeef";
        std::string other_target = ".other.yaml.tmp-" + std::to_string(gone_pid()) + "-00000000deadbeef";
        std::string no_pid = ".config.yaml.tmp-notapid";
        // An operator's files that merely begin like a temporary, under a
        // process id that is gone too: never ours to remove.
        const std::string gone = std::to_string(gone_pid());
        const std::vector<std::string> look_alikes = {
            ".config.yaml.tmp-" + gone + "-backup",
            ".config.yaml.tmp-" + gone + "-00000000deadbeef.orig",
            ".config.yaml.tmp-" + gone + "-00000000DEADBEEF",
            ".config.yaml.tmp-" + gone + "-deadbeef",
            ".config.yaml.tmp-" + gone + "-",
        };
        for (const auto& name : {stale, live, other_target, no_pid}) kl::test::write_text(dir / name, "old key");
        for (const auto& name : look_alikes) kl::test::write_text(dir / name, "the operator's copy");
        // A link under a stale temporary's name goes as a name: what it
        // leads to stays.
        const std::string stale_link = ".config.yaml.tmp-" + gone + "-0123456789abcdef";
        kl::test::write_text(dir / "elsewhere", "kept");
        fs::create_symlink(dir / "elsewhere", dir / stale_link);
        write(dir.path());
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / stale_link)));
        EXPECT_EQ(kl::read_file(dir / "elsewhere"), "kept");
        EXPECT_EQ(kl::read_file(target), "new key");
        EXPECT_EQ(file_mode(target), 0600u);
        EXPECT_FALSE(fs::exists(dir / stale));
        EXPECT_TRUE(fs::exists(dir / live));  // its writer may still rename it
        EXPECT_TRUE(fs::exists(dir / other_target));
        EXPECT_TRUE(fs::exists(dir / no_pid));
        for (const auto& name : look_alikes) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::exists(dir / name));
            EXPECT_EQ(kl::read_file(dir / name), "the operator's copy");
        }
    }
}

TEST(OpenDir, ChildrenAreNeverReachedThroughALink) {
    TempDir t;
    fs::create_directory(t / "real");
    fs::create_directory_symlink(t / "real", t / "linked");
    write_text(t / "plain", "x");
    const auto dir = kl::OpenDir::open(t.path());

    ASSERT_TRUE(dir.child("real", false, 0700));
    EXPECT_EQ(dir.child("real", false, 0700)->path(), t / "real");
    EXPECT_EQ(dir.child("missing", false, 0700), std::nullopt);
    EXPECT_FALSE(fs::exists(t / "missing"));
    for (const bool create : {false, true})
        EXPECT_EQ(failure([&] { dir.child("linked", create, 0700); }),
                  (t / "linked").string() + " is a symbolic link: refused, not followed");
    EXPECT_EQ(failure([&] { dir.child("plain", true, 0700); }), (t / "plain").string() + " is not a directory");
    EXPECT_EQ(failure([&] { dir.child("..", true, 0700); }), (t / "..").string() + ": not one plain path component");

    const auto made = dir.child("made", true, 0700);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(t / "made"));
    made->set_mode(0750);
    EXPECT_EQ(file_mode(t / "made"), 0750u);
}

// What is written or removed through a directory held open lands in that
// very directory, though its path has since been swapped for a link.
TEST(OpenDir, WritesAndRemovalsStayInTheDirectoryHeld) {
    TempDir t, elsewhere;
    fs::create_directory(t / "keys");
    const auto keys = kl::OpenDir::open(t.path()).child("keys", false, 0700);
    ASSERT_TRUE(keys);
    fs::rename(t / "keys", t / "moved");
    fs::create_directory_symlink(elsewhere.path(), t / "keys");

    keys->write_atomic("app.conf", "port=1", 0644);
    EXPECT_EQ(kl::read_file(t / "moved/app.conf"), "port=1");
    EXPECT_EQ(file_mode(t / "moved/app.conf"), 0644u);
    EXPECT_TRUE(keys->contains("app.conf"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // A link in it is removed itself, never what it points to.
    write_text(elsewhere / "secret", "s");
    fs::create_symlink(elsewhere / "secret", t / "moved/link");
    EXPECT_TRUE(keys->contains("link"));
    keys->remove("link");
    keys->remove("app.conf");
    keys->remove("never-there");
    EXPECT_TRUE(fs::is_empty(t / "moved"));
    EXPECT_EQ(kl::read_file(elsewhere / "secret"), "s");
}

// A file read through a directory held open comes with its mode; what is
// not a regular file there, a link above all, is refused by name.
TEST(OpenDir, ReadsOnlyRegularFilesWithTheirMode) {
    TempDir t, elsewhere;
    write_text(t / "app.conf", "port=1\n");
    fs::permissions(t / "app.conf", fs::perms(0640));
    write_text(elsewhere / "secret", "s");
    fs::create_symlink(elsewhere / "secret", t / "link");
    fs::create_directory(t / "sub");
    const auto dir = kl::OpenDir::open(t.path());

    const auto read = dir.read_regular("app.conf", 64);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content, "port=1\n");
    EXPECT_EQ(read->mode, 0640u);
    EXPECT_EQ(dir.read_regular("missing", 64), std::nullopt);
    const std::pair<std::string, std::string> refused[] = {
        {"link", (t / "link").string() + " is a symbolic link: refused, not followed"},
        {"sub", "Failed to read " + (t / "sub").string() + ": Is a directory"},
        {"..", (t / "..").string() + ": not one plain path component"},
    };
    for (const auto& [name, message] : refused) EXPECT_EQ(failure([&] { dir.read_regular(name, 64); }), message) << name;
    EXPECT_EQ(failure([&] { dir.read_regular("app.conf", 6); }),
              "Failed to read " + (t / "app.conf").string() + ": larger than the 6 bytes allowed for this file");
}

TEST(FileLock, NeverThroughALink) {
    kl::test::TempDir dir;
    fs::create_symlink(dir / "elsewhere", dir / ".lock");
    EXPECT_NE(failure([&] { kl::FileLock::try_acquire(dir / ".lock"); }).find("is a symbolic link"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}


TEST(StagedFile, TargetsChangeOnlyOnCommitAndAbandonedStagesLeaveNothing) {
    TempDir dir;
    write_text(dir / "key.pem", "old key");
    write_text(dir / "cert.pem", "old cert");
    {
        auto key = kl::StagedFile::write(dir / "key.pem", "new key", 0600);
        auto cert = kl::StagedFile::write(dir / "cert.pem", "new cert", 0644);
        EXPECT_EQ(kl::read_file(dir / "key.pem"), "old key");
        EXPECT_EQ(entries(dir.path()), 4u);  // two targets, two temporaries
    }
    EXPECT_EQ(kl::read_file(dir / "key.pem"), "old key");
    EXPECT_EQ(kl::read_file(dir / "cert.pem"), "old cert");
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(StagedFile, CommittedFilesHaveTheirModeWhateverTheUmask) {
    TempDir dir;
    ScopedUmask umask(0077);
    auto key = kl::StagedFile::write(dir / "key.pem", "k", 0600);
    auto cert = kl::StagedFile::write(dir / "cert.pem", "c", 0644);
    EXPECT_EQ(file_mode(dir / "key.pem"), 0u);  // not there yet
    key.commit();
    cert.commit();
    EXPECT_EQ(kl::read_file(dir / "key.pem"), "k");
    EXPECT_EQ(file_mode(dir / "key.pem"), 0600u);
    EXPECT_EQ(file_mode(dir / "cert.pem"), 0644u);
    EXPECT_EQ(entries(dir.path()), 2u);
}

// A file created or truncated: a new one as the umask says, an existing one
// as it was; always whole.
TEST(WriteFileAtomicKeepingMode, NewFilesFollowTheUmaskAndExistingOnesKeepTheirMode) {
    TempDir dir;
    ScopedUmask umask(0077);
    kl::write_file_atomic_keeping_mode(dir / "new.yaml", "fresh");
    EXPECT_EQ(kl::read_file(dir / "new.yaml"), "fresh");
    EXPECT_EQ(file_mode(dir / "new.yaml"), 0600u);
    {
        ScopedUmask open(0022);
        kl::write_file_atomic_keeping_mode(dir / "open.yaml", "x");
        EXPECT_EQ(file_mode(dir / "open.yaml"), 0644u);
    }

    for (const unsigned mode : {0640u, 0604u, 0755u}) {
        write_text(dir / "kept.yaml", "a much longer old content");
        fs::permissions(dir / "kept.yaml", static_cast<fs::perms>(mode));
        kl::write_file_atomic_keeping_mode(dir / "kept.yaml", "new");
        EXPECT_EQ(kl::read_file(dir / "kept.yaml"), "new");
        EXPECT_EQ(file_mode(dir / "kept.yaml"), mode);
    }

    // A link at the path is replaced, as by every atomic write, and what it
    // named is left alone; the new file takes the mode of what it named.
    write_text(dir / "outside", "precious");
    fs::permissions(dir / "outside", static_cast<fs::perms>(0640));
    fs::create_symlink("outside", dir / "link.yaml");
    kl::write_file_atomic_keeping_mode(dir / "link.yaml", "new");
    EXPECT_FALSE(fs::is_symlink(dir / "link.yaml"));
    EXPECT_EQ(kl::read_file(dir / "link.yaml"), "new");
    EXPECT_EQ(file_mode(dir / "link.yaml"), 0640u);
    EXPECT_EQ(kl::read_file(dir / "outside"), "precious");
    // A mode for new files of a kind of their own, narrowed by the umask
    // like any other; an existing file still keeps its mode.
    kl::write_file_atomic_keeping_mode(dir / "record.json", "{}", 0640);
    EXPECT_EQ(file_mode(dir / "record.json"), 0600u);
    kl::write_file_atomic_keeping_mode(dir / "kept.yaml", "again", 0600);
    EXPECT_EQ(file_mode(dir / "kept.yaml"), 0755u);
    EXPECT_EQ(entries(dir.path()), 6u);  // no temporary left behind
}

// A writer that may not give the replacement the file's owner writes the
// file in place instead: it stays the owner's, with its mode.
TEST(WriteFileAtomicKeepingMode, AFileWhoseOwnerCannotBeGivenIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to set up";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path file = dir / "shared.yaml";
    write_text(file, "old content, longer than the new");
    ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    struct stat was {};
    ASSERT_EQ(::stat(file.c_str(), &was), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user, who may write the file and its directory.
        if (::setgid(4321) != 0 || ::setuid(4321) != 0) ::_exit(2);
        try {
            kl::write_file_atomic_keeping_mode(file, "new");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kl::read_file(file), "new");
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_uid, 1234u);
    EXPECT_EQ(now.st_gid, 2345u);
    EXPECT_EQ(now.st_mode & 07777, 0666u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary left behind
}

TEST(StagedFile, LinkAtTheTargetIsReplacedNotFollowed) {
    TempDir dir;
    write_text(dir / "outside", "precious");
    fs::create_symlink(dir / "outside", dir / "key.pem");
    kl::write_file_atomic(dir / "key.pem", "secret", 0600);
    EXPECT_FALSE(fs::is_symlink(dir / "key.pem"));
    EXPECT_EQ(kl::read_file(dir / "key.pem"), "secret");
    EXPECT_EQ(kl::read_file(dir / "outside"), "precious");
}

TEST(StagedFile, FailedCommitReportsTheStepAndRemovesTheTemporary) {
    TempDir dir;
    fs::create_directories(dir / "key.pem" / "inside");  // a non-empty directory cannot be renamed over
    auto staged = kl::StagedFile::write(dir / "key.pem", "k", 0600);
    try {
        staged.commit();
        FAIL() << "commit over a non-empty directory succeeded";
    } catch (const kl::Error& e) {
        ASSERT_NE(kl::file_step(e), nullptr);
        EXPECT_EQ(*kl::file_step(e), kl::FileStep::rename);
        ASSERT_NE(e.payload<kl::FileFailure>(), nullptr);
        EXPECT_EQ(e.payload<kl::FileFailure>()->cause, std::strerror(EISDIR));
    }
    EXPECT_EQ(entries(dir.path()), 1u);
}

// The failure's payload carries the step and the system's text apart, so a
// caller gives the cause under its own context without cutting the message;
// the message itself still names the step and the file, then the cause.
TEST(WriteFileAtomic, AFailureCarriesItsStepAndTheSystemsTextApart) {
    TempDir dir;
    fs::create_directories(dir / "full" / "config.yaml" / "inside");
    struct Case {
        fs::path target;
        kl::FileStep step;
        int error;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {dir / "missing: dir" / "config.yaml", kl::FileStep::create_temp, ENOENT,
         "Failed to create " + (dir / "missing: dir").string() + "/.config.yaml.tmp-"},
        {dir / "full" / "config.yaml", kl::FileStep::rename, EISDIR,
         "Failed to rename " + (dir / "full").string() + "/.config.yaml.tmp-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        try {
            kl::write_file_atomic(c.target, "k", 0600);
            ADD_FAILURE() << "the write succeeded";
        } catch (const kl::Error& e) {
            const auto* failure = e.payload<kl::FileFailure>();
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->step, c.step);
            EXPECT_EQ(failure->cause, std::strerror(c.error));
            ASSERT_EQ(e.chain().size(), 1u);
            EXPECT_EQ(e.chain().back().rfind(c.message_start, 0), 0u) << e.chain().back();
            EXPECT_TRUE(e.chain().back().ends_with(std::string(": ") + std::strerror(c.error))) << e.chain().back();
        }
    }
}

TEST(WriteFileSynced, NewFilesAre0600AndExistingOnesKeepTheirMode) {
    TempDir t;
    const mode_t old_umask = ::umask(0);
    kl::write_file_synced(t / "new", "fresh");
    ::umask(old_umask);
    EXPECT_EQ(kl::read_file(t / "new"), "fresh");
    EXPECT_EQ(file_mode(t / "new"), 0600u);

    write_text(t / "shared", "a much longer old content");
    fs::permissions(t / "shared", static_cast<fs::perms>(0644));
    kl::write_file_synced(t / "shared", "short");
    EXPECT_EQ(kl::read_file(t / "shared"), "short");  // truncated, not overlaid
    EXPECT_EQ(file_mode(t / "shared"), 0644u);

    EXPECT_EQ(kl::test::error_chain([&] { kl::write_file_synced(t / "missing/dir/file", "x"); }),
              (std::vector<std::string>{"abrindo " + (t / "missing/dir/file").string(), "No such file or directory"}));
    // A FIFO without a reader fails instead of blocking the deploy.
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(kl::test::error_message([&] { kl::write_file_synced(t / "fifo", "x"); }),
              "abrindo " + (t / "fifo").string());
}

TEST(PathText, ParentComponentIsAWholeDotDotBetweenSlashes) {
    struct Case {
        std::string_view path;
        bool parent;
    };
    const Case cases[] = {
        {"..", true},          {"../a", true},   {"a/..", true},  {"a/../b", true}, {"/x/../y", true},
        {"a//../b", true},     {"", false},      {"a/b/c", false}, {"...", false}, {"..a/b", false},
        {"a/b..", false},      {"a/.../b", false}, {"./a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kl::has_parent_component(c.path), c.parent) << '"' << c.path << '"';
}

}  // namespace
