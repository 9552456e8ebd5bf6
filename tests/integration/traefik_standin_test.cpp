// The Traefik stand-in other tests start: the tagged image, Traefik's storage
// flag on its command line, the store directory and the engine's socket
// bound, HTTP answered on 127.0.0.1:80; and a port already taken makes the
// calling test skip instead of fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/docker_engine_support.hpp"
#include "support/support.hpp"
#include "support/traefik_standin.hpp"

namespace kl::test {
namespace {

class SupportTraefikStandin : public ::testing::Test {
protected:
    void SetUp() override { docker_host(); }
    TempDir t;
    EngineLitter litter;
};

TEST_F(SupportTraefikStandin, RunsTheTaggedImageLikeTheProxy) {
    const auto name = start_traefik_standin(litter, t / "le");
    if (!name) return;
    auto inspect = docker_cmd({"inspect", "--format", "{{.Config.Image}}|{{json .Args}}", *name});
    ASSERT_TRUE(inspect.success()) << inspect.err;
    EXPECT_EQ(inspect.out, std::string(kTraefikStubImage) +
                               R"(|["-f","-p","80","-h","/www","--","--certificatesresolvers.le.acme.storage=/le/acme.json"])" +
                               "\n");
    // The engine does not keep the order the binds were given in.
    auto binds = docker_cmd({"inspect", "--format", "{{range .HostConfig.Binds}}{{println .}}{{end}}", *name});
    ASSERT_TRUE(binds.success()) << binds.err;
    const std::string socket = docker_host().substr(std::string("unix://").size());
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = binds.out.find('\n', at)) != std::string::npos; at = end + 1)
        if (end > at) lines.push_back(binds.out.substr(at, end - at));
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre((t / "le").string() + ":/le", socket + ":/var/run/docker.sock"));
    // httpd answers (its web root is empty, so with a not-found page).
    EXPECT_NE(http_get(80, "/"), "");
}

TEST_F(SupportTraefikStandin, TakenPortSkipsTheCallingTest) {
    const std::string squatter = litter.container("port80");
    auto r = docker_cmd({"run", "-d", "--name", squatter, "-p", "127.0.0.1:80:80", test_image(), "httpd", "-f", "-p", "80"});
    ASSERT_TRUE(r.success()) << r.err;
    auto child = run_in_child([&] {
        EngineLitter inner;
        const auto name = start_traefik_standin(inner, t / "le");
        return !name && ::testing::Test::IsSkipped() && !::testing::Test::HasFailure() ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << child.out << child.err;
}

}  // namespace
}  // namespace kl::test
