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
    return restart_container(engine, name, name);
}

std::optional<std::string> restart_container(Engine& engine, const std::string& id, const std::string& asked_as) {
    require_name(id, "container name");
    auto refusal =
        refusal_of(engine.send("POST", "/containers/" + escape(id) + "/restart", {}, {}, detail::request_limits()));
    if (refusal) return restart_refusal_asked_as(std::move(*refusal), id, asked_as);
    return refusal;
}

}  // namespace kl::docker::api
