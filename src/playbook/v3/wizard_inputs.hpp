#pragma once
// The wizard's view of a template's inputs.

#include <vector>

#include "playbook/v3/inputs.hpp"
#include "wizard/inputs.hpp"

namespace kl::playbook::v3 {

// `required`, then `optional`, then `advanced`, each in name order (tiers 0,
// 1, 2). A default or an option stands as its text form: a sequence, a
// mapping or a tagged value has none, so such a default counts as absent and
// such an option is dropped. The gate is `when`, else `condition`.
std::vector<wizard::FlatInput> wizard_inputs(const Config& config);

}  // namespace kl::playbook::v3
