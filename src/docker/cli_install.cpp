// The engine's installer run on the host's terminal.

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"

namespace kl::docker::cli {

std::optional<int> install_engine(const std::string& installer) {
    require_name(installer, "installer");
    kl::ProcessSpec spec;
    spec.argv = {"sudo", installer, "install", "docker"};
    // sudo asks for the password on this terminal; the installer's own
    // output goes straight to the operator.
    spec.inherit_stdin = true;
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.timeout = CallLimits::install;
    const kl::ProcessResult r = kl::run_process(spec);
    if (r.timed_out || r.exit_code < 0) return std::nullopt;
    return r.exit_code;
}

}  // namespace kl::docker::cli
