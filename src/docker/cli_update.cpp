// Container restarts of the interactive update on the
// docker command line.

#include "core/process.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"

namespace kl::docker::cli {

namespace {

std::optional<std::string> refusal_of(const kl::ProcessResult& r) {
    if (r.success()) return std::nullopt;
    std::string text = trim(decode_utf8(r.err));
    if (r.timed_out && text.empty()) return std::string("timed out");
    return text;
}

}  // namespace

std::optional<std::string> restart_container(const std::string& name) {
    require_name(name, "container name");
    return refusal_of(run_docker({"restart", name}, CallLimits::change));
}

}  // namespace kl::docker::cli
