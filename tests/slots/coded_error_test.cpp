/*
 * Checks that coded_error_details puts its code under the details key `codigo`, next to the given
 * pairs, while the error's own code stays the general InvalidInput.
 */
#include <gtest/gtest.h>

#include "slots/coded_error.hpp"

namespace {

TEST(CodedError, CarriesTheCodeAndEachPairAsDetails) {
    auto e = kl::slots::coded_error_details("janela_excedida", "o deploy passou da janela",
                                            {{"janela_s", "30"}, {"instance_uid", "app1"}});
    EXPECT_EQ(e.code, kl::output::ErrorCode::InvalidInput);
    EXPECT_EQ(e.message, "o deploy passou da janela");
    const std::map<std::string, std::string> want{
        {"codigo", "janela_excedida"}, {"janela_s", "30"}, {"instance_uid", "app1"}};
    EXPECT_EQ(e.details, want);
    EXPECT_FALSE(e.suggestion.has_value());

    // With no pairs given, `codigo` is still there, alone.
    auto bare = kl::slots::coded_error_details("x", "m");
    EXPECT_EQ(bare.details, (std::map<std::string, std::string>{{"codigo", "x"}}));
}

}  // namespace
