// The command line's answers for the playbook executor.

#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/runtime.hpp"

namespace kl::docker::cli {

std::string container_log_text(const std::string& name, std::uint64_t lines) {
    require_name(name, "container name");
    const auto r = run_docker({"logs", "--tail", std::to_string(lines), "--", name}, CallLimits::logs);
    return decode_utf8(r.out) + decode_utf8(r.err);
}

}  // namespace kl::docker::cli
