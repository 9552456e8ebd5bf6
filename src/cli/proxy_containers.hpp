#pragma once
// The proxy doctor's view of the container engine, answered by the Docker
// runtime (its listing and inspect of the proxy's container, each within the
// runtime's query limit).

#include "edgewarden/discovery.hpp"

namespace kl::docker {
class Runtime;
}

namespace kl::cli {

class RuntimeContainerSource final : public edgewarden::ContainerSource {
public:
    explicit RuntimeContainerSource(docker::Runtime& docker) : docker_(docker) {}
    edgewarden::EngineAnswer list_running(const std::optional<std::string>& label) override;
    edgewarden::EngineAnswer inspect(const std::string& container) override;

private:
    docker::Runtime& docker_;
};

}  // namespace kl::cli
