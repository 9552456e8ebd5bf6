#pragma once
// Needs against their providers: every species a need may be served by is
// looked up once, and each need's provisioning and release functions are
// compared with what those provider templates declare. A deploy picks the
// first option with a running container, so a function that only some
// options declare breaks depending on which asset happens to be up.

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "playbook/v3/template.hpp"
#include "playbook/v3/validator/findings.hpp"

namespace kl::validator {

// The outcome of looking up one provider species.
struct ProviderNotFound {};  // the catalogue does not know the species
struct ProviderFetchFailed {
    std::string error;  // the failure's display text
};
using ProviderLookup = std::variant<playbook::v3::TemplateV3, ProviderNotFound, ProviderFetchFailed>;

// Species name to its lookup, in name order.
using ProviderTemplates = std::map<std::string, ProviderLookup>;

// The species named in the `options` of every need that has `per_instance`,
// each once, in name order. Needs without `per_instance` provision nothing
// and add no species.
std::set<std::string> provider_species(const playbook::v3::TemplateV3& t);

// The findings of one need and hook ("on_provision" or "on_decommission")
// calling `function`: one error per option species that does not exist, one
// error when some existing option does not declare the function, and one
// warning when some option could not be checked. An empty function name is
// not checked.
std::vector<ValidationFinding> check_need_against_providers(const std::string& need,
                                                            const std::vector<std::string>& options,
                                                            const std::string& hook, const std::string& function,
                                                            const ProviderTemplates& providers);

// check_need_against_providers for every need with `per_instance`, in need
// name order: its `on_provision`, then its `on_decommission` when set.
std::vector<ValidationFinding> check_needs_against_providers(const playbook::v3::TemplateV3& t,
                                                             const ProviderTemplates& providers);

// `names` as a bracketed list of quoted texts: ["a", "b"].
std::string bracketed_names(const std::vector<std::string>& names);

}  // namespace kl::validator
