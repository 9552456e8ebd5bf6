#pragma once
// Applies the lint's rewrites to a template's text by editing only the
// source of the values it rewrites: comments, layout and every other value
// (the same placeholder text elsewhere included) stay byte for byte.

#include <string>
#include <string_view>
#include <vector>

#include "playbook/v3/semantic_lint/lint.hpp"

namespace kl::validator {

struct LintFixResult {
    std::string text;
    std::vector<lint::LintRewrite> applied;  // the rewrites that changed the text
};

// Throws kl::Error when the text is not YAML or the edited text would not
// read back with the proposed values in place.
LintFixResult apply_lint_rewrites(std::string_view text, const std::vector<lint::LintRewrite>& rewrites);

}  // namespace kl::validator
