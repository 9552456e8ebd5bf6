#pragma once
// Telling linear work from quadratic work without trusting the machine's
// speed: the same work is timed at two sizes in one test, and only the
// ratio of the two times is judged. A busy machine slows both sizes alike,
// so no absolute bound has to guess how busy it may be.

#include <chrono>
#include <cstddef>
#include <functional>

namespace kl::test {

// Runs `timed(size)` for `small` and `large` in turn, `repeats` times each,
// and returns the fastest time of `large` divided by the fastest of `small`.
// `timed` returns how long the work under test took (setup it does around
// the work is left out that way). Load only ever adds time, so the fastest
// of a few runs is the one closest to the work's own cost. Linear work gives
// at most about large/small (a fixed cost of each run makes it smaller);
// quadratic work about (large/small)^2.
double growth_ratio(const std::function<std::chrono::steady_clock::duration(std::size_t size)>& timed,
                    std::size_t small, std::size_t large, int repeats = 3);

// How long `work` took.
std::chrono::steady_clock::duration time_of(const std::function<void()>& work);

// The processor time this process (every thread of it) spent on `work`:
// for an absolute bound on work done in the test's own process, which time
// spent waiting for a core on a busy machine does not inflate.
std::chrono::steady_clock::duration cpu_time_of(const std::function<void()>& work);

}  // namespace kl::test
