// Runs every section's table of cases on both reading roads.

#include "v3_cases.hpp"

namespace kl::playbook::v3::testing {

TEST_P(SectionErrors, ExactMessageOnEachRoad) {
    const SectionCase& c = GetParam();
    EXPECT_EQ(text_error(kBase + c.section), c.from_text) << c.section;
    if (c.from_value != kTextOnly) {
        EXPECT_EQ(value_error(kBase + c.section), c.from_value) << c.section;
    }
}

}  // namespace kl::playbook::v3::testing
