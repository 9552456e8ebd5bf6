#include "docker/cli_takeover.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/process.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"

namespace kl::docker::cli {

TakeoverRun takeover_run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    kl::ProcessResult r = run_docker(args, limit);
    return TakeoverRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

TakeoverRun takeover_exec_with_input(const std::string& container, const std::vector<std::string>& argv,
                                     const std::string& input, std::chrono::milliseconds limit) {
    require_name(container, "container name");
    kl::ProcessSpec spec;
    spec.argv = {docker_bin(), "exec", "-i", container};
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.stdin_bytes = input;
    spec.timeout = limit;
    kl::ProcessResult r = kl::run_process(spec);
    if (r.timed_out)
        throw Error::with_payload(
            fmt::format("docker exec did not finish within {} s",
                        std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
            NoAnswer{});
    return TakeoverRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace kl::docker::cli
