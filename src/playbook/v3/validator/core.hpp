#pragma once
// The validator core: one parsed template checked against the archetype
// contract (its universal rules, then its archetype's), the semantic gates
// and the build checks, gathered into one sorted report with every finding
// placed in the template text where it can be.

#include <string_view>

#include "playbook/v3/validator/findings.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::validator {

class SourceMap;

// Never fails: trouble inside a check becomes a finding. Without a map (or
// with an empty one) findings carry no position.
ValidationReport validate_template(const playbook::v3::TemplateV3& t, const ContractIr& contract,
                                   const SourceMap* map);

// The same, with positions from `text`; a text that is not YAML gives a
// report without positions.
ValidationReport validate_template_text(const playbook::v3::TemplateV3& t, const ContractIr& contract,
                                        std::string_view text);

}  // namespace kl::validator
