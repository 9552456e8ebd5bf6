/*
 * Compares SHA-256 digests, written as lowercase hex, with known values, the empty input included.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/digest.hpp"

namespace {

TEST(Digest, Sha256HexOfKnownTexts) {
    // The length 3 keeps the NUL and the b behind it in the input.
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& [bytes, hex] : cases) EXPECT_EQ(kl::sha256_hex(bytes), hex) << bytes.size();
}

}  // namespace
