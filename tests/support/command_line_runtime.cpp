/*
 * Opens Docker runtimes whose back-end is steered by environment variables set around the opening,
 * and throws when the other back-end was chosen.
 */
#include "support/command_line_runtime.hpp"

#include <stdexcept>

namespace kl::test {

std::filesystem::path engine_docker(const std::filesystem::path& dir) {
    const std::filesystem::path program = dir / "docker";
    write_text(program, "#!/bin/sh\nDOCKER_HOST='" + docker_host() + "' exec docker \"$@\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

// program_ is declared before runtime_, so the variable is set by the time the runtime opens. The
// false DOCKER_HOST lasts only until the constructor returns, which is why backend() is called
// here.
CommandLineRuntime::CommandLineRuntime(const std::filesystem::path& program)
    : program_("KESTROLANE_DOCKER_BIN", program.string()), runtime_(kl::docker::open_runtime()) {
    // The back-end is chosen at the first call.
    ScopedEnv host("DOCKER_HOST", "unix://" + (program.parent_path() / "no-engine.sock").string());
    if (runtime_->backend() != kl::docker::Backend::command_line)
        throw std::logic_error("the runtime did not choose the command line");
}

BackendRuntime::BackendRuntime(kl::docker::Backend backend) {
    docker_host();  // the wrapper reads the engine's address now
    // The program has to be in the environment before open_runtime() runs.
    if (backend == kl::docker::Backend::command_line)
        program_.emplace("KESTROLANE_DOCKER_BIN", engine_docker(bin_.path()).string());
    runtime_ = kl::docker::open_runtime();
    if (runtime_->backend() != backend) throw std::logic_error("the runtime chose the other back-end");
}

}  // namespace kl::test
