// The proxy's container on the command line: the docker runs the Traefik
// lookup and the proxy doctor have always made, with their argv.
#include "docker/cli_proxy.hpp"

#include "core/utf8.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/docker.hpp"

namespace kl::docker::cli {

namespace {

Runtime::ProxyAnswer answer(const std::vector<std::string>& args) {
    kl::ProcessResult r = run_docker(args, CallLimits::query);
    return {r.success(), kl::utf8_lossy(r.out), kl::utf8_lossy(r.err)};
}

}  // namespace

Runtime::ProxyAnswer running_names_and_images() { return answer({"ps", "--format", "{{.Names}}\t{{.Image}}"}); }

Runtime::ProxyAnswer command_and_binds(const std::string& container, bool with_binds) {
    std::string format = "{{json .Config.Cmd}}\t{{json .Args}}";
    if (with_binds) format += "\t{{json .HostConfig.Binds}}";
    return answer({"inspect", "--format", format, container});
}

Runtime::ProxyAnswer running_containers_json(const std::optional<std::string>& label) {
    // docker's own rows: a short id and each container's own name only (the
    // names other containers' links give it left out); the inspect that
    // follows resolves that name exactly.
    std::vector<std::string> args = {"ps", "--format", "{{json .}}"};
    if (label) {
        args.push_back("--filter");
        args.push_back("label=" + *label);
    }
    return answer(args);
}

Runtime::ProxyAnswer inspect_document(const std::string& container) { return answer({"inspect", container}); }

TakeoverRun health_and_status(const std::string& container) {
    kl::ProcessResult r = run_docker(
        {"inspect", "--format", "{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}|{{.State.Status}}",
         container},
        CallLimits::query);
    return TakeoverRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

TakeoverRun exec_with_env(const std::string& container, const KeyValueList& env,
                          const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    kl::ProcessSpec spec;
    spec.argv = {docker_bin(), "exec"};
    for (const auto& [name, value] : env) {
        spec.argv.push_back("-e");
        spec.argv.push_back(name);
    }
    spec.argv.push_back(require_name(container, "container name"));
    spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
    spec.env.insert(env.begin(), env.end());
    spec.timeout = limit;
    kl::ProcessResult r = run_captured(std::move(spec));
    return TakeoverRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace kl::docker::cli
