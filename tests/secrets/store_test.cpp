/*
 * Checks the store that keeps each instance secret as a plain file of its own, at uid/secrets/name
 * under a root. The tests cover which names may become path parts, that bytes go in and out
 * unchanged, that files stay private to their owner, and that a missing secret is told apart from
 * a failing file system. The last two need real files at their limits: a writer process killed
 * over and over, and a file at and just past the size bound.
 */
#include "secrets/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "core/error.hpp"
#include "core/files.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::test::TempDir;
using namespace kl::secrets;

namespace {

// A store under a fresh root for the test's lifetime.
struct Store {
    TempDir dir;
    const fs::path& root() const { return dir.path(); }
    // Spells the path out by hand, so the layout is checked independently of secret_file_path.
    fs::path file(const std::string& uid, const std::string& name) const { return dir.path() / uid / "secrets" / name; }
};

// The kind is empty when the error carried no IoErrorKind, or when nothing was thrown.
struct Failure {
    std::string message;
    std::optional<kl::IoErrorKind> kind;
};

// The message and payload of the kl::Error `fn` throws.
Failure failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        // Only kl::Error is caught; an exception of another type escapes and fails the test.
        const kl::IoErrorKind* kind = e.payload<kl::IoErrorKind>();
        return {e.message(), kind ? std::optional(*kind) : std::nullopt};
    }
    return {"<no error>", std::nullopt};
}

// A directory that does not exist counts as having no entries.
bool entries_under(const fs::path& dir) { return fs::exists(dir) && !fs::is_empty(dir); }

}  // namespace

TEST(SecretStore, ComponentsOutsideLettersDigitsDashAndUnderscoreAreRefusedBeforeAnyPathIsTouched) {
    // Pairs a refused value with its form in the message: quotes and newlines are escaped, while
    // the accented letter is printed as it is. That letter is refused because only ASCII letters
    // count, and ".." because it would climb out of the directory.
    const std::pair<std::string, std::string> refused[] = {
        {".env", R"(".env")"}, {"a.b", R"("a.b")"}, {"a/b", R"("a/b")"}, {"", R"("")"},
        {"\xc3\xa9", "\"\xc3\xa9\""}, {"a b", R"("a b")"}, {"..", R"("..")"}, {"a\nb", R"("a\nb")"},
        {"say\"hi\"", R"("say\"hi\"")"},
    };
    Store store;
    for (const auto& [value, quoted] : refused) {
        const std::string name_message = "name inválido como componente de caminho: " + quoted;
        const std::string uid_message = "instance_uid inválido como componente de caminho: " + quoted;
        // Each call has one bad component and one good one, so the message must name the right
        // culprit. The lambdas hold references to the loop's values and run within the same pass.
        const std::pair<std::string, std::function<void()>> operations[] = {
            {name_message, [&] { check_path_component("name", value); }},
            {name_message, [&] { secret_file_path(store.root(), "app", value); }},
            {name_message, [&] { write_instance_secret(store.root(), "app", value, "v"); }},
            {name_message, [&] { read_instance_secret(store.root(), "app", value); }},
            {name_message, [&] { remove_instance_secret(store.root(), "app", value); }},
            {uid_message, [&] { write_instance_secret(store.root(), value, "K", "v"); }},
            {uid_message, [&] { read_instance_secret(store.root(), value, "K"); }},
            {uid_message, [&] { list_instance_secrets(store.root(), value); }},
            {uid_message, [&] { remove_instance_secret(store.root(), value, "K"); }},
        };
        for (const auto& [message, op] : operations) {
            const Failure got = failure(op);
            EXPECT_EQ(got.message, message);
            EXPECT_EQ(got.kind, kl::IoErrorKind::invalid_input) << message;
        }
    }
    // Holds after every refused call, writes included: not even an instance directory was created.
    EXPECT_FALSE(entries_under(store.dir.path()));
    // The env command words it with its own label.
    EXPECT_EQ(failure([&] { check_path_component("KEY", "a.b"); }).message,
              R"(KEY inválido como componente de caminho: "a.b")");

    // The edges of what is allowed: a lone digit, a leading underscore and an inner dash.
    for (const char* accepted : {"DB_PASSWORD", "api-key", "X1", "_x", "9"}) {
        EXPECT_NO_THROW(check_path_component("name", accepted)) << accepted;
        EXPECT_EQ(secret_file_path(store.root(), "app-1", accepted), store.file("app-1", accepted));
    }
}

TEST(SecretStore, StoresExactlyTheValueBytesAndReadsThemBackUnchanged) {
    Store store;
    // Not even the instance directory exists yet, and that reads as no secret rather than as an
    // error.
    EXPECT_EQ(read_instance_secret(store.root(), "never", "DB_PASSWORD"), std::nullopt);

    write_instance_secret(store.root(), "app", "TOKEN", "abcdef");
    // The new value is shorter on purpose: overwriting in place without truncating would leave
    // "abcdef".
    write_instance_secret(store.root(), "app", "TOKEN", "abc");
    EXPECT_EQ(kl::read_file(store.file("app", "TOKEN")), "abc");
    EXPECT_EQ(read_instance_secret(store.root(), "app", "TOKEN"), "abc");
    EXPECT_EQ(read_instance_secret(store.root(), "app", "OTHER"), std::nullopt);

    // Values that a text-minded reader would spoil: a final newline, CRLF, outer spaces, nothing
    // at all, and quotes or dollar signs. The empty one must come back as an empty string, not as
    // a missing secret.
    const std::string values[] = {"line\n", "  padded \r\n\n", "", "caf\xc3\xa9 $x ${y} '\"\\"};
    for (const auto& value : values) {
        write_instance_secret(store.root(), "app", "V", value);
        EXPECT_EQ(kl::read_file(store.file("app", "V")), value);
        EXPECT_EQ(read_instance_secret(store.root(), "app", "V"), value);
    }
}

TEST(SecretStore, ContentThatIsNotUtf8IsInvalidDataAndNamesNoValue) {
    Store store;
    // The literal is split because a hex escape takes every hex digit that follows, and the 2
    // would join it. The byte 0xFF never occurs in valid UTF-8.
    kl::test::write_text(store.file("app", "BIN"), "hunter\xff" "2-hunter");
    const Failure got = failure([&] { read_instance_secret(store.root(), "app", "BIN"); });
    EXPECT_EQ(got.kind, kl::IoErrorKind::invalid_data);
    // The system's own words for a whole-file read that is not UTF-8.
    EXPECT_EQ(got.message, "stream did not contain valid UTF-8");
}

// The mode is part of every write, not only of the one that creates the file.
TEST(SecretStore, EveryWriteLeavesTheFileOwnerOnlyWhateverItsOldMode) {
    Store store;
    write_instance_secret(store.root(), "app", "K", "first");
    EXPECT_TRUE(fs::is_directory(store.dir.path() / "app" / "secrets"));
    EXPECT_EQ(kl::test::file_mode(store.file("app", "K")), 0600u);

    // A file someone widened (or an older writer left) must not keep
    // exposing the new value.
    ASSERT_EQ(::chmod(store.file("app", "K").c_str(), 0644), 0);
    // The file is 0644 at this point, so a write that kept the existing mode would fail the next
    // check.
    write_instance_secret(store.root(), "app", "K", "second");
    EXPECT_EQ(kl::test::file_mode(store.file("app", "K")), 0600u);
    EXPECT_EQ(read_instance_secret(store.root(), "app", "K"), "second");
}

// An entry is listed only if it is a regular file whose name is a valid component, so a listed
// name can be passed back to read or remove.
TEST(SecretStore, ListingKeepsOnlyStoredSecretFilesInByteOrder) {
    Store store;
    EXPECT_TRUE(list_instance_secrets(store.root(), "app").empty());
    for (const char* name : {"b", "A", "a", "_z", "Z-1"}) write_instance_secret(store.root(), "app", name, "v");
    const fs::path dir = store.dir.path() / "app" / "secrets";
    fs::create_directory(dir / "subdir");
    // The link points at a real secret and has a valid name, so only its being a link keeps it
    // out.
    fs::create_symlink(dir / "a", dir / "link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    kl::test::write_text(dir / ".hidden", "v");
    kl::test::write_text(dir / ".K.tmp-123-abc", "v");  // an interrupted write
    kl::test::write_text(dir / "a.b", "v");
    // Opening a fifo for reading blocks until a writer appears, so the listing has to judge it by
    // type without opening it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // Byte order puts capitals first, then the underscore, then small letters, unlike a dictionary
    // order.
    EXPECT_EQ(list_instance_secrets(store.root(), "app"), (std::vector<std::string>{"A", "Z-1", "_z", "a", "b"}));
    // An instance that never stored anything gives an empty list, not an error.
    EXPECT_TRUE(list_instance_secrets(store.root(), "other").empty());
}

TEST(SecretStore, RemovalTellsARemovedSecretFromOneNeverStored) {
    Store store;
    // Nothing exists under the root yet, so a missing directory counts as not stored, just like a
    // missing file.
    EXPECT_EQ(remove_instance_secret(store.root(), "app", "K"), Removal::not_stored);
    write_instance_secret(store.root(), "app", "K", "v");
    EXPECT_EQ(remove_instance_secret(store.root(), "app", "K"), Removal::removed);
    EXPECT_FALSE(fs::exists(store.file("app", "K")));
    EXPECT_EQ(remove_instance_secret(store.root(), "app", "K"), Removal::not_stored);
    EXPECT_EQ(read_instance_secret(store.root(), "app", "K"), std::nullopt);
}

TEST(SecretStore, FileSystemFailuresAreErrorsNotMissingSecrets) {
    Store store;
    // The instance's place is taken by a file: nothing can be stored there
    // and that must not read as "never stored".
    kl::test::write_text(store.dir.path() / "app", "not a directory");
    // Going through a regular file as if it were a directory fails with "not a directory", which
    // differs from "not found". Only the latter may count as a missing secret.
    EXPECT_FALSE(kl::test::error_chain([&] { read_instance_secret(store.root(), "app", "K"); }).empty());
    EXPECT_FALSE(kl::test::error_chain([&] { write_instance_secret(store.root(), "app", "K", "v"); }).empty());
    EXPECT_FALSE(kl::test::error_chain([&] { list_instance_secrets(store.root(), "app"); }).empty());
    EXPECT_FALSE(kl::test::error_chain([&] { remove_instance_secret(store.root(), "app", "K"); }).empty());
}

// A writer storing ever new values in a loop is killed with SIGKILL at random
// moments; the file must always hold one whole value.
TEST(SecretStore, AWriterKilledMidWriteLeavesTheOldOrTheNewValue) {
    Store store;
    // 65,536 copies of one letter followed by the number that picks it: 27 gives a run of b and
    // then "27". The letter and the number vouch for each other.
    auto value_of = [](std::uint64_t n) { return std::string(64 * 1024, static_cast<char>('a' + n % 26)) + std::to_string(n); };
    // Reads the number behind the run and rebuilds the value from it. A short run, mixed letters
    // or a number cut so that it picks another letter all fail the comparison: "27" cut to "2"
    // would call for c.
    auto is_whole = [&](const std::string& v) {
        const std::size_t digits = v.find_first_of("0123456789");
        if (digits != 64 * 1024) return false;
        return v == value_of(std::stoull(v.substr(digits)));
    };
    // Stored before any writer starts, so a child killed before its first write still leaves a
    // whole value to find.
    write_instance_secret(store.root(), "app", "BIG", value_of(0));
    std::mt19937 rng(std::random_device{}());
    // From 0.1 to 15 milliseconds, so kills fall at different points of a write.
    std::uniform_int_distribution<int> delay_us(100, 15000);

    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this loop normally. On an exception it ends through _exit, which
        // skips destructors and exit handlers, so it cannot remove the directory the parent still
        // uses.
        if (pid == 0) {
            for (std::uint64_t n = 1;; ++n) {
                try {
                    // The round is part of the number, so values differ between rounds as long as
                    // a child makes fewer than a million writes.
                    write_instance_secret(store.root(), "app", "BIG", value_of(static_cast<std::uint64_t>(round) * 1000000 + n));
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit code 3 from a failed write is not a signal, so a writer that broke down is not
        // mistaken for one that was killed. The child has been waited for, so nothing writes
        // during the checks below.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round;

        auto stored = read_instance_secret(store.root(), "app", "BIG");
        ASSERT_TRUE(stored.has_value()) << "round " << round;
        EXPECT_TRUE(is_whole(*stored)) << "round " << round << ": " << stored->size() << " bytes";
        EXPECT_EQ(kl::test::file_mode(store.file("app", "BIG")), 0600u);
    }
    // Whatever the killed writers left behind must not show up as a secret.
    EXPECT_EQ(list_instance_secrets(store.root(), "app"), std::vector<std::string>{"BIG"});
}

// A secret is held to 16 MiB, far above any password, key or certificate
// chain: the program's own write of that size reads back whole, a file one
// byte larger is refused without being read, in the reader's words (each
// caller names the secret).
TEST(SecretStore, AFileIsReadUpToTheBoundAndRefusedPastIt) {
    Store store;
    // Exactly the bound, which is still allowed; one byte more is refused below.
    const std::string largest(kl::secret_file_max_bytes, 'k');
    write_instance_secret(store.root(), "app", "CHAIN", largest);
    EXPECT_EQ(read_instance_secret(store.root(), "app", "CHAIN"), largest);

    // Sparse: claiming the size costs nothing, reading it would.
    fs::resize_file(store.file("app", "CHAIN"), kl::secret_file_max_bytes + 1);
    // The added byte is zero, which is valid UTF-8, so only the size can be the reason for the
    // refusal.
    EXPECT_EQ(failure([&] { read_instance_secret(store.root(), "app", "CHAIN"); }).message,
              "larger than the 16 MiB allowed for this file");
}
