// The host file system as the doctor and the scan see it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/error.hpp"
#include "edgewarden/host.hpp"
#include "support/support.hpp"

namespace kl::edgewarden {
namespace {

using kl::test::TempDir;
namespace fs = std::filesystem;

// Exercises RealFs and SystemClock against the real system, using temporary directories. Expected
// failures go through this helper, which gives the first message of the error chain, or a fixed
// marker when nothing was thrown, so that a missing error shows up as a plain string mismatch.
std::string failure(const std::function<void()>& fn) {
    auto chain = kl::test::error_chain(fn);
    return chain.empty() ? "<no error>" : chain.front();
}

TEST(RealFs, WriteAtomicCreatesTheParentAndLeavesNoTemporaryFile) {
    TempDir dir;
    // The variable shares its name with the namespace alias. `fs::path` still works, since a name
    // before `::` is looked up among namespaces and types only.
    RealFs fs;
    {
        // A new file as the umask says; a rewritten one keeps its mode.
        kl::test::ScopedUmask umask(0077);
        // `dyn` does not exist yet. The mode checked below is 0666 less the umask 0077, that is
        // 0600.
        fs.write_atomic(dir / "dyn/app.yml", "a: 1\n");
    }
    EXPECT_EQ(fs.read_to_string(dir / "dyn/app.yml"), "a: 1\n");
    EXPECT_EQ(kl::test::file_mode(dir / "dyn/app.yml"), 0600u);
    // A single entry shows that no temporary file stayed beside the target.
    EXPECT_EQ(fs.read_dir(dir / "dyn"), std::vector<fs::path>{dir / "dyn/app.yml"});
    // Differs from the 0600 of the first write, so the last mode check proves that the rewrite
    // kept the file's current mode.
    fs::permissions(dir / "dyn/app.yml", static_cast<fs::perms>(0640));
    fs.write_atomic(dir / "dyn/app.yml", "a: 2\n");
    EXPECT_EQ(fs.read_to_string(dir / "dyn/app.yml"), "a: 2\n");
    EXPECT_EQ(kl::test::file_mode(dir / "dyn/app.yml"), 0640u);

    // A one-component relative path lands in the current directory.
    fs::path cwd = fs::current_path();
    // The parent path of `rel.yml` is empty, which has to mean the current directory and not a
    // missing parent. The directory is process-wide, so it is set back before the check.
    fs::current_path(dir.path());
    fs.write_atomic("rel.yml", "x");
    fs::current_path(cwd);
    EXPECT_TRUE(fs.is_file(dir / "rel.yml"));

    EXPECT_EQ(failure([&] { fs.write_atomic("/", "x"); }), "write_atomic: no parent dir for /");
}

TEST(RealFs, AnswersAndErrorsOfTheOtherOperations) {
    TempDir dir;
    RealFs fs;
    kl::test::write_text(dir / "f", "text");
    kl::test::write_text(dir / "bad", std::string("\xff\xfe"));
    fs.create_dir_all(dir / "d/e");
    // Creating a directory that already exists must not throw.
    fs.create_dir_all(dir / "d/e");
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "link-to-dir").c_str()), 0);
    // A link without a target counts as no file and raises no error, while a link to a directory
    // is followed.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

    EXPECT_TRUE(fs.is_dir(dir / "link-to-dir"));
    EXPECT_FALSE(fs.is_file(dir / "dangling"));
    EXPECT_FALSE(fs.is_dir(dir / "f"));
    EXPECT_FALSE(fs.is_file(dir / "missing"));

    // The number is the system's errno: 20 is ENOTDIR and 2 is ENOENT on Linux.
    EXPECT_EQ(failure([&] { fs.read_dir(dir / "f"); }), "Not a directory (os error 20)");
    EXPECT_EQ(failure([&] { fs.read_to_string(dir / "missing"); }), "No such file or directory (os error 2)");
    EXPECT_EQ(failure([&] { fs.read_to_string(dir / "bad"); }), "stream did not contain valid UTF-8");

    // Removing a file that is not there succeeds quietly; removing a directory is refused.
    fs.remove_file(dir / "missing");
    fs.remove_file(dir / "f");
    EXPECT_FALSE(fs.is_file(dir / "f"));
    EXPECT_NE(failure([&] { fs.remove_file(dir / "d"); }), "<no error>");
}

TEST(SystemClock, ReadsTheRealTimeClock) {
    WallTime t = SystemClock().now();
    // The two clocks are read one after the other, so a second may tick over in between.
    EXPECT_NEAR(static_cast<double>(t.seconds), static_cast<double>(::time(nullptr)), 2.0);
    EXPECT_LT(t.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace kl::edgewarden
