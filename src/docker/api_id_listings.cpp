// The listings of the home's containers by the ids its records hold, taken
// while the records are still being read.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "docker/api.hpp"

namespace kl::docker::api {

struct IdListings::State {
    explicit State(Engine e) : engine(std::move(e)) {}

    Engine engine;
    std::mutex mutex;
    std::condition_variable given;
    std::vector<std::string> waiting;  // given, not yet sent
    std::size_t sent = 0;
    bool all_given = false;
    bool abandoned = false;  // no look will read them: nothing more is sent
    ListedAhead listed;
    std::exception_ptr failure;
    std::thread worker;

    // Whether the ids waiting make the next listing: after the first, at
    // least as many as were sent before, or the last of them.
    bool next_ready() const {
        if (abandoned || waiting.empty()) return abandoned || all_given;
        return all_given || waiting.size() >= sent;
    }

    void run() {
        // Each listing costs the engine a few milliseconds besides its rows:
        // the first waits for a few ids, though never long, so that the
        // engine begins at once and the listings stay few.
        constexpr std::size_t first_ids = 32;
        const auto first_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        for (;;) {
            std::vector<std::string> batch;
            {
                std::unique_lock lock(mutex);
                if (sent == 0)
                    given.wait_until(lock, first_due,
                                     [&] { return abandoned || all_given || waiting.size() >= first_ids; });
                given.wait(lock, [&] { return next_ready(); });
                if (abandoned || waiting.empty()) return;
                batch = std::exchange(waiting, {});
                sent += batch.size();
            }
            try {
                auto listing = list_containers_of_ids(engine, batch);
                std::lock_guard lock(mutex);
                if (listing) {
                    listed.of_ids.push_back(std::move(listing));
                    listed.ids_asked.insert(batch.begin(), batch.end());
                }
            } catch (...) {
                // An engine that did not answer in time is asked nothing more.
                std::lock_guard lock(mutex);
                failure = std::current_exception();
                return;
            }
        }
    }
};

IdListings::IdListings(Engine engine) : state_(std::make_unique<State>(std::move(engine))) {
    state_->worker = std::thread([state = state_.get()] { state->run(); });
}

IdListings::~IdListings() {
    {
        std::lock_guard lock(state_->mutex);
        state_->abandoned = true;
    }
    state_->given.notify_one();
    if (state_->worker.joinable()) state_->worker.join();
}

void IdListings::add(const std::string& id) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->all_given) return;
        state_->waiting.push_back(id);
    }
    state_->given.notify_one();
}

ListedAhead IdListings::finish() {
    {
        std::lock_guard lock(state_->mutex);
        state_->all_given = true;
    }
    state_->given.notify_one();
    if (state_->worker.joinable()) state_->worker.join();
    if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
    return std::move(state_->listed);
}

}  // namespace kl::docker::api
