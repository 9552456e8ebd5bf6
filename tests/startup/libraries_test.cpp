// Which shared libraries a run loads: libcurl, and the thirty libraries it
// needs, only once a command speaks HTTP, never for an answer such as
// `--version`. The dynamic loader reports each library it maps on stderr
// under LD_DEBUG=files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "support/support.hpp"

namespace {

using kl::test::run_kestrolane;

bool loads_libcurl(const kl::ProcessResult& r) { return r.err.find("file=libcurl.so.4") != std::string::npos; }

TEST(Libraries, LibcurlOnlyForACommandThatSpeaksHttp) {
    const std::filesystem::path home = std::filesystem::temp_directory_path() / kl::test::unique_name("kl-libraries");
    // A socket path that exists but where no engine listens: the runtime
    // speaks HTTP to it, and fails at once.
    const std::filesystem::path socket = home / "engine.sock";
    kl::test::write_text(socket, "");
    // The Engine API speaks HTTP; the docker command line, when the run
    // names one, would answer `status` without it.
    kl::test::ScopedEnv engine_api("KESTROLANE_DOCKER_BIN", std::nullopt);
    const std::map<std::string, std::string> env{{"LD_DEBUG", "files"},
                                                 {"KESTROLANE_HOME", home.string()},
                                                 {"DOCKER_HOST", "unix://" + socket.string()}};

    const auto version = run_kestrolane({"--version"}, env);
    ASSERT_EQ(version.exit_code, 0) << version.err;
    EXPECT_NE(version.err.find("file=libc.so.6"), std::string::npos) << "the loader reported nothing";
    EXPECT_FALSE(loads_libcurl(version)) << version.err;

    // `status` asks the engine over its socket first (then the docker client,
    // which answers without it).
    const auto status = run_kestrolane({"status"}, env);
    EXPECT_NE(status.out.find("No managed assets found."), std::string::npos) << status.out;
    EXPECT_TRUE(loads_libcurl(status)) << status.err;
    std::filesystem::remove_all(home);
}

}  // namespace
