#pragma once
// A small v3 template for tests: the identity every template needs, the
// test image, and the sections the test gives as YAML text.

#include <string>

#include "playbook/v3/template.hpp"
#include "playbook/v3/template_io.hpp"

namespace kl::test {

inline kl::playbook::v3::TemplateV3 v3_template(const std::string& slug, const std::string& archetype,
                                                const std::string& sections) {
    return kl::playbook::v3::read_template_text(
        "spec: '3'\n"
        "identity: {slug: " + slug + ", name: " + slug + ", archetype: " + archetype +
        ", app_version: '1', family: test, links: {repo: https://example.com/" + slug + "}}\n"
        "image: kl-test/busybox:1\n" + sections);
}

}  // namespace kl::test
