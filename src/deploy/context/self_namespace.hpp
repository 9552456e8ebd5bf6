#pragma once
// The instance's own routes and container as references see them (`self`),
// and the host names a rendered spec's proxy labels route.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "eval/context.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::deploy {

// The runtime network's name with every "${SLUG}" replaced by the slug (a
// plain text replacement), or "public" when the template declares none.
std::string main_network_name(const playbook::v3::TemplateV3& tpl);

// Sets self.container.name (the uid), self.container.network, self.species
// and one entry per route: its host evaluated against `ctx` as it stands (the
// host as written when that fails, empty when absent), the URL with "https"
// for a route with `tls` or of kind tcp or udp, "http" otherwise, and the
// port. A later route with the same id replaces the earlier one. Never fails.
void fill_self_namespace(eval::EvalContext& ctx, const playbook::v3::TemplateV3& tpl, std::string_view instance_uid);

// The hosts of every Host(`...`) rule in the label values, taken in key
// order: first-seen order, no duplicates, empty hosts skipped; a rule
// without its closing backtick ends the scan of that value.
std::vector<std::string> route_hosts_from_labels(const std::map<std::string, std::string>& labels);

}  // namespace kl::deploy
