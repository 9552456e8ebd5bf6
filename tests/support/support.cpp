/*
 * Gives tests directories and process settings that undo themselves, a runner for the built
 * binary, and error and log texts ready to compare. A static initialiser puts shortened waits into
 * this process's environment before main, and programs started later inherit them unless their own
 * environment overrides it. The program's warning about those waits is cut from the error output
 * of runs and logs by one shared filter. Environment and umask belong to the whole process, so the
 * scoped objects affect other threads too and must end in reverse order.
 */
#include "support/support.hpp"

#include "core/error.hpp"
#include "core/test_waits_warning.hpp"
#include "core/waits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace kl::test {

namespace fs = std::filesystem;

namespace {

// Long enough for a container that fails at its start to have failed, and
// for the waits' order to stay (the judgement's wait longer than its window).
constexpr const char* kShortWaits =
    "replacement_start=1000ms,sample_window=400ms,health_poll=200ms,route_poll=200ms,cert_poll=200ms,"
    "restart_settle=200ms,restore_settle=200ms,apply_health_poll=200ms";

// Before any test runs, so that every program started inherits it.
const bool short_waits_set = [] { return ::setenv(kl::kTestWaitsVariable, kShortWaits, 0) == 0; }();

}  // namespace

kl::Waits short_waits() { return kl::process_waits(); }

// An empty value is passed because leaving the variable out would let the child inherit the
// suite's shortened waits.
std::map<std::string, std::string> whole_waits() { return {{kl::kTestWaitsVariable, ""}}; }

// Keeps the suite's waits and appends one: "a=1ms" with a limit of 500 gives
// "a=1ms,docker_answer=500ms". An unset or empty variable gives no leading comma.
std::string waits_with_docker_answer(std::chrono::milliseconds limit) {
    const char* suite = std::getenv(kl::kTestWaitsVariable);
    std::string text = suite ? suite : "";
    return text + (text.empty() ? "" : ",") + "docker_answer=" + std::to_string(limit.count()) + "ms";
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
    // mkdtemp overwrites the six X in place, so it needs a writable string, and the path is taken
    // only afterwards.
    std::string tmpl = (under / "kltest.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload leaves undeletable content behind quietly, as an exception leaving a
    // destructor would end the test program.
    fs::remove_all(path_, ec);
}

std::string without_test_waits_warning(std::string err) {
    const std::string start = std::string(kl::kTestWaitsWarning) + " ";
    // The position is a line start on each pass, so the warning's words in the middle of a line
    // don't match. Only the first matching line goes: "a\nWARNING x\nb\n" becomes "a\nb\n".
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = err.find('\n', at);
        const std::size_t next = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, start.size(), start) == 0) return err.erase(at, next - at);
        at = next;
    }
    return err;
}

std::string stderr_log_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return without_test_waits_warning(std::string(std::istreambuf_iterator<char>(in), {}));
}

kl::ProcessResult run_kestrolane(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::optional<std::string>& stdin_bytes) {
    kl::ProcessSpec spec;
    spec.argv.push_back(kestrolane_binary());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    // Only a default: a test that passes its own NO_COLOR, even an empty one, keeps it.
    if (!spec.env.count("NO_COLOR")) spec.env["NO_COLOR"] = "1";
    spec.stdin_bytes = stdin_bytes;
    spec.timeout = std::chrono::seconds(120);
    // The program's own output, whole: some tests print past any bound.
    spec.max_output_bytes.reset();
    kl::ProcessResult r = kl::run_process(spec);
    r.err = without_test_waits_warning(std::move(r.err));
    return r;
}

std::string docker_host() {
    const char* h = std::getenv("DOCKER_HOST");
    if (!h || !*h) {
        // ADD_FAILURE records the failure without leaving the function, so a value must still be
        // returned.
        ADD_FAILURE() << "DOCKER_HOST is not set: run the tests through `make test`, which starts the private "
                         "Docker engine (scripts/test-dockerd)";
        return "unix:///nonexistent/docker.sock";
    }
    return h;
}

std::string test_image() {
    const char* i = std::getenv("KL_TEST_IMAGE");
    return i && *i ? i : "kl-test/busybox:1";
}

// With pid 4321 and salt 17, "web" gives web-4321-17-0, then web-4321-17-1. The salt is drawn once
// per process and separates runs that get the same pid.
std::string unique_name(const std::string& stem) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() & 0xffff;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(counter++);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned. An
    // empty old_ means the variable was unset, which differs from set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 gives 0644.
    return st.st_mode & 07777;
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

// Another kind of exception passes through to the test. The two functions below read an empty list
// as no error.
std::vector<std::string> error_chain(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kl::Error& e) {
        return e.chain();
    }
    return {};
}

std::string error_message(const std::function<void()>& fn) {
    auto chain = error_chain(fn);
    return chain.empty() ? "<no error>" : chain.front();
}

std::string error_of(const std::function<void()>& fn) {
    auto chain = error_chain(fn);
    if (chain.empty()) return "<no error>";
    std::string out = chain.front();
    for (std::size_t i = 1; i < chain.size(); ++i) out += " | " + chain[i];
    return out;
}

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_executable(const fs::path& path, const std::string& text) {
    write_text(path, text);
    // Unlike a mode given at creation, chmod isn't narrowed by the umask.
    if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path.string() + " executable");
}

}  // namespace kl::test
