#include "docker/cli_takeover.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"

namespace kl::docker::cli {

namespace {

TakeoverRun run(kl::ProcessSpec spec, std::string_view step) {
    kl::ProcessResult r = kl::run_process(spec);
    if (r.timed_out)
        throw Error::with_payload(
            fmt::format("docker {} did not finish within {} s", step,
                        std::chrono::duration_cast<std::chrono::seconds>(*spec.timeout).count()),
            NoAnswer{});
    return TakeoverRun{r.signal != 0 ? -1 : r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace

TakeoverRun takeover_run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    kl::ProcessSpec spec;
    spec.argv.push_back(docker_bin());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = limit;
    return run(std::move(spec), args.empty() ? std::string() : args.front());
}

TakeoverRun takeover_exec_with_input(const std::string& container, const std::vector<std::string>& argv,
                                     const std::string& input, std::chrono::milliseconds limit) {
    require_name(container, "container name");
    kl::ProcessSpec spec;
    spec.argv = {docker_bin(), "exec", "-i", container};
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.stdin_bytes = input;
    spec.timeout = limit;
    return run(std::move(spec), "exec");
}

}  // namespace kl::docker::cli
