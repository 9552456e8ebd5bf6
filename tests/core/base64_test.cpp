/*
 * Holds the Base64 pair to one text for each byte string: the encoder pads its output, and the
 * decoder refuses other spellings of the same bytes.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace {

TEST(Base64, DecodesCanonicalTextOnly) {
    struct Case {
        const char* text;
        // An empty string is a valid result, for empty input; nullopt means refused.
        std::optional<std::string> want;
    };
    // Zg== is f: g is 32, binary 100000, whose low four bits are unused. Zh== has 33 there, so a
    // leftover bit is set and it is refused.
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AA==", std::string(1, '\0')},
        {"Zg", std::nullopt},        // padding required
        {"Zg=", std::nullopt},
        {"Zh==", std::nullopt},      // bits left over in the last character
        {"Zm9=", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding in the middle
        {"Zm 9", std::nullopt},      // white space is the caller's business
        {"Zm-_", std::nullopt},      // URL alphabet
    };
    for (const auto& c : cases) EXPECT_EQ(kl::base64_decode(c.text), c.want) << c.text;
}

TEST(Base64, EncodesPaddedTextThatDecodesBack) {
    // Bytes fb ff bf split into 62, 63, 62, 63, which covers both symbols of the alphabet.
    const std::pair<std::string, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string(1, '\0'), "AA=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(kl::base64_encode(bytes), text);
        EXPECT_EQ(kl::base64_decode(text), bytes);
    }
}

}  // namespace
