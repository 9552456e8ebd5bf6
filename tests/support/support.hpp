#pragma once
// Shared test helpers: temporary directories, running the built binary, and
// the private Docker engine started by scripts/run-tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/waits.hpp"

namespace kl::test {

// A fresh directory removed (with its content) when the object goes away.
class TempDir {
public:
    TempDir();
    // One under `under`, for a test that needs another file system.
    explicit TempDir(const std::filesystem::path& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The program under test as the build placed it, the checkout's root and its
// tests/fixtures directory. Only the support library's build_paths.cpp is
// compiled with these absolute paths: a test unit's flags then name nothing of
// the checkout, so the compiler cache reuses it in any other clone.
std::string kestrolane_binary();
std::filesystem::path source_dir();
std::filesystem::path fixtures_dir();

// A run's standard error without the one line in which the program says
// that the suite's KL_TEST_WAITS shortens its waits: what a test compares
// with the program's own texts. Every runner of the program below hands
// back its standard error through it.
std::string without_test_waits_warning(std::string err);
// The program's standard error appended to the log at `path` (a terminal
// session's, see PtySession), read as above; empty while there is none.
std::string stderr_log_text(const std::filesystem::path& path);

// Runs build/kestrolane with `args` (no shell), NO_COLOR=1 and the given
// environment additions; stdin gets `stdin_bytes` or /dev/null; stderr
// without the shortened waits' line.
kl::ProcessResult run_kestrolane(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {},
                                 const std::optional<std::string>& stdin_bytes = std::nullopt);

// The waits of the programs the suite runs, shortened: a test that measures
// none of them spends no time on them. The suite sets KL_TEST_WAITS to these
// when it starts (unless it is set already: empty runs the suite with whole
// waits), so every program it runs and every context it builds has them; a
// host a test builds itself takes short_waits(). A test of a wait runs the
// program with whole_waits() among its environment, or keeps its host's
// defaults.
kl::Waits short_waits();
std::map<std::string, std::string> whole_waits();
// The suite's KL_TEST_WAITS with the Docker engine's answer awaited at most
// `limit`: for a test of an engine that never answers, which the program
// waits for two minutes.
std::string waits_with_docker_answer(std::chrono::milliseconds limit);

// The private engine's DOCKER_HOST; fails the calling test (not skips) when
// the suite was started without one.
std::string docker_host();
// The imported busybox image tag.
std::string test_image();
// A name unique to this test process, for containers/networks/volumes.
std::string unique_name(const std::string& stem);

// Sets (or, with nullopt, unsets) an environment variable for the object's
// lifetime and restores the previous state afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The permission bits of `path` (0 when it cannot be stat'ed).
unsigned file_mode(const std::filesystem::path& path);

// Sets the process umask for the object's lifetime (a child started
// meanwhile, such as the built binary, inherits it).
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned old_;
};

// The messages of the kl::Error `fn` throws, outermost first; empty when it
// does not throw.
std::vector<std::string> error_chain(const std::function<void()>& fn);
// The outermost of those messages, or "<no error>".
std::string error_message(const std::function<void()>& fn);
// All of them joined by " | ", or "<no error>": one text to compare or print.
std::string error_of(const std::function<void()>& fn);

// Writes a file (creating parent directories).
void write_text(const std::filesystem::path& path, const std::string& text);
// Writes a program anyone may run (mode 0755): a stand-in for one the code
// under test starts.
void write_executable(const std::filesystem::path& path, const std::string& text);

}  // namespace kl::test
