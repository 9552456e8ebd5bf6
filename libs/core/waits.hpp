#pragma once
// How long a run pauses while it waits on something outside itself: a new
// container given time to fail, the two looks that tell a steady container
// from a crash loop, the reads of a verdict that is still coming. Each pause
// is one named value; a run takes them from its context and hands them to
// the host of whatever waits.
//
// The defaults are the program's waits. Only the test suite shortens them,
// through KL_TEST_WAITS: a run of the suite spends its time on what it tests
// rather than on waits it does not measure.

#include <chrono>
#include <string_view>

namespace kl {

struct Waits {
    // After a container takes another one's place and before it is judged:
    // a command that fails a few seconds in has failed by then.
    std::chrono::milliseconds replacement_start{5000};
    // Between the two looks at a container's state that tell whether it
    // holds (running, not restarting, its restart count unchanged).
    std::chrono::milliseconds sample_window{1500};
    // Between two reads of Docker's health verdict that is still "starting".
    std::chrono::milliseconds health_poll{3000};
    // Between two tries of a host's route through the proxy (the route
    // itself, the application behind it, the proxy's own provider).
    std::chrono::milliseconds route_poll{3000};
    // Between two reads of the proxy's certificate store.
    std::chrono::milliseconds cert_poll{5000};
    // After `update` restarts a container or recreates a gone one, before
    // the status it shows is read.
    std::chrono::milliseconds restart_settle{2000};
    // After `recovery restore` starts the container, before its state is read.
    std::chrono::milliseconds restore_settle{2000};
    // Before each look at an asset `apply` launched, until it is healthy.
    std::chrono::milliseconds apply_health_poll{2000};
    // The longest wait for the Docker engine's answer to one request of the
    // Engine API: from its sending until the reply's status line and
    // headers. Its body then takes as long as it takes.
    std::chrono::milliseconds docker_answer{120'000};
    // Beyond a container's own stop time-out, while `docker stop` has Docker
    // kill what did not stop, sees it end and answers: a stop not answered
    // by then is taken for one Docker no longer carries out. With Docker's
    // default time-out of 10 s the whole wait is the minute a docker change
    // is given.
    std::chrono::milliseconds stop_margin{50'000};

    bool operator==(const Waits&) const = default;
};

// The variable the test suite sets; nothing else reads it.
inline constexpr const char* kTestWaitsVariable = "KL_TEST_WAITS";

// Waits with the ones `text` names shortened: "name=<n>ms" pieces separated
// by ",", each name one of the fields above ("replacement_start=300ms").
// A wait may only be shortened, never below 10 ms nor above its default.
// Throws kl::Error naming the variable and the piece for anything else: an
// unknown or repeated name, a value that does not read, one out of bounds.
Waits shortened_waits(std::string_view text);

// The waits of this process: the defaults, or those KL_TEST_WAITS shortens
// when it is set and not empty. Throws as shortened_waits does.
Waits process_waits();

}  // namespace kl
