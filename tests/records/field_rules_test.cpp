// Field options beyond presence: numbers whose negative values are out of
// range in YAML text too, and rules a value must meet once read.

#include <gtest/gtest.h>

#include <cmath>

#include "core/error.hpp"
#include "records/record.hpp"
#include "support/support.hpp"

namespace kl::records::testing {
namespace {

using kl::test::error_message;

void refuse_odd(const std::uint32_t& v) {
    if (v % 2) throw ReadError(msg::invalid_value("integer `" + std::to_string(v) + "`", "an even number"));
}

struct Ids {
    std::uint32_t plain = 0;
    std::uint32_t strict = 0;
    std::optional<std::uint32_t> even;
};
KL_RECORD(Ids, "Ids", KL_FIELD("plain", plain).with_default(),
          KL_FIELD("strict", strict).with_default().negative_out_of_range(),
          KL_FIELD("even", even).check(+[](const std::optional<std::uint32_t>& v) {
              if (v) refuse_odd(*v);
          }),
          KL_REJECT_UNKNOWN);

TEST(FieldRules, NegativeNumberOutOfRange) {
    // By default YAML text calls a negative number the wrong kind for an
    // unsigned field; the option makes it a refused value, as values do.
    EXPECT_EQ(error_message([] { read_yaml<Ids>("plain: -1\n"); }),
              "plain: invalid type: integer `-1`, expected u32 at line 1 column 8");
    EXPECT_EQ(error_message([] { read_yaml<Ids>("strict: -1\n"); }),
              "strict: invalid value: integer `-1`, expected u32 at line 1 column 9");
    EXPECT_EQ(error_message([] { read_yaml<Ids>("strict: 4294967296\n"); }),
              "strict: invalid value: integer `4294967296`, expected u32 at line 1 column 9");
    EXPECT_EQ(error_message([] { read_yaml<Ids>("strict: 1.5\n"); }),
              "strict: invalid type: floating point `1.5`, expected u32 at line 1 column 9");
    // Only for that field: the next one keeps the default rule.
    EXPECT_EQ(error_message([] { read_yaml<Ids>("strict: 1\nplain: -2\n"); }),
              "plain: invalid type: integer `-2`, expected u32 at line 2 column 8");
}

TEST(FieldRules, CheckRunsOnTheValueReadAndIsPlacedThere) {
    EXPECT_EQ(read_yaml<Ids>("even: 4\n").even, 4u);
    EXPECT_FALSE(read_yaml<Ids>("even: ~\n").even);
    EXPECT_EQ(error_message([] { read_yaml<Ids>("plain: 1\neven: 3\n"); }),
              "even: invalid value: integer `3`, expected an even number at line 2 column 7");
    YamlValue v = YamlValue::mapping();
    v.insert("even", 5);
    EXPECT_EQ(error_message([&] { read_yaml_value<Ids>(v); }), "invalid value: integer `5`, expected an even number");
}

}  // namespace
}  // namespace kl::records::testing
