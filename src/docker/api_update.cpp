// Container restarts of the interactive update through
// the Engine API.

#include "docker/api.hpp"
#include "docker/api_detail.hpp"
#include "docker/common.hpp"
#include "docker/refusal.hpp"

namespace kl::docker::api {

namespace {

// Docker's standard error whole, as the docker program writes it.
std::optional<std::string> refusal_of(const Reply& r) {
    if (r.status >= 200 && r.status <= 299) return std::nullopt;
    return refused(DockerCommand::restart, detail::error_text(r.body)).err;
}

}  // namespace

std::optional<std::string> restart_container(Engine& engine, const std::string& name) {
    require_name(name, "container name");
    return refusal_of(engine.send("POST", "/containers/" + escape(name) + "/restart", {}, {}, detail::request_limits()));
}

}  // namespace kl::docker::api
