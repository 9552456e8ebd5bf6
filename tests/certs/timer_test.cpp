// The sync timer's unit files and systemctl runs, each case in a private
// mount namespace: /etc/systemd/system, /usr/local/bin and /usr/bin are
// private tmpfs or overlay mounts there, and `systemctl` is a stand-in first
// on PATH that logs its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "certs/timer.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "support/private_mounts.hpp"
#include "support/support.hpp"

namespace kl::certs {
namespace {

namespace fs = std::filesystem;
using kl::test::TempDir;
using kl::test::write_executable;
using kl::test::write_text;

const std::string kServiceFor = "[Unit]\nDescription=Kestrolane: atualiza certificados copiados do Traefik\n\n"
                                "[Service]\nType=oneshot\nExecStart=";
const std::string kTimer =
    "[Unit]\nDescription=Kestrolane: atualiza certificados copiados do Traefik\n\n[Timer]\nOnBootSec=2min\n"
    "OnUnitActiveSec=10min\n\n[Install]\nWantedBy=timers.target\n";

std::string service_for(const std::string& exe) { return kServiceFor + exe + " certs sync\n"; }

class SyncTimer : public ::testing::Test {
protected:
    void SetUp() override {
        write_executable(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + (t / "systemctl.log").string() + "'\n");
    }
    std::string log() { return kl::read_file_if_exists(t / "systemctl.log").value_or(""); }

    // Runs `fn` in a private mount namespace with an empty unit directory,
    // an empty /usr/local/bin and the stand-in systemctl first on PATH.
    kl::test::ChildResult in_namespace(const std::function<int()>& fn) {
        return kl::test::run_with_private_mounts([&] {
            kl::test::mount_tmpfs("/etc/systemd/system");
            kl::test::mount_tmpfs("/usr/local/bin");
            ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
            return fn();
        });
    }

    TempDir t;
    fs::path bin = t / "bin";
};

std::string unit(const char* name) { return kl::read_file(fs::path("/etc/systemd/system") / name); }

TEST_F(SyncTimer, WritesBothUnitsOnceAndEnablesEveryTime) {
    auto child = in_namespace([&] {
        const bool first = install_certs_sync_timer();
        const std::string service = unit("kestrolane-certs-sync.service"), timer = unit("kestrolane-certs-sync.timer");
        const unsigned service_mode = kl::test::file_mode("/etc/systemd/system/kestrolane-certs-sync.service");
        const unsigned timer_mode = kl::test::file_mode("/etc/systemd/system/kestrolane-certs-sync.timer");
        const bool second = install_certs_sync_timer();
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::printf("%d%d|%o %o|%d|%d|%zu\n", first, second, service_mode, timer_mode, service == service_for(self),
                    timer == kTimer, timer.size());
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "10|644 644|1|1|153\n");
    EXPECT_EQ(log(),
              "daemon-reload\n"
              "enable --now kestrolane-certs-sync.timer\n"
              "enable --now kestrolane-certs-sync.timer\n");
}

TEST_F(SyncTimer, ExecutableChoiceOrder) {
    TempDir scratch;
    auto child = in_namespace([&] {
        kl::test::mount_overlay("/usr/bin", scratch.path().string());
        auto exec_start = [] {
            std::string s = unit("kestrolane-certs-sync.service");
            auto at = s.find("ExecStart=");
            return s.substr(at + 10, s.find('\n', at) - at - 10);
        };
        // Neither installed copy: the running executable.
        install_certs_sync_timer();
        std::printf("%s\n", exec_start().c_str());
        write_text("/usr/bin/kestrolane", "");
        install_certs_sync_timer();
        std::printf("%s\n", exec_start().c_str());
        // Moved to /usr/local/bin: the service is rewritten.
        write_text("/usr/local/bin/kestrolane", "");
        const bool rewritten = install_certs_sync_timer();
        std::printf("%s %d\n", exec_start().c_str(), rewritten);
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(child.out, self + " certs sync\n/usr/bin/kestrolane certs sync\n/usr/local/bin/kestrolane certs sync 1\n");
    EXPECT_EQ(log(),
              "daemon-reload\nenable --now kestrolane-certs-sync.timer\n"
              "daemon-reload\nenable --now kestrolane-certs-sync.timer\n"
              "daemon-reload\nenable --now kestrolane-certs-sync.timer\n");
}

TEST_F(SyncTimer, HostWithoutSystemctlStillGetsTheUnits) {
    auto child = kl::test::run_with_private_mounts([&] {
        kl::test::mount_tmpfs("/etc/systemd/system");
        ::setenv("PATH", t.path().c_str(), 1);  // no systemctl anywhere on it
        const bool written = install_certs_sync_timer();
        std::printf("%d %d\n", written, unit("kestrolane-certs-sync.timer") == kTimer);
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "1 1\n");
}

TEST_F(SyncTimer, UnwritableUnitDirectoryFailsWithoutRunningSystemctl) {
    auto child = in_namespace([&] {
        kl::test::mount_tmpfs("/etc/systemd/system", "ro");
        auto chain = kl::test::error_chain([] { install_certs_sync_timer(); });
        for (const std::string& message : chain) std::printf("%s\n", message.c_str());
        return static_cast<int>(chain.size());
    });
    // The unit file named, the system's words alone as the cause.
    EXPECT_EQ(child.status, 2) << child.err;
    EXPECT_EQ(child.out, "gravando /etc/systemd/system/kestrolane-certs-sync.service\nRead-only file system\n");
    EXPECT_EQ(log(), "");
}

// An outdated unit is written over (truncated, not replaced by another
// file), so a unit file that has another name stays that one file: both
// names hold the new text.
TEST_F(SyncTimer, AnOutdatedUnitWithAnotherNameIsWrittenOverInPlace) {
    auto child = in_namespace([&] {
        write_text("/etc/systemd/system/kestrolane-certs-sync.timer", "old timer\n");
        fs::create_hard_link("/etc/systemd/system/kestrolane-certs-sync.timer", "/etc/systemd/system/other-name");
        install_certs_sync_timer();
        std::printf("%d|%d|%ju\n", unit("other-name") == kTimer, unit("kestrolane-certs-sync.timer") == kTimer,
                    static_cast<std::uintmax_t>(fs::hard_link_count("/etc/systemd/system/other-name")));
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "1|1|2\n");
}

// A unit file is read no further than the unit's own length: one that holds
// the unit followed by more (grown sparse to a terabyte, never read) differs
// and is written over; an unchanged one is left alone.
TEST_F(SyncTimer, AUnitFileLongerThanTheUnitIsWrittenOverUnread) {
    auto child = in_namespace([&] {
        install_certs_sync_timer();
        const fs::path timer = "/etc/systemd/system/kestrolane-certs-sync.timer";
        const auto written = fs::last_write_time(timer);
        install_certs_sync_timer();
        const bool untouched = fs::last_write_time(timer) == written;
        fs::resize_file(timer, std::uintmax_t{1} << 40);
        install_certs_sync_timer();
        std::printf("%d|%d|%ju\n", untouched, unit("kestrolane-certs-sync.timer") == kTimer,
                    static_cast<std::uintmax_t>(fs::file_size(timer)));
        return 0;
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "1|1|153\n");
}

}  // namespace
}  // namespace kl::certs
