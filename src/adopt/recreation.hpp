#pragma once
// What the operator's decisions make of drift items: the container's value
// kept as an override in the adoption record, or the template's value
// accepted into a recreation plan that the operator reviews and runs by hand
// (the program never recreates an adopted container).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adopt/drift.hpp"
#include "manifest/adoption_record.hpp"

namespace kl::playbook::v3 {
struct TemplateV3;
}

namespace kl::adopt {

// Codes whose local value can be kept as an override.
bool is_override_code(std::string_view code);
// Codes for which the template's value can be accepted.
bool is_template_default_code(std::string_view code);

// The secret name under which the species' admin password is stored: the
// template's first export to "admin_credentials", when it reads
// "secrets.<name>"; else none.
std::optional<std::string> exported_admin_secret(const playbook::v3::TemplateV3& tpl);

// Adds what one item keeps of the container to `overrides`; items whose code
// cannot be kept add nothing.
void record_override(manifest::Overrides& overrides, const AdoptDriftItem& item, const std::string& species,
                     const playbook::v3::TemplateV3& tpl);

struct RecreationPlan {
    std::vector<std::string> reasons;     // comment lines
    std::vector<std::string> todo_lines;  // comment lines for the operator
    std::vector<std::string> hot_fixes;   // command lines holding %%CONTAINER%%
    std::optional<std::string> run_command;  // holding %%CONTAINER%%
    bool needs_recreate = false;
};

RecreationPlan build_recreation_plan(const std::vector<AdoptDriftItem>& accepted, const ObservedSpec& observed);

// The bash script of the plan for `container`, or none when there is
// neither a recreation nor a hot fix.
std::optional<std::string> render_recreation_script(const RecreationPlan& plan, const std::string& container);

// One shell word whatever `value` holds: single quotes around it, each "'"
// inside written '\''.
std::string shell_quote(std::string_view value);

// None, or Some("value") with quotes, backslashes and control characters
// escaped: how comment lines show an optional value.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace kl::adopt
