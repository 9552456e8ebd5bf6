#pragma once
// The built program running in the background with its output collected as
// it comes, for commands that do not end by themselves (`daemon`). The
// process is killed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kl::test {

class BackgroundRun {
public:
    // Runs build/kestrolane with `args`, NO_COLOR=1 and `env` added; stdin is
    // /dev/null.
    BackgroundRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    std::string out() const;
    std::string err() const;
    // Waits until stdout holds `text` `count` times; false when `limit` passes.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit, std::size_t count = 1) const;
    // Waits for the process to end by itself: its exit status, or -1 when
    // `limit` passed first.
    int wait_exit(std::chrono::milliseconds limit);
    // The child's process id, for a test that watches it.
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    struct Streams;
    std::shared_ptr<Streams> streams_;
    std::thread reader_;
};

// Waits until no process runs with `key`=`value` in its environment (what
// a killed run started goes on by itself: a deploy child, a docker command
// line); false when `limit` passes first.
bool wait_for_processes_with_env(const std::string& key, const std::string& value,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120));

// How often `text` occurs in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& text);

}  // namespace kl::test
