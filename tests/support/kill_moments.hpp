#pragma once
// When to kill a command in the kill-round tests: moments spread over the
// span an unkilled run of the same command took.

#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace kl::test {

// The seed of this process's kill moments: KL_KILL_SEED when set (to replay
// a failed run), otherwise a fresh one. Printed once, so that every failure
// can be reproduced.
std::uint32_t kill_seed();

// `rounds` moments in [0, span]: the span cut into `rounds` equal slices and
// one moment at a random point of each, handed out in a random order. Every
// part of the run is hit once, which uniform draws of the same number leave
// to chance.
std::vector<std::chrono::milliseconds> spread_kill_moments(std::chrono::milliseconds span, int rounds);

// Polls `reached` until it holds: true then. False when the process `pid`
// (a child of this one, left unreaped) ends first or `limit` passes. For a
// kill that must land at a moment of the run's own (a record written, a
// container renamed), not at a time.
bool wait_for_moment(const std::function<bool()>& reached, pid_t pid,
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace kl::test
