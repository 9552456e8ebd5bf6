#pragma once
// The reverse proxy reads its routers and services from container labels.
// These are built here from a spec's routes: which routes are active, the
// router names, the rules, and the certificate resolver each HTTP router
// asks for, named the way this deployment's proxy knows it.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kl::eval {
struct EvalContext;
}
namespace kl::playbook::v3 {
struct Route;
}
namespace kl::validator {
struct ContractIr;
}

namespace kl::deploy {

// "<uid>-<route id>", every character of the id that is not an ASCII letter,
// digit or '_' replaced by '-'. Routers and their services share the name.
std::string router_name(std::string_view instance_uid, std::string_view route_id);

// The resolver an HTTP route asks for: "letsencrypt" without `tls`; else the
// trimmed, lower-cased name looked up in the contract's alias table, then in
// the contract's top-level alias object, then in the built-in table; a name
// none of them knows is kept exactly as written.
std::string normalize_cert_resolver(const playbook::v3::Route& route, const validator::ContractIr& contract);

// Whether a route takes part: no `when`, or a `when` that renders to a text
// the shared condition test calls true. A rendering failure throws kl::Error
// "evaluating route `when:` conditions for Traefik labels" over "when
// expression `<when>` failed to evaluate: <cause>" over the cause.
bool route_is_active(const playbook::v3::Route& route, const eval::EvalContext& ctx);

// The proxy labels of the active routes among `routes`, in their order (a
// later route with the same router name overwrites the earlier's keys).
// Hosts, deny paths and other values are placed as written; the caller
// renders label values afterwards. Before that, a rendered host that is not a
// DNS name, or a rendered deny path holding a backtick, fails the build
// naming the route: either would change what the rule means.
std::map<std::string, std::string> traefik_labels(const std::vector<playbook::v3::Route>& routes,
                                                  std::string_view instance_uid,
                                                  const validator::ContractIr& contract,
                                                  const eval::EvalContext& ctx);

// Whether a label names a router's certificate resolver (its key ends in
// ".tls.certresolver"): only such labels need the local proxy's resolvers.
bool names_cert_resolver(std::string_view key);

// Rewrites, in `labels`, every ".tls.certresolver" value the local proxy does
// not define (ASCII case ignored) to the first name it defines, and warns once
// per rewritten label through `warn` (one line each, ending in a line feed).
// Nothing changes when `local_resolvers` is empty (no proxy found).
void apply_local_resolver_check(std::map<std::string, std::string>& labels,
                                const std::vector<std::string>& local_resolvers,
                                const std::function<void(std::string_view)>& warn);

// A DNS host name: dot-separated labels of ASCII letters, digits and '-',
// each 1 to 63 characters not starting or ending with '-', 253 at most.
bool is_dns_name(std::string_view host);

}  // namespace kl::deploy
