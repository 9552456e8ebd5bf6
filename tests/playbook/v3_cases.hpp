#pragma once
// Reading templates in tests: the message a text fails with on each road,
// and a table of cases for one section.

// Expected records are written with designated initializers that leave the
// other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/error.hpp"
#include "playbook/v3/template_io.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::playbook::v3::testing {

// A complete template but for what a case adds. It takes three lines, so a
// case's own text starts at line 4.
inline const std::string kBase =
    "spec: '3'\n"
    "identity: {slug: app, name: App, archetype: application, app_version: '1', family: web, links: {repo: r}}\n"
    "image: nginx\n";

inline std::string text_error(const std::string& text) {
    return kl::test::error_message([&] { read_template_text(text); });
}

// The same document read as a YAML value, the way a merged template comes
// back.
inline std::string value_error(const std::string& text) {
    records::YamlValue value = records::parse_yaml(text);
    return kl::test::error_message([&] { read_template_value(value); });
}

inline TemplateV3 read_both_alike(const std::string& text) {
    TemplateV3 from_text = read_template_text(text);
    EXPECT_EQ(read_template_value(records::parse_yaml(text)), from_text) << text;
    return from_text;
}

// One case of a section: the text after kBase, and the message on each road
// ("<no error>" where it reads; kTextOnly where the value road is not asked).
struct SectionCase {
    const char* name;
    std::string section;
    std::string from_text;
    std::string from_value;
};

inline const std::string kTextOnly = "<text only>";

inline void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class SectionErrors : public ::testing::TestWithParam<SectionCase> {};

inline std::string case_name(const ::testing::TestParamInfo<SectionCase>& info) { return info.param.name; }

}  // namespace kl::playbook::v3::testing
