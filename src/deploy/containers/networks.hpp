#pragma once
// The networks a deploy's containers join: each internal network of the
// template becomes one Docker network per instance on a free /24 of
// 10.213.0.0/16, the networks components name are made sure of, and both
// are recorded in the evaluation context (instance.networks.<key>).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::docker {
class Runtime;
}
namespace kl::eval {
struct EvalContext;
}
namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// An IPv4 network: the address with its host bits cleared, and the prefix.
struct Ipv4Net {
    std::uint32_t address = 0;
    int prefix = 0;
    bool operator==(const Ipv4Net&) const = default;
};

// "a.b.c.d/p" (at most 15 bytes before the "/", a prefix of at most 32 that
// may begin with one "+"); nothing for anything else, IPv6 included.
std::optional<Ipv4Net> parse_cidr(std::string_view token);

// The subnets of `ip -4 route show` output: the first token of each line
// (blanks before it skipped) when it reads as "a.b.c.d/p", in the order of
// the lines; every other line ("default via ...", "nexthop ...") gives
// nothing.
std::vector<Ipv4Net> parse_route_lines(std::string_view output);

// The first 10.213.k.0/24 (k from 0 to 255) that overlaps none of `taken`,
// as "10.213.k.0/24"; nothing when every candidate is taken.
std::optional<std::string> first_free_subnet(const std::vector<Ipv4Net>& taken);

// Every subnet in use: those of Docker's networks and the host's IPv4
// routes (`ip -4 route show`). What cannot be asked contributes nothing.
std::vector<Ipv4Net> taken_subnets(docker::Runtime& docker);

// The first IPv4 subnet of the network named exactly `name`; nothing when
// there is no such network, it has none or it cannot be inspected.
std::optional<std::string> network_subnet(docker::Runtime& docker, const std::string& name);

// Creates the network unless it exists; true when this call created it.
// Throws "docker network create `<name>` failed (<exit>): <message>".
bool ensure_network(docker::Runtime& docker, const std::string& name);
// Whether the network is missing (also when Docker cannot be asked).
bool network_is_missing(docker::Runtime& docker, const std::string& name);

// The subnet text a plan records for an internal network that does not
// exist yet.
inline constexpr std::string_view kSubnetAtApply = "(subnet definido no --apply)";

// Allocates and records the template's networks in `ctx.networks` (see the
// top of this file). Without `apply` nothing is created; names and the
// subnets that can be read are still recorded.
void prepare_instance_networks(const playbook::v3::TemplateV3& tpl, const std::string& instance_uid,
                               eval::EvalContext& ctx, bool apply, docker::Runtime& docker);

}  // namespace kl::deploy
