#include "support/growth.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <stdexcept>

namespace kl::test {

double growth_ratio(const std::function<std::chrono::steady_clock::duration(std::size_t size)>& timed,
                    std::size_t small, std::size_t large, int repeats) {
    if (repeats < 1 || small == 0 || large <= small) throw std::invalid_argument("growth_ratio: bad sizes or repeats");
    using Duration = std::chrono::steady_clock::duration;
    Duration fastest_small = Duration::max();
    Duration fastest_large = Duration::max();
    // Interleaved, so that a stretch of heavy load falls on both sizes.
    for (int i = 0; i < repeats; ++i) {
        fastest_small = std::min(fastest_small, timed(small));
        fastest_large = std::min(fastest_large, timed(large));
    }
    // A clock tick as the floor: work too quick to measure counts as one.
    const auto floor = Duration(1);
    const double ratio = std::chrono::duration<double>(std::max(fastest_large, floor)).count() /
                         std::chrono::duration<double>(std::max(fastest_small, floor)).count();
    // In the test's report (--gtest_output), to see the margin a run left.
    ::testing::Test::RecordProperty("growth_ratio_" + std::to_string(small) + "_" + std::to_string(large),
                                    std::to_string(ratio));
    return ratio;
}

std::chrono::steady_clock::duration time_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - start;
}

std::chrono::steady_clock::duration cpu_time_of(const std::function<void()>& work) {
    const auto now = [] {
        timespec t{};
        if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) throw std::runtime_error("cpu_time_of: no process clock");
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto start = now();
    work();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(now() - start);
}

}  // namespace kl::test
