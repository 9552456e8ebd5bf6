// The facade's helpers that need no engine: which executable runs, decoding
// of captured output, the password writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/error.hpp"
#include "support/support.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"
#include "docker/runtime.hpp"

namespace kl::docker {
namespace {

using kl::test::ScopedEnv;

// An unset variable and a value that is not valid UTF-8 (the lone 0xFF byte) both fall back to
// "docker", while an empty value is kept as it is and not taken for unset.
TEST(DockerBin, FromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::string bin;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "docker"},
                                           {"/usr/local/bin/docker", "/usr/local/bin/docker"},
                                           {"", ""},
                                           {"/opt/d\xff", "docker"}}) {
        ScopedEnv env("KESTROLANE_DOCKER_BIN", c.value);
        EXPECT_EQ(docker_bin(), c.bin) << c.value.value_or("(unset)");
    }
}

// A cut-off but so far valid prefix gives one mark: E2 9C before "x" becomes a single mark and the
// "x" survives. Where the second byte can't follow the first, each byte gets its own: ED A0 80
// gives three, F4 90 80 80 four.
TEST(DecodeUtf8, InvalidSequencesAreReplaced) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xB3", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xB3"},
             {"a\xFF" "b", "a" + r + "b"},
             {"\xC3", r},                        // truncated at the end
             {"\xE2\x9C" "x", r + "x"},          // truncated sequence, then ASCII
             {"\xC0\xAF", r + r},                // overlong
             {"\xED\xA0\x80", r + r + r},        // surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
         }) {
        EXPECT_EQ(decode_utf8(c.in), c.out);
    }
}

TEST(PasswordWriter, WritesOneLineAndCloses) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer owns the descriptor it is given. The test never closes fds[1] itself, so the read
    // loop below ends only because the writer does; a writer that left it open would hang the
    // test.
    std::thread writer([fd = fds[1]] { write_password_to_exec_stdin("s3cret pass", fd); });
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, "s3cret pass\n");  // and end of file: the handle was closed
}

TEST(PasswordWriter, ReaderGoneIsAnErrorAndTheHandleIsStillClosed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::string message;
    // With the read end already closed, the write fails with EPIPE.
    std::thread writer([&, fd = fds[1]] {
        try {
            write_password_to_exec_stdin("s3cret", fd);
        } catch (const kl::Error& e) {
            message = e.message();
            // The password must not leak through any message of the chain, not just the outermost.
            for (const auto& m : e.chain()) EXPECT_EQ(m.find("s3cret"), std::string::npos);
        }
    });
    // The join must come before message is read, as the thread writes it without a lock.
    writer.join();
    EXPECT_EQ(message, "falha ao escrever a senha no stdin do docker exec");
    // F_GETFD fails on a closed descriptor, so -1 shows that the error path closed it too.
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(Names, OptionLikeNamesAreRefusedBeforeDockerRuns) {
    // A docker that would record being run: it must never be.
    ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    auto docker = open_runtime();
    // The empty name is refused like those beginning with "-". Calls that can throw do so; the
    // others give their "nothing known" answer: false, empty text or unknown.
    for (std::string name : {"-f", "--help", ""}) {
        EXPECT_THROW(docker->container_exists(name), kl::Error) << name;
        EXPECT_THROW(docker->remove(name), kl::Error) << name;
        EXPECT_THROW(docker->diagnose_container(name), kl::Error) << name;
        EXPECT_THROW(docker->container_logs(name, 10), kl::Error) << name;
        EXPECT_FALSE(docker->network_exists(name)) << name;
        EXPECT_EQ(docker->docker_inspect_format(name, "{{.Id}}"), "") << name;
        EXPECT_EQ(docker->container_state(name).presence, Presence::unknown) << name;
    }
    // The chain holds the refusal alone. An attempt that reached Docker and failed would begin
    // with "Failed to check container", as in the next test.
    EXPECT_EQ(kl::test::error_chain([&] { docker->container_exists("-f"); }),
              std::vector<std::string>{"invalid container name `-f`: it must not begin with \"-\""});
}

TEST(Names, DockerThatCannotStart) {
    ScopedEnv bin("KESTROLANE_DOCKER_BIN", "/nonexistent/docker");
    ScopedEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
    auto docker = open_runtime();
    EXPECT_FALSE(docker->is_available());
    EXPECT_FALSE(docker->network_exists("bridge"));
    EXPECT_EQ(docker->docker_inspect_format("web", "{{.Id}}"), "");
    // The chain runs from the outermost message inwards, so its first entry names the operation
    // that failed.
    auto chain = kl::test::error_chain([&] { docker->version(); });
    ASSERT_FALSE(chain.empty()) << "version without an engine or a docker executable";
    EXPECT_EQ(chain[0], "Failed to run docker --version");
    chain = kl::test::error_chain([&] { docker->container_exists("web"); });
    ASSERT_FALSE(chain.empty()) << "container_exists without an engine or a docker executable";
    EXPECT_EQ(chain[0], "Failed to check container");
}

}  // namespace
}  // namespace kl::docker
