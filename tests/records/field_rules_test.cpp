// Field options beyond presence: numbers whose negative values are out of
// range in YAML text too, and rules a value must meet once read.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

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

// A rule over a whole map that points at the one value it refuses.
struct Slot {
    std::uint32_t size = 0;
    std::vector<std::uint32_t> parts;
};
KL_RECORD(Slot, "Slot", KL_FIELD("size", size).with_default(), KL_FIELD("parts", parts).with_default(),
          KL_REJECT_UNKNOWN);

void refuse_odd_slots(const std::map<std::string, Slot>& slots) {
    for (const auto& [name, slot] : slots) {
        if (slot.size % 2)
            throw ReadError(msg::invalid_value("integer `" + std::to_string(slot.size) + "`", "an even size"))
                .at_key(name)
                .at_key("size");
        for (std::size_t i = 0; i < slot.parts.size(); ++i)
            if (slot.parts[i] % 2)
                throw ReadError(msg::invalid_value("integer `" + std::to_string(slot.parts[i]) + "`", "an even part"))
                    .at_key(name)
                    .at_key("parts")
                    .at_item(i);
    }
}

struct Shelf {
    std::map<std::string, Slot> slots;
};
KL_RECORD(Shelf, "Shelf", KL_FIELD("slots", slots).with_default().check(&refuse_odd_slots));

TEST(FieldRules, CheckCanPointAtAValueInsideTheValueRead) {
    struct Case {
        const char* what;
        bool json;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"block mapping", false, "slots:\n  a:\n    size: 2\n  b:\n    parts: [2]\n    size: 3\n",
         "slots.b.size: invalid value: integer `3`, expected an even size at line 6 column 11"},
        {"sequence item", false, "slots: {a: {parts: [2, 4, 5]}}\n",
         "slots.a.parts[2]: invalid value: integer `5`, expected an even part at line 1 column 27"},
        // Reached through an alias: the value stands where its anchor is.
        {"alias", false, "x: &s {size: 5}\nslots: {a: *s}\n",
         "slots.a.size: invalid value: integer `5`, expected an even size at line 1 column 14"},
        // A key given twice: the later value is the one read, and reported.
        {"repeated key", false, "slots:\n  a: {size: 1}\n  a: {size: 3}\n",
         "slots.a.size: invalid value: integer `3`, expected an even size at line 3 column 13"},
        {"json", true, R"({"slots": {"a": {"size": 3}}})",
         "invalid value: integer `3`, expected an even size at line 1 column 26"},
        // A record written as an array has no `size` key: the nearest node.
        {"json array form", true, R"({"slots": {"a": [3, []]}})",
         "invalid value: integer `3`, expected an even size at line 1 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_message([&] {
                      if (c.json) read_json<Shelf>(c.text);
                      else read_yaml<Shelf>(c.text);
                  }),
                  c.error);
    }
    // A value has no positions; the message stays whole.
    YamlValue slot = YamlValue::mapping();
    slot.insert("size", 7);
    YamlValue slots = YamlValue::mapping();
    slots.insert("a", slot);
    YamlValue v = YamlValue::mapping();
    v.insert("slots", slots);
    EXPECT_EQ(error_message([&] { read_yaml_value<Shelf>(v); }), "invalid value: integer `7`, expected an even size");
}

}  // namespace
}  // namespace kl::records::testing
