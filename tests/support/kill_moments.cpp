/*
 * Chooses the moments at which a test kills a child process, and waits for them. A KillMoment
 * pairs an optional condition with a delay; await polls the condition through wait_for_moment and
 * then sleeps for the delay. The timed moments come from one random generator that lives as long
 * as the process, so repeating them takes the same seed and the same order of calls.
 */
#include "support/kill_moments.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

#include "docker/runtime.hpp"

namespace kl::test {

std::uint32_t kill_seed() {
    static const std::uint32_t seed = [] {
        std::uint32_t s = 0;
        if (const char* given = std::getenv("KL_KILL_SEED"); given && *given)
            s = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
        else
            s = std::random_device{}();
        std::cout << "kill moments from seed " << s << " (KL_KILL_SEED=" << s << " replays them)" << std::endl;
        return s;
    }();
    return seed;
}

std::vector<std::chrono::milliseconds> spread_kill_moments(std::chrono::milliseconds span, int rounds) {
    static std::mt19937 random(kill_seed());
    std::vector<std::chrono::milliseconds> moments;
    if (rounds <= 0) return moments;
    // With a span of 100 ms and 4 rounds a slice is 25 ms, and round 2 (counting from 0) draws
    // between 50 and 75.
    const double slice = static_cast<double>(span.count()) / rounds;
    std::uniform_real_distribution<double> within(0.0, 1.0);
    for (int i = 0; i < rounds; ++i)
        moments.emplace_back(static_cast<long>(slice * (i + within(random))));
    std::shuffle(moments.begin(), moments.end(), random);
    return moments;
}

bool wait_for_moment(const std::function<bool()>& reached, pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reached()) return true;
        // WNOWAIT: the child stays for its owner to reap.
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 while the child is still running; the zeroed si_pid
        // tells that case apart. Once the child has ended, the condition is checked a last time,
        // as it may have come true since the previous poll.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return reached();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reached();
}

std::string KillMoment::describe() const {
    if (!reached) return std::to_string(after.count()) + " ms in";
    if (after.count() == 0) return "at " + what;
    return std::to_string(after.count()) + " ms after " + what;
}

bool KillMoment::await(pid_t pid, std::chrono::milliseconds limit) const {
    if (reached && !wait_for_moment(reached, pid, limit)) return false;
    std::this_thread::sleep_for(after);
    return true;
}

std::vector<KillMoment> kill_moments(std::vector<KillMoment> watched, std::chrono::milliseconds span, int spread) {
    for (const auto at : spread_kill_moments(span, spread)) watched.push_back({"", nullptr, at});
    return watched;
}

std::vector<KillMoment> replacement_kill_moments(const std::filesystem::path& record, const std::string& container,
                                                 const std::string& aside, std::chrono::milliseconds span,
                                                 int spread) {
    // Shared because the conditions are copied into std::function objects and outlive this call;
    // each keeps the engine open.
    const std::shared_ptr<docker::Runtime> engine = docker::open_runtime();
    const auto recorded = [record] { return std::filesystem::exists(record); };
    return kill_moments({{"the set-aside record written", recorded},
                         {"the set-aside record written", recorded,
                          spread_kill_moments(std::chrono::seconds(1), 1).front()},
                         {"the container set aside", [engine, aside] { return engine->container_exists(aside); }},
                         {"the replacement beside it",
                          [engine, aside, container] {
                              return engine->container_exists(aside) && engine->container_exists(container);
                          }}},
                        span, spread);
}

}  // namespace kl::test
