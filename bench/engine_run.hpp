#pragma once
// What the timing programs that drive the built binary against a running
// engine (DOCKER_HOST) share: the engine check, names unique to the run,
// sleeping containers and their manifests, one timed run of the binary, and
// the removal of all they made.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "docker/create_request.hpp"
#include "docker/runtime.hpp"
#include "manifest/storage.hpp"
#include "program_path.hpp"

namespace kl::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class EngineRun {
public:
    // `program` names the timing program in its messages; its containers are
    // "<program>-<pid>-<i>" with '_' as '-', its home a directory of that
    // stem under the temporary directory.
    explicit EngineRun(const std::string& program) : program_(program) {
        std::string stem = program + "-" + std::to_string(::getpid());
        for (char& c : stem) c = c == '_' ? '-' : c;
        stem_ = "kl-" + stem + "-";
        home_ = std::filesystem::temp_directory_path() / ("kl-" + stem);
        const char* image = std::getenv("KL_TEST_IMAGE");
        image_ = image && *image ? image : "kl-test/busybox:1";
    }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;
    ~EngineRun() {
        if (runtime_) {
            for (const auto& name : names_) runtime_->force_remove(name);
        }
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // False, with the reason on stderr, when no engine is set.
    bool engine_set() const {
        if (std::getenv("DOCKER_HOST")) return true;
        std::fprintf(stderr, "%s: set DOCKER_HOST to a running engine (scripts/test-dockerd)\n", program_.c_str());
        return false;
    }

    const std::string& image() const { return image_; }
    const std::filesystem::path& home() const { return home_; }
    const std::vector<std::string>& names() const { return names_; }

    docker::Runtime& runtime() {
        if (!runtime_) runtime_ = docker::open_runtime();
        return *runtime_;
    }
    const char* backend_name() {
        return runtime().backend() == docker::Backend::engine_api ? "engine API" : "command line";
    }

    // Creates the run's container number `i` running `sleep 600`, started
    // when `start`; returns its id. Removed with the run.
    std::string sleeper(int i, bool start) {
        docker::ContainerCreate c;
        c.name = stem_ + std::to_string(i);
        c.image = image_;
        c.command = std::vector<std::string>{"sleep", "600"};
        names_.push_back(c.name);
        std::string id = runtime().create_container(c);
        if (start) runtime().start_container(c.name);
        return id;
    }

    // Saves the manifest of instance "bench-<i>" in the run's home, its
    // container the last one made.
    void save_manifest(int i) const {
        manifest::LocalManifest m;
        m.instance = {"bench-" + std::to_string(i), "bench", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"};
        m.template_ = {"tpl_bench", "1.0"};
        m.connection.network = "bridge";
        m.container.name = names_.back();
        m.container.image = image_;
        std::filesystem::create_directories(home_ / "manifests" / m.instance.id);
        manifest::write_manifest(home_, m.instance.id, m);
    }

    // One run of the built binary with `args`, the run's home as
    // KESTROLANE_HOME; its result and wall-clock seconds.
    std::pair<ProcessResult, double> time_binary(std::vector<std::string> args) const {
        ProcessSpec run;
        run.argv = {kl::bench::program()};
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.env = {{"KESTROLANE_HOME", home_.string()}, {"NO_COLOR", "1"}};
        const auto start = Clock::now();
        ProcessResult r = run_process(run);
        return {std::move(r), seconds_since(start)};
    }

private:
    std::string program_;
    std::string stem_;
    std::filesystem::path home_;
    std::string image_;
    std::unique_ptr<docker::Runtime> runtime_;
    std::vector<std::string> names_;
};

}  // namespace kl::bench
