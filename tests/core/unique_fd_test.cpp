#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "core/unique_fd.hpp"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (the ends of a pipe), each closed by whoever owns it.
std::pair<int, int> two_descriptors() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {ends[0], ends[1]};
}

}  // namespace

TEST(UniqueFd, ClosesWhatItHoldsExactlyOnceWhenItsOwnerGoes) {
    auto [a, b] = two_descriptors();
    {
        kl::UniqueFd held(a);
        EXPECT_EQ(held.get(), a);
        EXPECT_TRUE(held.valid());
        kl::UniqueFd given(b);
        EXPECT_EQ(given.release(), b);  // given up: stays open past its owner
        EXPECT_FALSE(given.valid());
    }
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    ::close(b);
    const kl::UniqueFd none;  // holds nothing and closes nothing
    EXPECT_EQ(none.get(), -1);
}

TEST(UniqueFd, MovingHandsTheDescriptorOnAndClosesTheOneItReplaces) {
    auto [a, b] = two_descriptors();
    kl::UniqueFd first(a);
    kl::UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), a);
    {
        kl::UniqueFd other(b);
        other = std::move(second);  // b is closed, a now owned here
        EXPECT_FALSE(is_open(b));
        EXPECT_EQ(second.get(), -1);
        EXPECT_TRUE(is_open(a));
        auto& same = other;
        other = std::move(same);  // moved onto itself: still held, still open
        EXPECT_EQ(other.get(), a);
        EXPECT_TRUE(is_open(a));
    }
    EXPECT_FALSE(is_open(a));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorButNotTheOneItIsGivenAgain) {
    auto [a, b] = two_descriptors();
    kl::UniqueFd held(a);
    held.reset(a);
    EXPECT_TRUE(is_open(a));
    held.reset(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(held.get(), b);
    held.reset();
    EXPECT_FALSE(is_open(b));
    EXPECT_FALSE(held.valid());
}
