#pragma once
// When to kill a command in the kill-round tests: at moments of the run's
// own (a record written, a container renamed) where killed runs went wrong
// before, and at moments spread over the span an unkilled run took.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kl::test {

// The seed of this process's kill moments: KL_KILL_SEED when set (to replay
// a failed run), otherwise a fresh one. Printed once, so that every failure
// can be reproduced.
std::uint32_t kill_seed();

// `rounds` moments in [0, span]: the span cut into `rounds` equal slices and
// one moment at a random point of each, handed out in a random order. Every
// part of the run is hit once, which uniform draws of the same number leave
// to chance. Successive calls draw on one generator seeded by kill_seed().
std::vector<std::chrono::milliseconds> spread_kill_moments(std::chrono::milliseconds span, int rounds);

// Polls `reached` until it holds: true then. False when the process `pid`
// (a child of this one, left unreaped) ends first or `limit` passes.
bool wait_for_moment(const std::function<bool()>& reached, pid_t pid,
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

// One kill of a round: `after` once `reached` holds, or `after` from the
// start when there is no `reached`.
struct KillMoment {
    std::string what;  // the moment watched for; empty for a time
    std::function<bool()> reached;
    std::chrono::milliseconds after{0};

    // "at <what>", "<n> ms after <what>" or "<n> ms in", for the trace.
    std::string describe() const;
    // Waits in the run of child `pid` until this moment: false when a
    // watched moment never came (the run ended first or `limit` passed).
    bool await(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
};

// `watched` first, then `spread` moments over `span` (spread_kill_moments).
std::vector<KillMoment> kill_moments(std::vector<KillMoment> watched, std::chrono::milliseconds span, int spread);

// The moments of a run that replaces `container`, where killed runs went
// wrong before: the set-aside record `record` just written, as the stop is
// asked; a moment of the second after it, while the stop is under way in
// the engine; the container under its set-aside name `aside` with nothing in
// its place; the replacement created beside it. Then `spread` moments over
// `span`. The containers are looked at through the engine the tests use.
std::vector<KillMoment> replacement_kill_moments(const std::filesystem::path& record, const std::string& container,
                                                 const std::string& aside, std::chrono::milliseconds span,
                                                 int spread);

}  // namespace kl::test
