#pragma once
// A real runtime that speaks the docker command line through a program of
// the test's own (a stub, or a wrapper reaching the private engine): the
// program is KESTROLANE_DOCKER_BIN while the object lives, and the back-end
// is chosen against a socket that does not exist.

#include <filesystem>
#include <memory>
#include <optional>

#include "docker/runtime.hpp"
#include "support/support.hpp"

namespace kl::test {

// A docker of the test's own, `dir`/docker, that reaches the private engine
// whatever DOCKER_HOST the program under test is given; its path.
std::filesystem::path engine_docker(const std::filesystem::path& dir);

class CommandLineRuntime {
public:
    explicit CommandLineRuntime(const std::filesystem::path& program);
    kl::docker::Runtime& operator*() { return *runtime_; }
    kl::docker::Runtime* operator->() { return runtime_.get(); }

private:
    ScopedEnv program_;
    std::unique_ptr<kl::docker::Runtime> runtime_;
};

// The runtime of either back-end against the private engine: the Engine API
// as the program finds it, or the command line through engine_docker, whose
// program is KESTROLANE_DOCKER_BIN while the object lives (that program serves
// every call, even where the engine's socket answers).
class BackendRuntime {
public:
    explicit BackendRuntime(kl::docker::Backend backend);
    kl::docker::Runtime& operator*() { return *runtime_; }
    kl::docker::Runtime* operator->() { return runtime_.get(); }

private:
    TempDir bin_;
    std::optional<ScopedEnv> program_;
    std::unique_ptr<kl::docker::Runtime> runtime_;
};

}  // namespace kl::test
