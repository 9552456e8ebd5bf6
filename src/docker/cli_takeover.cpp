/*
 * Runs docker through run_docker and returns a nonzero exit as data, with both outputs left
 * undecoded.
 */
#include "docker/cli_takeover.hpp"

#include "docker/cli.hpp"

namespace kl::docker::cli {

TakeoverRun takeover_run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    kl::ProcessResult r = run_docker(args, limit);
    return TakeoverRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace kl::docker::cli
