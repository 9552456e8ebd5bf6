#pragma once
// Operator commands written the way a template declares them.

#include <gtest/gtest.h>

#include <string>

#include "playbook/v3/template_io.hpp"

namespace kl::slots::testing {

inline const std::string kTemplateHead =
    "spec: '3'\n"
    "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
    "image: kl-test/busybox:1\n";

// A template text whose `actions` are the given YAML items (each line "- ...").
inline std::string template_with(const std::string& actions, const std::string& more = "") {
    return kTemplateHead + more + "actions:\n" + actions;
}

// The one action of `item` (a YAML flow or block mapping without "- ").
inline playbook::v3::OpAction action_of(const std::string& item) {
    auto t = playbook::v3::read_template_text(template_with("- " + item + "\n"));
    if (t.actions.parsed.size() != 1) {
        ADD_FAILURE() << "not one readable action: " << item
                      << (t.actions.rejected.empty() ? "" : " (" + t.actions.rejected[0].error + ")");
        return {};
    }
    return t.actions.parsed[0];
}

// The parameters of an exec action whose `params` list is `params`.
inline std::vector<playbook::v3::ActionParam> params_of(const std::string& params) {
    return action_of("{slug: a, run: {argv: [x]}, params: " + params + "}").params;
}

}  // namespace kl::slots::testing
