// Installing the engine through the runtime: the installer runs under sudo
// with the terminal, and the runtime then asks the engine afresh, so an
// engine that appeared during the install is the one it speaks to.
#include <gtest/gtest.h>

#include <filesystem>

#include "docker/runtime.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kl::test::ScopedEnv;
using kl::test::TempDir;
using kl::test::write_text;

TEST(EngineInstall, TheInstalledEngineIsTheOneAskedNext) {
    const std::string engine = kl::test::docker_host();
    ASSERT_EQ(engine.rfind("unix://", 0), 0u) << engine;
    TempDir dir;
    const fs::path socket = dir / "docker.sock";
    // The whole PATH: a sudo that runs its arguments, and no docker at all.
    write_text(dir / "bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(dir / "bin/sudo", fs::perms(0755));
    // The installer "installs" by making the engine's socket appear.
    write_text(dir / "installer", "#!/bin/sh\n[ \"$1 $2\" = 'install docker' ] || exit 9\nPATH=/usr/bin:/bin ln -s '" +
                                      engine.substr(7) + "' '" + socket.string() + "'\n");
    fs::permissions(dir / "installer", fs::perms(0755));
    ScopedEnv path("PATH", (dir / "bin").string());
    ScopedEnv host("DOCKER_HOST", "unix://" + socket.string());
    // No docker program named: the runtime chooses by pinging the socket.
    ScopedEnv program("KESTROLANE_DOCKER_BIN", std::nullopt);

    const auto runtime = kl::docker::open_runtime();
    EXPECT_FALSE(runtime->is_available());
    EXPECT_EQ(runtime->install_engine((dir / "installer").string()), 0);
    EXPECT_TRUE(runtime->is_available());
    EXPECT_EQ(runtime->backend(), kl::docker::Backend::engine_api);

    // A failing installer's status comes back as it is.
    write_text(dir / "installer", "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(runtime->install_engine((dir / "installer").string()), 3);
}

}  // namespace
