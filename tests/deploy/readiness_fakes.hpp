#pragma once
// Stand-ins for the readiness probes' programs and time: a `curl` on PATH
// whose answer a shell snippet chooses, and a clock that moves only when the
// code under test sleeps (the gates' environment on a given Docker runtime).

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "deploy/readiness/gates.hpp"
#include "support/support.hpp"

namespace kl::test {

// `behaviour` runs with $HOST (the Host header's name) and $URL set; it
// prints the status code and exits as curl would. Every call's host and URL
// are appended to a log.
class FakeCurl {
public:
    explicit FakeCurl(const std::string& behaviour) {
        write_text(dir_.path() / "curl",
                   "#!/bin/sh\n"
                   "HOST=; prev=; for a in \"$@\"; do\n"
                   "  if [ \"$prev\" = -H ]; then HOST=${a#Host: }; fi; prev=$a; URL=$a; done\n"
                   "printf '%s %s\\n' \"$HOST\" \"$URL\" >> '" + (dir_.path() / "log").string() + "'\n"
                   "printf '%s\\n' \"$@\" > '" + (dir_.path() / "last-args").string() + "'\n" +
                   behaviour + "\n");
        ::chmod((dir_.path() / "curl").c_str(), 0755);
        const char* old = std::getenv("PATH");
        path_ = std::make_unique<ScopedEnv>("PATH", dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
    }
    std::string log() const { return kl::read_file_if_exists(dir_.path() / "log").value_or(""); }
    std::string last_args() const { return kl::read_file_if_exists(dir_.path() / "last-args").value_or(""); }

private:
    TempDir dir_;
    std::unique_ptr<ScopedEnv> path_;
};

// A clock that starts at an arbitrary point and advances by each sleep.
struct FakeTime {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::vector<std::chrono::milliseconds> sleeps;

    kl::deploy::GateEnv env(kl::docker::Runtime& docker, std::string acme_store = {}) {
        kl::deploy::GateEnv e;
        e.docker = &docker;
        e.now = [this] { return now; };
        e.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        e.locate_acme_store = [acme_store] { return acme_store; };
        return e;
    }
};

}  // namespace kl::test
