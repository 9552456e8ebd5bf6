#include <gtest/gtest.h>

#include "playbook/executor_support.hpp"

namespace {

TEST(PlaybookDurationSecs, ReadsSecondsMinutesAndFallsBackByUnit) {
    struct Case {
        const char* text;
        std::uint64_t secs;
    };
    const Case cases[] = {
        {"30s", 30},  {"2m", 120},   {"45", 45},   {"1h", 10},  {"1m30s", 10}, {"xm", 60},
        {"", 10},     {"   ", 10},   {" 5s ", 5},  {"+7", 7},   {"-7", 10},    {"m", 60},
        {"s", 10},    {"3mm", 180},  {"4ss", 4},   {"+", 10},   {"1.5s", 10},  {"+m", 60},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 10},  // overflow
        {"307445734561825861m", 60},   // overflows once made seconds
        {"307445734561825860m", 18446744073709551600ull},
        // White space of any script around the text is trimmed, not only ASCII's.
        {"\u00a030s\u3000", 30}, {"\u20032m\u2028", 120}, {"\u0085 45\u00a0", 45}, {"\u00a0", 10},
        {"5\u00a0s", 10},  // inside the text it stays and spoils the number
    };
    for (const auto& c : cases) EXPECT_EQ(kl::playbook::parse_playbook_duration_secs(c.text), c.secs) << c.text;
}

}  // namespace
