// `check` against the private engine and against a socket with no engine
// behind it (the docker client still there).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include "cli/commands/check.hpp"
#include "core/error.hpp"
#include "support/command_context.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"

namespace kl::cli {
namespace {

// `check` run in-process over a home with or without a configuration;
// `status` receives its exit status.
std::string check_output(bool configured, int* status = nullptr) {
    // Declared before `run`, so it is destroyed after it: the directory object outlives the
    // command that works under its path.
    kl::test::TempDir home;
    // Both keys matter for a "Found" answer; the last test's case with `api_url` alone expects
    // "Not found".
    if (configured) kl::test::write_text(home / "config.yaml", "api_url: https://vorn.example.test\napi_key: k\n");
    kl::test::CommandRun run(kl::test::roots_under(home.path()));
    // Running inside this process means the command sees this process's environment, so callers
    // set DOCKER_HOST and NO_COLOR before they call.
    int s = run.run(Check{});
    if (status) *status = s;
    return run.output();
}

TEST(Check, EngineAvailableWithItsVersion) {
    kl::test::docker_host();
    // The expected version is asked of the engine at run time, which ties the test to no
    // particular Docker release.
    auto v = kl::test::docker_program({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(v.success()) << v.err;
    // Cuts the trailing line breaks: for "27.1.0\n" the last other character is at index 5, so six
    // characters stay. With nothing but line breaks, npos + 1 wraps to 0 and the result is empty.
    std::string engine_version = v.out.substr(0, v.out.find_last_not_of("\n") + 1);

    struct Case {
        bool configured;
        std::string config_lines;
    };
    for (const auto& c : std::vector<Case>{
             {true, "Configuration: Found\n  API URL: https://vorn.example.test\n"},
             {false,
              "Configuration: Not found\n  Run 'kestrolane init --api-url <URL> --api-key <KEY>' to configure.\n"},
         }) {
        ::setenv("NO_COLOR", "1", 1);
        // Starts at -1 so that a status never written cannot pass for the expected 0.
        int status = -1;
        EXPECT_EQ(check_output(c.configured, &status),
                  "Checking system requirements...\nDocker: Available (" + engine_version + ")\n" + c.config_lines);
        // A missing configuration shows in the text alone; it does not turn the exit status into a
        // failure.
        EXPECT_EQ(status, 0);
    }
}

TEST(Check, NoEngineBehindTheSocket) {
    kl::test::TempDir dir;
    auto sock = dir / "docker.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds leaves the last zero from `addr{}` in place, so
    // the path stays terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    // Binding creates the socket file. As `listen` is never called, a client finds the path but
    // its connection is refused, unlike a path that does not exist.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays; nothing listens

    const char* old = std::getenv("DOCKER_HOST");
    // Copied because a later setenv may invalidate the pointer getenv returned. After this, `old`
    // serves only to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    ::setenv("DOCKER_HOST", ("unix://" + sock.string()).c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    int status = -1;
    std::string out = check_output(true, &status);
    // Put back before the assertions, since a failing ASSERT returns at once and would leave later
    // tests pointed at the dead socket.
    if (old)
        ::setenv("DOCKER_HOST", saved.c_str(), 1);
    else
        ::unsetenv("DOCKER_HOST");

    // The docker client answers without its engine: Docker is there, in the
    // client's version, `docker --version`'s text before its first ","
    // without "Docker version ".
    auto client = kl::test::docker_cmd({"--version"});
    ASSERT_TRUE(client.success()) << client.err;
    std::string version = client.out.substr(0, client.out.find(','));
    // With start position 0, rfind can match only at the beginning, so this is a prefix test. It
    // must hold before the next line drops that many characters.
    ASSERT_EQ(version.rfind("Docker version ", 0), 0u) << client.out;
    version = version.substr(std::string("Docker version ").size());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "Checking system requirements...\n"
              "Docker: Available (" + version + ")\n"
              "Configuration: Found\n"
              "  API URL: https://vorn.example.test\n");
}

TEST(Check, ColourUnlessNoColor) {
    kl::test::docker_host();
    const char* old = std::getenv("NO_COLOR");
    std::string saved = old ? old : "";
    ::unsetenv("NO_COLOR");
    std::string out = check_output(false);
    if (old) ::setenv("NO_COLOR", saved.c_str(), 1);
    // The expected prefix stops at "(", so the engine's version need not be known here. Code 36 is
    // cyan, 32 green, 33 yellow, and 0 resets.
    EXPECT_EQ(out.rfind("\x1b[36mChecking system requirements...\x1b[0m\nDocker: \x1b[32mAvailable\x1b[0m (", 0), 0u)
        << out;
    EXPECT_NE(out.find("Configuration: \x1b[33mNot found\x1b[0m\n"), std::string::npos) << out;
}

// The command through the built binary: the configuration comes from
// config.yaml in the home directory, and the text is the same whatever the
// output format.
TEST(Check, CommandReadsTheConfigurationOfTheHome) {
    kl::test::docker_host();
    auto v = kl::test::docker_program({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(v.success()) << v.err;
    std::string docker_line = "Docker: Available (" + v.out.substr(0, v.out.find_last_not_of("\n") + 1) + ")\n";
    const std::string not_found =
        "Configuration: Not found\n  Run 'kestrolane init --api-url <URL> --api-key <KEY>' to configure.\n";

    struct Case {
        std::string config;  // empty: no config.yaml
        std::vector<std::string> args;
        std::string config_lines;
    };
    // The format option comes before the command name, once in its short and once in its long
    // spelling.
    const std::vector<Case> cases = {
        {"", {"check"}, not_found},
        {"", {"-o", "json", "check"}, not_found},
        {"api_url: https://vorn.example.test\napi_key: k\n", {"check"},
         "Configuration: Found\n  API URL: https://vorn.example.test\n"},
        {"api_url: https://vorn.example.test\napi_key: k\n", {"--output", "yaml", "check"},
         "Configuration: Found\n  API URL: https://vorn.example.test\n"},
        {"api_url: https://vorn.example.test\n", {"check"}, not_found},  // no api_key: unreadable
    };
    for (const auto& c : cases) {
        // A new home for each case keeps one case's config.yaml from being found by the next.
        kl::test::TempDir home;
        if (!c.config.empty()) kl::test::write_text(home / "config.yaml", c.config);
        // The binary is a separate process, so its home and the colour setting are handed over as
        // environment variables; NO_COLOR keeps escape codes out of the compared text.
        auto r = kl::test::run_kestrolane(c.args, {{"KESTROLANE_HOME", home.path().string()}, {"NO_COLOR", "1"}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Checking system requirements...\n" + docker_line + c.config_lines) << c.config;
    }
}

}  // namespace
}  // namespace kl::cli
