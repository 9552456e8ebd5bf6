/*
 * Answers container listing and inspect queries by handing each to the Docker runtime and moving
 * the reply's success flag, output and error text into the caller's answer type.
 */
#include "cli/proxy_containers.hpp"

#include "docker/runtime.hpp"

namespace kl::cli {

namespace {

edgewarden::EngineAnswer answer(docker::Runtime::ProxyAnswer a) {
    return {a.success, std::move(a.out), std::move(a.err)};
}

}  // namespace

edgewarden::EngineAnswer RuntimeContainerSource::list_running(const std::optional<std::string>& label) {
    return answer(docker_.running_containers_json(label));
}

edgewarden::EngineAnswer RuntimeContainerSource::inspect(const std::string& container) {
    return answer(docker_.inspect_document(container));
}

}  // namespace kl::cli
