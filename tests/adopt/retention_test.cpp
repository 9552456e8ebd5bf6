#include "adopt/retention.hpp"

#include <gtest/gtest.h>

namespace kl::adopt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a retention waits for `docker stop`, from what Docker prints for
// the container's stop time-out: its own time-out (Docker's 10 s when it has
// none) and the margin; a time-out Docker waits out without end is given a
// ceiling rather than none.
TEST(StopWait, FollowsTheContainersOwnStopTimeOut) {
    struct Case {
        const char* printed;
        milliseconds wait;
    };
    const milliseconds margin{1500};
    for (const Case& c : {Case{"<nil>", seconds(10) + margin}, Case{"", seconds(10) + margin},
                          Case{"70", seconds(70) + margin}, Case{"0", margin},
                          Case{"-1", seconds(1800) + margin}, Case{"99999999999", seconds(1800) + margin},
                          Case{"7s", seconds(10) + margin}}) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(stop_wait(c.printed, margin), c.wait);
    }
}

}  // namespace
}  // namespace kl::adopt
