#pragma once
// The container set of an instance: how many containers, which one is the
// primary, which routes each serves, and the rendered spec of each.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deploy/container_spec.hpp"
#include "deploy/render/host.hpp"
#include "playbook/v3/components.hpp"
#include "playbook/v3/routes.hpp"
#include "roots/roots.hpp"

namespace kl::eval {
struct EvalContext;
}
namespace kl::playbook::v3 {
struct TemplateV3;
}
namespace kl::validator {
struct ContractIr;
}

namespace kl::deploy {

using EnvMap = std::map<std::string, std::string>;

// What a deploy hands the rendering besides the template and the context.
struct RenderRequest {
    std::string instance_uid;
    std::optional<std::string> variant;  // image variant asked for
    kl::roots::Roots roots;              // the data root of the storage base
};

// One component of a multi-container template with the routes it serves.
struct AssignedComponent {
    playbook::v3::Component component;
    std::vector<playbook::v3::Route> routes;  // copies, in template order
    bool primary = false;
};

// The specs of every container of the instance: the other components in
// declaration order, then the primary (always last). A template without
// components (or with an empty list) gives one spec with every route. Fails
// on a missing or repeated primary, on a route claimed twice or naming an
// unknown component, and with the first spec that fails to render.
std::vector<ContainerSpec> build_component_specs(const playbook::v3::TemplateV3& tpl, const RenderRequest& request,
                                                 const validator::ContractIr& contract, const eval::EvalContext& ctx,
                                                 EnvMap conditional_env, EnvMap needs_env, const RenderHost& host);

// The spec of one component, or of the whole template without `assigned`.
// Environment, from weakest to strongest: the needs environment, the
// template runtime's env, the component's env, the component runtime's env,
// the conditional environment. Labels: the template's and the component's
// own, then the proxy's, then the identity labels. A value whose `${...}`
// cannot be rendered is used as written; for env values, command and health
// command elements a warning names the component and the key, never the
// value.
ContainerSpec build_component_spec(const playbook::v3::TemplateV3& tpl, const RenderRequest& request,
                                   const validator::ContractIr& contract, const eval::EvalContext& ctx,
                                   EnvMap conditional_env, EnvMap needs_env,
                                   const std::optional<AssignedComponent>& assigned, const RenderHost& host);

}  // namespace kl::deploy
