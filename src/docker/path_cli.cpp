/*
 * Puts the program name in front of the caller's arguments and hands the vector to run_process; a
 * separate helper flattens arguments for display, without quoting.
 */
#include "docker/path_cli.hpp"

namespace kl::docker {

ProcessResult run_path_docker(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit) {
    ProcessSpec spec;
    spec.argv.reserve(args.size() + 1);
    spec.argv.push_back("docker");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.timeout = limit;
    return run_process(spec);
}

std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        // Leading empty arguments leave no blank.
        if (!out.empty()) out.push_back(' ');
        out += a;
    }
    return out;
}

}  // namespace kl::docker
