#pragma once
// Provider templates for the checks that compare needs with the functions
// their options declare.

#include <string>

#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"

namespace kl::validator::provider_texts {

// A template that needs nothing; `more` is appended as further top-level
// lines.
inline std::string template_text(const std::string& more = "", const std::string& archetype = "application") {
    return "spec: '3'\n"
           "identity: {slug: app, name: App, archetype: " + archetype +
           ", app_version: '1', family: web, links: {repo: r}}\n"
           "image: nginx:1\n" +
           more;
}

// A provider declaring `functions`, each given as "name: {params..., returns...}"
// without its command, which the checks never look at.
inline playbook::v3::TemplateV3 provider(const std::vector<std::string>& functions) {
    std::string provides = functions.empty() ? "" : "provides:\n  functions:\n";
    for (const auto& f : functions) {
        const auto colon = f.find(':');
        std::string body = f.substr(colon + 1);
        const auto brace = body.find('{');
        body.insert(brace + 1, body.find('}') == brace + 1 ? "command: {kind: docker_exec, target: c}"
                                                           : "command: {kind: docker_exec, target: c}, ");
        provides += "    " + f.substr(0, colon) + ":" + body + "\n";
    }
    return playbook::v3::read_template_text(template_text(provides));
}

}  // namespace kl::validator::provider_texts
