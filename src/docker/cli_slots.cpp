/*
 * Runs docker exec and single-container operations as child processes, each building a ProcessSpec
 * with the caller's deadline and turning the captured result into a RunOutcome.
 */
#include "docker/cli_slots.hpp"
#include "docker/cli.hpp"

#include "core/process.hpp"
#include "docker/docker.hpp"

namespace kl::docker::cli {

namespace {

Runtime::RunOutcome outcome_of(kl::ProcessResult r) {
    Runtime::RunOutcome o;
    o.out = std::move(r.out);
    o.err = std::move(r.err);
    o.timed_out = r.timed_out;
    // A negative code leaves the field at its default, so timed_out is what tells a deadline from
    // a signal.
    if (r.exit_code >= 0) o.exit_code = r.exit_code;  // -1 after a signal or the deadline
    return o;
}

}  // namespace

std::vector<std::string> exec_args(const Runtime::ExecRun& run) {
    std::vector<std::string> args{"exec"};
    // Without -i docker leaves the command's standard input unattached, and the bytes
    // exec_with_input supplies would not reach it.
    if (run.input) args.emplace_back("-i");
    if (run.user) {
        args.emplace_back("-u");
        args.push_back(*run.user);
    }
    if (run.working_dir) {
        args.emplace_back("-w");
        args.push_back(*run.working_dir);
    }
    // Options must come before this point, since docker reads all that follows the container as
    // the command: exec -u app web ls -w gives -w to ls.
    args.push_back(run.container);
    args.insert(args.end(), run.argv.begin(), run.argv.end());
    return args;
}

Runtime::RunOutcome exec_with_input(const Runtime::ExecRun& run) {
    kl::ProcessSpec spec;
    spec.argv.push_back(docker_bin());
    const auto args = exec_args(run);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_bytes = run.input;
    spec.stdout_fd = run.stdout_fd;
    spec.timeout = run.limit;
    return outcome_of(run_captured(std::move(spec)));
}

Runtime::RunOutcome container_operation(const std::string& operation, const std::string& container,
                                        std::chrono::seconds limit) {
    kl::ProcessSpec spec;
    spec.argv = {docker_bin(), operation, container};
    spec.timeout = limit;
    return outcome_of(run_captured(std::move(spec)));
}

}  // namespace kl::docker::cli
