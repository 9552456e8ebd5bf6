// A writer process saving deploy records in a loop is killed with SIGKILL at
// random moments; whatever it leaves must read as one complete record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/error.hpp"
#include "manifest/deploy_record.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kl::manifest::DeployRecord;

namespace {

// Every field of generation n carries n, so a record mixed from two
// generations cannot pass is_consistent.
DeployRecord generation(std::uint64_t n) {
    DeployRecord r = DeployRecord::create("crash-app", "postgres");
    r.idem_key = "gen-" + std::to_string(n);
    for (int i = 0; i < 400; ++i) r.checkpoints["phase_" + std::to_string(i)] = "gen-" + std::to_string(n);
    r.data_volumes.assign(200, "volume-gen-" + std::to_string(n));
    return r;
}

bool is_consistent(const DeployRecord& r) {
    if (r.idem_key.rfind("gen-", 0) != 0) return false;
    std::uint64_t n = std::stoull(r.idem_key.substr(4));
    return r == generation(n);
}

}  // namespace

TEST(DeployRecordCrashSafety, KilledWriterLeavesOldOrNewRecord) {
    kl::test::TempDir root;
    kl::manifest::DeployRecordStore store(root.path());
    store.save(generation(0));
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(200, 20000);

    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (std::uint64_t n = 1;; ++n) {
                try {
                    store.save(generation(static_cast<std::uint64_t>(round) * 1000000 + n));
                } catch (...) {
                    ::_exit(3);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own in round " << round << " with status " << status;

        auto loaded = store.load("crash-app");
        ASSERT_TRUE(loaded.has_value()) << "round " << round;
        EXPECT_TRUE(is_consistent(*loaded)) << "round " << round << ": " << loaded->idem_key;
    }
}
